import { afterEach, describe, expect, it, vi } from "vitest";
import { memoryTransport } from "../testing/memoryTransport";
import { makeDebugLogEntry } from "../lib/debugLog";
import {
  flushCrashReports,
  forwardDebugLogEntry,
  initRendererCrashReporting,
  rendererErrorMessage,
  reportRendererError,
  resetCrashReportingForTests,
  scrubCrashPayload,
  SCRUBBED_MARKER,
  windowTagForLabel,
} from "./crashReporting";

const SECRET = "Bearer s3cr3t-token-value";
const DSN = "http://publickey@127.0.0.1:9/1";

function nest(depth: number, leaf: unknown): unknown {
  let v = leaf;
  for (let i = 0; i < depth; i++) v = { inner: v };
  return v;
}

class Session {
  token = SECRET;
}

afterEach(async () => {
  await resetCrashReportingForTests();
  window.history.replaceState(null, "", "/index.html");
});

describe("scrubCrashPayload", () => {
  it.each([
    { name: "a text at the top", value: SECRET, expected: "Bearer [redacted]" },
    { name: "a text 8 levels down", value: nest(8, SECRET), expected: nest(8, "Bearer [redacted]") },
    { name: "a text 9 levels down", value: nest(9, SECRET), expected: nest(9, SECRET_MARKER()) },
    { name: "an object 9 levels down", value: nest(9, { a: 1 }), expected: nest(9, SECRET_MARKER()) },
    { name: "a class instance", value: { s: new Session() }, expected: { s: SECRET_MARKER() } },
    { name: "a null-prototype object", value: Object.assign(Object.create(null), { t: SECRET }), expected: { t: "Bearer [redacted]" } },
    { name: "arrays, numbers and booleans", value: [1, true, null, SECRET], expected: [1, true, null, "Bearer [redacted]"] },
    { name: "a function", value: { f: () => 1 }, expected: { f: SECRET_MARKER() } },
  ])("$name", ({ value, expected }) => {
    expect(scrubCrashPayload(value)).toEqual(expected);
  });

  it("keeps the keys", () => {
    expect(Object.keys(scrubCrashPayload({ password: "x", "Bearer abc": 1 }) as object)).toEqual(["password", "Bearer abc"]);
  });
});

function SECRET_MARKER() {
  return SCRUBBED_MARKER;
}

describe("window tag", () => {
  it.each([
    [null, "main"],
    ["recorder", "recorder"],
    ["recorder-camera", "camera-preview"],
    ["screenshot-editor", "screenshot-editor"],
    ["scrolling-capture-controls", "main"],
    ["scrolling-capture-frame", "main"],
    ["", "main"],
    ["toString", "main"],
  ])("%s -> %s", (label, tag) => {
    expect(windowTagForLabel(label)).toBe(tag);
  });
});

describe("rendererErrorMessage", () => {
  const circular: Record<string, unknown> = {};
  circular.self = circular;
  it.each([
    ["plain text", "plain text"],
    [{ code: 7 }, '{"code":7}'],
    [circular, "Unknown renderer error"],
    [undefined, ""],
  ])("%s", (value, message) => {
    expect(rendererErrorMessage(value)).toBe(message);
  });
});

describe("sending reports", () => {
  it("reportRendererError sends the source and window tags, and the scrub keeps secrets out", async () => {
    window.history.replaceState(null, "", "/index.html?window=recorder-camera");
    const sink = memoryTransport();
    initRendererCrashReporting("camera-preview", { dsn: DSN, transport: sink.transport });
    reportRendererError("updater-check", new Error("check failed"), { deep: nest(7, SECRET), session: new Session() });
    await flushCrashReports();
    const sent = sink.bodies.join("\n");
    expect(sent).toContain('"source":"updater-check"');
    expect(sent).toContain('"window":"camera-preview"');
    expect(sent).toContain('"desktop_window":"camera-preview"');
    expect(sent).toContain("check failed");
    expect(sent).not.toContain("s3cr3t");
  });

  it("forwards warn and error entries; console errors make no message event", async () => {
    const sink = memoryTransport();
    initRendererCrashReporting("main", { dsn: DSN, transport: sink.transport });
    forwardDebugLogEntry(makeDebugLogEntry("info", "capture.picker", "never forwarded"));
    forwardDebugLogEntry(makeDebugLogEntry("error", "console", "console failure"));
    forwardDebugLogEntry(makeDebugLogEntry("error", "capture.picker", "picker failure", { id: 3 }));
    await flushCrashReports();
    const sent = sink.bodies.join("\n");
    expect(sent).not.toContain("never forwarded");
    expect(sent).toContain("capture.picker: picker failure");
    expect(sent).not.toContain("console: console failure");
    expect(sent).toContain('"log_category":"capture.picker"');
  });

  it("does nothing with an empty DSN", async () => {
    const sink = memoryTransport();
    const spy = vi.spyOn(console, "error").mockImplementation(() => {});
    initRendererCrashReporting("main", { dsn: "   ", transport: sink.transport });
    reportRendererError("x", new Error("nothing"));
    await flushCrashReports();
    expect(sink.bodies).toEqual([]);
    spy.mockRestore();
  });
});
