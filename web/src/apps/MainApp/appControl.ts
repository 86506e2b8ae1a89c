// The main window's consumer of app-control requests, and the two capture launches of the
// window (recorder, screenshot picker) that the requests reuse. Requests are claimed one at a
// time, carried out through the capture commands, and always acknowledged by id.
import { createSnapshotStore } from "../../lib/snapshotStore";
import {
  commands,
  type AppControlRequest,
  type AppControlSettingsSection,
  type ScreenshotOutputPreset,
} from "../../shell/generated/commands";
import { unwrapCommand } from "../../shell/errors";
import { emitTo, listen, type UnlistenFn } from "../../shell/events";
import { recordDebugLog } from "../../lib/debugLog";
import { friendlyError, friendlyErrorText } from "./friendlyErrorText";
import { readAppControlSettings, writeAppControlSettings } from "./appControlSettings";

export type LaunchState = "idle" | "checking" | "opening";
export type FlowErrorKind = "capture-history" | "recorder" | "recording" | "screenshot" | "stop-recording";
export interface FlowError {
  kind: FlowErrorKind;
  message: string;
}
// The request records come from the desktop program's own descriptions of them.
export type { AppControlAction, AppControlRequest } from "../../shell/generated/commands";
export type SettingsSection = AppControlSettingsSection;
export type Output = ScreenshotOutputPreset;

// Shown only on App settings, above the switch it names.
export const APP_LINKS_NOTICE = "Turn on App links below to let local quillo:// links trigger capture and recording actions.";
export const UPLOAD_SIGN_IN_TEXT = "Sign in to upload screenshots from app links.";
export const FLOW_WAIT_MS = 600_000;
// The queue hands a request out again once it was claimed this long ago without an answer.
export const LEASE_MS = 600_000;
const ENDED_LIMIT = 128;
const SEEN_LIMIT = 128;
const FALLBACK = "Quillo desktop could not complete that action.";

const FLOW_ERROR_SHOW_AGAIN_MS = 800;
const GATED = new Set(["capture-area", "capture-scrolling", "capture-fullscreen", "start-recording", "stop-recording"]);

export interface ScreenshotActionOverrides {
  copyImage: boolean;
  saveOffline: boolean;
  upload: boolean;
  extractText: boolean;
}

export function actionsForOutput(output: Output): ScreenshotActionOverrides | null {
  if (output === "default") return null;
  return { copyImage: output === "copy", saveOffline: output === "save", upload: output === "upload", extractText: false };
}

// What the controller needs of the sign-in state and the rest of the page.
export interface AppControlHost {
  isSignedIn(): boolean;
  isSignInChecking(): boolean;
  accessKey(): string;
  apiBaseUrl(): string;
  refreshStoredSignIn(): Promise<boolean>;
  setErrorSummary(text: string | null): void;
  includeSystemAudio(): boolean;
  navigatePage(page: "recordings" | "screenshots"): void;
  navigateSettings(section: SettingsSection): void;
  openDebugLogs(): void;
  resetGuideRecordingStep(): void;
  now?(): number;
  storage?(): Storage;
}

export interface AppControlSnapshot {
  launchState: LaunchState;
  flowError: FlowError | null;
  appLinksNotice: string | null;
  allowDeepLinkControl: boolean;
}

type FlowType = "screenshot" | "recording";

class FlowWaits {
  private ended: number[] = [];
  private endedSet = new Set<number>();
  private waiters = new Map<number, { release: () => void; timer: ReturnType<typeof setTimeout> }>();
  constructor(private readonly onTimeout: (flowId: number) => void) {}

  ended_(flowId: number): void {
    if (!this.endedSet.has(flowId)) {
      this.endedSet.add(flowId);
      this.ended.push(flowId);
      if (this.ended.length > ENDED_LIMIT) this.endedSet.delete(this.ended.shift()!);
    }
    const w = this.waiters.get(flowId);
    if (w) {
      this.waiters.delete(flowId);
      clearTimeout(w.timer);
      w.release();
    }
  }

  hasEnded(flowId: number): boolean {
    return this.endedSet.has(flowId);
  }

  wait(flowId: number): Promise<void> {
    if (this.endedSet.has(flowId)) return Promise.resolve();
    return new Promise<void>((resolve) => {
      const timer = setTimeout(() => {
        this.waiters.delete(flowId);
        this.onTimeout(flowId);
        resolve();
      }, FLOW_WAIT_MS);
      this.waiters.set(flowId, { release: resolve, timer });
      if (this.endedSet.has(flowId)) this.ended_(flowId);
    });
  }

  dispose(): void {
    for (const w of this.waiters.values()) clearTimeout(w.timer);
    this.waiters.clear();
  }
}

function payloadMessage(payload: unknown): string {
  if (payload && typeof payload === "object" && typeof (payload as { message?: unknown }).message === "string") {
    return (payload as { message: string }).message.trim();
  }
  return "";
}

export interface AppControl {
  getSnapshot(): AppControlSnapshot;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  stop(): void;
  // The sign-in check or another readiness input changed.
  readinessChanged(): void;
  openRecorder(options?: { showMainIfAuthRequired?: boolean; waitForPickerFlowEnd?: boolean }): Promise<void>;
  openScreenshotPicker(): Promise<void>;
  stopRecording(): Promise<void>;
  captureHistory(): Promise<void>;
  retryFlowError(): Promise<void>;
  showMainWindow(): Promise<void>;
  onAllowDeepLinkControlChange(allow: boolean): void;
  clearFlowError(): void;
  clearAppLinksNotice(): void;
  resetForSignOut(): void;
  isBusy(): boolean;
}

export function createAppControl(host: AppControlHost): AppControl {
  const storage = () => (host.storage ? host.storage() : localStorage);
  const now = () => (host.now ? host.now() : Date.now());
  const store = createSnapshotStore<AppControlSnapshot>({
    launchState: "idle",
    flowError: null,
    appLinksNotice: null,
    allowDeepLinkControl: readAppControlSettings(storage()).allowDeepLinkControl,
  });
  let listening = false;
  let draining = false;
  let drainWanted = false;
  let exclusiveRunning = 0;
  const seenIds: string[] = [];
  const unlisteners: UnlistenFn[] = [];
  const waits: Record<FlowType, FlowWaits> = {
    screenshot: new FlowWaits((flowId) =>
      recordDebugLog("error", "app-control.screenshot", "Timed out waiting for screenshot picker flow", { flowId }),
    ),
    recording: new FlowWaits((flowId) =>
      recordDebugLog("error", "app-control.recording", "Timed out waiting for recording picker flow", { flowId }),
    ),
  };

  const set = (patch: Partial<AppControlSnapshot>) => {
    const before = store.get();
    store.set(patch);
    if (patch.launchState === "idle" && before.launchState !== "idle") startDrain();
  };
  const isBusy = () => host.isSignInChecking() || store.get().launchState !== "idle";
  const ready = () => !host.isSignInChecking() && store.get().launchState === "idle" && exclusiveRunning === 0;
  const key = () => host.accessKey().replace(/\s+/g, "");
  const clearErrors = () => {
    host.setErrorSummary(null);
    if (store.get().flowError) set({ flowError: null });
  };

  const showMainWindow = async () => {
    try {
      await unwrapCommand(commands.showMainWindow());
    } catch (error) {
      recordDebugLog("error", "app-control.window", "Could not show main window", { error: String(error) });
    }
  };

  function startDrain(): void {
    drainWanted = true;
    if (draining || !ready() || !listening) return;
    draining = true;
    void (async () => {
      try {
        while (drainWanted && ready() && listening) {
          drainWanted = false;
          let request: AppControlRequest | null;
          try {
            request = await unwrapCommand(commands.claimAppControlRequest());
          } catch (error) {
            recordDebugLog("error", "app-control.drain", "App-control drain failed", { error: String(error) });
            break;
          }
          if (request === null || typeof request !== "object") break;
          try {
            await execute(request);
          } catch (error) {
            recordDebugLog("error", "app-control.execute", "App-control request failed", { error: String(error), id: request.id });
          }
          try {
            await unwrapCommand(commands.completeAppControlRequest(request.id));
          } catch (error) {
            recordDebugLog("error", "app-control.ack", "App-control acknowledgement failed", { error: String(error), id: request.id });
          }
          if (ready() && listening) drainWanted = true;
        }
      } finally {
        draining = false;
        if (drainWanted && ready() && listening) startDrain();
      }
    })();
  }

  const exclusive = async (fn: () => Promise<void>) => {
    exclusiveRunning += 1;
    try {
      await fn();
    } finally {
      exclusiveRunning -= 1;
      if (ready()) startDrain();
    }
  };

  // A capture or recording request handed out a second time (its acknowledgement was lost, or the
  // page went away while carrying it out) is acknowledged without running: an unexpected capture
  // the user did not ask for just now is worse than a dropped link.
  const handedOutAgain = (request: AppControlRequest): boolean => {
    const seen = seenIds.includes(request.id);
    if (!seen) {
      seenIds.push(request.id);
      if (seenIds.length > SEEN_LIMIT) seenIds.shift();
    }
    const age = typeof request.receivedAtMs === "number" ? now() - request.receivedAtMs : 0;
    return seen || age >= LEASE_MS;
  };

  const prepareUpload = async (output: Output): Promise<boolean> => {
    let willUpload = output === "upload";
    if (output === "default") {
      const settings = (await unwrapCommand(commands.getScreenshotSettings())) as { defaultActions?: { upload?: unknown } } | null;
      willUpload = settings?.defaultActions?.upload === true;
    }
    if (willUpload) {
      if (host.isSignedIn() || (await host.refreshStoredSignIn())) {
        await unwrapCommand(commands.setScreenshotAuthContext({ accessKey: key() || null, apiBaseUrl: host.apiBaseUrl() }));
        return true;
      }
      await showMainWindow();
      host.setErrorSummary(UPLOAD_SIGN_IN_TEXT);
      return false;
    }
    const signedIn = host.isSignedIn();
    await unwrapCommand(
      commands.setScreenshotAuthContext(
        signedIn ? { accessKey: key() || null, apiBaseUrl: host.apiBaseUrl() } : { accessKey: null, apiBaseUrl: null },
      ),
    );
    return true;
  };

  const screenshotCapture = async (
    output: Output,
    texts: { ignored: string; failed: string },
    run: (actions: ScreenshotActionOverrides | null) => Promise<number | null>,
  ) => {
    if (store.get().launchState !== "idle") {
      recordDebugLog("debug", "app-control.screenshot", texts.ignored, { launchState: store.get().launchState });
      return;
    }
    set({ launchState: "opening" });
    clearErrors();
    try {
      if (!(await prepareUpload(output))) return;
      const flowId = await run(actionsForOutput(output));
      if (typeof flowId === "number") await waits.screenshot.wait(flowId);
    } catch (error) {
      const message = friendlyError(error, "Screenshot failed.");
      recordDebugLog("error", "app-control.screenshot", texts.failed, { error: String(error) });
      set({ flowError: { kind: "screenshot", message } });
      await showMainWindow();
    } finally {
      set({ launchState: "idle" });
    }
  };

  const captureArea = (output: Output) =>
    screenshotCapture(output, { ignored: "Ignored area capture while busy", failed: "Area capture failed" }, async (actions) => {
      const id = await unwrapCommand(commands.showScreenshotCapturePickerFromShortcut(actions as never));
      return typeof id === "number" ? id : null;
    });

  const captureScrolling = async (output: Output) => {
    let finished = false;
    try {
      finished = (await commands.finishRunningScrollingCapture()) === true;
    } catch (error) {
      recordDebugLog("error", "app-control.screenshot", "Scrolling capture finish failed", { error: String(error) });
    }
    if (finished) return;
    await screenshotCapture(output, { ignored: "Ignored scrolling capture while busy", failed: "Scrolling capture failed" }, async (actions) => {
      await unwrapCommand(commands.showScrollingCapturePickerFromShortcut(actions as never));
      return null;
    });
  };

  const captureFullscreen = (output: Output) =>
    screenshotCapture(output, { ignored: "Ignored fullscreen capture while busy", failed: "Fullscreen capture failed" }, async (actions) => {
      await unwrapCommand(commands.captureScreenshotFullScreenFromShortcut(actions as never));
      return null;
    });

  const captureHistory = async () => {
    clearErrors();
    try {
      const shownCards = await unwrapCommand(commands.showScreenshotCaptureHistory());
      recordDebugLog("info", "app-control.history", "Capture history requested", { shownCards });
      if (shownCards === 0) {
        await showMainWindow();
        host.navigatePage("screenshots");
      }
    } catch (error) {
      const message = friendlyError(error, "Capture history failed.");
      recordDebugLog("error", "app-control.history", "Capture history failed", { error: String(error) });
      set({ flowError: { kind: "capture-history", message } });
      await showMainWindow();
    }
  };

  const pushRecordingContext = async () => {
    await Promise.all([
      unwrapCommand(
        commands.setRecordingShortcutContext({ accessKey: key() || null, apiBaseUrl: host.apiBaseUrl(), systemAudio: host.includeSystemAudio() }),
      ),
      emitTo("recorder", "desktop-access-key-updated", { accessKey: key() }),
    ]);
  };

  const openRecorder = async ({ showMainIfAuthRequired = false, waitForPickerFlowEnd = false } = {}) => {
    if (isBusy()) {
      recordDebugLog("debug", "recorder.open", "Ignored recorder open while busy", { launchState: store.get().launchState });
      return;
    }
    recordDebugLog("info", "recorder.open", "Opening recorder flow", {
      activeWebUrl: host.apiBaseUrl(),
      includeSystemAudio: host.includeSystemAudio(),
      signedIn: host.isSignedIn(),
    });
    clearErrors();
    set({ launchState: "checking" });
    try {
      if (!(host.isSignedIn() || (await host.refreshStoredSignIn()))) {
        host.resetGuideRecordingStep();
        if (showMainIfAuthRequired) await showMainWindow();
        return;
      }
      set({ launchState: "opening" });
      await pushRecordingContext().catch(() => undefined);
      let flowId: number | null = null;
      if (waitForPickerFlowEnd) {
        const id = await unwrapCommand(commands.showCapturePickerWindowForAppControl());
        flowId = typeof id === "number" ? id : null;
      } else {
        await unwrapCommand(commands.showCapturePickerWindow());
      }
      await pushRecordingContext();
      if (flowId !== null) await waits.recording.wait(flowId);
      host.setErrorSummary(null);
    } catch (error) {
      recordDebugLog("error", "recorder.open", "Recorder flow failed", { error: String(error) });
      host.resetGuideRecordingStep();
      set({ flowError: { kind: "recorder", message: friendlyError(error, FALLBACK) } });
    } finally {
      set({ launchState: "idle" });
    }
  };

  const openScreenshotPicker = async () => {
    if (isBusy()) {
      recordDebugLog("debug", "screenshot.open", "Ignored screenshot open while busy", { launchState: store.get().launchState });
      return;
    }
    recordDebugLog("info", "screenshot.open", "Opening screenshot flow", { activeWebUrl: host.apiBaseUrl(), signedIn: host.isSignedIn() });
    clearErrors();
    set({ launchState: "checking" });
    try {
      if (!(host.isSignedIn() || (await host.refreshStoredSignIn()))) return;
      set({ launchState: "opening" });
      const context = () => commands.setScreenshotAuthContext({ accessKey: key() || null, apiBaseUrl: host.apiBaseUrl() });
      await unwrapCommand(context()).catch(() => undefined);
      await unwrapCommand(commands.showScreenshotCapturePicker());
      await unwrapCommand(context());
      host.setErrorSummary(null);
    } catch (error) {
      recordDebugLog("error", "screenshot.open", "Screenshot flow failed", { error: String(error) });
      set({ flowError: { kind: "screenshot", message: friendlyError(error, FALLBACK) } });
    } finally {
      set({ launchState: "idle" });
    }
  };

  const stopRecording = async () => {
    if (store.get().launchState !== "idle") {
      recordDebugLog("debug", "app-control.recording", "Ignored stop while busy", { launchState: store.get().launchState });
      return;
    }
    set({ launchState: "opening" });
    clearErrors();
    try {
      await unwrapCommand(commands.stopRecording(null));
    } catch (error) {
      const message = friendlyError(error, "Recording failed.");
      recordDebugLog("error", "app-control.recording", "Stop recording failed", { error: String(error) });
      set({ flowError: { kind: "stop-recording", message } });
      await showMainWindow();
    } finally {
      set({ launchState: "idle" });
    }
  };

  const execute = async (request: AppControlRequest) => {
    const action = request.action;
    recordDebugLog("info", "app-control.execute", "Executing app-control request", { action, id: request.id, source: request.source });
    if (GATED.has(action.kind) && handedOutAgain(request)) {
      recordDebugLog("warn", "app-control.execute", "Expired app-control request acknowledged without running", { action, id: request.id });
      return;
    }
    if (GATED.has(action.kind) && !store.get().allowDeepLinkControl) {
      await showMainWindow();
      host.setErrorSummary(null);
      set({ flowError: null, appLinksNotice: APP_LINKS_NOTICE });
      host.navigateSettings("app");
      return;
    }
    switch (action.kind) {
      case "capture-area":
        return exclusive(() => captureArea(action.output));
      case "capture-scrolling":
        return exclusive(() => captureScrolling(action.output));
      case "capture-fullscreen":
        return exclusive(() => captureFullscreen(action.output));
      case "capture-history":
        return captureHistory();
      case "start-recording":
        return exclusive(() => openRecorder({ showMainIfAuthRequired: true, waitForPickerFlowEnd: true }));
      case "stop-recording":
        return exclusive(stopRecording);
      case "open-recordings":
      case "open-screenshots":
        await showMainWindow();
        host.navigatePage(action.kind === "open-recordings" ? "recordings" : "screenshots");
        clearErrors();
        return;
      case "open-settings":
        await showMainWindow();
        host.navigateSettings(action.section);
        clearErrors();
        return;
      case "open-debug-logs":
        await showMainWindow();
        host.openDebugLogs();
        clearErrors();
        return;
      default:
        throw new Error(`Unknown app-control action ${JSON.stringify((action as { kind?: unknown }).kind)}`);
    }
  };

  const onFlowErrorEvent = (kind: "screenshot" | "recording", payload: unknown) => {
    const fallback = kind === "screenshot" ? "Screenshot failed." : "Recording failed.";
    const text = payloadMessage(payload);
    const message = text === "" ? fallback : friendlyErrorText(text);
    if (kind === "screenshot") recordDebugLog("error", "screenshot.flow", "Screenshot flow event failed", { message });
    else recordDebugLog("error", "recording.flow", "Recording flow event failed", { message });
    set({ flowError: { kind, message }, launchState: "idle" });
    // Work a shortcut started has no window of its own: the banner is where the user looks. The
    // event can come while the capture's reopen gate still holds the window back, so once more later.
    void showMainWindow();
    setTimeout(() => void showMainWindow(), FLOW_ERROR_SHOW_AGAIN_MS);
  };

  return {
    getSnapshot: store.get,
    subscribe: store.subscribe,
    async start() {
      const flowId = (p: unknown) => (typeof p === "number" ? p : Number(p));
      unlisteners.push(
        await listen("quillo-screenshot-region-flow-ended", (e) => waits.screenshot.ended_(flowId(e.payload))),
        await listen("quillo-recording-picker-flow-ended", (e) => waits.recording.ended_(flowId(e.payload))),
        await listen("quillo-screenshot-flow-error", (e) => onFlowErrorEvent("screenshot", e.payload)),
        await listen("quillo-recording-flow-error", (e) => onFlowErrorEvent("recording", e.payload)),
        await listen("quillo-app-control-pending", () => startDrain()),
      );
      listening = true;
      startDrain();
    },
    stop() {
      listening = false;
      for (const u of unlisteners.splice(0)) u();
      waits.screenshot.dispose();
      waits.recording.dispose();
    },
    readinessChanged() {
      if (ready()) startDrain();
    },
    openRecorder,
    openScreenshotPicker,
    stopRecording,
    captureHistory,
    async retryFlowError() {
      switch (store.get().flowError?.kind) {
        case "capture-history":
          return captureHistory();
        case "recorder":
        case "recording":
          return openRecorder();
        case "screenshot":
          return openScreenshotPicker();
        case "stop-recording":
          return stopRecording();
      }
    },
    showMainWindow,
    onAllowDeepLinkControlChange(allow) {
      recordDebugLog("info", "app-control.settings", "Changing app-control setting", { allowDeepLinkControl: allow });
      writeAppControlSettings({ allowDeepLinkControl: allow }, storage());
      set(allow ? { allowDeepLinkControl: allow, appLinksNotice: null } : { allowDeepLinkControl: allow });
    },
    clearFlowError: () => set({ flowError: null }),
    clearAppLinksNotice: () => set({ appLinksNotice: null }),
    resetForSignOut: () => set({ launchState: "idle", flowError: null, appLinksNotice: null }),
    isBusy,
  };
}

// Exposed for tests of the bounded ended set.
export { FlowWaits as FlowWaitsForTests };
