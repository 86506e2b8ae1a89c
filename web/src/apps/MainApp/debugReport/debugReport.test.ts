import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fail, ok } from "../../../testing/fakeBridge";
import { pendingDebugLogEntries, resetDebugLogForTests, type DebugLogEntry } from "../../../lib/debugLog";
import { buildDebugReport, copyDebugReport, logsSection, type DebugReportInputs } from "./debugReport";

const KEY = "qk_live_reportkey123";

function inputs(over: Partial<DebugReportInputs> = {}): DebugReportInputs {
  return {
    activePage: "library",
    activeWebUrl: "https://quillo.app",
    appTheme: "dark",
    isSignedIn: true,
    recordingsState: { status: "ready", recordings: [{ recordingId: "rec_a", state: "ready", updatedAt: "t", manifestSummary: null, title: "drop me" }] },
    screenshotsState: { status: "ready", screenshots: [] },
    accessKey: KEY,
    ...over,
  };
}

const PROBES = {
  get_desktop_context: ok({ webUrl: "https://quillo.app", recordingCommand: `quillo-capture record --key ${KEY}` }),
  list_recordings: ok({ recordings: [{ recordingId: "rec_b", state: "ready", updatedAt: "t", manifestSummary: null }], organization: "org" }),
  list_screenshots: ok({ screenshots: [], organization: "org" }),
  get_latest_screenshot_artifact: ok(null),
  get_screenshot_settings: ok({ offlineSearchEnabled: true }),
  get_screenshot_shortcut_status: ok({ registered: 4 }),
  read_debug_logs: ok([]),
};

function entry(i: number, message = `entry ${i}`): DebugLogEntry {
  return { category: "c", data: null, id: String(i), level: "info", message, timestamp: `2026-12-17T10:00:${String(i % 60).padStart(2, "0")}.${String(i).padStart(3, "0")}Z`, windowMode: "main" };
}

function sectionOf(report: string, title: string): string {
  const start = report.indexOf(`## ${title}\n`);
  const end = report.indexOf("\n## ", start + 1);
  return report.slice(start, end === -1 ? undefined : end);
}

afterEach(() => {
  vi.useRealTimers();
  resetDebugLogForTests();
  localStorage.clear();
});

describe("buildDebugReport", () => {
  it("skips both live lists when signed out, without asking for them", async () => {
    const bridge = fakeBridge(PROBES);
    const report = await buildDebugReport(inputs({ isSignedIn: false }));
    for (const title of ["Live Recordings List", "Live Screenshots List"]) {
      expect(sectionOf(report, title)).toContain('"reason": "Not signed in or access key unavailable"');
    }
    expect(bridge.callsOf("list_recordings")).toEqual([]);
    expect(report.startsWith("Quillo Desktop Debug Report\nGenerated: ")).toBe(true);
    expect(report).toContain("App version: 0.5.200\n## Runtime\n");
  });

  it("writes a probe that takes 3 s as timed out and fills the other sections", async () => {
    vi.useFakeTimers();
    fakeBridge(PROBES, { delays: { get_screenshot_settings: 3_000 } });
    const built = buildDebugReport(inputs());
    await vi.advanceTimersByTimeAsync(2_600);
    const report = await built;
    expect(sectionOf(report, "Screenshot Settings")).toContain('"error": "screenshot settings timed out after 2500ms"');
    expect(sectionOf(report, "Screenshot Settings")).toContain('"status": "timed-out"');
    expect(sectionOf(report, "Live Recordings List")).toContain('"totalRecordings": 1');
    expect(sectionOf(report, "Current Recordings State")).not.toContain("drop me");
  });

  it("scrubs the access key everywhere, also inside probe results, and keeps a key under four characters", async () => {
    const bridge = fakeBridge(PROBES);
    const report = await buildDebugReport(inputs({ accessKey: ` ${KEY} ` }));
    expect(report).not.toContain(KEY);
    expect(report).toContain("[redacted-access-key]");
    expect(bridge.callsOf("list_recordings")[0]!.args.request).toEqual({ accessKey: KEY, apiBaseUrl: "https://quillo.app", cursor: null, limit: null });
    const short = await buildDebugReport(inputs({ accessKey: "ab", isSignedIn: false, activePage: "ab-page" }));
    expect(short).toContain("ab-page");
  });

  it("lists the quillo storage keys with their lengths", async () => {
    fakeBridge(PROBES);
    localStorage.setItem("quillo.intent", "{}");
    localStorage.setItem("other", "x");
    const report = await buildDebugReport(inputs());
    expect(sectionOf(report, "Storage")).toContain('"key": "quillo.intent"');
    expect(sectionOf(report, "Storage")).not.toContain('"other"');
  });
});

describe("logs section", () => {
  it.each([
    { name: "no entries", entries: [] as DebugLogEntry[], heading: "## Logs\nNo debug logs captured.\n" },
    { name: "150 entries", entries: Array.from({ length: 150 }, (_, i) => entry(i)), heading: "## Logs (150)\n" },
    { name: "250 entries", entries: Array.from({ length: 250 }, (_, i) => entry(i)), heading: "## Logs (last 200 of 250; older entries omitted)\n" },
    { name: "a single entry over 400,000 characters", entries: [entry(1, "x".repeat(400_001))], heading: "## Logs (1)\n" },
    { name: "entries over 400,000 characters in all", entries: [entry(1, "a".repeat(300_000)), entry(2, "b".repeat(300_000))], heading: "## Logs (last 1 of 2; older entries omitted)\n" },
  ])("$name", ({ entries, heading }) => {
    expect(logsSection(entries).startsWith(heading)).toBe(true);
  });

  it("formats an entry with its data indented", () => {
    const text = logsSection([{ ...entry(3), level: "warn", data: '{\n  "a": 1\n}' }]);
    expect(text).toBe(`## Logs (1)\n[2026-12-17T10:00:03.003Z] [WARN] [main] c: entry 3\n  {\n    "a": 1\n  }\n`);
  });
});

describe("copyDebugReport", () => {
  it("falls back to the web clipboard when the desktop copy does not answer in time", async () => {
    vi.useFakeTimers();
    fakeBridge({ copy_text_to_clipboard: ok(null) }, { delays: { copy_text_to_clipboard: 5_000 } });
    const writeText = vi.fn(async () => {});
    vi.stubGlobal("navigator", { ...navigator, clipboard: { writeText } });
    try {
      const copied = copyDebugReport("report");
      await vi.advanceTimersByTimeAsync(2_500);
      await expect(copied).resolves.toBe("navigator");
      expect(writeText).toHaveBeenCalledWith("report");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("fails with the three notes when every method fails, and logs it", async () => {
    fakeBridge({ copy_text_to_clipboard: fail("xclip could not copy text to the clipboard.") });
    vi.stubGlobal("navigator", { ...navigator, clipboard: undefined });
    const exec = vi.fn(() => false);
    document.execCommand = exec;
    try {
      await expect(copyDebugReport("report")).rejects.toThrow(
        "Could not copy debug report. shell: xclip could not copy text to the clipboard. | navigator: clipboard API unavailable | exec-command: copy command returned false",
      );
    } finally {
      vi.unstubAllGlobals();
    }
    expect(exec).toHaveBeenCalledWith("copy");
    expect(document.querySelector("textarea")).toBeNull();
    const logged = pendingDebugLogEntries().find((e) => e.category === "debug.report.clipboard")!;
    expect(logged.message).toBe("All clipboard copy methods failed");
  });
});
