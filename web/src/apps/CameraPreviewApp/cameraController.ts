// The camera bubble's state: which camera to show (the running recording's, else the stored
// choice), whether the window is visible, and the one open stream.
import { invoke, listen, listenerGroup } from "../../shell";
import { createSnapshotStore } from "../../lib/snapshotStore";
import { listenRecorderSettings, readRecorderSettings } from "../../lib/recorderSettings";
import { createStatusFollower, type RecordingSnapshot, type StatusFollower } from "../../lib/recordingStatus";
import { browserCameraApi, cameraErrorDetail, cameraErrorLabel, openCamera, stopStream, type CameraApi } from "./cameraStream";

export const CAMERA_VISIBLE_EVENT = "quillo-camera-preview-window-visible";
const RECORDING_CHOICE = new Set(["starting", "recording", "paused", "finishing"]);

export interface CameraChoice {
  on: boolean;
  deviceId: string | null;
}

export interface CameraView {
  stored: CameraChoice;
  recording: CameraChoice | null;
  visible: boolean;
  stream: MediaStream | null;
  opening: boolean;
  error: { label: string; detail: string } | null;
}

export function effectiveChoice(view: Pick<CameraView, "stored" | "recording">): CameraChoice {
  return view.recording ?? view.stored;
}

export class CameraController {
  readonly store: ReturnType<typeof createSnapshotStore<CameraView>>;
  private follower: StatusFollower = createStatusFollower((s) => this.intake(s));
  private generation = 0;
  private wanted: string | null = null;

  constructor(private api: CameraApi = browserCameraApi) {
    const s = readRecorderSettings();
    this.store = createSnapshotStore<CameraView>({
      stored: { on: s.includeCamera, deviceId: s.cameraDeviceId },
      recording: null,
      visible: false,
      stream: null,
      opening: false,
      error: null,
    });
  }

  subscribe = (listener: () => void) => this.store.subscribe(listener);
  getView = () => this.store.get();
  get view(): CameraView {
    return this.store.get();
  }

  start(): () => void {
    const listeners = listenerGroup();
    listeners.add(
      listenRecorderSettings((s) => {
        void this.follower.refresh().then(() => {
          this.store.set({ stored: { on: s.includeCamera, deviceId: s.cameraDeviceId } });
          this.reconcile();
        });
      }),
      "Recorder settings events are unavailable",
    );
    listeners.add(
      listen<unknown>(CAMERA_VISIBLE_EVENT, ({ payload }) => {
        this.store.set({ visible: payload === true });
        this.reconcile();
      }),
      "Camera preview window events are unavailable",
    );
    invoke<boolean>("shell:window.is_visible").then(
      (visible) => {
        this.store.set({ visible: visible === true });
        this.reconcile();
      },
      (error: unknown) => console.warn("Failed to read camera preview visibility", error),
    );
    this.follower.start();
    this.reconcile();
    return () => {
      listeners.stop();
      this.follower.dispose();
      this.generation++;
      this.wanted = null;
      stopStream(this.view.stream);
      this.store.set({ stream: null, opening: false });
    };
  }

  refresh(): Promise<void> {
    return this.follower.refresh();
  }

  intake(snapshot: RecordingSnapshot | null): void {
    const recording = snapshot !== null && RECORDING_CHOICE.has(snapshot.status) ? { on: snapshot.camera === true, deviceId: snapshot.cameraDeviceId ?? null } : null;
    const prev = this.view.recording;
    if (prev?.on !== recording?.on || prev?.deviceId !== recording?.deviceId || (prev === null) !== (recording === null)) {
      this.store.set({ recording });
      this.reconcile();
    }
  }

  // Opens, replaces or stops the stream to match the visibility and the effective choice.
  private reconcile(): void {
    const view = this.view;
    const choice = effectiveChoice(view);
    const want = view.visible && choice.on ? `device:${choice.deviceId ?? ""}` : null;
    if (want === this.wanted) return;
    this.wanted = want;
    const generation = ++this.generation;
    if (want === null) {
      stopStream(view.stream);
      this.store.set({ stream: null, opening: false, error: null });
      return;
    }
    this.store.set({ opening: true, error: null });
    openCamera(choice.deviceId, this.api).then(
      (stream) => {
        if (generation !== this.generation) {
          stopStream(stream);
          return;
        }
        const old = this.view.stream;
        this.store.set({ stream, opening: false, error: null });
        if (old !== stream) stopStream(old);
      },
      (error: unknown) => {
        if (generation !== this.generation) return;
        stopStream(this.view.stream);
        this.store.set({ stream: null, opening: false, error: { label: cameraErrorLabel(error), detail: cameraErrorDetail(error) } });
      },
    );
  }
}
