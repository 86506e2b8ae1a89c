// Decoded pictures of a loaded take, for the compositor.
import { CanvasSink } from "mediabunny";
import type { LoadedTake } from "./takeLoader";

let mediaStackStarted = false;

// WebKitGTK starts GStreamer lazily, and its first WebCodecs use crashes the web process unless a
// media call has started it already; one cheap query per page does that.
export function startMediaStack(): void {
  if (mediaStackStarted || typeof document === "undefined") return;
  mediaStackStarted = true;
  document.createElement("video").canPlayType('video/mp4; codecs="avc1.640033"');
}

export interface TakeFrameReader {
  // The picture shown at a source time (ms from the first video frame), or null past the end.
  frameAt(sourceMs: number): Promise<HTMLCanvasElement | OffscreenCanvas | null>;
}

export function takeFrameReader(take: LoadedTake): TakeFrameReader {
  startMediaStack();
  const sink = new CanvasSink(take.videoTrack, { poolSize: 2 });
  return {
    async frameAt(sourceMs) {
      const wrapped = await sink.getCanvas(take.geometry.firstTimestampSec + Math.max(0, sourceMs) / 1000);
      return wrapped?.canvas ?? null;
    },
  };
}
