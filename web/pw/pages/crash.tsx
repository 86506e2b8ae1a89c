// The real page start-up with an app that fails while rendering. The query's "dsn" stands in for
// the build setting, so the suite can point reports at its ingest fake.
import "../../src/index.css";
import { startPage } from "../../src/shell/startPage";
import { reportRendererError } from "../../src/shell/crashReporting";

class Keyring {
  secret = "Bearer keyring-class-secret";
}

function nest(depth: number, leaf: unknown): unknown {
  let v = leaf;
  for (let i = 0; i < depth; i++) v = { inner: v };
  return v;
}

function FailingApp(): never {
  reportRendererError("page-test", new Error("reported on purpose"), {
    deep: nest(7, "Bearer deep-nested-secret"),
    keyring: new Keyring(),
  });
  throw new Error("render failed: token=render-secret-value");
}

void startPage({ Router: FailingApp, crashReporting: { dsn: new URLSearchParams(location.search).get("dsn") ?? "" } });
