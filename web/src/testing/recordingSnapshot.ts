// A recording status snapshot as the desktop program sends it, for page tests.
import type { RecordingSnapshot } from "../lib/recordingStatus";

export const SNAPSHOT_RECORDING_ID = "rec_abcdefghijklmnop";

export function recordingSnapshot(patch: Partial<RecordingSnapshot> = {}): RecordingSnapshot {
  return {
    recordingId: SNAPSHOT_RECORDING_ID,
    clientRequestId: null,
    status: "recording",
    camera: false,
    cameraDeviceId: null,
    zoomMode: false,
    pid: 4242,
    error: null,
    stopRequested: false,
    recordingPageUrl: `https://quillo.app/recordings/${SNAPSHOT_RECORDING_ID}`,
    captureStartedAtUnixMs: null,
    captureElapsedMs: 0,
    ...patch,
  };
}
