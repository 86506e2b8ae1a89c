// The page's debug log: entries are redacted, handed to crash reporting, and buffered for the
// desktop program's log store, which gets them in batches when the page is hidden.
import { commands } from "../shell/generated/commands";
import { forwardDebugLogEntry } from "../shell/crashReporting";
import { currentWindowLabel } from "../shell/windowLabel";
import { isSecretName, redactLogText } from "./redact";

export type DebugLogLevel = "debug" | "info" | "warn" | "error";

export interface DebugLogEntry {
  id: string;
  timestamp: string;
  level: DebugLogLevel;
  category: string;
  message: string;
  data: string | null;
  windowMode: string;
}

const CATEGORY_LIMIT = 160;
const TEXT_LIMIT = 24_000;
const LEGACY_LOG_KEYS = ["quillo.debug-logs", "quillo.debug-logs.v1", "quillo_debug_logs"];
// Update failures are reported by the update flow itself.
const NOT_FORWARDED_ERRORS = new Set(["update.install", "update.relaunch"]);

let buffer: DebugLogEntry[] = [];
let counter = 0;

function cut(text: string, limit: number): string {
  return text.length > limit ? text.slice(0, limit) : text;
}

function dataText(data: unknown): string | null {
  if (data === undefined || data === null) return null;
  try {
    const text = JSON.stringify(data, (key, value) => (key !== "" && isSecretName(key) ? "[redacted]" : value), 2);
    return text === undefined ? null : cut(redactLogText(text), TEXT_LIMIT);
  } catch {
    return "[unserializable]";
  }
}

function newId(): string {
  counter += 1;
  const random = globalThis.crypto?.randomUUID?.() ?? Math.random().toString(36).slice(2);
  return `${Date.now().toString(36)}-${counter}-${random}`;
}

export function makeDebugLogEntry(level: DebugLogLevel, category: string, message: string, data?: unknown): DebugLogEntry {
  return {
    id: newId(),
    timestamp: new Date().toISOString(),
    level,
    category: cut(redactLogText(category), CATEGORY_LIMIT),
    message: cut(redactLogText(message), TEXT_LIMIT),
    data: dataText(data),
    windowMode: currentWindowLabel() ?? "main",
  };
}

function keep(entry: DebugLogEntry): void {
  if (shouldForwardDebugLogEntry(entry)) forwardDebugLogEntry(entry);
  buffer.push(entry);
}

export function recordDebugLog(level: DebugLogLevel, category: string, message: string, data?: unknown): void {
  try {
    keep(makeDebugLogEntry(level, category, message, data));
  } catch {
    // Logging never breaks the page.
  }
}

export function pendingDebugLogEntries(): readonly DebugLogEntry[] {
  return buffer;
}

export async function flushDebugLogs(): Promise<void> {
  if (buffer.length === 0) return;
  const entries = buffer;
  buffer = [];
  try {
    const answer = await commands.appendDebugLogs(entries as never);
    if (answer.status === "error") buffer = entries.concat(buffer);
  } catch {
    buffer = entries.concat(buffer);
  }
}

function describe(value: unknown): string {
  if (value instanceof Error) return value.stack ?? `${value.name}: ${value.message}`;
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

const CONSOLE_LEVELS: Array<[keyof Console & ("log" | "debug" | "info" | "warn" | "error"), DebugLogLevel]> = [
  ["debug", "debug"],
  ["log", "info"],
  ["info", "info"],
  ["warn", "warn"],
  ["error", "error"],
];

type FlaggedWindow = Window & { __quilloDebugLoggingInstalled?: boolean };

export function installDebugLogCollector(): void {
  const w = window as FlaggedWindow;
  if (w.__quilloDebugLoggingInstalled) return;
  w.__quilloDebugLoggingInstalled = true;
  try {
    for (const [method, level] of CONSOLE_LEVELS) {
      const original = console[method].bind(console);
      console[method] = (...args: unknown[]) => {
        original(...args);
        try {
          keep(makeDebugLogEntry(level, "console", args.map(describe).join(" ")));
        } catch {
          // see recordDebugLog
        }
      };
    }
    window.addEventListener("error", (e) => {
      recordDebugLog("error", "window.error", e.message || "Window error", {
        filename: e.filename,
        lineno: e.lineno,
        colno: e.colno,
        error: e.error ? describe(e.error) : null,
      });
    });
    window.addEventListener("unhandledrejection", (e) => {
      recordDebugLog("error", "window.unhandledrejection", describe(e.reason ?? "Unhandled rejection"));
    });
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "hidden") void flushDebugLogs();
    });
    window.addEventListener("pagehide", () => void flushDebugLogs());
    for (const key of LEGACY_LOG_KEYS) {
      try {
        localStorage.removeItem(key);
      } catch {
        // storage unavailable: nothing to clean
      }
    }
    recordDebugLog("info", "app.window.ready", "Desktop window initialized");
  } catch {
    // never throws
  }
}

export function shouldForwardDebugLogEntry(entry: DebugLogEntry): boolean {
  return !(entry.level === "error" && NOT_FORWARDED_ERRORS.has(entry.category));
}

export function resetDebugLogForTests(): void {
  buffer = [];
  delete (window as FlaggedWindow).__quilloDebugLoggingInstalled;
}
