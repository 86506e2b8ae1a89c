// The arithmetic of a render, kept apart from the codecs: output sizes, the rendered range and its
// frame schedule, where copied audio packets land, file names and progress texts.
import { keptSpans, outputDurationMs, outputPositionOf, sourceTimeOfOutput, spanIndexAtOutput, type CutRange, type KeptSpan, type OutputAspect } from "./editDocument";
import { outputAspectRatio } from "./zoomEngine";

export const H264_CODEC = "avc1.640033";
export const KEY_FRAME_INTERVAL_S = 2;
export const DEFAULT_FPS = 60;
export const GIF_FPS = 15;
export const GIF_LONG_SIDE = 960;

export interface Size {
  width: number;
  height: number;
}

export interface SourceShape {
  displayWidth: number;
  displayHeight: number;
  aspect: number;
}

function even(n: number): number {
  return Math.max(2, Math.round(n / 2) * 2);
}

export function mp4Bitrate(size: Size): number {
  return Math.max(2_000_000, size.width * size.height * 4);
}

export function mp4FrameRate(fps: number | undefined): number {
  return fps !== undefined && fps > 0 ? fps : DEFAULT_FPS;
}

// "source" (or a fixed width) keeps the width; the other shapes keep the source's short side.
export function renderOutputSize(source: SourceShape, aspect: OutputAspect, fixedWidth?: number | null): Size {
  const sourceRatio = Number.isFinite(source.aspect) && source.aspect > 0 ? source.aspect : 16 / 9;
  const ratio = outputAspectRatio(aspect) ?? sourceRatio;
  if (aspect === "source" || (fixedWidth !== undefined && fixedWidth !== null && fixedWidth > 0)) {
    const width = fixedWidth && fixedWidth > 0 ? fixedWidth : source.displayWidth;
    return { width: even(width), height: even(width / ratio) };
  }
  const short = Math.min(source.displayWidth, source.displayHeight);
  if (ratio >= 1) return { width: even(short * ratio), height: even(short) };
  return { width: even(short), height: even(short / ratio) };
}

export function gifOutputSize(mp4: Size): Size {
  const scale = Math.min(1, GIF_LONG_SIDE / Math.max(mp4.width, mp4.height));
  return { width: even(mp4.width * scale), height: even(mp4.height * scale) };
}

export interface RenderRange {
  // Source milliseconds rendered from the start (before cuts).
  renderedMs: number;
  spans: KeptSpan[];
  outputMs: number;
}

// Without maxSeconds the whole take is rendered.
export function renderRange(durationSec: number, cuts: readonly CutRange[] | null | undefined, maxSeconds?: number | null): RenderRange {
  const limited = maxSeconds !== undefined && maxSeconds !== null && Number.isFinite(maxSeconds) ? Math.min(durationSec, Math.max(0, maxSeconds)) : durationSec;
  const renderedMs = Math.max(0, limited) * 1000;
  const spans = keptSpans(cuts ?? [], renderedMs);
  return { renderedMs, spans, outputMs: outputDurationMs(spans) };
}

export interface ScheduledFrame {
  outputSec: number;
  sourceMs: number;
  // Media timestamp to decode, in seconds.
  timestampSec: number;
  spanStart: boolean;
}

export function frameCount(outputMs: number, fps: number): number {
  return Math.max(1, Math.round((outputMs / 1000) * fps));
}

export function frameSchedule(spans: readonly KeptSpan[], outputMs: number, fps: number, firstTimestampSec: number): ScheduledFrame[] {
  const n = frameCount(outputMs, fps);
  const frames: ScheduledFrame[] = [];
  let previousSpan = -2;
  for (let k = 0; k < n; k++) {
    const outMs = (k * 1000) / fps;
    const span = spanIndexAtOutput(spans, outMs);
    const sourceMs = sourceTimeOfOutput(spans, outMs);
    frames.push({ outputSec: k / fps, sourceMs, timestampSec: firstTimestampSec + sourceMs / 1000, spanStart: span !== previousSpan });
    previousSpan = span;
  }
  return frames;
}

export type AudioPlacement = { kind: "stop" } | { kind: "drop" } | { kind: "write"; timestampSec: number };

// Where a copied audio packet goes in the output, by its media timestamp.
export function placeAudioPacket(spans: readonly KeptSpan[], packetTimestampSec: number, firstVideoTimestampSec: number): AudioPlacement {
  const last = spans[spans.length - 1];
  const sourceMs = (packetTimestampSec - firstVideoTimestampSec) * 1000;
  if (!last || sourceMs >= last.endMs) return { kind: "stop" };
  const position = outputPositionOf(spans, sourceMs);
  if (position === null) return { kind: "drop" };
  return { kind: "write", timestampSec: position / 1000 };
}

// Copied audio frames play back to back: a packet that lands within one packet's duration of
// where the previous one ended (as at a cut) starts exactly there. An MP4 audio track with such
// small overlaps or gaps is read by common players with its whole timeline shifted.
export function contiguousAudioTimestamp(placedSec: number, previousEndSec: number | null, durationSec: number): number {
  if (previousEndSec === null || !(durationSec > 0)) return placedSec;
  return Math.abs(placedSec - previousEndSec) < durationSec ? previousEndSec : placedSec;
}

// The source time shown by the thumbnail: the middle of the output.
export function thumbnailSourceMs(range: RenderRange): number {
  if (range.spans.length === 0) return range.renderedMs / 2;
  return sourceTimeOfOutput(range.spans, range.outputMs / 2);
}

export type ExportKind = "mp4" | "gif" | "thumb";

export function exportFileName(takeId: string, kind: ExportKind, unixMs: number): string {
  const id = takeId.replace(/[^A-Za-z0-9_-]/g, "_");
  const ms = Math.floor(unixMs);
  if (kind === "thumb") return `${id}-thumb-${ms}.jpg`;
  return `${id}-zoom-${ms}.${kind}`;
}

export function encodingMessage(done: number, total: number): string {
  return `Encoding ${done}/${total} frames…`;
}

export function doneMessage(bytes: number, path: string): string {
  return `Exported ${bytes.toLocaleString()} bytes to ${path}`;
}
