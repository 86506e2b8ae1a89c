// Decoded pictures of a loaded take, for the compositor.
import { CanvasSink } from "mediabunny";
import { startMediaStack } from "./mediaStack";
import type { LoadedTake } from "./takeLoader";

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
