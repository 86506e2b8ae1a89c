// The page's debug log: explicit log calls, console output, page errors and (in the main window) a
// few native events become redacted entries, which are forwarded to crash reporting and sent to the
// desktop program's log files in batches, at most one second after they were made.
import { commands } from "../shell/generated/commands";
import { forwardDebugLogEntry } from "../shell/crashReporting";
import { APP_VERSION } from "../shell/crashReporting";
import { events } from "../shell/generated/commands";
import { COMMAND_ERROR_FALLBACK } from "../shell/errors";
import { isSecretName, redactDebugText } from "./redact";

export type DebugLogLevel = "debug" | "info" | "warn" | "error";

export interface DebugLogEntry {
  category: string;
  data: string | null;
  id: string;
  level: DebugLogLevel;
  message: string;
  timestamp: string;
  windowMode: string;
}

export const FLUSH_DELAY_MS = 1_000;
export const QUEUE_BYTE_BUDGET = 128_000;
export const QUEUE_ENTRY_LIMIT = 128;
export const READER_AGE_LIMIT_MS = 604_800_000;
export const READER_RESULT_LIMIT = 2_000;
export const TEXT_LIMIT = 24_000;
export const CATEGORY_LIMIT = 160;
export const WINDOW_MODE_LIMIT = 80;
export const DATA_DEPTH_LIMIT = 6;
export const SUBSCRIPTION_POLL_MS = 1_000;
export const DEBUG_LOG_UPDATED = "quillo-debug-log-updated";

const LEVELS: readonly DebugLogLevel[] = ["debug", "info", "warn", "error"];
const OLD_STORAGE_KEY = "quillo.debug.logs.v1";
const OLD_STORAGE_PREFIX = "quillo.debug.logs.v1.window.";

// Counts the way the desktop program does: UTF-8 bytes plus the line end.
const encoder = new TextEncoder();
function cost(serialised: string): number {
  return encoder.encode(serialised).length + 1;
}

export function truncateDebugText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return `${text.slice(0, limit)}\n[truncated ${text.length - limit} chars]`;
}

function plainText(value: unknown): string {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

export function sanitizeDebugValue(value: unknown, depth = 0, seen: Set<object> = new Set()): unknown {
  if (depth > DATA_DEPTH_LIMIT) return "[Max depth]";
  if (value instanceof Error) {
    return {
      message: redactDebugText(value.message),
      name: value.name,
      stack: typeof value.stack === "string" ? redactDebugText(value.stack) : null,
    };
  }
  if (value === null || typeof value === "number" || typeof value === "boolean") return value;
  if (typeof value === "string") return redactDebugText(value);
  if (typeof value === "bigint") return value.toString();
  if (typeof value === "function") return `[Function ${value.name || "anonymous"}]`;
  if (typeof value !== "object") return plainText(value);
  if (seen.has(value)) return "[Circular]";
  seen.add(value);
  if (Array.isArray(value)) return value.map((v) => sanitizeDebugValue(v, depth + 1, seen));
  const out: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value)) {
    out[key] = isSecretName(key) ? "[redacted]" : sanitizeDebugValue(member, depth + 1, seen);
  }
  return out;
}

// undefined (no data given) is null; everything else, null included, becomes indented JSON.
export function serializeDebugData(value: unknown): string | null {
  if (value === undefined) return null;
  try {
    const text = JSON.stringify(sanitizeDebugValue(value), null, 2);
    if (text === undefined) throw new Error("not serialisable");
    return truncateDebugText(text, TEXT_LIMIT);
  } catch {
    return truncateDebugText(redactDebugText(plainText(value)), TEXT_LIMIT);
  }
}

export function formatDebugData(value: unknown): string {
  return value === undefined ? "" : (serializeDebugData(value) ?? "");
}

export function debugWindowMode(): string {
  try {
    return new URLSearchParams(window.location.search).get("window") ?? "main";
  } catch {
    return "unknown";
  }
}

function newId(): string {
  return `${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
}

export function makeDebugLogEntry(level: DebugLogLevel, category: string, message: string, data?: unknown): DebugLogEntry {
  return {
    category: truncateDebugText(redactDebugText(category), CATEGORY_LIMIT),
    data: serializeDebugData(data),
    id: newId(),
    level,
    message: truncateDebugText(redactDebugText(message), TEXT_LIMIT),
    timestamp: new Date().toISOString(),
    windowMode: debugWindowMode(),
  };
}

// One page's queue and flush cycle.
let queue: string[] = [];
let queueBytes = 0;
let inFlight: Promise<void> | null = null;
let timer: ReturnType<typeof setTimeout> | null = null;
let hideHandlersRegistered = false;

function enqueue(entry: DebugLogEntry): void {
  const serialised = JSON.stringify(entry);
  const size = cost(serialised);
  if (size > QUEUE_BYTE_BUDGET) return;
  queue.push(serialised);
  queueBytes += size;
  // The queue always stays a batch the desktop program accepts; the newest entries win.
  while (queueBytes > QUEUE_BYTE_BUDGET || queue.length > QUEUE_ENTRY_LIMIT) {
    queueBytes -= cost(queue.shift()!);
  }
}

function armFlush(): void {
  if (timer !== null) return;
  timer = setTimeout(() => {
    timer = null;
    void flushDebugLogs();
  }, FLUSH_DELAY_MS);
}

function inBrowserWindow(): boolean {
  return typeof window !== "undefined" && typeof document !== "undefined";
}

export function recordDebugLog(level: DebugLogLevel, category: string, message: string, data?: unknown): void {
  if (!inBrowserWindow()) return;
  try {
    const entry = makeDebugLogEntry(level, category, message, data);
    forwardDebugLogEntry(entry);
    enqueue(entry);
    armFlush();
  } catch {
    // Logging never breaks the page.
  }
}

export async function flushDebugLogs(): Promise<void> {
  if (inFlight) {
    await inFlight;
    return;
  }
  if (queue.length === 0) return;
  const batch = queue;
  queue = [];
  queueBytes = 0;
  const send = async () => {
    try {
      await commands.appendDebugLogs(batch);
    } catch {
      // A lost batch is not reported: reporting it would log again.
    }
  };
  inFlight = send().finally(() => {
    inFlight = null;
    if (queue.length > 0) armFlush();
  });
  await inFlight;
}

// Entries waiting for the next flush, parsed (for tests and the report of this page).
export function pendingDebugLogEntries(): DebugLogEntry[] {
  return queue.map((line) => JSON.parse(line) as DebugLogEntry);
}

function isEntry(value: unknown): value is DebugLogEntry {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.category === "string" &&
    typeof v.id === "string" &&
    typeof v.message === "string" &&
    typeof v.timestamp === "string" &&
    typeof v.windowMode === "string" &&
    (v.data === null || typeof v.data === "string") &&
    LEVELS.includes(v.level as DebugLogLevel)
  );
}

function commandFailure(error: unknown): Error {
  if (error instanceof Error) return error;
  return new Error(typeof error === "string" ? error : COMMAND_ERROR_FALLBACK);
}

export async function readDebugLogEntries(now: number = Date.now()): Promise<DebugLogEntry[]> {
  if (!inBrowserWindow()) return [];
  if (inFlight) await inFlight;
  await flushDebugLogs();
  const answer = await commands.readDebugLogs();
  if (answer.status === "error") throw commandFailure(answer.error);
  const oldest = now - READER_AGE_LIMIT_MS;
  const kept: DebugLogEntry[] = [];
  for (const line of answer.data) {
    let value: unknown;
    try {
      value = JSON.parse(line);
    } catch {
      continue;
    }
    if (!isEntry(value)) continue;
    const at = Date.parse(value.timestamp);
    if (Number.isNaN(at) || at < oldest) continue;
    kept.push({
      category: truncateDebugText(redactDebugText(value.category), CATEGORY_LIMIT),
      data: value.data === null ? null : truncateDebugText(redactDebugText(value.data), TEXT_LIMIT),
      id: value.id,
      level: value.level,
      message: truncateDebugText(redactDebugText(value.message), TEXT_LIMIT),
      timestamp: value.timestamp,
      windowMode: truncateDebugText(redactDebugText(value.windowMode), WINDOW_MODE_LIMIT),
    });
  }
  // Array.prototype.sort is stable: equal timestamps keep their stored order.
  kept.sort((a, b) => (a.timestamp < b.timestamp ? -1 : a.timestamp > b.timestamp ? 1 : 0));
  return kept.slice(-READER_RESULT_LIMIT);
}

export async function clearDebugLogEntries(): Promise<void> {
  queue = [];
  queueBytes = 0;
  if (inFlight) await inFlight;
  const answer = await commands.clearDebugLogs();
  if (answer.status === "error") throw commandFailure(answer.error);
  window.dispatchEvent(new Event(DEBUG_LOG_UPDATED));
}

export function subscribeDebugLogUpdates(callback: () => void): () => void {
  const poll = setInterval(callback, SUBSCRIPTION_POLL_MS);
  window.addEventListener(DEBUG_LOG_UPDATED, callback);
  return () => {
    clearInterval(poll);
    window.removeEventListener(DEBUG_LOG_UPDATED, callback);
  };
}

function describeArgument(value: unknown): string {
  if (typeof value === "string") return redactDebugText(value);
  if (value instanceof Error) return redactDebugText(`${value.name}: ${value.message}\n${value.stack ?? ""}`);
  return serializeDebugData(value) ?? "";
}

function reasonText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return COMMAND_ERROR_FALLBACK;
}

type ConsoleMethod = "debug" | "info" | "log" | "warn" | "error";
const CONSOLE_METHODS: ConsoleMethod[] = ["debug", "info", "log", "warn", "error"];

type CollectorWindow = Window & {
  __quilloDebugLoggingInstalled?: boolean;
  __quilloOriginalConsole?: Partial<Record<ConsoleMethod, (...args: unknown[]) => void>>;
};

function registerHideHandlers(): void {
  if (hideHandlersRegistered) return;
  hideHandlersRegistered = true;
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") void flushDebugLogs();
  });
  window.addEventListener("pagehide", () => void flushDebugLogs());
}

function removeOldStorage(): void {
  try {
    const doomed: string[] = [];
    for (let i = 0; i < localStorage.length; i += 1) {
      const key = localStorage.key(i);
      if (key !== null && (key === OLD_STORAGE_KEY || key.startsWith(OLD_STORAGE_PREFIX))) doomed.push(key);
    }
    for (const key of doomed) localStorage.removeItem(key);
  } catch {
    // Nothing to clean when storage cannot be read.
  }
}

function captureConsole(w: CollectorWindow): void {
  const originals: CollectorWindow["__quilloOriginalConsole"] = {};
  for (const method of CONSOLE_METHODS) {
    const previous = console[method] as (...args: unknown[]) => void;
    originals[method] = previous;
    const level: DebugLogLevel = method === "log" ? "info" : method;
    console[method] = (...args: unknown[]) => {
      previous.apply(console, args);
      recordDebugLog(level, "console", args.map(describeArgument).join(" "));
    };
  }
  w.__quilloOriginalConsole = originals;
}

function capturePageErrors(): void {
  window.addEventListener("error", (e) => {
    recordDebugLog("error", "window.error", e.message || "Unhandled error", {
      colno: e.colno,
      error: e.error,
      filename: e.filename,
      lineno: e.lineno,
    });
  });
  window.addEventListener("unhandledrejection", (e) => {
    recordDebugLog("error", "window.unhandledrejection", reasonText(e.reason), { reason: e.reason });
  });
}

type Json = Record<string, unknown>;
const asRecord = (v: unknown): Json => (v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Json) : {});

// What the log keeps of an artifact's upload state: never its link or error text.
export function uploadStateSummary(state: unknown, withError = false): unknown {
  const s = asRecord(state);
  if (s.state === "uploaded") {
    return { hasShareUrl: typeof s.shareUrl === "string" && s.shareUrl !== "", screenshotId: typeof s.screenshotId === "string" ? s.screenshotId : null, state: s.state };
  }
  if (s.state === "failed") {
    return withError
      ? { error: typeof s.error === "string" ? redactDebugText(s.error) : null, state: s.state }
      : { hasError: typeof s.error === "string" && s.error !== "", state: s.state };
  }
  return state;
}

export function recordingStatusLogRow(payload: unknown): { level: DebugLogLevel; message: string } {
  const p = asRecord(payload);
  const id = String(p.recording_id ?? "");
  if (p.kind === "pageUrl") return { level: "info", message: `Recording page URL for ${id}` };
  if (p.kind === "failed") {
    const error = typeof p.error === "string" ? p.error : "";
    return { level: error.startsWith("screen_permission_denied") ? "warn" : "error", message: `Recording failed for ${id}` };
  }
  return { level: "info", message: `Recording ${String(p.kind)} for ${id}` };
}

export function artifactLogData(artifact: unknown): Json {
  const a = asRecord(artifact);
  return {
    artifactId: a.artifactId,
    byteSize: a.byteSize,
    captureKind: a.captureKind,
    dimensions: `${String(a.width)}x${String(a.height)}`,
    hasTempPath: typeof a.tempPath === "string" && a.tempPath !== "",
    savedOffline: asRecord(a.actions).savedOffline === true,
    hasShareUrl: typeof a.shareUrl === "string" && a.shareUrl !== "",
    uploadState: uploadStateSummary(a.uploadState),
  };
}

async function captureNativeEvents(): Promise<void> {
  const subscriptions: Array<[string, () => Promise<unknown>]> = [
    [
      "shell.recording.log",
      () =>
        events.recordingLog.listen(({ payload }) => {
          const p = asRecord(payload);
          recordDebugLog(p.stream === "stderr" ? "warn" : "info", "shell.recording.log", String(p.line ?? ""), { stream: p.stream });
        }),
    ],
    [
      "shell.recording.status",
      () =>
        events.recordingStatus.listen(({ payload }) => {
          const row = recordingStatusLogRow(payload);
          recordDebugLog(row.level, "shell.recording.status", row.message, { status: payload });
        }),
    ],
    [
      "shell.screenshot.artifact",
      () =>
        events.screenshotArtifact.listen(({ payload }) => {
          recordDebugLog("info", "shell.screenshot.artifact", "Screenshot artifact updated", artifactLogData(payload));
        }),
    ],
    [
      "shell.screenshot.shortcuts",
      () =>
        events.screenshotShortcutStatus.listen(({ payload }) => {
          recordDebugLog("info", "shell.screenshot.shortcuts", "Screenshot shortcut status changed", { status: payload });
        }),
    ],
  ];
  await Promise.all(
    subscriptions.map(([category, subscribe]) =>
      subscribe().catch((error: unknown) => recordDebugLog("warn", `${category}.listen`, error instanceof Error ? error.message : String(error))),
    ),
  );
}

export function installDebugLogging(): void {
  if (!inBrowserWindow()) return;
  const w = window as CollectorWindow;
  if (w.__quilloDebugLoggingInstalled) return;
  w.__quilloDebugLoggingInstalled = true;
  try {
    registerHideHandlers();
    removeOldStorage();
    captureConsole(w);
    capturePageErrors();
    const windowMode = debugWindowMode();
    const main = windowMode === "main";
    if (main) void captureNativeEvents();
    recordDebugLog("info", "app.window.ready", "Desktop window initialized", {
      appVersion: APP_VERSION,
      capturesGlobalShellEvents: main,
      href: window.location.href,
      userAgent: navigator.userAgent,
      windowMode,
    });
  } catch {
    // The page works on without its log.
  }
}

export function resetDebugLogForTests(): void {
  const w = window as CollectorWindow;
  if (w.__quilloOriginalConsole) {
    for (const [method, fn] of Object.entries(w.__quilloOriginalConsole)) {
      if (fn) console[method as ConsoleMethod] = fn;
    }
  }
  delete w.__quilloOriginalConsole;
  delete w.__quilloDebugLoggingInstalled;
  if (timer !== null) clearTimeout(timer);
  timer = null;
  queue = [];
  queueBytes = 0;
  inFlight = null;
}
