// The compositor's known scenes, run in Chromium for the browser suite; the results land on the
// page for the test to read.
import { runCompositorProbes } from "../../src/testing/compositorProbes";

const out = document.createElement("pre");
out.id = "probes";
runCompositorProbes()
  .then((results) => (out.textContent = JSON.stringify({ ok: true, results })))
  .catch((error) => (out.textContent = JSON.stringify({ ok: false, error: String(error) })))
  .finally(() => document.body.append(out));
