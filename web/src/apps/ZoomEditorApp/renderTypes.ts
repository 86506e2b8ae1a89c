// What a render of an edited take is asked for and what it answers; shared by the renderer,
// the save and publish flows and the automation bridge.
import type { CutRange, EffectSettings, ZoomBlock } from "./editDocument";
import type { LoadedTake } from "./takeLoader";

export interface ExportOptions {
  effects: EffectSettings;
  segments: readonly ZoomBlock[];
  cutRangesMs?: readonly CutRange[] | null;
  // Source seconds from the start that are rendered; absent renders the whole take.
  maxSeconds?: number | null;
  // MP4 frame rate; values <= 0 mean 60.
  fps?: number;
  // A fixed output width, or null for the take's own size.
  outputWidth?: number | null;
  signal?: AbortSignal;
  onProgress?: (progress: ExportProgress) => void;
}

export type ExportPhase = "probing" | "encoding" | "finalizing" | "done" | "error" | "aborted";

export interface ExportProgress {
  phase: ExportPhase;
  message: string;
  fraction: number | null;
  framesEncoded: number;
  totalFrames: number;
}

export interface ExportResult {
  ok: boolean;
  path: string | null;
  bytes: number | null;
  framesEncoded: number;
  encodeWallClockSec: number;
  // Output seconds per wall-clock second; 0 for an empty output.
  encodeVsRealtime: number;
  durationSec: number | null;
  audioCodec: "aac" | null;
  error: string | null;
}

export interface ThumbnailResult {
  path: string;
  bytes: number;
}

export interface TakeRenderer {
  renderMp4(take: LoadedTake, options: ExportOptions): Promise<ExportResult>;
  renderGif(take: LoadedTake, options: ExportOptions): Promise<ExportResult>;
  // Throws on failure (the abort error when cancelled).
  renderThumbnail(take: LoadedTake, options: ExportOptions): Promise<ThumbnailResult>;
}

export const EXPORT_CANCELLED = "Export cancelled.";
export const ALL_CUT = "Every part of this recording is cut — nothing left to export.";
