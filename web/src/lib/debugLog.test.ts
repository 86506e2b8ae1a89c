import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as crash from "../shell/crashReporting";
import { fakeBridge } from "../testing/fakeBridge";
import { flushDebugLogs, installDebugLogCollector, pendingDebugLogEntries, recordDebugLog, resetDebugLogForTests } from "./debugLog";

const consoleMethods = { ...console };
let forwarded: string[] = [];

beforeEach(() => {
  forwarded = [];
  vi.spyOn(crash, "forwardDebugLogEntry").mockImplementation((e) => void forwarded.push(`${e.level} ${e.category}`));
  console.error = () => {};
  console.log = () => {};
});

afterEach(() => {
  Object.assign(console, consoleMethods);
  vi.restoreAllMocks();
  resetDebugLogForTests();
  window.history.replaceState(null, "", "/index.html");
});

describe("debug log", () => {
  it("records console output once installed, redacted, and ends with the ready entry", () => {
    window.history.replaceState(null, "", "/index.html?window=recorder");
    installDebugLogCollector();
    installDebugLogCollector();
    console.error("upload failed", { password: "pw1" }, "Bearer tok123");
    const entries = pendingDebugLogEntries();
    expect(entries.map((e) => e.category)).toEqual(["app.window.ready", "console"]);
    expect(entries[1]!.message).not.toContain("tok123");
    expect(entries[1]!.message).not.toContain("pw1");
    expect(entries[1]!.windowMode).toBe("recorder");
    expect(forwarded).toEqual(["info app.window.ready", "error console"]);
  });

  it("keeps secret-named data keys out and leaves update failures to the update flow", () => {
    recordDebugLog("error", "update.install", "install failed");
    recordDebugLog("warn", "capture.picker", "slow", { accessKey: "qk_x", frames: 3 });
    const [update, picker] = pendingDebugLogEntries();
    expect(update!.level).toBe("error");
    expect(picker!.data).toContain('"accessKey": "[redacted]"');
    expect(picker!.data).toContain('"frames": 3');
    expect(forwarded).toEqual(["warn capture.picker"]);
  });

  it("hands the buffer to the program when flushed, and keeps it when that fails", async () => {
    const bridge = fakeBridge({ append_debug_logs: [{ ok: false, error: "busy" }, { ok: true, value: null }] });
    recordDebugLog("info", "app.test", "one");
    await flushDebugLogs();
    expect(pendingDebugLogEntries()).toHaveLength(1);
    await flushDebugLogs();
    expect(pendingDebugLogEntries()).toHaveLength(0);
    const sent = bridge.callsOf("append_debug_logs").map((c) => (c.args.entries as unknown[]).length);
    expect(sent).toEqual([1, 1]);
  });
});
