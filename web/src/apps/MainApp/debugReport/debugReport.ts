// The plain-text debug report: runtime facts, seven quick probes of the desktop program, summaries
// of the main window's lists, the page's storage keys and the recent log, redacted as a whole and
// scrubbed of the access key; and its copy to the clipboard, trying three ways in turn.
import { commands } from "../../../shell/generated/commands";
import { APP_VERSION } from "../../../shell/crashReporting";
import { COMMAND_ERROR_FALLBACK } from "../../../shell/errors";
import { formatDebugData, readDebugLogEntries, recordDebugLog, type DebugLogEntry } from "../../../lib/debugLog";
import { redactDebugText, scrubValues } from "../../../lib/redact";
import { settleWithin } from "../../../lib/timeLimit";

export const PROBE_LIMIT_MS = 2_500;
export const CLIPBOARD_LIMIT_MS = 2_500;
export const LOG_ENTRIES_SHOWN = 200;
export const LOG_CHARS_SHOWN = 400_000;
export const COPIED_RESET_MS = 1_800;

export class DebugTimeoutError extends Error {
  constructor(label: string, ms: number) {
    super(`${label} timed out after ${ms}ms`);
    this.name = "DebugTimeoutError";
  }
}

export function withDebugTimeout<T>(operation: () => Promise<T>, label: string, limit: number): Promise<T> {
  let started: Promise<T>;
  try {
    started = operation();
  } catch (error) {
    started = Promise.reject(error);
  }
  return settleWithin(started, limit, () => new DebugTimeoutError(label, limit));
}

export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return COMMAND_ERROR_FALLBACK;
}

export interface ProbeFailure {
  error: string;
  label: string;
  status: "timed-out" | "threw";
}

export async function runDebugProbe<T>(operation: () => Promise<T>, label: string, limit = PROBE_LIMIT_MS): Promise<T | ProbeFailure> {
  try {
    return await withDebugTimeout(operation, label, limit);
  } catch (error) {
    return { error: failureText(error), label, status: error instanceof DebugTimeoutError ? "timed-out" : "threw" };
  }
}

// A command whose error answer is a value: the error becomes a failure of the probe.
async function resultOf<T>(call: Promise<{ status: "ok"; data: T } | { status: "error"; error: unknown }>): Promise<T> {
  const answer = await call;
  if (answer.status === "error") throw new Error(failureText(answer.error));
  return answer.data;
}

export interface DebugReportInputs {
  activePage: string;
  activeWebUrl: string;
  appTheme: string;
  isSignedIn: boolean;
  recordingsState: { status: string; detail?: unknown; error?: unknown; recordings: unknown[] };
  screenshotsState: { status: string; detail?: unknown; error?: unknown; screenshots: unknown[] };
  accessKey: string;
}

type Json = Record<string, unknown>;
const rec = (v: unknown): Json => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});

function recordingSummary(r: unknown): Json {
  const v = rec(r);
  return { manifestSummary: v.manifestSummary, recordingId: v.recordingId, state: v.state, updatedAt: v.updatedAt };
}

function screenshotSummary(s: unknown): Json {
  const v = rec(s);
  return {
    createdAt: v.createdAt,
    hasLocalArtifact: typeof v.localArtifactId === "string" && v.localArtifactId !== "",
    hasLocalFilePath: typeof v.localFilePath === "string" && v.localFilePath !== "",
    isPublic: v.isPublic,
    originalBytes: v.originalBytes,
    screenshotId: v.screenshotId,
    state: v.state,
    updatedAt: v.updatedAt,
    uploadedAt: v.uploadedAt,
  };
}

function artifactSection(result: unknown): unknown {
  const a = rec(result);
  if (typeof a.artifactId !== "string" || typeof a.tempPath !== "string" || !("uploadState" in a)) return result;
  const u = rec(a.uploadState);
  let uploadState: unknown = a.uploadState;
  if (u.state === "uploaded") uploadState = { hasShareUrl: typeof u.shareUrl === "string" && u.shareUrl !== "", screenshotId: typeof u.screenshotId === "string" ? u.screenshotId : null, state: u.state };
  else if (u.state === "failed") uploadState = { error: typeof u.error === "string" ? redactDebugText(u.error) : null, state: u.state };
  return {
    actions: a.actions,
    artifactId: a.artifactId,
    byteSize: a.byteSize,
    captureKind: a.captureKind,
    createdAt: a.createdAt,
    dimensions: `${String(a.width)}x${String(a.height)}`,
    fileName: a.fileName,
    format: a.format,
    hasSavedPath: typeof a.savedPath === "string" && a.savedPath !== "",
    hasShareUrl: typeof a.shareUrl === "string" && a.shareUrl !== "",
    hasTarget: a.target !== null && a.target !== undefined,
    hasTempPath: a.tempPath !== "",
    uploadState,
  };
}

function storageSection(): unknown {
  try {
    const keys: string[] = [];
    for (let i = 0; i < localStorage.length; i += 1) {
      const key = localStorage.key(i);
      if (key !== null && key.toLowerCase().includes("quillo")) keys.push(key);
    }
    keys.sort();
    return keys.map((key) => ({ chars: localStorage.getItem(key)?.length ?? 0, key }));
  } catch (error) {
    return { error: failureText(error), status: "unavailable" };
  }
}

function section(title: string, value: unknown): string {
  return `## ${title}\n${redactDebugText(formatDebugData(value))}\n`;
}

function formatEntry(e: DebugLogEntry): string {
  const head = `[${e.timestamp}] [${e.level.toUpperCase()}] [${redactDebugText(e.windowMode)}] ${redactDebugText(e.category)}: ${redactDebugText(e.message)}`;
  if (e.data === null) return head;
  const data = redactDebugText(e.data)
    .split("\n")
    .map((line) => `  ${line}`)
    .join("\n");
  return `${head}\n${data}`;
}

export function logsSection(entries: DebugLogEntry[]): string {
  if (entries.length === 0) return "## Logs\nNo debug logs captured.\n";
  const total = entries.length;
  const formatted = entries.slice(-LOG_ENTRIES_SHOWN).map(formatEntry);
  let chars = formatted.reduce((n, f) => n + f.length + 1, 0);
  while (chars > LOG_CHARS_SHOWN && formatted.length > 1) chars -= formatted.shift()!.length + 1;
  const shown = formatted.length;
  const heading = shown < total ? `## Logs (last ${shown} of ${total}; older entries omitted)` : `## Logs (${total})`;
  return `${heading}\n${formatted.join("\n")}\n`;
}

const SKIPPED = { reason: "Not signed in or access key unavailable", status: "skipped" };

function usableKey(key: string): boolean {
  // eslint-disable-next-line no-control-regex
  return key.length >= 1 && key.length <= 256 && !/[\s\u0000-\u001f\u007f-\u009f]/.test(key);
}

export async function buildDebugReport(inputs: DebugReportInputs): Promise<string> {
  const key = inputs.accessKey.replace(/\s+/g, "");
  const live = inputs.isSignedIn && usableKey(key);
  const request = { accessKey: key, apiBaseUrl: inputs.activeWebUrl, cursor: null, limit: null };
  const [context, recordings, screenshots, artifact, settings, shortcuts, logs] = await Promise.all([
    runDebugProbe(() => commands.getDesktopContext(), "desktop context"),
    live ? runDebugProbe(() => resultOf(commands.listRecordings(request as never)), "live recordings list") : Promise.resolve(SKIPPED),
    live ? runDebugProbe(() => resultOf(commands.listScreenshots(request as never)), "live screenshots list") : Promise.resolve(SKIPPED),
    runDebugProbe(() => resultOf(commands.getLatestScreenshotArtifact()), "latest screenshot artifact"),
    runDebugProbe(() => resultOf(commands.getScreenshotSettings()), "screenshot settings"),
    runDebugProbe(() => commands.getScreenshotShortcutStatus(), "screenshot shortcut status"),
    runDebugProbe(() => readDebugLogEntries(), "debug logs"),
  ]);
  const lines: string[] = ["Quillo Desktop Debug Report", `Generated: ${new Date().toISOString()}`, `App version: ${APP_VERSION}`];
  const runtime = {
    activePage: inputs.activePage,
    activeWebUrl: inputs.activeWebUrl,
    appTheme: inputs.appTheme,
    devicePixelRatio: window.devicePixelRatio,
    documentVisibility: document.visibilityState,
    isOnline: navigator.onLine,
    isSignedIn: inputs.isSignedIn,
    location: window.location.href,
    screen: { availHeight: screen.availHeight, availWidth: screen.availWidth, height: screen.height, width: screen.width },
    userAgent: navigator.userAgent,
    viewport: { height: window.innerHeight, width: window.innerWidth },
    windowMode: new URLSearchParams(window.location.search).get("window") ?? "main",
  };
  const rs = inputs.recordingsState;
  const ss = inputs.screenshotsState;
  const liveRecordings = (v: unknown) => {
    const r = rec(v);
    if (!Array.isArray(r.recordings)) return v;
    return { organization: r.organization, recordings: r.recordings.slice(0, 50).map(recordingSummary), totalRecordings: r.recordings.length };
  };
  const liveScreenshots = (v: unknown) => {
    const r = rec(v);
    if (!Array.isArray(r.screenshots)) return v;
    return { organization: r.organization, screenshots: r.screenshots.slice(0, 75).map(screenshotSummary), totalScreenshots: r.screenshots.length };
  };
  const sections = [
    section("Runtime", runtime),
    section("Desktop Context", context),
    section("Current Recordings State", {
      detail: rs.detail ?? null,
      error: rs.error ?? null,
      recordings: rs.recordings.slice(0, 25).map(recordingSummary),
      totalRecordingsInState: rs.recordings.length,
      status: rs.status,
    }),
    section("Current Screenshots State", {
      detail: ss.detail ?? null,
      error: ss.error ?? null,
      screenshots: ss.screenshots.slice(0, 50).map(screenshotSummary),
      totalScreenshotsInState: ss.screenshots.length,
      status: ss.status,
    }),
    section("Live Recordings List", liveRecordings(recordings)),
    section("Live Screenshots List", liveScreenshots(screenshots)),
    section("Latest Screenshot Artifact", artifactSection(artifact)),
    section("Screenshot Settings", settings),
    section("Screenshot Shortcuts", shortcuts),
    section("Storage", storageSection()),
    Array.isArray(logs) ? logsSection(logs) : section("Logs", logs),
  ];
  const text = redactDebugText([...lines, ...sections].join("\n"));
  return scrubValues(text, [key, inputs.accessKey]);
}

export type CopyMethod = "shell" | "navigator" | "exec-command";

function execCommandCopy(text: string): boolean {
  const area = document.createElement("textarea");
  area.value = text;
  area.readOnly = true;
  area.style.position = "fixed";
  area.style.top = "-1000px";
  area.style.left = "-1000px";
  area.style.opacity = "0";
  document.body.appendChild(area);
  try {
    area.focus();
    area.select();
    return document.execCommand("copy");
  } finally {
    area.remove();
  }
}

export async function copyDebugReport(text: string): Promise<CopyMethod> {
  const notes: string[] = [];
  try {
    await withDebugTimeout(() => resultOf(commands.copyTextToClipboard(text)), "shell clipboard copy", CLIPBOARD_LIMIT_MS);
    return "shell";
  } catch (error) {
    notes.push(`shell: ${failureText(error)}`);
  }
  const clipboard = typeof navigator !== "undefined" ? navigator.clipboard : undefined;
  if (clipboard && typeof clipboard.writeText === "function") {
    try {
      await withDebugTimeout(() => clipboard.writeText(text), "navigator clipboard copy", CLIPBOARD_LIMIT_MS);
      return "navigator";
    } catch (error) {
      notes.push(`navigator: ${failureText(error)}`);
    }
  } else {
    notes.push("navigator: clipboard API unavailable");
  }
  try {
    if (execCommandCopy(text)) return "exec-command";
    notes.push("exec-command: copy command returned false");
  } catch (error) {
    notes.push(`exec-command: ${failureText(error)}`);
  }
  recordDebugLog("error", "debug.report.clipboard", "All clipboard copy methods failed", { errors: notes });
  throw new Error(`Could not copy debug report. ${notes.join(" | ")}`);
}
