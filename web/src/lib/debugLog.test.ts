import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as crash from "../shell/crashReporting";
import { fakeBridge, fail, ok } from "../testing/fakeBridge";
import {
  clearDebugLogEntries,
  flushDebugLogs,
  installDebugLogging,
  pendingDebugLogEntries,
  readDebugLogEntries,
  recordDebugLog,
  recordingStatusLogRow,
  resetDebugLogForTests,
  serializeDebugData,
  subscribeDebugLogUpdates,
  truncateDebugText,
  type DebugLogEntry,
} from "./debugLog";

const consoleMethods = { ...console };
let forwarded: DebugLogEntry[] = [];

beforeEach(() => {
  forwarded = [];
  vi.spyOn(crash, "forwardDebugLogEntry").mockImplementation((e) => void forwarded.push(e));
  console.error = () => {};
  console.log = () => {};
});

afterEach(() => {
  resetDebugLogForTests();
  Object.assign(console, consoleMethods);
  vi.useRealTimers();
  vi.restoreAllMocks();
  localStorage.clear();
  window.history.replaceState(null, "", "/index.html");
});

function sentBatches(bridge: ReturnType<typeof fakeBridge>): DebugLogEntry[][] {
  return bridge.callsOf("append_debug_logs").map((c) => (c.args.entries as string[]).map((s) => JSON.parse(s) as DebugLogEntry));
}

describe("queue and flush", () => {
  it("sends 130 entries made within a second as one batch of the newest 128, one second after the first", async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge();
    for (let i = 0; i < 130; i += 1) recordDebugLog("info", "test", `entry ${i}`);
    await vi.advanceTimersByTimeAsync(999);
    expect(sentBatches(bridge)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    const batches = sentBatches(bridge);
    expect(batches).toHaveLength(1);
    expect(batches[0]!.map((e) => e.message)).toEqual(Array.from({ length: 128 }, (_, i) => `entry ${i + 2}`));
  });

  it("keeps the queue within the byte budget by dropping the oldest, and never queues an entry over it", () => {
    fakeBridge();
    const wide = "é".repeat(12_000); // 24,000 bytes in the message alone
    for (let i = 0; i < 6; i += 1) recordDebugLog("info", "test", `${i}${wide}`);
    const kept = pendingDebugLogEntries();
    const bytes = kept.reduce((n, e) => n + new TextEncoder().encode(JSON.stringify(e)).length + 1, 0);
    expect(bytes).toBeLessThanOrEqual(128_000);
    expect(kept.map((e) => e.message[0])).toEqual(["1", "2", "3", "4", "5"]);

    const huge = "日".repeat(24_000); // three bytes each, in both message and data
    recordDebugLog("info", "test", huge, huge);
    expect(pendingDebugLogEntries()).toHaveLength(5);
  });

  it("does not move the timer for later entries, drops a failed batch, and re-arms for entries made during a flush", async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge({ append_debug_logs: [fail("Debug log batch exceeds its limit"), ok(null)] }, { delays: { append_debug_logs: 300 } });
    recordDebugLog("info", "test", "a");
    await vi.advanceTimersByTimeAsync(600);
    recordDebugLog("info", "test", "b");
    await vi.advanceTimersByTimeAsync(400); // first timer fires at 1,000: a and b go together
    expect(sentBatches(bridge).map((b) => b.map((e) => e.message))).toEqual([["a", "b"]]);
    recordDebugLog("info", "test", "c"); // queued while the failing send is in flight
    await vi.advanceTimersByTimeAsync(300);
    expect(pendingDebugLogEntries().map((e) => e.message)).toEqual(["c"]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(sentBatches(bridge).map((b) => b.map((e) => e.message))).toEqual([["a", "b"], ["c"]]);
  });

  it("flushes at once when the page is hidden", async () => {
    const bridge = fakeBridge();
    installDebugLogging();
    recordDebugLog("info", "test", "before hide");
    window.dispatchEvent(new Event("pagehide"));
    await flushDebugLogs();
    expect(sentBatches(bridge).flat().map((e) => e.message)).toContain("before hide");
  });
});

describe("entries", () => {
  it.each([
    { name: "no data", data: undefined, expected: null },
    { name: "a given null", data: null, expected: "null" },
    { name: "sensitive member names, barcode included", data: { apiKey: "k1", barcode: "123", name: "n" }, expected: '{\n  "apiKey": "[redacted]",\n  "barcode": "[redacted]",\n  "name": "n"\n}' },
    { name: "functions and big integers", data: { f: function named() {}, g: () => 1, n: 10n }, expected: '{\n  "f": "[Function named]",\n  "g": "[Function g]",\n  "n": "10"\n}' },
    { name: "texts inside data are redacted", data: ["mail a@b.co"], expected: '[\n  "mail [email]"\n]' },
  ])("data: $name", ({ data, expected }) => {
    expect(serializeDebugData(data)).toBe(expected);
  });

  it("marks repeated objects as circular and cuts nesting after six levels", () => {
    const self: Record<string, unknown> = { n: 1 };
    self.self = self;
    expect(JSON.parse(serializeDebugData(self)!)).toEqual({ n: 1, self: "[Circular]" });
    const nest = (levels: number): unknown => (levels === 0 ? "leaf" : { x: nest(levels - 1) });
    const six = JSON.stringify(JSON.parse(serializeDebugData(nest(6))!));
    const seven = JSON.stringify(JSON.parse(serializeDebugData(nest(7))!));
    expect(six).toContain('"leaf"');
    expect(seven).toContain('"[Max depth]"');
    expect(seven).not.toContain("leaf");
  });

  it.each([
    { text: "a".repeat(24_000), out: "a".repeat(24_000) },
    { text: "a".repeat(24_001), out: `${"a".repeat(24_000)}\n[truncated 1 chars]` },
  ])("truncates at 24,000 characters ($text.length)", ({ text, out }) => {
    expect(truncateDebugText(text, 24_000)).toBe(out);
  });

  it.each([
    { search: "", mode: "main" },
    { search: "?window=recorder", mode: "recorder" },
    { search: "?window=screenshot-editor-sht_abc", mode: "screenshot-editor-sht_abc" },
  ])("window mode of $search is $mode", ({ search, mode }) => {
    fakeBridge();
    window.history.replaceState(null, "", `/index.html${search}`);
    recordDebugLog("info", "t", "m");
    expect(pendingDebugLogEntries()[0]!.windowMode).toBe(mode);
  });

  it.each([
    { payload: { kind: "failed", recording_id: "rec_a", error: "screen_permission_denied: no" }, level: "warn", message: "Recording failed for rec_a" },
    { payload: { kind: "failed", recording_id: "rec_a", error: "encoder died" }, level: "error", message: "Recording failed for rec_a" },
    { payload: { kind: "pageUrl", recording_id: "rec_b" }, level: "info", message: "Recording page URL for rec_b" },
    { payload: { kind: "uploading", recording_id: "rec_c" }, level: "info", message: "Recording uploading for rec_c" },
  ])("recording status $payload.kind row", ({ payload, level, message }) => {
    expect(recordingStatusLogRow(payload)).toEqual({ level, message });
  });
});

describe("install", () => {
  it("captures console output once, passes it on, forwards it and logs the ready entry last", () => {
    fakeBridge();
    const seen: unknown[][] = [];
    console.error = (...a: unknown[]) => void seen.push(a);
    localStorage.setItem("quillo.debug.logs.v1", "[]");
    localStorage.setItem("quillo.debug.logs.v1.window.recorder", "[]");
    localStorage.setItem("quillo.keep", "1");
    window.history.replaceState(null, "", "/index.html?window=recorder");
    installDebugLogging();
    installDebugLogging();
    const failure = new TypeError("token=abcdef broke");
    console.error("upload failed", failure, { password: "pw1" });
    expect(seen).toEqual([["upload failed", failure, { password: "pw1" }]]);
    const entries = pendingDebugLogEntries();
    expect(entries.map((e) => `${e.level} ${e.category}`)).toEqual(["info app.window.ready", "error console"]);
    const message = entries[1]!.message;
    expect(message.startsWith("upload failed TypeError: token=[redacted]\n")).toBe(true);
    expect(message).toContain('"password": "[redacted]"');
    expect(message).not.toContain("pw1");
    expect(forwarded.map((e) => e.category)).toEqual(["app.window.ready", "console"]);
    expect(JSON.parse(entries[0]!.data!)).toMatchObject({ capturesGlobalShellEvents: false, windowMode: "recorder" });
    expect(Object.keys(localStorage)).toEqual(["quillo.keep"]);
  });

  it("logs native events in the main window only", async () => {
    const bridge = fakeBridge();
    installDebugLogging();
    await Promise.resolve();
    bridge.push("screenshot-artifact", {
      artifactId: "sht_a",
      byteSize: 10,
      captureKind: "region",
      width: 4,
      height: 3,
      tempPath: "/tmp/x.png",
      shareUrl: "https://quillo.app/s/x",
      actions: { savedOffline: true },
      uploadState: { state: "uploaded", shareUrl: "https://quillo.app/s/x", screenshotId: "s1" },
    });
    const entry = pendingDebugLogEntries().find((e) => e.category === "shell.screenshot.artifact")!;
    expect(JSON.parse(entry.data!)).toEqual({
      artifactId: "sht_a",
      byteSize: 10,
      captureKind: "region",
      dimensions: "4x3",
      hasTempPath: true,
      savedOffline: true,
      hasShareUrl: true,
      uploadState: { hasShareUrl: true, screenshotId: "s1", state: "uploaded" },
    });
    expect(entry.data).not.toContain("quillo.app/s/x");
  });
});

describe("reading, clearing and subscribing", () => {
  const line = (over: Partial<DebugLogEntry>) =>
    JSON.stringify({ category: "c", data: null, id: "1", level: "info", message: "m", timestamp: "2026-12-17T10:00:00.000Z", windowMode: "main", ...over });
  const now = Date.parse("2026-12-17T12:00:00.000Z");

  it("skips what is not an entry or older than seven days, sanitises again and sorts by time", async () => {
    fakeBridge({
      read_debug_logs: ok([
        line({ id: "late", timestamp: "2026-12-17T11:00:00.000Z" }),
        "{not json",
        JSON.stringify({ category: "c", level: "info" }),
        line({ id: "badlevel", level: "fatal" as never }),
        line({ id: "old", timestamp: "2026-12-10T11:59:59.999Z" }),
        line({ id: "edge", timestamp: "2026-12-10T12:00:00.000Z" }),
        line({ id: "unparsable", timestamp: "yesterday" }),
        line({ id: "early", message: "password: hunter22", windowMode: "w".repeat(90) }),
        line({ id: "early2" }),
      ]),
    });
    const entries = await readDebugLogEntries(now);
    expect(entries.map((e) => e.id)).toEqual(["edge", "early", "early2", "late"]);
    expect(entries[1]!.message).toBe("password: [redacted]");
    expect(entries[1]!.windowMode).toBe(`${"w".repeat(80)}\n[truncated 10 chars]`);
  });

  it("flushes the queue before reading, and rejects with the desktop program's text", async () => {
    const bridge = fakeBridge({ read_debug_logs: fail("Permission denied") });
    recordDebugLog("info", "t", "queued");
    await expect(readDebugLogEntries()).rejects.toThrow("Permission denied");
    expect(bridge.calls.map((c) => c.command)).toEqual(["append_debug_logs", "read_debug_logs"]);
  });

  it("keeps the last 2,000 entries", async () => {
    const lines = Array.from({ length: 2_100 }, (_, i) => line({ id: String(i), timestamp: `2026-12-17T11:${String(Math.floor(i / 60)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}.000Z` }));
    fakeBridge({ read_debug_logs: ok(lines) });
    const entries = await readDebugLogEntries(now);
    expect(entries).toHaveLength(2_000);
    expect(entries[0]!.id).toBe("100");
  });

  it("clearing drops unsent entries and tells subscribers; a failed clear rejects", async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge({ clear_debug_logs: [ok(null), fail("Read-only file system")] });
    let notified = 0;
    const stop = subscribeDebugLogUpdates(() => void (notified += 1));
    recordDebugLog("info", "t", "unsent");
    const cleared = clearDebugLogEntries();
    await vi.advanceTimersByTimeAsync(0);
    await cleared;
    expect(pendingDebugLogEntries()).toEqual([]);
    expect(notified).toBe(1);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(notified).toBe(3);
    expect(bridge.callsOf("append_debug_logs")).toEqual([]);
    const again = clearDebugLogEntries();
    const settled = expect(again).rejects.toThrow("Read-only file system");
    await vi.advanceTimersByTimeAsync(0);
    await settled;
    stop();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(notified).toBe(3);
  });
});
