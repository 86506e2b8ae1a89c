// The page's own crash-report client: window errors, render errors, explicit reports and the
// warning and error entries of the debug log, all scrubbed before they leave the page.
// The client is loaded only when a DSN is set, so a page without crash reporting never pays for it.
import type * as SentryModule from "@sentry/browser";
type Sentry = typeof SentryModule;
import type { ErrorInfo } from "react";
import { SCRUB_DEPTH_LIMIT, scrubCrashPayload } from "../lib/crashScrub";
import type { DebugLogEntry } from "../lib/debugLog";
import { currentWindowLabel } from "./windowLabel";

export const APP_VERSION = "0.5.200";
export const RENDERER_RELEASE = `Quillo@${APP_VERSION}`;
export { SCRUB_DEPTH_LIMIT, SCRUBBED_MARKER, scrubCrashPayload } from "../lib/crashScrub";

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

let started = false;
let forwarding = false;
const listenerTags = new Set<string>();
let client: Sentry | null = null;
let loading: Promise<void> | null = null;
let pending: Array<(s: Sentry) => void> = [];

// Runs the report once the client is there (at once when it is); nothing when reporting is off.
function withClient(report: (s: Sentry) => void): void {
  if (!started) return;
  if (client) report(client);
  else pending.push(report);
}

// Report ids are made here, so the console lines can name a report made before the client loaded.
function newEventId(): string {
  const uuid = globalThis.crypto?.randomUUID?.() ?? `${Date.now().toString(16)}${Math.random().toString(16).slice(2)}`.padEnd(32, "0");
  return uuid.replace(/-/g, "").slice(0, 32);
}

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
  const value = asError(error);
  withClient((s) => s.captureException(value, { extra, tags: { source, window: windowTag } }));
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
  transport?: SentryModule.BrowserOptions["transport"];
}

export function initRendererCrashReporting(windowTag: string, options: CrashReportingOptions = {}): void {
  const dsn = (options.dsn ?? crashReportDsn()).trim();
  if (dsn === "" || started) return;
  started = true;
  installRendererErrorListeners(windowTag);
  loading = import("@sentry/browser").then(
    (S) => {
      startClient(S, dsn, windowTag, options);
      client = S;
      const queued = pending;
      pending = [];
      for (const report of queued) report(S);
    },
    () => {
      // Without its client the page reports nothing; it works on.
      started = false;
      pending = [];
    },
  );
}

function startClient(S: Sentry, dsn: string, windowTag: string, options: CrashReportingOptions): void {
  const scrub = <T,>(payload: T): T => scrubCrashPayload(payload) as T;
  // The client's own bookkeeping rides on the event until it is sent and never leaves the page.
  const scrubEvent = <T extends { sdkProcessingMetadata?: unknown }>(event: T): T => {
    const { sdkProcessingMetadata, ...rest } = event;
    const out = scrubCrashPayload(rest) as T;
    if (sdkProcessingMetadata !== undefined) out.sdkProcessingMetadata = sdkProcessingMetadata;
    return out;
  };
  const config: SentryModule.BrowserOptions & { enableLogs?: boolean } = {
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
      S.browserTracingIntegration(),
    ],
    beforeSend: scrubEvent,
    beforeSendLog: scrub,
    // Page-load traces are streamed as spans; the scrub sees each one.
    beforeSendSpan: scrub,
    initialScope: { tags: { window: windowTag } },
  };
  if (options.transport) config.transport = options.transport;
  S.init(config);
  S.setTag("desktop_window", windowTag);
  S.setContext("desktop", {
    href: window.location.href,
    release: RENDERER_RELEASE,
    userAgent: navigator.userAgent,
    window: windowTag,
  });
}

type HookKind = "caught" | "recoverable" | "uncaught";
const HOOK_WORDS: Record<HookKind, string> = { caught: "caught", recoverable: "recoverable", uncaught: "uncaught" };

export function rendererRootErrorHook(windowTag: string, kind: HookKind) {
  return (error: unknown, info: { componentStack?: string }) => {
    const eventId = started ? newEventId() : undefined;
    const value = asError(error);
    withClient((s) =>
      s.captureException(value, {
        event_id: eventId,
        mechanism: { handled: true, type: `react.${kind}` },
        captureContext: { contexts: { react: { componentStack: info.componentStack ?? "" } } },
      }),
    );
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
  const eventId = newEventId();
  const value = asError(error);
  withClient((s) => {
    if (value !== null && typeof value === "object") delete (value as { __sentry_captured__?: unknown }).__sentry_captured__;
    s.captureException(value, {
      event_id: eventId,
      mechanism: { handled, type: "react.error-boundary" },
      captureContext: { contexts: { react: { componentStack: info.componentStack ?? "" } } },
    });
  });
  return eventId;
}

export function boundaryCatchHandler(windowTag: string) {
  return (error: unknown, componentStack: string, eventId: string | undefined) => {
    console.error(`[${windowTag}] error boundary`, { componentStack, error, eventId });
  };
}

const QUIET_CATEGORIES = new Set(["console", "update.install", "update.relaunch", "window.error", "window.unhandledrejection"]);

export function forwardDebugLogEntry(entry: DebugLogEntry): void {
  if ((entry.level !== "warn" && entry.level !== "error") || !started || forwarding) return;
  const attributes: Record<string, string> = { category: entry.category, windowMode: entry.windowMode };
  if (entry.data !== null) attributes.data = entry.data;
  withClient((s) => {
    if (forwarding) return;
    forwarding = true;
    try {
      if (entry.level === "warn") {
        s.logger.warn(entry.message, attributes);
        return;
      }
      s.logger.error(entry.message, attributes);
      if (QUIET_CATEGORIES.has(entry.category)) return;
      s.captureMessage(`${entry.category}: ${entry.message}`, {
        level: "error",
        extra: entry.data !== null ? { data: entry.data } : undefined,
        tags: { log_category: entry.category, window_mode: entry.windowMode },
      });
    } catch {
      // Reporting never breaks the page.
    } finally {
      forwarding = false;
    }
  });
}

export async function flushCrashReports(timeoutMs = 2000): Promise<boolean> {
  if (loading) await loading;
  return client ? client.flush(timeoutMs) : true;
}

export async function resetCrashReportingForTests(): Promise<void> {
  if (loading) await loading;
  if (client) await client.close(500);
  client = null;
  loading = null;
  pending = [];
  started = false;
  forwarding = false;
  listenerTags.clear();
}
