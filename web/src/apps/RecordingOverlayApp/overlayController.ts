// The recording overlay's state: the last snapshot, whether the bar shows, one action at a time,
// and the two-press discard. Effects of a snapshot that belongs to another recording are dropped.
import { failureText, invoke, invokeUnwrapped, listen, listenerGroup } from "../../shell";
import { createSnapshotStore } from "../../lib/snapshotStore";
import { createStatusFollower, type RecordingSnapshot, type StatusFollower } from "../../lib/recordingStatus";

export type OverlayAction = "stop" | "pause" | "resume" | "restart" | "discard";

export const DISCARD_ARM_MS = 3000;
export const CONTROL_FAILED = "Recording control failed. Try again.";
export const OVERLAY_VISIBLE_EVENT = "quillo-recording-overlay-window-visible";

export interface OverlayView {
  snapshot: RecordingSnapshot | null;
  shown: boolean;
  action: OverlayAction | null;
  error: string | null;
  discardArmedFor: string | null;
}

const COMMANDS: Record<OverlayAction, string> = {
  stop: "stop_recording",
  pause: "pause_recording",
  resume: "resume_recording",
  restart: "cancel_recording",
  discard: "cancel_recording",
};

const live = (s: RecordingSnapshot | null) => s !== null && (s.status === "recording" || s.status === "paused");

export function controlsEnabled(view: OverlayView): boolean {
  return view.action === null && live(view.snapshot);
}

export class OverlayController {
  readonly store = createSnapshotStore<OverlayView>({ snapshot: null, shown: false, action: null, error: null, discardArmedFor: null });
  private follower: StatusFollower = createStatusFollower((s) => this.intake(s));
  private timer: ReturnType<typeof setTimeout> | null = null;

  subscribe = (listener: () => void) => this.store.subscribe(listener);
  getView = () => this.store.get();
  get view(): OverlayView {
    return this.store.get();
  }

  start(): () => void {
    const listeners = listenerGroup();
    listeners.add(
      listen<unknown>(OVERLAY_VISIBLE_EVENT, ({ payload }) => {
        const visible = payload === true;
        if (!visible) this.disarm();
        this.store.set({ shown: visible });
        if (visible) void this.follower.refresh();
      }),
      "Recording overlay window events are unavailable",
    );
    this.follower.start();
    return () => {
      listeners.stop();
      this.follower.dispose();
      this.disarm();
    };
  }

  refresh(): Promise<void> {
    return this.follower.refresh();
  }

  private disarm(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    if (this.view.discardArmedFor !== null) this.store.set({ discardArmedFor: null });
  }

  intake(snapshot: RecordingSnapshot | null): void {
    const prev = this.view.snapshot;
    const armed = this.view.discardArmedFor;
    if (snapshot === null || !live(snapshot) || (armed !== null && armed !== snapshot.recordingId)) this.disarm();
    if (snapshot === null) {
      this.store.set({ snapshot: null, shown: false });
      return;
    }
    const patch: Partial<OverlayView> = { snapshot };
    if (prev !== null && prev.recordingId !== snapshot.recordingId) patch.error = null;
    if (live(snapshot)) patch.shown = true;
    else if (snapshot.status !== "starting") {
      patch.shown = false;
      if (prev === null || prev.recordingId !== snapshot.recordingId || prev.status !== snapshot.status) {
        invoke("hide_recording_overlay_window").catch((error: unknown) => console.warn("Failed to hide recording overlay window", error));
      }
    }
    this.store.set(patch);
  }

  // Discard asks twice within 3000 ms.
  pressDiscard(): void {
    const id = this.view.snapshot?.recordingId;
    if (!controlsEnabled(this.view) || !id) return;
    if (this.view.discardArmedFor === id) {
      void this.run("discard");
      return;
    }
    this.disarm();
    this.store.set({ discardArmedFor: id });
    this.timer = setTimeout(() => {
      this.timer = null;
      this.store.set({ discardArmedFor: null });
    }, DISCARD_ARM_MS);
  }

  async run(action: OverlayAction): Promise<void> {
    if (!controlsEnabled(this.view)) return;
    const id = this.view.snapshot!.recordingId;
    this.disarm();
    this.store.set({ action, error: null });
    try {
      try {
        await invokeUnwrapped(COMMANDS[action], { recordingId: id });
      } catch (error) {
        if (this.view.snapshot?.recordingId === id) this.store.set({ error: failureText(error, CONTROL_FAILED) });
        await this.refresh();
        return;
      }
      await this.refresh();
      const snapshot = this.view.snapshot;
      if (snapshot?.recordingId !== id) return;
      if (action === "restart" && snapshot.status === "canceled") {
        try {
          await invokeUnwrapped("show_recorder_window");
        } catch (error) {
          this.store.set({ error: failureText(error, CONTROL_FAILED) });
        }
      }
    } finally {
      this.store.set({ action: null });
    }
  }
}
