// The page's own crash-report client: window errors, render errors, explicit reports and the
// warning and error entries of the debug log, all scrubbed before they leave the page.
import * as Sentry from "@sentry/browser";
import type { ErrorInfo } from "react";
import { redactLogText } from "../lib/redact";
import type { DebugLogEntry } from "../lib/debugLog";
import { currentWindowLabel } from "./windowLabel";

export const APP_VERSION = "0.5.200";
export const RENDERER_RELEASE = `Quillo@${APP_VERSION}`;
export const SCRUB_DEPTH_LIMIT = 8;
// What stands in for a value the scrub cannot vouch for: too deep to walk, or an object whose
// class may hide fields the walk does not see.
export const SCRUBBED_MARKER = "[scrubbed]";

export function crashReportDsn(): string {
  return ((import.meta.env.VITE_QUILLO_CRASH_REPORT_DSN as string | undefined) ?? "").trim();
}

const WINDOW_TAGS: Record<string, string> = {
  recorder: "recorder",
  "recorder-camera": "camera-preview",
  "capture-picker": "capture-picker",
  "recording-overlay": "recording-overlay",
  "capture-bounds": "capture-bounds",
  "menu-bar-popover": "menu-bar-popover",
  "screenshot-actions": "screenshot-actions",
  "zoom-editor": "zoom-editor",
  "screenshot-editor": "screenshot-editor",
};

export function windowTagForLabel(label: string | null): string {
  return label !== null && Object.hasOwn(WINDOW_TAGS, label) ? WINDOW_TAGS[label]! : "main";
}

export function rendererWindowTag(): string {
  return windowTagForLabel(currentWindowLabel());
}

function isPlainObject(value: object): boolean {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

export function scrubCrashPayload(value: unknown, depth = 0): unknown {
  if (typeof value === "string") return depth > SCRUB_DEPTH_LIMIT ? SCRUBBED_MARKER : redactLogText(value);
  if (value === null || typeof value !== "object") {
    // Functions and symbols have no business in a payload either.
    return typeof value === "function" || typeof value === "symbol" ? SCRUBBED_MARKER : value;
  }
  if (depth > SCRUB_DEPTH_LIMIT) return SCRUBBED_MARKER;
  if (Array.isArray(value)) return value.map((v) => scrubCrashPayload(v, depth + 1));
  if (!isPlainObject(value)) return SCRUBBED_MARKER;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) out[k] = scrubCrashPayload(v, depth + 1);
  return out;
}

let started = false;
let forwarding = false;
const listenerTags = new Set<string>();

export function crashReportingStarted(): boolean {
  return started;
}

export function rendererErrorMessage(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    const text = JSON.stringify(value);
    return text === undefined ? "" : text;
  } catch {
    return "Unknown renderer error";
  }
}

function asError(value: unknown): Error {
  return value instanceof Error ? value : new Error(value === undefined ? "" : rendererErrorMessage(value));
}

export function captureRendererError(windowTag: string, source: string, error: unknown, extra?: Record<string, unknown>): void {
  if (!started) return;
  Sentry.captureException(asError(error), { extra, tags: { source, window: windowTag } });
}

export function reportRendererError(source: string, error: unknown, extra?: Record<string, unknown>): void {
  captureRendererError(rendererWindowTag(), source, error, extra);
}

export function installRendererErrorListeners(windowTag: string): void {
  if (listenerTags.has(windowTag)) return;
  listenerTags.add(windowTag);
  window.addEventListener("error", (e) => {
    captureRendererError(windowTag, "window-error", e.error ?? e.message, {
      colno: e.colno,
      filename: e.filename,
      lineno: e.lineno,
      message: e.message,
    });
  });
  window.addEventListener("unhandledrejection", (e) => {
    captureRendererError(windowTag, "unhandled-rejection", e.reason);
  });
}

export interface CrashReportingOptions {
  dsn?: string;
  // Tests hand in a transport that records envelopes.
  transport?: Sentry.BrowserOptions["transport"];
}

export function initRendererCrashReporting(windowTag: string, options: CrashReportingOptions = {}): void {
  const dsn = (options.dsn ?? crashReportDsn()).trim();
  if (dsn === "" || started) return;
  const scrub = <T,>(payload: T): T => scrubCrashPayload(payload) as T;
  // The client's own bookkeeping rides on the event until it is sent and never leaves the page.
  const scrubEvent = <T extends { sdkProcessingMetadata?: unknown }>(event: T): T => {
    const { sdkProcessingMetadata, ...rest } = event;
    const out = scrubCrashPayload(rest) as T;
    if (sdkProcessingMetadata !== undefined) out.sdkProcessingMetadata = sdkProcessingMetadata;
    return out;
  };
  const config: Sentry.BrowserOptions & { enableLogs?: boolean } = {
    dsn,
    enableLogs: true,
    environment: "production",
    release: RENDERER_RELEASE,
    tracesSampleRate: 0.1,
    // Deep enough that the scrub, not the client's own cut-off, decides what is sent.
    normalizeDepth: SCRUB_DEPTH_LIMIT + 2,
    // Our own listeners report window errors (with their extra data); the client's would report
    // them a second time.
    integrations: (defaults) => [
      ...defaults.filter((i) => i.name !== "GlobalHandlers" && i.name !== "Dedupe"),
      Sentry.browserTracingIntegration(),
    ],
    beforeSend: scrubEvent,
    beforeSendLog: scrub,
    // Page-load traces are streamed as spans; the scrub sees each one.
    beforeSendSpan: scrub,
    initialScope: { tags: { window: windowTag } },
  };
  if (options.transport) config.transport = options.transport;
  Sentry.init(config);
  started = true;
  Sentry.setTag("desktop_window", windowTag);
  Sentry.setContext("desktop", {
    href: window.location.href,
    release: RENDERER_RELEASE,
    userAgent: navigator.userAgent,
    window: windowTag,
  });
  installRendererErrorListeners(windowTag);
}

type HookKind = "caught" | "recoverable" | "uncaught";
const HOOK_WORDS: Record<HookKind, string> = { caught: "caught", recoverable: "recoverable", uncaught: "uncaught" };

export function rendererRootErrorHook(windowTag: string, kind: HookKind) {
  return (error: unknown, info: { componentStack?: string }) => {
    const eventId = started
      ? Sentry.captureException(asError(error), {
          mechanism: { handled: true, type: `react.${kind}` },
          captureContext: { contexts: { react: { componentStack: info.componentStack ?? "" } } },
        })
      : undefined;
    console.error(`[${windowTag}] ${HOOK_WORDS[kind]} render error`, {
      componentStack: info.componentStack,
      error,
      eventId,
    });
  };
}

// Called by the page's error boundary: handled where a fallback is shown (the main window).
export function reportBoundaryError(error: unknown, info: ErrorInfo, handled: boolean): string | undefined {
  if (!started) return undefined;
  // The root's caught-error hook has just reported this very error, and the client skips an error
  // it has seen; the boundary's own report, with its handled mark, is wanted as well.
  if (error !== null && typeof error === "object") delete (error as { __sentry_captured__?: unknown }).__sentry_captured__;
  return Sentry.captureException(asError(error), {
    mechanism: { handled, type: "react.error-boundary" },
    captureContext: { contexts: { react: { componentStack: info.componentStack ?? "" } } },
  });
}

export function boundaryCatchHandler(windowTag: string) {
  return (error: unknown, componentStack: string, eventId: string | undefined) => {
    console.error(`[${windowTag}] error boundary`, { componentStack, error, eventId });
  };
}

const QUIET_CATEGORIES = new Set(["console", "update.install", "update.relaunch", "window.error", "window.unhandledrejection"]);

export function forwardDebugLogEntry(entry: DebugLogEntry): void {
  if ((entry.level !== "warn" && entry.level !== "error") || !started || forwarding) return;
  forwarding = true;
  try {
    const attributes: Record<string, string> = { category: entry.category, windowMode: entry.windowMode };
    if (entry.data !== null) attributes.data = entry.data;
    if (entry.level === "warn") {
      Sentry.logger.warn(entry.message, attributes);
      return;
    }
    Sentry.logger.error(entry.message, attributes);
    if (QUIET_CATEGORIES.has(entry.category)) return;
    Sentry.captureMessage(`${entry.category}: ${entry.message}`, {
      level: "error",
      extra: entry.data !== null ? { data: entry.data } : undefined,
      tags: { log_category: entry.category, window_mode: entry.windowMode },
    });
  } catch {
    // Reporting never breaks the page.
  } finally {
    forwarding = false;
  }
}

export async function flushCrashReports(timeoutMs = 2000): Promise<boolean> {
  return started ? Sentry.flush(timeoutMs) : true;
}

export async function resetCrashReportingForTests(): Promise<void> {
  if (started) await Sentry.close(500);
  started = false;
  forwarding = false;
  listenerTags.clear();
}
