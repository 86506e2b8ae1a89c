// The main window's update state: checks for a newer version (silently at start, every 30
// minutes and on focus after 5 minutes; visibly from the account menu), installs it on request,
// leaves the relaunch marker and restarts. One store per page; views subscribe to its snapshot.
import { invoke } from "../shell/bridge";
import { listen } from "../shell/events";
import { commands } from "../shell/generated/commands";
import { reportRendererError } from "../shell/crashReporting";
import { recordDebugLog } from "./debugLog";

export type CheckState = "idle" | "checking" | "up-to-date" | "failed";
export type InstallState = "idle" | "installing" | "failed";

export interface UpdateState {
  availableVersion: string | null;
  checkState: CheckState;
  installState: InstallState;
  updateError: string | null;
}

export const INITIAL_UPDATE_STATE: UpdateState = {
  availableVersion: null,
  checkState: "idle",
  installState: "idle",
  updateError: null,
};

// The program's version (desktop/src/app/run.h).
export const BUILD_VERSION = "0.5.200";
export const CHECK_INTERVAL_MS = 30 * 60 * 1000;
export const FOCUS_CHECK_MIN_GAP_MS = 5 * 60 * 1000;

export const CHECK_FAILED_TEXT = "Could not check for updates.";
export const INSTALL_FAILED_TEXT = "Could not install the update.";
export const RELAUNCH_FAILED_TEXT = "Update installed, but Quillo could not relaunch.";

// What the shell's updater answers for a newer version; released after every check and install.
export interface UpdateHandle {
  currentVersion: string;
  version: string;
  downloadAndInstall(): Promise<void>;
  close(): Promise<void>;
}

export type LogLevel = "debug" | "info" | "warn" | "error";

export interface UpdateStoreDeps {
  buildVersion: string;
  updaterProxy(): Promise<string | null>;
  check(proxy: string | null): Promise<UpdateHandle | null>;
  prepareUpdaterRelaunch(): Promise<void>;
  restart(): Promise<void>;
  log(level: LogLevel, category: string, message: string, data?: Record<string, unknown>): void;
  report(source: string, error: unknown, extra: Record<string, unknown>): void;
  now(): number;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
  // Where focus and visibility changes come from.
  focusTarget: Pick<EventTarget, "addEventListener" | "removeEventListener">;
  visibilityTarget: Pick<Document, "addEventListener" | "removeEventListener" | "visibilityState">;
}

export interface UpdateStore {
  getSnapshot(): UpdateState;
  subscribe(listener: () => void): () => void;
  checkForUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
}

// The error's own text, when it has one.
export function errorText(error: unknown): string | null {
  if (typeof error === "string") return error.length ? error : null;
  if (error instanceof Error) return error.message.length ? error.message : null;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string" && m.length) return m;
  }
  return null;
}

export function createUpdateStore(deps: UpdateStoreDeps): UpdateStore {
  let state: UpdateState = INITIAL_UPDATE_STATE;
  const listeners = new Set<() => void>();
  let checkInFlight: Promise<void> | null = null;
  let installInFlight: Promise<void> | null = null;
  let lastCheckEnd: number | null = null;
  let interval: unknown = null;

  const set = (patch: Partial<UpdateState>) => {
    state = { ...state, ...patch };
    for (const l of [...listeners]) l();
  };

  const release = async (handle: UpdateHandle) => {
    try {
      await handle.close();
    } catch (error) {
      deps.log("warn", "update.close", "Could not release updater resources", { error: errorText(error) });
    }
  };

  const runCheck = async (silent: boolean): Promise<void> => {
    if (!silent) set({ checkState: "checking", updateError: null });
    if (checkInFlight) {
      await checkInFlight;
      // The user sees the outcome of a check made for them.
      if (!silent) return runCheck(false);
      return;
    }
    const job = (async () => {
      let handle: UpdateHandle | null = null;
      try {
        deps.log(silent ? "debug" : "info", "update.check", "Checking for updates", { silent });
        const proxy = await deps.updaterProxy();
        handle = await deps.check(proxy);
        deps.log("info", "update.check", handle ? "Update available" : "No update available", {
          currentVersion: handle ? handle.currentVersion : deps.buildVersion,
          targetVersion: handle ? handle.version : null,
        });
        set({
          availableVersion: handle ? handle.version : null,
          checkState: silent ? state.checkState : handle ? "idle" : "up-to-date",
          installState: state.installState === "installing" ? "installing" : "idle",
          updateError: null,
        });
      } catch (error) {
        deps.log(silent ? "debug" : "warn", "update.check", "Update check failed", { error: errorText(error), silent });
        if (!silent) {
          deps.report("updater-check", error, { silent });
          set({ checkState: "failed", updateError: errorText(error) ?? CHECK_FAILED_TEXT });
        }
      } finally {
        if (handle) await release(handle);
        lastCheckEnd = deps.now();
        checkInFlight = null;
      }
    })();
    checkInFlight = job;
    await job;
  };

  const install = async (): Promise<void> => {
    if (installInFlight) {
      await installInFlight;
      return;
    }
    const job = (async () => {
      set({ installState: "installing", updateError: null });
      let handle: UpdateHandle | null = null;
      try {
        // A fresh check, never the handle of an earlier one: a withdrawn release is not installed.
        if (checkInFlight) await checkInFlight;
        try {
          const proxy = await deps.updaterProxy();
          handle = await deps.check(proxy);
          lastCheckEnd = deps.now();
        } catch (error) {
          deps.log("error", "update.install", "Update check before install failed", { error: errorText(error) });
          deps.report("updater-check", error, { silent: false });
          set({ installState: "failed", updateError: errorText(error) ?? CHECK_FAILED_TEXT });
          return;
        }
        if (!handle) {
          deps.log("info", "update.install", "No update available at install");
          set({ availableVersion: null, checkState: "up-to-date", installState: "idle", updateError: null });
          return;
        }
        const versions = { currentVersion: handle.currentVersion, targetVersion: handle.version };
        deps.log("info", "update.install", "Installing update", versions);
        set({ availableVersion: handle.version });
        try {
          await handle.downloadAndInstall();
        } catch (error) {
          deps.log("error", "update.install", "Update install failed", { ...versions, error: errorText(error) });
          deps.report("updater-install", error, versions);
          set({ installState: "failed", updateError: errorText(error) ?? INSTALL_FAILED_TEXT });
          return;
        } finally {
          const h = handle;
          handle = null;
          await release(h);
        }
        deps.log("info", "update.relaunch", "Relaunching after update", versions);
        try {
          await deps.prepareUpdaterRelaunch();
        } catch (error) {
          deps.log("warn", "update.relaunch", "Could not mark updater relaunch", { error: errorText(error) });
        }
        try {
          await deps.restart();
        } catch (error) {
          deps.log("error", "update.relaunch", "Relaunch after update failed", { ...versions, error: errorText(error) });
          deps.report("updater-relaunch", error, versions);
          set({ installState: "failed", updateError: errorText(error) ?? RELAUNCH_FAILED_TEXT });
        }
      } finally {
        if (handle) await release(handle);
        installInFlight = null;
      }
    })();
    installInFlight = job;
    await job;
  };

  const onFocus = () => {
    if (checkInFlight || installInFlight) return;
    if (lastCheckEnd !== null && deps.now() - lastCheckEnd < FOCUS_CHECK_MIN_GAP_MS) return;
    void runCheck(true);
  };
  const onVisibility = () => {
    if (deps.visibilityTarget.visibilityState === "visible") onFocus();
  };

  const startWatching = () => {
    void runCheck(true);
    interval = deps.setInterval(() => void runCheck(true), CHECK_INTERVAL_MS);
    deps.focusTarget.addEventListener("focus", onFocus);
    deps.visibilityTarget.addEventListener("visibilitychange", onVisibility);
  };
  const stopWatching = () => {
    if (interval !== null) deps.clearInterval(interval);
    interval = null;
    deps.focusTarget.removeEventListener("focus", onFocus);
    deps.visibilityTarget.removeEventListener("visibilitychange", onVisibility);
  };

  return {
    getSnapshot: () => state,
    subscribe(listener) {
      listeners.add(listener);
      if (listeners.size === 1) startWatching();
      return () => {
        if (!listeners.delete(listener)) return;
        if (listeners.size === 0) stopWatching();
      };
    },
    checkForUpdate: () => runCheck(false),
    installUpdate: install,
  };
}

// ---- what the views show ----

export interface UpdateBadge {
  label: string;
  accessibleName: string;
  tooltip: string;
  loading: boolean;
  outlined: boolean;
}

// The title-bar button, or null while no version is available.
export function updateBadge(s: UpdateState): UpdateBadge | null {
  if (s.availableVersion === null) return null;
  const failed = s.installState === "failed";
  return {
    label: failed ? "Retry update" : "Update",
    accessibleName: `Install Quillo v${s.availableVersion}`,
    tooltip: s.updateError ?? `Quillo v${s.availableVersion} is available`,
    loading: s.installState === "installing",
    outlined: failed,
  };
}

export type UpdateMenuIcon = "spinner" | "alert" | "download" | "check" | "refresh";

export interface UpdateMenuItem {
  versionLine: string;
  label: string;
  icon: UpdateMenuIcon;
  disabled: boolean;
  tooltip: string | null;
  // What choosing it runs (the menu stays open).
  action: "install" | "check";
}

export function updateMenuItem(s: UpdateState, buildVersion: string = BUILD_VERSION): UpdateMenuItem {
  const v = s.availableVersion;
  let label: string;
  if (s.installState === "installing") label = "Installing update";
  else if (v !== null && s.installState === "failed") label = `Retry update to v${v}`;
  else if (v !== null) label = `Update to v${v}`;
  else if (s.checkState === "checking") label = "Checking for updates";
  else if (s.checkState === "failed") label = "Update check failed";
  else if (s.checkState === "up-to-date") label = "Quillo is up to date";
  else label = "Check for updates";
  let icon: UpdateMenuIcon;
  if (s.checkState === "checking" || s.installState === "installing") icon = "spinner";
  else if (s.installState === "failed") icon = "alert";
  else if (v !== null) icon = "download";
  else if (s.checkState === "up-to-date") icon = "check";
  else if (s.checkState === "failed") icon = "alert";
  else icon = "refresh";
  return {
    versionLine: `Version ${buildVersion}`,
    label,
    icon,
    disabled: s.checkState === "checking" || s.installState === "installing",
    tooltip: s.updateError,
    action: v !== null ? "install" : "check",
  };
}

// ---- the page's store over the real shell ----

type CheckAnswer = { rid: number; currentVersion: string; version: string } | null;

function failOn<T>(result: { status: "ok"; data: T } | { status: "error"; error: unknown }): T {
  if (result.status === "error") throw result.error;
  return result.data;
}

export function shellUpdateDeps(): UpdateStoreDeps {
  return {
    buildVersion: BUILD_VERSION,
    updaterProxy: async () => failOn(await commands.updaterProxy()),
    async check(proxy) {
      const answer = await invoke<CheckAnswer>("shell:updater.check", { proxy });
      if (!answer) return null;
      const rid = answer.rid;
      return {
        currentVersion: answer.currentVersion,
        version: answer.version,
        downloadAndInstall: async () => {
          await invoke<null>("shell:updater.download_and_install", { rid });
        },
        close: async () => {
          await invoke<null>("shell:resources.close", { rid });
        },
      };
    },
    prepareUpdaterRelaunch: async () => {
      failOn(await commands.prepareUpdaterRelaunch());
    },
    restart: async () => {
      await invoke<null>("shell:process.restart", {});
    },
    log: (level, category, message, data) => recordDebugLog(level, category, message, data),
    report: (source, error, extra) => reportRendererError(source, error, extra),
    now: () => Date.now(),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id as number),
    focusTarget: window,
    visibilityTarget: document,
  };
}

let pageStore: UpdateStore | null = null;

// The main window's one store.
export function updateStore(): UpdateStore {
  pageStore ??= createUpdateStore(shellUpdateDeps());
  return pageStore;
}

// A fresh store for the next test; views mounted before keep the old one until they re-subscribe.
export function resetUpdateStoreForTests(): void {
  pageStore = null;
}

// ---- download progress ----

// The shell's updater reports the package download to the window that installs.
export const DOWNLOAD_PROGRESS_EVENT = "quillo-update-download-progress";

export interface DownloadProgress {
  received: number;
  total: number | null;
}

// Whole percent of the download, or null while the size is unknown.
export function downloadPercent(p: DownloadProgress | null): number | null {
  if (!p || p.total === null || !(p.total > 0) || !Number.isFinite(p.received)) return null;
  return Math.max(0, Math.min(100, Math.floor((p.received / p.total) * 100)));
}

export function readDownloadProgress(payload: unknown): DownloadProgress | null {
  if (!payload || typeof payload !== "object") return null;
  const { received, total } = payload as { received?: unknown; total?: unknown };
  if (typeof received !== "number" || received < 0) return null;
  return { received, total: typeof total === "number" && total > 0 ? total : null };
}

// Calls back with each progress report until the returned stop runs.
export function watchDownloadProgress(onProgress: (p: DownloadProgress) => void): () => void {
  let stopped = false;
  let unlisten: (() => void) | null = null;
  void listen<unknown>(DOWNLOAD_PROGRESS_EVENT, ({ payload }) => {
    const p = readDownloadProgress(payload);
    if (p && !stopped) onProgress(p);
  }).then((u) => {
    if (stopped) u();
    else unlisten = u;
  });
  return () => {
    stopped = true;
    unlisten?.();
  };
}
