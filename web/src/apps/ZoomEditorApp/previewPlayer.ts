// The editor's live preview: plays the kept spans of a take with the camera and effects, and
// paints a still for every scrub or edit while paused. Overlapping async work is fenced by the
// playback generation (ticks) and the still epoch (still decodes); superseded results are closed.
import { VideoSampleSink } from "mediabunny";
import { keptSpans, outputDurationMs, outputPositionOf, sourceTimeOfOutput, spanIndexAtOutput, type CutRange, type EffectSettings, type KeptSpan, type ZoomBlock } from "./editDocument";
import { startMediaStack } from "./mediaStack";
import { PreviewAudio } from "./previewAudio";
import { pictureStream, trackStreamParts, type DecodedPicture, type PictureStream } from "./takeFrames";
import type { LoadedTake } from "./takeLoader";
import { ZoomCompositor } from "./zoomCompositor";
import { outputSizeForAspect, ZoomEngine } from "./zoomEngine";

export interface PreviewState {
  playing: boolean;
  timeSec: number;
  durationSec: number;
}

const CANVAS_LONG_SIDE = 1280;
const MICROSECOND = 1e-6;

export function previewCanvasSize(effects: EffectSettings, sourceAspect: number): { width: number; height: number } {
  return outputSizeForAspect(effects.output.aspect, sourceAspect, CANVAS_LONG_SIDE);
}

interface HeldFrame {
  picture: VideoFrame;
  timestamp: number;
  duration: number;
}

// Longest a playback tick keeps decoding to catch up with the clock. A machine that decodes
// slower than real time would otherwise make every tick longer than the one before and the
// preview would freeze; past the budget the clock waits for the video instead.
const CATCH_UP_BUDGET_MS = 100;
// How far the video may slip behind the audio through such restarts before the audio follows it;
// restarting the audio at every slip would make it stutter.
const AUDIO_RESYNC_MS = 250;

// Where the pictures come from: a stream from a time on for playback, single ones for stills.
export interface PreviewPictures {
  samples(startSec: number): PictureStream;
  getSample(sec: number): Promise<DecodedPicture | null>;
}

// What the player draws with and decodes from, and its clock; tests pass their own.
export interface PreviewParts {
  compositor: Pick<ZoomCompositor, "uploadVideoFrame" | "render" | "dispose">;
  sink: PreviewPictures;
  audio: Pick<PreviewAudio, "prepare" | "start" | "stop" | "dispose">;
  now(): number;
}

function takePictures(take: LoadedTake): PreviewPictures {
  const stills = new VideoSampleSink(take.videoTrack);
  const parts = trackStreamParts(take.videoTrack);
  return { samples: (startSec) => pictureStream(parts, startSec), getSample: (sec) => stills.getSample(sec) };
}

export class ZoomPreviewPlayer {
  private readonly compositor: PreviewParts["compositor"];
  private readonly engine: ZoomEngine;
  private readonly sink: PreviewParts["sink"];
  private readonly now: () => number;
  private readonly audio: PreviewParts["audio"];
  private spans: KeptSpan[];
  private playing = false;
  private timeSec = 0;
  private anchorWall = 0;
  private anchorOutMs = 0;
  private audioSlipMs = 0;
  private spanIndex: number | null = null;
  private raf = 0;
  private generation = 0;
  private held: HeldFrame | null = null;
  private version = 0;
  private stream: PictureStream | null = null;
  private lookAhead: DecodedPicture | null = null;
  private streamTs = -Infinity;
  private streamEnded = false;
  private stillTarget: number | null = null;
  private stillRunning: Promise<void> | null = null;
  private stillEpoch = 0;
  private disposed = false;
  private readonly durationMs: number;

  constructor(
    private readonly take: LoadedTake,
    private readonly canvas: HTMLCanvasElement,
    private effects: EffectSettings,
    blocks: readonly ZoomBlock[],
    private readonly onState: (state: PreviewState) => void,
    private readonly onFrame: (version: number) => void = () => {},
    parts: Partial<PreviewParts> = {},
  ) {
    startMediaStack();
    this.durationMs = take.geometry.durationSec * 1000;
    this.spans = keptSpans([], this.durationMs);
    this.resize();
    this.compositor = parts.compositor ?? new ZoomCompositor(canvas, take.geometry.aspect);
    this.engine = new ZoomEngine(take.events, take.geometry.aspect, effects, blocks);
    this.engine.seek(0);
    this.sink = parts.sink ?? takePictures(take);
    this.now = parts.now ?? (() => performance.now());
    this.audio = parts.audio ?? new PreviewAudio(take);
  }

  get currentMs(): number {
    return this.timeSec * 1000;
  }

  get duration(): number {
    return this.durationMs;
  }

  get frameVersion(): number {
    return this.version;
  }

  get isPlaying(): boolean {
    return this.playing;
  }

  private report(): void {
    if (!this.disposed) this.onState({ playing: this.playing, timeSec: this.timeSec, durationSec: this.take.geometry.durationSec });
  }

  private resize(): boolean {
    const { width, height } = previewCanvasSize(this.effects, this.take.geometry.aspect);
    if (this.canvas.width === width && this.canvas.height === height) return false;
    this.canvas.width = width;
    this.canvas.height = height;
    return true;
  }

  // ---- Playback ----

  play(): void {
    if (this.disposed || this.playing || this.spans.length === 0) return;
    // Before any wait, so the audio context may start from the user's gesture.
    this.audio.prepare();
    const end = outputDurationMs(this.spans);
    let out = this.outputPosition(this.currentMs);
    let fresh = false;
    if (out === null || out >= end - 1) {
      this.timeSec = this.spans[0]!.startMs / 1000;
      this.engine.seek(this.spans[0]!.startMs);
      out = this.spans[0]!.outputStartMs;
      fresh = true;
    } else if (outputPositionOf(this.spans, this.currentMs) !== null) {
      this.engine.evaluateWithHistory(this.currentMs, this.spans);
    }
    const inCut = !fresh && outputPositionOf(this.spans, this.currentMs) === null;
    this.stillTarget = null;
    this.stillEpoch += 1;
    this.generation += 1;
    this.playing = true;
    this.anchor(out);
    this.spanIndex = inCut ? null : spanIndexAtOutput(this.spans, out);
    this.startAudio(out);
    this.report();
    void this.tick(this.generation, true);
  }

  pause(): void {
    if (!this.playing) return;
    this.stopPlayback();
    this.report();
    this.requestStill(this.timeSec);
  }

  async scrub(seconds: number): Promise<void> {
    if (this.disposed) return;
    const s = Math.min(Math.max(0, seconds), this.take.geometry.durationSec);
    if (this.playing) this.stopPlayback();
    this.timeSec = s;
    this.report();
    this.requestStill(s);
    await this.stillRunning;
  }

  private startAudio(outMs: number): void {
    this.audioSlipMs = 0;
    this.audio.start(outMs, this.spans, this.anchorWall);
  }

  private anchor(outMs: number): void {
    this.anchorOutMs = outMs;
    this.anchorWall = this.now();
  }

  // A source time's place in the output; inside a cut, the start of the next kept span.
  private outputPosition(sourceMs: number): number | null {
    const at = outputPositionOf(this.spans, sourceMs);
    if (at !== null) return at;
    const next = this.spans.find((s) => s.startMs >= sourceMs);
    return next ? next.outputStartMs : null;
  }

  private stopPlayback(): void {
    this.playing = false;
    this.generation += 1;
    this.audio.stop();
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
    this.closeStream();
  }

  private closeStream(): void {
    const stream = this.stream;
    this.stream = null;
    this.lookAhead?.close();
    this.lookAhead = null;
    this.streamTs = -Infinity;
    this.streamEnded = false;
    if (stream) void stream.return().catch(() => {});
  }

  private async tick(generation: number, restart = false): Promise<void> {
    if (generation !== this.generation || !this.playing) return;
    const end = outputDurationMs(this.spans);
    const out = this.anchorOutMs + (this.now() - this.anchorWall);
    if (out >= end) {
      this.timeSec = (this.spans[this.spans.length - 1]?.endMs ?? 0) / 1000;
      this.stopPlayback();
      this.report();
      return;
    }
    const index = spanIndexAtOutput(this.spans, out);
    const source = sourceTimeOfOutput(this.spans, out);
    if (index !== this.spanIndex) {
      // No camera glide across a cut.
      this.spanIndex = index;
      this.engine.seek(source);
      restart = true;
    }
    this.timeSec = source / 1000;
    try {
      await this.renderTick(source, restart, generation);
    } catch {
      // A decode failure ends the stream; the next tick opens a new one.
      this.closeStream();
    }
    if (generation === this.generation && this.playing) this.raf = requestAnimationFrame(() => void this.tick(generation));
    this.report();
  }

  private async renderTick(t: number, restart: boolean, generation: number): Promise<void> {
    const m = this.take.geometry.firstTimestampSec + t / 1000;
    if (restart || !this.stream || m < this.streamTs - MICROSECOND) {
      this.closeStream();
      this.stream = this.sink.samples(m);
    }
    const stream = this.stream!;
    const started = this.now();
    let candidate: DecodedPicture | null = null;
    let behind = false;
    for (;;) {
      if (candidate && this.now() - started > CATCH_UP_BUDGET_MS) {
        behind = true;
        break;
      }
      let sample = this.lookAhead;
      this.lookAhead = null;
      if (!sample) {
        if (this.streamEnded) break;
        const next = await stream.next().catch(() => ({ done: true as const, value: undefined }));
        if (generation !== this.generation) {
          if (!next.done) next.value.close();
          candidate?.close();
          return;
        }
        if (next.done) {
          this.streamEnded = true;
          break;
        }
        sample = next.value;
      }
      if (sample.timestamp > m + MICROSECOND) {
        this.lookAhead = sample;
        break;
      }
      candidate?.close();
      candidate = sample;
      this.streamTs = sample.timestamp;
    }
    let shownMs = t;
    if (candidate) {
      if (behind) shownMs = Math.max(0, (candidate.timestamp - this.take.geometry.firstTimestampSec) * 1000);
      await this.hold(candidate, () => generation !== this.generation);
      if (generation !== this.generation) return;
    }
    if (behind) {
      // The clock restarts from the frame on screen, and the audio with it.
      const out = outputPositionOf(this.spans, shownMs);
      if (out !== null) {
        this.audioSlipMs += this.anchorOutMs + (this.now() - this.anchorWall) - out;
        this.anchor(out);
        if (this.audioSlipMs > AUDIO_RESYNC_MS) this.startAudio(out);
      }
      this.timeSec = shownMs / 1000;
    }
    this.compositor.render(this.engine.evaluate(shownMs));
  }

  private async hold(sample: DecodedPicture, superseded: () => boolean = () => false): Promise<void> {
    if (this.held && this.held.timestamp === sample.timestamp) {
      sample.close();
      return;
    }
    const timestamp = sample.timestamp;
    const duration = sample.duration;
    const picture = sample.toVideoFrame();
    sample.close();
    if (superseded() || this.disposed) {
      picture.close();
      return;
    }
    this.held?.picture.close();
    this.held = { picture, timestamp, duration };
    this.version += 1;
    try {
      await this.compositor.uploadVideoFrame(picture);
    } catch {
      // Closed by a newer frame while its planes were copied; that one is on its way.
      return;
    }
    this.onFrame(this.version);
  }

  // ---- Stills ----

  private covers(s: number): boolean {
    const h = this.held;
    if (!h || !(h.duration > 0)) return false;
    const m = this.take.geometry.firstTimestampSec + s;
    return m >= h.timestamp - MICROSECOND && m < h.timestamp + h.duration;
  }

  private paint(s: number): void {
    this.compositor.render(this.engine.evaluateWithHistory(s * 1000, this.spans));
  }

  requestStill(s: number): void {
    if (this.playing || this.disposed) return;
    if (this.covers(s)) {
      this.paint(s);
      return;
    }
    this.stillTarget = s;
    if (!this.stillRunning) this.stillRunning = this.stillPump().finally(() => (this.stillRunning = null));
  }

  private async stillPump(): Promise<void> {
    while (this.stillTarget !== null && !this.playing && !this.disposed) {
      const s = this.stillTarget;
      this.stillTarget = null;
      if (this.covers(s)) {
        this.paint(s);
        continue;
      }
      const epoch = this.stillEpoch;
      let sample: DecodedPicture | null = null;
      try {
        sample = await this.sink.getSample(this.take.geometry.firstTimestampSec + s);
      } catch {
        sample = null;
      }
      if (epoch !== this.stillEpoch || this.playing || this.disposed) {
        sample?.close();
        continue;
      }
      if (sample) await this.hold(sample, () => epoch !== this.stillEpoch || this.playing);
      if (epoch !== this.stillEpoch || this.playing || this.disposed) continue;
      this.paint(s);
    }
  }

  // ---- Edits ----

  setEffectSettings(effects: EffectSettings): void {
    if (this.disposed) return;
    this.effects = effects;
    this.engine.setEffectSettings(effects);
    const resized = this.resize();
    if (this.playing) {
      if (resized) this.compositor.render(this.engine.evaluate(this.currentMs));
    } else this.requestStill(this.timeSec);
  }

  setZoomBlocks(blocks: readonly ZoomBlock[]): void {
    if (this.disposed) return;
    this.engine.setZoomBlocks(blocks);
    if (!this.playing) this.requestStill(this.timeSec);
  }

  setCutRanges(cuts: readonly CutRange[]): void {
    if (this.disposed) return;
    this.spans = keptSpans(cuts, this.durationMs);
    if (!this.playing) {
      this.requestStill(this.timeSec);
      return;
    }
    const out = this.outputPosition(this.currentMs);
    if (out === null) {
      this.timeSec = (this.spans[this.spans.length - 1]?.endMs ?? this.currentMs) / 1000;
      this.stopPlayback();
      this.report();
      this.requestStill(this.timeSec);
      return;
    }
    this.anchor(out);
    this.spanIndex = outputPositionOf(this.spans, this.currentMs) === null ? null : spanIndexAtOutput(this.spans, out);
    this.startAudio(out);
  }

  // The decoded source picture, for the focus picker.
  drawSourceFrame(target: HTMLCanvasElement): void {
    const h = this.held;
    if (!h) return;
    const rect = target.getBoundingClientRect();
    const scale = Math.min(640, Math.round(rect.width * devicePixelRatio)) / Math.max(1, rect.width);
    const width = Math.round(rect.width * scale);
    const height = Math.round(rect.height * scale);
    if (width === 0 || height === 0) return;
    if (target.width !== width) target.width = width;
    if (target.height !== height) target.height = height;
    target.getContext("2d")?.drawImage(h.picture, 0, 0, width, height);
  }

  dispose(): void {
    if (this.disposed) return;
    this.stopPlayback();
    this.disposed = true;
    this.audio.dispose();
    this.stillTarget = null;
    this.held?.picture.close();
    this.held = null;
    this.compositor.dispose();
  }
}
