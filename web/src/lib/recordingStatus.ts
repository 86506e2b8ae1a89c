// The recording status as the pages follow it: the desktop program's snapshot is the only truth,
// read at mount, on every "recording-status" event and once a second, one request at a time.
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

  const run = async () => {
    while (pending && !disposed) {
      pending = false;
      try {
        const snapshot = await invoke<RecordingSnapshot | null>("get_recording_status", { recordingId: null });
        if (!disposed) callback(snapshot ?? null);
      } catch (error) {
        console.warn("Failed to read recording status", error);
      }
    }
  };
  const refresh = () => {
    pending = true;
    if (loop) return loop;
    loop = run().finally(() => {
      loop = null;
    });
    return loop;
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
      void refresh();
      timer = setInterval(() => void refresh(), STATUS_POLL_MS);
    },
    dispose() {
      disposed = true;
      if (timer !== null) clearInterval(timer);
      timer = null;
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
