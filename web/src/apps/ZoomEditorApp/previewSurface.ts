// Still frames for automation: one composited frame of a take at a source time, drawn off-screen
// with its own compositor and decoder, so the editor's visible player is never touched. The
// surface and the decoder are kept between calls while size, aspects and take stay the same.
import { keptSpans, type CutRange, type EffectSettings, type OutputAspect, type ZoomBlock } from "./editDocument";
import { McpToolError } from "./mcpTools";
import { takeFrameReader, type TakeFrameReader } from "./takeFrames";
import type { LoadedTake } from "./takeLoader";
import { ZoomCompositor, type TextureSource } from "./zoomCompositor";
import { outputSizeForAspect, ZoomEngine, type FrameState } from "./zoomEngine";
import { settleWithin } from "../../lib/timeLimit";

export const PREVIEW_LONG_SIDE = 960;
export const PREVIEW_DECODE_LIMIT_MS = 10_000;
export const PREVIEW_ENCODE_LIMIT_MS = 10_000;
const BASE64_CHUNK = 32_768;

export const NO_VIDEO_TRACK = "This take has no decodable video track.";

export interface PreviewCompositor {
  uploadFrame(frame: TextureSource): void;
  render(state: FrameState): void;
  dispose(loseContext?: boolean): void;
}

export interface PreviewSurface {
  width: number;
  height: number;
  aspect: number;
  outputAspect: OutputAspect;
  canvas: HTMLCanvasElement;
  compositor: PreviewCompositor;
  activeRenders: number;
  replaced: boolean;
}

// What the renderer builds on; tests give their own.
export interface PreviewParts {
  canvas(width: number, height: number): HTMLCanvasElement;
  compositor(canvas: HTMLCanvasElement, sourceAspect: number): PreviewCompositor;
  decoder(take: LoadedTake): Promise<TakeFrameReader>;
  encodePng(canvas: HTMLCanvasElement): Promise<Uint8Array>;
  frameState(take: LoadedTake, sourceAspect: number, edits: PreviewEdits, timeMs: number): FrameState;
}

export interface PreviewEdits {
  effects: EffectSettings;
  segments: readonly ZoomBlock[];
  cuts: readonly CutRange[];
}

export function previewSourceAspect(take: LoadedTake): number {
  const a = take.geometry.aspect;
  return Number.isFinite(a) && a > 0 ? a : 16 / 9;
}

export function base64Of(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += BASE64_CHUNK) binary += String.fromCharCode(...bytes.subarray(i, i + BASE64_CHUNK));
  return btoa(binary);
}

// Fails after `ms` without stopping the work; a late result is dropped.
export function withinLimit<T>(work: Promise<T>, ms: number, label: string): Promise<T> {
  return settleWithin(work, ms, () => new McpToolError(`${label} after ${ms}ms.`));
}

export const browserPreviewParts: PreviewParts = {
  canvas: (width, height) => Object.assign(document.createElement("canvas"), { width, height }),
  compositor: (canvas, sourceAspect) => new ZoomCompositor(canvas, sourceAspect),
  async decoder(take) {
    if (!take.videoTrack || !(await take.videoTrack.canDecode())) throw new McpToolError(NO_VIDEO_TRACK);
    return takeFrameReader(take);
  },
  encodePng: (canvas) =>
    new Promise((resolve, reject) =>
      canvas.toBlob((blob) => {
        if (!blob) reject(new Error("The preview frame could not be encoded as PNG."));
        else blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), reject);
      }, "image/png"),
    ),
  frameState(take, sourceAspect, edits, timeMs) {
    const engine = new ZoomEngine(take.events, sourceAspect, edits.effects, edits.segments);
    return engine.evaluateWithHistory(timeMs, keptSpans(edits.cuts, take.geometry.durationSec * 1000));
  },
};

export class PreviewRenderer {
  private surface: PreviewSurface | null = null;
  private decoder: { take: LoadedTake; reader: Promise<TakeFrameReader> } | null = null;

  constructor(private readonly parts: PreviewParts = browserPreviewParts) {}

  get currentSurface(): PreviewSurface | null {
    return this.surface;
  }

  async render(take: LoadedTake, edits: PreviewEdits, timeMs: number): Promise<string> {
    const aspect = previewSourceAspect(take);
    const outputAspect = edits.effects.output.aspect;
    const surface = this.acquire(outputSizeForAspect(outputAspect, aspect, PREVIEW_LONG_SIDE), aspect, outputAspect);
    try {
      if (this.decoder?.take !== take) {
        const reader = this.parts.decoder(take);
        this.decoder = { take, reader };
        // A take whose track cannot be opened is tried again on the next call.
        reader.catch(() => {
          if (this.decoder?.reader === reader) this.decoder = null;
        });
      }
      const reader = await this.decoder.reader;
      const state = this.parts.frameState(take, aspect, edits, timeMs);
      const frame = await withinLimit(reader.frameAt(timeMs), PREVIEW_DECODE_LIMIT_MS, "the preview decode stalled");
      if (!frame) throw new McpToolError(`The editor could not decode a source frame at ${timeMs}ms.`);
      surface.compositor.uploadFrame(frame);
      surface.compositor.render(state);
      const png = await withinLimit(this.parts.encodePng(surface.canvas), PREVIEW_ENCODE_LIMIT_MS, "the preview encode stalled");
      return base64Of(png);
    } finally {
      this.release(surface);
    }
  }

  private acquire(size: { width: number; height: number }, aspect: number, outputAspect: OutputAspect): PreviewSurface {
    const current = this.surface;
    if (current && current.width === size.width && current.height === size.height && current.aspect === aspect && current.outputAspect === outputAspect) {
      current.activeRenders += 1;
      return current;
    }
    const canvas = this.parts.canvas(size.width, size.height);
    const compositor = this.parts.compositor(canvas, aspect);
    const next: PreviewSurface = { ...size, aspect, outputAspect, canvas, compositor, activeRenders: 1, replaced: false };
    this.surface = next;
    if (current) {
      current.replaced = true;
      this.disposeIfIdle(current);
    }
    return next;
  }

  private release(surface: PreviewSurface): void {
    surface.activeRenders -= 1;
    this.disposeIfIdle(surface);
  }

  private disposeIfIdle(surface: PreviewSurface): void {
    if (surface.replaced && surface.activeRenders === 0) surface.compositor.dispose(true);
  }
}
