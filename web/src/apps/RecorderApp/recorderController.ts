// The recorder bar's state machine, outside React so that every asynchronous step reads the
// newest state. The desktop program's status snapshot is the truth; the page keeps only its
// attempt (the pending client request id and the recording it started) to tell its own snapshots
// from stale ones.
import { failureText, invoke, invokeUnwrapped as call, listen, listenerGroup } from "../../shell";
import { captureGuide } from "../../lib/captureGuide";
import { CREDENTIAL_REFERENCE_KEY, isCredentialReference, readCredentialReference, storeCredentialReference } from "../../lib/credentials";
import { recordDebugLog } from "../../lib/debugLog";
import { withAnalyticsFunnel } from "../../lib/analytics";
import { createSnapshotStore } from "../../lib/snapshotStore";
import {
  listenRecorderSettings,
  readRecorderSettings,
  setNativeBarPosition,
  updateRecorderSettings,
  type RecorderSettings,
} from "../../lib/recorderSettings";
import {
  TERMINAL_SNAPSHOT_STATUSES,
  capturedSeconds,
  createStatusFollower,
  type RecordingSnapshot,
  type StatusFollower,
} from "../../lib/recordingStatus";
import { desktopKeyFormatError } from "./desktopKey";
import { checkRecordingPageUrl } from "./recordingPageUrl";

export type RecorderPageStatus =
  | "idle"
  | "checking"
  | "spawning"
  | "startingCapture"
  | "recording"
  | "paused"
  | "stopping"
  | "finalizing"
  | "uploading"
  | "uploadPending"
  | "completed"
  | "failed";

const STARTABLE: ReadonlySet<RecorderPageStatus> = new Set(["idle", "completed", "uploadPending", "failed"]);

const FROM_SNAPSHOT: Record<string, RecorderPageStatus> = {
  starting: "startingCapture",
  recording: "recording",
  paused: "paused",
  finishing: "stopping",
  stopped: "finalizing",
  uploading: "uploading",
  uploadpending: "uploadPending",
  processing: "finalizing",
  finalized: "completed",
  failed: "failed",
};

// The statuses after capture ended, at which the bar hides and the web page opens.
const CAPTURE_ENDED = new Set(["stopped", "uploading", "processing", "finalized"]);

export const DEVICE_REFRESH_PAUSE_MS = 5000;
export const MIC_PERMISSION_POLL_MS = 250;
export const MIC_PERMISSION_LIMIT_MS = 60_000;
export const CONTROL_FAILED = "Recording control failed. Try again.";
export const RECORDING_FAILED = "Recording failed.";
export const DEVICES_FAILED = "Could not list capture devices.";
const ZOOM_CATEGORY = "recording.session.zoom-editor";
const PAGE_CATEGORY = "recording.session.page-open";

export interface CaptureDevice {
  deviceId: string;
  label: string;
}

export interface DeviceLists {
  audioInputs: CaptureDevice[];
  videoInputs: CaptureDevice[];
  error: string | null;
  loading: boolean;
}

export type DeviceMenu = "camera" | "microphone";

export interface RecorderError {
  summary: string;
  details: string;
}

export interface RecorderView {
  status: RecorderPageStatus;
  seconds: number;
  error: RecorderError | null;
  settings: RecorderSettings;
  devices: DeviceLists;
  openMenu: DeviceMenu | null;
  visible: boolean;
  controlInFlight: boolean;
  recordingCamera: boolean;
  // A credential reference is stored: without one a start cannot pass the access check.
  signedIn: boolean;
}

export function isStartable(status: RecorderPageStatus): boolean {
  return STARTABLE.has(status);
}

export interface DerivedFlags {
  canStart: boolean;
  canStop: boolean;
  canCancel: boolean;
  busy: boolean;
  recordingWithCamera: boolean;
  cameraBubbleWanted: boolean;
  boundsWanted: boolean;
}

export function derive(view: RecorderView): DerivedFlags {
  const { status, controlInFlight } = view;
  const busy = !isStartable(status);
  const recordingWithCamera = view.recordingCamera && ["startingCapture", "recording", "paused", "stopping"].includes(status);
  const canStart = !controlInFlight && isStartable(status);
  return {
    canStart,
    canStop: !controlInFlight && (status === "recording" || status === "paused"),
    canCancel: !controlInFlight && (status === "spawning" || status === "startingCapture"),
    busy,
    recordingWithCamera,
    cameraBubbleWanted:
      recordingWithCamera || (view.visible && view.settings.includeCamera && (!busy || status === "checking" || status === "spawning")),
    boundsWanted: view.visible && canStart,
  };
}

// The device lists as shown: the system default first (a stable order otherwise) for audio, the
// listed order for video, and " (Default)" after a default device's label.
export function orderDevices(result: unknown): { audioInputs: CaptureDevice[]; videoInputs: CaptureDevice[] } {
  const r = (result ?? {}) as { audioInputs?: unknown; videoInputs?: unknown };
  const read = (list: unknown) =>
    (Array.isArray(list) ? list : [])
      .filter((d): d is { deviceId: string; label?: unknown; isDefault?: unknown } => d !== null && typeof d === "object" && typeof d.deviceId === "string")
      .map((d) => ({ deviceId: d.deviceId, label: (typeof d.label === "string" ? d.label : d.deviceId) + (d.isDefault === true ? " (Default)" : ""), isDefault: d.isDefault === true }));
  const audio = read(r.audioInputs);
  const audioInputs = [...audio.filter((d) => d.isDefault), ...audio.filter((d) => !d.isDefault)];
  const strip = (list: { deviceId: string; label: string }[]) => list.map(({ deviceId, label }) => ({ deviceId, label }));
  return { audioInputs: strip(audioInputs), videoInputs: strip(read(r.videoInputs)) };
}

function sameDevices(a: CaptureDevice[], b: CaptureDevice[]): boolean {
  return a.length === b.length && a.every((d, i) => d.deviceId === b[i]!.deviceId && d.label === b[i]!.label);
}

// A window command whose failure is only written to the console.
function windowCommand(command: string, args: Record<string, unknown> = {}): Promise<boolean> {
  return invoke(command, args).then(
    () => true,
    (error: unknown) => {
      console.warn(`Failed to run ${command}`, error);
      return false;
    },
  );
}

// Orders the capture-bounds window's show and hide requests; a request that names the state of
// the last one (and is not forced) sends nothing.
export class BoundsChain {
  private last: { shown: boolean; done: Promise<boolean> } | null = null;
  private tail: Promise<unknown> = Promise.resolve();

  request(shown: boolean, label: string, forced = false): Promise<boolean> {
    if (!forced && this.last && this.last.shown === shown) return this.last.done;
    const entry: { shown: boolean; done: Promise<boolean> } = { shown, done: Promise.resolve(false) };
    entry.done = this.tail.then(() =>
      invoke(shown ? "show_capture_bounds_window" : "hide_capture_bounds_window").then(
        () => true,
        (error: unknown) => {
          console.warn(`Failed to ${label}`, error);
          if (this.last === entry) this.last = null;
          return false;
        },
      ),
    );
    this.last = entry;
    this.tail = entry.done;
    return entry.done;
  }
}

export interface RecorderDeps {
  webUrl: () => string;
  openUrl: (url: string) => Promise<unknown>;
  now: () => number;
  randomId: () => string;
}

const defaultDeps: RecorderDeps = {
  webUrl: () => "https://quillo.app",
  openUrl: (url) => invoke("shell:opener.open_url", { url }),
  now: () => Date.now(),
  randomId: () => crypto.randomUUID(),
};

export class RecorderController {
  readonly store = createSnapshotStore<RecorderView>({
    status: "idle",
    seconds: 0,
    error: null,
    settings: readRecorderSettings(),
    devices: { audioInputs: [], videoInputs: [], error: null, loading: false },
    openMenu: null,
    visible: false,
    controlInFlight: false,
    recordingCamera: false,
    signedIn: readCredentialReference() !== "",
  });
  readonly bounds = new BoundsChain();
  private deps: RecorderDeps;
  private follower: StatusFollower;
  private currentId: string | null = null;
  private pendingId: string | null = null;
  private cancelRequested = false;
  private hiddenFor: string | null = null;
  private zoomTriedFor: string | null = null;
  private pageOpenedFor: string | null = null;
  private lastListingAt: number | null = null;
  private listing: Promise<void> | null = null;
  private keyCopy = readCredentialReference();
  private lastFlags: DerivedFlags | null = null;
  private lastStatus: RecorderPageStatus = "idle";
  private lastMenuSent: boolean | null = null;

  constructor(deps: Partial<RecorderDeps> = {}) {
    this.deps = { ...defaultDeps, ...deps };
    this.follower = createStatusFollower((s) => this.intake(s));
  }

  get view(): RecorderView {
    return this.store.get();
  }

  subscribe = (listener: () => void) => this.store.subscribe(listener);
  getView = () => this.store.get();

  setDeps(deps: Partial<RecorderDeps>): void {
    this.deps = { ...this.deps, ...deps };
  }

  // Mount: events, the first reads, and the window duties that follow the state.
  start(): () => void {
    const unsubscribe = this.store.subscribe(() => this.followState());
    const listeners = listenerGroup();
    listeners.add(
      listenRecorderSettings((s) => {
        const { includeCamera, includeSystemAudio, cameraDeviceId, microphone, zoomMode } = s;
        this.setSettings({ ...this.view.settings, includeCamera, includeSystemAudio, cameraDeviceId, microphone, zoomMode });
      }),
      "Recorder settings events are unavailable",
    );
    listeners.add(
      listen<unknown>("quillo-recorder-window-visible", ({ payload }) => this.store.set({ visible: payload === true })),
      "Recorder window events are unavailable",
    );
    listeners.add(
      listen("quillo-recorder-capture-target-updated", () => this.readCaptureTarget()),
      "Capture target update events are unavailable",
    );
    listeners.add(
      listen<unknown>("desktop-access-key-updated", ({ payload }) => {
        const key = (payload as { accessKey?: unknown } | null)?.accessKey;
        if (typeof key === "string" && isCredentialReference(key)) this.setKeyCopy(key);
      }),
      "Desktop key events are unavailable",
    );
    // A sign-in or sign-out in the main window changes the shared storage.
    const onStorage = (e: StorageEvent) => {
      if (e.key !== null && e.key !== CREDENTIAL_REFERENCE_KEY) return;
      this.keyCopy = readCredentialReference();
      this.store.set({ signedIn: this.keyCopy !== "" });
    };
    window.addEventListener("storage", onStorage);
    invoke<boolean>("shell:window.is_visible").then(
      (visible) => this.store.set({ visible: visible === true }),
      (error: unknown) => console.warn("Failed to read recorder window visibility", error),
    );
    void setNativeBarPosition(this.view.settings.barPosition);
    this.readCaptureTarget();
    void this.refreshDevices();
    this.follower.start();
    this.followState();
    return () => {
      unsubscribe();
      window.removeEventListener("storage", onStorage);
      this.follower.dispose();
      listeners.stop();
      void windowCommand("hide_recording_overlay_window");
    };
  }

  refreshStatus(): Promise<void> {
    return this.follower.refresh();
  }

  private setKeyCopy(key: string): void {
    if (key === this.keyCopy) return;
    this.keyCopy = key;
    this.store.set({ signedIn: key !== "" });
    try {
      storeCredentialReference(key);
    } catch (error) {
      console.warn("Failed to store the desktop credential reference", error);
    }
  }

  private readCaptureTarget(): void {
    invoke("get_recording_capture_target").then(
      () => void this.bounds.request(derive(this.view).boundsWanted, "update capture bounds window", true),
      (error: unknown) => console.warn("Failed to read recording capture target", error),
    );
  }

  // Window duties: each runs when its input changed.
  private followState(): void {
    const view = this.view;
    const flags = derive(view);
    const prev = this.lastFlags;
    this.lastFlags = flags;
    if (!prev || prev.boundsWanted !== flags.boundsWanted) void this.bounds.request(flags.boundsWanted, "update capture bounds window");
    if (!prev || prev.cameraBubbleWanted !== flags.cameraBubbleWanted) {
      void windowCommand(flags.cameraBubbleWanted ? "show_camera_preview_window" : "hide_camera_preview_window");
    }
    if (this.lastStatus !== view.status || !prev) {
      this.lastStatus = view.status;
      if (view.status === "recording" || view.status === "paused") void windowCommand("show_recording_overlay_window");
      else {
        void windowCommand("hide_recording_overlay_window").then(() => {
          if (view.status === "failed") void windowCommand("show_recorder_window");
        });
      }
    }
    if (view.visible) {
      const open = view.openMenu !== null;
      if (this.lastMenuSent !== open) {
        this.lastMenuSent = open;
        void windowCommand("set_recorder_source_menu_open", { open });
      }
    } else {
      this.lastMenuSent = null;
    }
  }

  private setSettings(settings: RecorderSettings): void {
    this.store.set({ settings });
    this.checkDeviceChoices();
  }

  updateSettings(patch: Partial<RecorderSettings>): void {
    if (patch.includeCamera === true && !this.view.settings.includeCamera) withAnalyticsFunnel((f) => f.reportSetupItem("camera_enabled"));
    this.setSettings(updateRecorderSettings(patch));
  }

  // Step 5: hide the bounds, then check access and start. Signed out, the press asks for a
  // sign-in in the main window instead, as the tray does.
  async startRecording(): Promise<void> {
    if (!derive(this.view).canStart) return;
    if (!this.view.signedIn) {
      recordDebugLog("info", "recording.start", "Recording start needs a sign-in");
      this.store.set({ error: null, openMenu: null });
      void windowCommand("show_main_window");
      return;
    }
    const hidden = await this.bounds.request(false, "hide capture bounds before recording");
    if (!hidden) return;
    if (!derive(this.view).canStart) return;
    const id = this.deps.randomId();
    this.pendingId = id;
    this.currentId = null;
    this.cancelRequested = false;
    this.hiddenFor = this.zoomTriedFor = this.pageOpenedFor = null;
    this.store.set({ seconds: 0, error: null, status: "checking", openMenu: null });
    const zoomOnce = captureGuide.testZoomOnce();
    const settings = this.view.settings;
    try {
      const keyError = desktopKeyFormatError(this.keyCopy);
      if (keyError !== null) throw new Error(keyError);
      const compact = this.keyCopy.replace(/\s+/g, "");
      const accessKey = compact === "" ? null : compact;
      const apiBaseUrl = this.deps.webUrl();
      await call("check_access", { request: { accessKey, apiBaseUrl } });
      if (this.pendingId !== id) return;
      this.store.set({ status: "spawning" });
      const result = await call<{ recordingId: string }>("start_recording", {
        request: {
          accessKey,
          apiBaseUrl,
          camera: settings.includeCamera,
          cameraDeviceId: settings.cameraDeviceId,
          clientRequestId: id,
          microphone: settings.microphone,
          systemAudio: settings.includeSystemAudio,
          zoomMode: settings.zoomMode || zoomOnce,
        },
      });
      if (zoomOnce) {
        captureGuide.removeZoomOnce();
        captureGuide.attachRecordingId(result.recordingId);
      }
      if (this.pendingId !== id) return;
      this.currentId = result.recordingId;
      if (this.cancelRequested) await call("cancel_recording", { recordingId: result.recordingId });
      await this.refreshStatus();
    } catch (error) {
      if (this.pendingId !== id) return;
      await this.refreshStatus();
      if (this.pendingId !== id) return;
      this.pendingId = null;
      const details = failureText(error, RECORDING_FAILED);
      recordDebugLog("error", "recording.start", "Recording start failed", { error: details });
      this.store.set({ status: "failed", error: { summary: "Could not start", details } });
      void windowCommand("show_recorder_window");
    }
  }

  // Step 9: the stop-or-cancel button.
  async stopOrCancel(): Promise<void> {
    const flags = derive(this.view);
    const cancel = flags.canCancel;
    if (!cancel && !flags.canStop) return;
    const target = this.currentId ?? this.pendingId;
    if (target === null) return;
    if (cancel) this.cancelRequested = true;
    this.store.set({ controlInFlight: true, error: null });
    try {
      await call(cancel ? "cancel_recording" : "stop_recording", { recordingId: target });
    } catch (error) {
      if (target === this.currentId || target === this.pendingId) {
        this.store.set({ error: { summary: cancel ? "Could not cancel" : "Could not stop", details: failureText(error, CONTROL_FAILED) } });
        void windowCommand("show_recorder_window");
      }
    }
    try {
      await this.refreshStatus();
    } finally {
      this.store.set({ controlInFlight: false });
    }
  }

  close(): void {
    if (derive(this.view).busy) return;
    if (this.view.status === "idle" || this.view.status === "failed") captureGuide.resetRecordingStep();
    this.store.set({ openMenu: null });
    void windowCommand("hide_recorder_window");
  }

  // Step 6: one answer of the status follower.
  intake(snapshot: RecordingSnapshot | null): void {
    if (snapshot === null) return;
    const terminal = TERMINAL_SNAPSHOT_STATUSES.has(snapshot.status);
    if (this.pendingId !== null && snapshot.clientRequestId !== this.pendingId) return;
    if (this.pendingId === null && snapshot.recordingId !== this.currentId && terminal) return;
    if (snapshot.status === "canceled") {
      this.currentId = this.pendingId = null;
      this.cancelRequested = false;
      this.store.set({ seconds: 0, error: null, status: "idle" });
      return;
    }
    const mapped = FROM_SNAPSHOT[snapshot.status];
    if (mapped === undefined) return;
    const previous = this.view.status;
    this.currentId = snapshot.recordingId;
    let error = this.view.error;
    if (mapped === "failed") {
      error = { summary: snapshot.stopRequested ? "Could not finish" : "Could not record", details: snapshot.error?.trim() ? snapshot.error : RECORDING_FAILED };
    } else if (mapped !== previous) {
      error = null;
    }
    this.store.set({ recordingCamera: snapshot.camera === true, seconds: capturedSeconds(snapshot, this.deps.now()), status: mapped, error });
    const id = snapshot.recordingId;
    if (CAPTURE_ENDED.has(snapshot.status) && this.hiddenFor !== id) {
      this.hiddenFor = id;
      void windowCommand("hide_recorder_window");
    }
    if (!snapshot.zoomMode && CAPTURE_ENDED.has(snapshot.status)) void this.openRecordingPage(snapshot);
    if (terminal) {
      this.pendingId = null;
      if ((snapshot.pid === null && snapshot.status === "failed") || (snapshot.status === "finalized" && snapshot.zoomMode)) void this.openZoomEditor();
    }
  }

  // Step 7: once the take has video.
  private async openZoomEditor(): Promise<void> {
    const id = this.currentId;
    if (id === null || this.zoomTriedFor === id) return;
    this.zoomTriedFor = id;
    try {
      const list = await call<{ id: string; hasVideoInit?: boolean; videoSegmentCount?: number }[]>("zoom_list_recordings");
      const entry = (Array.isArray(list) ? list : []).find((r) => r?.id === id);
      const hasVideoInit = entry?.hasVideoInit === true;
      const videoSegmentCount = typeof entry?.videoSegmentCount === "number" ? entry.videoSegmentCount : 0;
      if (!entry || !hasVideoInit || videoSegmentCount === 0) {
        recordDebugLog("warn", ZOOM_CATEGORY, "Zoom recording files not ready; skipping editor open", { hasVideoInit, recordingId: id, videoSegmentCount });
        if (this.zoomTriedFor === id) this.zoomTriedFor = null;
        return;
      }
      recordDebugLog("info", ZOOM_CATEGORY, "Opening zoom editor", { recordingId: id });
      await call("open_zoom_editor", { recordingId: id });
    } catch (error) {
      recordDebugLog("error", ZOOM_CATEGORY, "Failed to open zoom editor", { error: failureText(error, CONTROL_FAILED), recordingId: id });
      console.warn("Failed to open zoom editor after recording stopped", error);
      if (this.zoomTriedFor === id) this.zoomTriedFor = null;
    }
  }

  // Step 8: once per recording, and only a page of our own web app.
  private async openRecordingPage(snapshot: RecordingSnapshot): Promise<void> {
    const id = snapshot.recordingId;
    if (this.pageOpenedFor === id) return;
    this.pageOpenedFor = id;
    const checked = checkRecordingPageUrl(snapshot.recordingPageUrl, this.deps.webUrl());
    if (!checked.ok) {
      recordDebugLog("error", PAGE_CATEGORY, checked.error, { recordingId: id });
      console.warn("Failed to open recording page after capture", checked.error);
      return;
    }
    try {
      await this.deps.openUrl(checked.url);
    } catch (error) {
      recordDebugLog("error", PAGE_CATEGORY, "Failed to open recording page after capture", { recordingId: id, error: String(error) });
      console.warn("Failed to open recording page after capture", error);
    }
  }

  // Step 10: the device lists.
  refreshDevices(): Promise<void> {
    if (this.listing) return this.listing;
    if (this.lastListingAt !== null && this.deps.now() - this.lastListingAt < DEVICE_REFRESH_PAUSE_MS) return Promise.resolve();
    this.store.set({ devices: { ...this.view.devices, loading: true, error: null } });
    this.listing = call<unknown>("list_capture_devices")
      .then(
        (result) => {
          const next = orderDevices(result);
          const prev = this.view.devices;
          this.lastListingAt = this.deps.now();
          this.store.set({
            devices: {
              audioInputs: sameDevices(prev.audioInputs, next.audioInputs) ? prev.audioInputs : next.audioInputs,
              videoInputs: sameDevices(prev.videoInputs, next.videoInputs) ? prev.videoInputs : next.videoInputs,
              error: null,
              loading: false,
            },
          });
        },
        (error: unknown) => {
          this.store.set({ devices: { audioInputs: [], videoInputs: [], error: failureText(error, DEVICES_FAILED), loading: false } });
        },
      )
      .finally(() => {
        this.listing = null;
        this.checkDeviceChoices();
      });
    return this.listing;
  }

  private checkDeviceChoices(): void {
    const { devices, settings } = this.view;
    if (devices.loading) return;
    const patch: Partial<RecorderSettings> = {};
    if (devices.videoInputs.length > 0 && !devices.videoInputs.some((d) => d.deviceId === settings.cameraDeviceId)) {
      patch.cameraDeviceId = devices.videoInputs[0]!.deviceId;
    }
    if (settings.microphone !== null && devices.error === null && this.lastListingAt !== null && !devices.audioInputs.some((d) => d.deviceId === settings.microphone)) {
      patch.microphone = null;
    }
    if (Object.keys(patch).length > 0) this.updateSettings(patch);
  }

  setOpenMenu(menu: DeviceMenu | null): void {
    if (menu !== null) void this.refreshDevices();
    this.store.set({ openMenu: menu });
  }

  // Step 11: the microphone toggle and choice.
  toggleMicrophone(on: boolean): void {
    if (!on) {
      this.updateSettings({ microphone: null });
      return;
    }
    const first = this.view.devices.audioInputs[0];
    if (!first) {
      this.setOpenMenu("microphone");
      return;
    }
    void this.chooseMicrophone(first.deviceId);
  }

  async chooseMicrophone(deviceId: string): Promise<void> {
    this.updateSettings({ microphone: deviceId });
    let granted = false;
    try {
      granted = await this.checkMicrophonePermission();
    } catch (error) {
      console.warn("Failed to check microphone access", error);
    }
    if (!granted && readRecorderSettings().microphone === deviceId) this.updateSettings({ microphone: null });
  }

  private async checkMicrophonePermission(): Promise<boolean> {
    const read = async () => ((await call<{ microphone?: unknown }>("get_capture_permissions")) ?? {}).microphone;
    let state = await read();
    if (state === "notDetermined") {
      await call("request_microphone_access");
      const deadline = this.deps.now() + MIC_PERMISSION_LIMIT_MS;
      state = await read();
      while (state === "notDetermined" && this.deps.now() < deadline) {
        await new Promise((r) => setTimeout(r, MIC_PERMISSION_POLL_MS));
        state = await read();
      }
    }
    if (state === "granted") return true;
    if (state === "denied" || state === "restricted") await call("open_privacy_settings", { pane: "microphone" });
    return false;
  }

  chooseCamera(deviceId: string): void {
    this.updateSettings({ cameraDeviceId: deviceId });
  }
}
