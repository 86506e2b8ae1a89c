// What a page did before the desktop program crashed: the crash-reporting plugin runs this at
// document start in every web view (pageBreadcrumbsScript.ts), and the breadcrumbs go to the
// program, which keeps the newest ones for its own crash reports. The page keeps none itself.
import { scrubCrashPayload } from "../lib/crashScrub";
import { bridgePath } from "./bridge";

export interface PageBreadcrumb {
  timestamp: number;
  type?: "http";
  category: "navigation" | "console" | "fetch";
  level: "info" | "warning" | "error";
  message?: string;
  data?: Record<string, unknown>;
}

// Hands one breadcrumb to the program; rejects when it did not take it.
export type ForwardBreadcrumb = (breadcrumb: PageBreadcrumb) => Promise<void>;

export const BREADCRUMB_MESSAGE_LIMIT = 1000;
export const FORWARDING_FAILED_TEXT = "Quillo crash reporting: page breadcrumbs no longer reach the desktop program";

type Recorded = Omit<PageBreadcrumb, "timestamp">;

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

function requestOf(input: RequestInfo | URL, init?: RequestInit): { method: string; url: string } {
  if (typeof input === "string" || input instanceof URL) return { method: init?.method ?? "GET", url: String(input) };
  return { method: init?.method ?? input.method, url: input.url };
}

export function installPageBreadcrumbs(win: Window & typeof globalThis, forward: ForwardBreadcrumb): void {
  const writeError = win.console.error.bind(win.console);
  let stopped = false;
  const record = (crumb: Recorded) => {
    if (stopped) return;
    const sent = scrubCrashPayload({ timestamp: Date.now() / 1000, ...crumb }) as PageBreadcrumb;
    let handed: Promise<void>;
    try {
      handed = forward(sent);
    } catch (e) {
      handed = Promise.reject(e);
    }
    handed.catch((e: unknown) => {
      if (stopped) return;
      // Once is enough: a program that refuses one breadcrumb refuses the rest.
      stopped = true;
      writeError(`${FORWARDING_FAILED_TEXT}:`, e);
    });
  };

  let here = win.location.href;
  record({ category: "navigation", level: "info", data: { to: here } });
  const moved = () => {
    const to = win.location.href;
    if (to === here) return;
    record({ category: "navigation", level: "info", data: { from: here, to } });
    here = to;
  };
  for (const name of ["pushState", "replaceState"] as const) {
    const original = win.history[name];
    win.history[name] = function (this: History, ...args: Parameters<History["pushState"]>) {
      const out = original.apply(this, args);
      moved();
      return out;
    };
  }
  win.addEventListener("popstate", moved);
  win.addEventListener("hashchange", moved);

  for (const [method, level] of [["warn", "warning"], ["error", "error"]] as const) {
    const original = win.console[method];
    win.console[method] = function (this: Console, ...args: unknown[]) {
      record({ category: "console", level, message: args.map(asText).join(" ").slice(0, BREADCRUMB_MESSAGE_LIMIT) });
      return original.apply(this, args);
    };
  }

  const fetch = win.fetch;
  if (typeof fetch !== "function") return;
  win.fetch = function (this: unknown, input: RequestInfo | URL, init?: RequestInit) {
    const called = fetch.call(this ?? win, input, init);
    const { method, url } = requestOf(input, init);
    let target: URL | null = null;
    try {
      target = new URL(url, win.location.href);
    } catch {
      // A URL fetch itself refuses; recorded as given.
    }
    // The program's own command channel is not page activity. Compared by scheme and host: a URL
    // of our own scheme has no origin of its own to compare.
    const here = win.location;
    if (target && target.protocol === here.protocol && target.host === here.host && target.pathname.startsWith(bridgePath)) return called;
    const shown = target?.href ?? url;
    called.then(
      (res) =>
        record({
          type: "http",
          category: "fetch",
          level: res.status >= 500 ? "error" : res.status >= 400 ? "warning" : "info",
          data: { method, url: shown, status_code: res.status },
        }),
      () => record({ type: "http", category: "fetch", level: "error", data: { method, url: shown } }),
    );
    return called;
  };
}
