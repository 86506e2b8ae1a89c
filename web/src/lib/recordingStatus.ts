// The recording status as the pages follow it: the desktop program's snapshot is the only truth,
// read at mount, on every "recording-status" event and once a second, one request at a time. A
// hidden page reads once a second only while a recording goes on (and shortly after it ended, for
// the steps that wait on its files): the events keep it current, and showing it reads at once.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../shell/bridge";
import { listen } from "../shell/events";

export type RecordingSnapshotStatus =
  | "starting"
  | "recording"
  | "paused"
  | "finishing"
  | "stopped"
  | "uploading"
  | "uploadpending"
  | "processing"
  | "finalized"
  | "failed"
  | "canceled";

export interface RecordingSnapshot {
  recordingId: string;
  clientRequestId: string | null;
  status: RecordingSnapshotStatus;
  camera: boolean;
  cameraDeviceId: string | null;
  zoomMode: boolean;
  pid: number | null;
  error: string | null;
  stopRequested: boolean;
  recordingPageUrl: string;
  captureStartedAtUnixMs: number | null;
  captureElapsedMs: number;
}

export const RECORDING_STATUS_EVENT = "recording-status";
export const STATUS_POLL_MS = 1000;
export const TERMINAL_SNAPSHOT_STATUSES: ReadonlySet<string> = new Set(["finalized", "uploadpending", "failed", "canceled"]);
// How long a hidden page goes on reading after its recording ended.
export const HIDDEN_FOLLOW_AFTER_END_MS = 10_000;

export function capturedSeconds(snapshot: Pick<RecordingSnapshot, "captureElapsedMs" | "captureStartedAtUnixMs">, nowMs: number = Date.now()): number {
  const running = snapshot.captureStartedAtUnixMs === null ? 0 : Math.max(0, nowMs - snapshot.captureStartedAtUnixMs);
  return Math.floor(((Number(snapshot.captureElapsedMs) || 0) + running) / 1000);
}

export interface StatusFollower {
  refresh(): Promise<void>;
  start(): void;
  dispose(): void;
}

export function createStatusFollower(callback: (snapshot: RecordingSnapshot | null) => void): StatusFollower {
  let disposed = false;
  let pending = false;
  let loop: Promise<void> | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  let unlisten: (() => void) | null = null;
  // The last answer's recording while it goes on, or the time it was first seen ended.
  let recording: { id: string; endedAt: number | null } | null = null;

  const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";
  const following = () => {
    if (recording === null) return false;
    return recording.endedAt === null || Date.now() - recording.endedAt < HIDDEN_FOLLOW_AFTER_END_MS;
  };
  // The once-a-second read runs while the page is shown or its recording is followed.
  const updateTimer = () => {
    const wanted = !disposed && (!hidden() || following());
    if (wanted && timer === null) timer = setInterval(() => void refresh(), STATUS_POLL_MS);
    if (!wanted && timer !== null) {
      clearInterval(timer);
      timer = null;
    }
  };
  const note = (snapshot: RecordingSnapshot | null) => {
    if (snapshot === null) recording = null;
    else if (!TERMINAL_SNAPSHOT_STATUSES.has(snapshot.status)) recording = { id: snapshot.recordingId, endedAt: null };
    else if (recording?.id !== snapshot.recordingId || recording.endedAt === null)
      recording = { id: snapshot.recordingId, endedAt: Date.now() };
  };

  const run = async () => {
    while (pending && !disposed) {
      pending = false;
      try {
        const snapshot = await invoke<RecordingSnapshot | null>("get_recording_status", { recordingId: null });
        if (!disposed) {
          note(snapshot ?? null);
          callback(snapshot ?? null);
        }
      } catch (error) {
        console.warn("Failed to read recording status", error);
      }
    }
    updateTimer();
  };
  const refresh = () => {
    pending = true;
    if (loop) return loop;
    loop = run().finally(() => {
      loop = null;
    });
    return loop;
  };
  const onVisibility = () => {
    if (!hidden()) void refresh();
    updateTimer();
  };
  return {
    refresh,
    start() {
      disposed = false;
      listen(RECORDING_STATUS_EVENT, () => void refresh()).then(
        (stop) => {
          if (disposed) stop();
          else {
            unlisten = stop;
            void refresh();
          }
        },
        (error: unknown) => console.warn("Recording status events are unavailable", error),
      );
      if (typeof document !== "undefined") document.addEventListener("visibilitychange", onVisibility);
      void refresh();
      updateTimer();
    },
    dispose() {
      disposed = true;
      updateTimer();
      if (typeof document !== "undefined") document.removeEventListener("visibilitychange", onVisibility);
      unlisten?.();
      unlisten = null;
    },
  };
}

// The hook form: always calls the latest callback; the refresh it returns stays the same.
export function useRecordingStatusEvents(callback: (snapshot: RecordingSnapshot | null) => void): () => Promise<void> {
  const latest = useRef(callback);
  latest.current = callback;
  const [follower] = useState(() => createStatusFollower((s) => latest.current(s)));
  useEffect(() => {
    follower.start();
    return () => follower.dispose();
  }, [follower]);
  return follower.refresh;
}
