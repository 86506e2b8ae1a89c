// Renders an edited take to MP4, GIF or a JPEG thumbnail inside the page: the take's video is
// decoded with the web view's codecs, every output frame is drawn by the compositor under the
// camera, and the encoded bytes stream to an export sink of the desktop program. The codecs, the
// canvas and the sink are parts, so the flow runs in tests without a web view.
import { ALL_CUT, EXPORT_CANCELLED, type ExportOptions, type ExportProgress, type ExportResult, type TakeRenderer, type ThumbnailResult } from "./renderTypes";
import {
  contiguousAudioTimestamp,
  doneMessage,
  encodingMessage,
  exportFileName,
  frameSchedule,
  GIF_FPS,
  gifOutputSize,
  H264_CODEC,
  mp4Bitrate,
  mp4FrameRate,
  placeAudioPacket,
  renderOutputSize,
  renderRange,
  thumbnailSourceMs,
  type RenderRange,
  type ScheduledFrame,
  type Size,
} from "./renderPlan";
import type { LoadedTake } from "./takeLoader";
import type { FrameState } from "./zoomEngine";
import { ZoomEngine } from "./zoomEngine";
import { settleWithin } from "../../lib/timeLimit";

export const ENCODER_PROBE_LIMIT_MS = 4_000;
export const STEP_LIMIT_MS = 15_000;
export const FINALIZE_LIMIT_MS = 30_000;
export const GIF_BATCH_BYTES = 1 << 20;
export const YIELD_EVERY_FRAMES = 30;
export const JPEG_QUALITY = 0.85;

export const NO_VIDEO_ENCODER = "VideoEncoder is unavailable in this window.";
export const ENCODER_REFUSED = "Encoder config not supported.";
export const NO_2D_CANVAS = "2D canvas is not available for the GIF render.";
export const NO_VIDEO_TRACK = "Recording has no decodable video track.";

// ---- Parts ----

export interface ExportSink {
  open(filename: string): Promise<string>;
  append(handle: string, position: number, bytes: Uint8Array): Promise<void>;
  finish(handle: string): Promise<{ path: string; size: number }>;
  abort(handle: string): Promise<void>;
}

// A decoded picture; closed by the renderer once it is on the surface.
export interface DecodedFrame {
  close(): void;
}

export interface FrameStream {
  next(): Promise<DecodedFrame | null | undefined>;
  close(): void;
}

export interface RenderSurface {
  readonly canvas: HTMLCanvasElement | OffscreenCanvas;
  upload(frame: DecodedFrame): void | Promise<void>;
  render(state: FrameState): void;
  // Where an MP4's pictures are drawn as I420 for the encoder (not on the canvas): reads the last
  // one into `into`, false when it could not.
  readonly drawsPacked?: boolean;
  readPacked?(into: Uint8Array): boolean;
  dispose(): void;
}

export interface AudioPacketLike {
  timestamp: number;
  duration: number;
}

export interface AudioCopy {
  codec: string;
  decoderConfig: AudioDecoderConfig;
  next(): Promise<AudioPacketLike | null>;
  close(): void;
}

export interface Mp4WriterConfig {
  size: Size;
  fps: number;
  bitrate: number;
  audioCodec: string | null;
}

export interface Mp4Writer {
  start(): Promise<void>;
  // Encodes the surface's current picture (it may hold it until the next call or finalize).
  addFrame(timestampSec: number, durationSec: number): Promise<void>;
  addAudio(packet: AudioPacketLike, timestampSec: number, sequenceNumber: number, decoderConfig: AudioDecoderConfig | null): Promise<void>;
  finalize(): Promise<void>;
  cancel(): Promise<void>;
}

// May hand the frame's buffer over (it is not used again after the call).
export interface GifEncoder {
  addFrame(rgba: Uint8Array | Uint8ClampedArray): Uint8Array | Promise<Uint8Array>;
  finish(): Uint8Array | Promise<Uint8Array>;
  close?(): void;
}

export interface EncoderProbe {
  isConfigSupported(config: VideoEncoderConfig): Promise<{ supported?: boolean }>;
}

export interface RenderParts {
  sink: ExportSink;
  // Wall clock for file names, monotonic-enough clock for timings (ms).
  unixMs(): number;
  nowMs(): number;
  videoEncoder(): EncoderProbe | null;
  canDecode(take: LoadedTake): Promise<boolean>;
  // An MP4 surface may show its pictures in turn on more than one canvas; `canvas` is the latest.
  surface(take: LoadedTake, size: Size, use: "mp4" | "gif" | "thumbnail"): RenderSurface;
  frames(take: LoadedTake, timestampsSec: readonly number[]): FrameStream;
  frameAt(take: LoadedTake, timestampSec: number): Promise<DecodedFrame | null>;
  audio(take: LoadedTake): Promise<AudioCopy | null>;
  mp4Writer(surface: RenderSurface, config: Mp4WriterConfig, write: (data: Uint8Array, position: number) => Promise<void>): Mp4Writer;
  gifEncoder(size: Size): GifEncoder;
  // Reads the surface back as RGBA; null when the page has no 2D canvas.
  readBack(surface: RenderSurface, size: Size): ((surface: RenderSurface) => Uint8ClampedArray) | null;
  encodeJpeg(surface: RenderSurface, quality: number): Promise<Uint8Array>;
  yieldToPage(): Promise<void>;
}

// ---- Helpers ----

export function abortError(): Error {
  return Object.assign(new Error("aborted"), { name: "AbortError" });
}

function throwIfAborted(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw abortError();
}

function within<T>(work: Promise<T>, ms: number, label: string): Promise<T> {
  return settleWithin(work, ms, () => new Error(label));
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return String(error);
}

class RenderFailure extends Error {}

function emptyResult(): ExportResult {
  return { ok: false, path: null, bytes: null, framesEncoded: 0, encodeWallClockSec: 0, encodeVsRealtime: 0, durationSec: null, audioCodec: null, error: null };
}

// A sink file being written: appends go out one by one in order and stop once it is given up.
class SinkFile {
  private handle: string | null = null;
  private closed = false;
  private chain: Promise<void> = Promise.resolve();

  constructor(private readonly sink: ExportSink) {}

  async open(filename: string): Promise<void> {
    this.handle = await this.sink.open(filename);
  }

  write(data: Uint8Array, position: number): Promise<void> {
    const handle = this.handle;
    if (this.closed || handle === null) return Promise.resolve();
    const step = this.chain.then(() => (this.closed ? undefined : this.sink.append(handle, position, data)));
    // A failed write fails the render through its caller; the chain itself keeps going.
    this.chain = step.catch(() => undefined);
    return step;
  }

  async finish(): Promise<{ path: string; size: number }> {
    await this.chain;
    const handle = this.handle!;
    this.closed = true;
    return this.sink.finish(handle);
  }

  // Stops further writes and deletes the file; errors are ignored.
  async discard(): Promise<void> {
    if (this.closed || this.handle === null) return;
    this.closed = true;
    await settleWithin(this.chain, STEP_LIMIT_MS, () => new Error("append stalled")).catch(() => undefined);
    await this.sink.abort(this.handle).catch(() => undefined);
  }
}

interface Report {
  progress(phase: ExportProgress["phase"], message: string, fraction: number | null): void;
  frames: number;
  total: number;
}

function reporter(options: ExportOptions): Report {
  const r: Report = {
    frames: 0,
    total: 0,
    progress(phase, message, fraction) {
      try {
        options.onProgress?.({ phase, message, fraction, framesEncoded: r.frames, totalFrames: r.total });
      } catch {
        // A failing listener does not fail the render.
      }
    },
  };
  return r;
}

function checkedRange(take: LoadedTake, options: ExportOptions): RenderRange {
  const range = renderRange(take.geometry.durationSec, options.cutRangesMs, options.maxSeconds);
  if (range.spans.length === 0) throw new RenderFailure(ALL_CUT);
  return range;
}

// ---- The frame loop ----

interface FrameLoop {
  schedule: ScheduledFrame[];
  // Called with the surface showing frame k.
  onFrame(k: number, frame: ScheduledFrame): Promise<void>;
}

async function runFrames(parts: RenderParts, take: LoadedTake, options: ExportOptions, surface: RenderSurface, loop: FrameLoop, report: Report): Promise<void> {
  const engine = new ZoomEngine(take.events, take.geometry.aspect, options.effects, options.segments);
  engine.seek(0);
  const frames = parts.frames(
    take,
    loop.schedule.map((f) => f.timestampSec),
  );
  try {
    const total = loop.schedule.length;
    for (let k = 0; k < total; k++) {
      throwIfAborted(options.signal);
      const decoded = await within(frames.next(), STEP_LIMIT_MS, "decode stalled");
      if (decoded) {
        try {
          await surface.upload(decoded);
        } finally {
          decoded.close();
        }
      }
      const f = loop.schedule[k]!;
      if (f.spanStart) engine.seek(f.sourceMs);
      surface.render(engine.evaluate(f.sourceMs));
      await loop.onFrame(k, f);
      report.frames = k + 1;
      if ((k + 1) % YIELD_EVERY_FRAMES === 0 || k + 1 === total) {
        report.progress("encoding", encodingMessage(k + 1, total), (k + 1) / total);
        await parts.yieldToPage();
      }
    }
  } finally {
    frames.close();
  }
}

// ---- Audio copy ----

class AudioPump {
  private pending: AudioPacketLike | null = null;
  private ended = false;
  private sequence = 0;
  private configSent = false;
  private writtenEnd: number | null = null;

  constructor(
    private readonly audio: AudioCopy,
    private readonly writer: Mp4Writer,
    private readonly range: RenderRange,
    private readonly firstVideoSec: number,
  ) {}

  // Writes every packet whose output time is not after `untilSec`.
  async pumpTo(untilSec: number): Promise<void> {
    while (!this.ended) {
      if (!this.pending) {
        const next = await within(this.audio.next(), STEP_LIMIT_MS, "audio read stalled");
        if (!next) {
          this.ended = true;
          break;
        }
        this.pending = next;
      }
      const place = placeAudioPacket(this.range.spans, this.pending.timestamp, this.firstVideoSec);
      if (place.kind === "stop") {
        this.ended = true;
        break;
      }
      if (place.kind === "drop") {
        this.pending = null;
        continue;
      }
      if (place.timestampSec > untilSec) break;
      const config = this.configSent ? null : this.audio.decoderConfig;
      this.configSent = true;
      const timestamp = contiguousAudioTimestamp(place.timestampSec, this.writtenEnd, this.pending.duration);
      await within(this.writer.addAudio(this.pending, timestamp, this.sequence++, config), STEP_LIMIT_MS, "audio mux stalled");
      this.writtenEnd = timestamp + this.pending.duration;
      this.pending = null;
    }
  }

  finish(): Promise<void> {
    return this.pumpTo(Infinity);
  }
}

// ---- MP4 ----

async function probeEncoder(parts: RenderParts, size: Size, fps: number): Promise<void> {
  const encoder = parts.videoEncoder();
  let reason: string | null = null;
  if (!encoder) reason = NO_VIDEO_ENCODER;
  else {
    try {
      const answer = await within(
        encoder.isConfigSupported({ codec: H264_CODEC, width: size.width, height: size.height, bitrate: mp4Bitrate(size), framerate: fps, latencyMode: "realtime" }),
        ENCODER_PROBE_LIMIT_MS,
        "isConfigSupported timed out",
      );
      if (!answer.supported) reason = ENCODER_REFUSED;
    } catch (error) {
      reason = messageOf(error);
    }
  }
  if (reason !== null) throw new RenderFailure(`H.264 encode unavailable: ${reason}`);
}

async function renderMp4(parts: RenderParts, take: LoadedTake, options: ExportOptions): Promise<ExportResult> {
  const result = emptyResult();
  const report = reporter(options);
  const started = parts.nowMs();
  const sink = new SinkFile(parts.sink);
  let surface: RenderSurface | null = null;
  let writer: Mp4Writer | null = null;
  let audio: AudioCopy | null = null;
  try {
    const size = renderOutputSize(take.geometry, options.effects.output.aspect, options.outputWidth);
    const fps = mp4FrameRate(options.fps);
    report.progress("probing", "Probing H.264 encoder…", null);
    await probeEncoder(parts, size, fps);
    const range = checkedRange(take, options);
    const schedule = frameSchedule(range.spans, range.outputMs, fps, take.geometry.firstTimestampSec);
    report.total = schedule.length;
    throwIfAborted(options.signal);
    if (!(await parts.canDecode(take))) throw new RenderFailure(NO_VIDEO_TRACK);

    await sink.open(exportFileName(take.recording.id, "mp4", parts.unixMs()));
    audio = await parts.audio(take).catch(() => null);
    surface = parts.surface(take, size, "mp4");
    writer = parts.mp4Writer(surface, { size, fps, bitrate: mp4Bitrate(size), audioCodec: audio?.codec ?? null }, (data, position) => sink.write(data, position));
    result.audioCodec = audio?.codec === "aac" ? "aac" : null;
    await writer.start();
    const mp4 = writer;
    const pump = audio ? new AudioPump(audio, mp4, range, take.geometry.firstTimestampSec) : null;

    await runFrames(parts, take, options, surface, {
      schedule,
      onFrame: async (k) => {
        await within(mp4.addFrame(k / fps, 1 / fps), STEP_LIMIT_MS, "encoder submit stalled");
        await pump?.pumpTo((k + 1) / fps);
      },
    }, report);
    throwIfAborted(options.signal);

    await pump?.finish();
    report.progress("finalizing", "Finalizing MP4…", 1);
    await within(mp4.finalize(), FINALIZE_LIMIT_MS, "mux finalize stalled");
    writer = null;
    const finished = await sink.finish();
    return done(result, report, finished, report.frames, range.outputMs / 1000, started, parts);
  } catch (error) {
    return failed(result, report, error, options, started, parts, async () => {
      if (writer) await within(writer.cancel(), STEP_LIMIT_MS, "mux cancel stalled").catch(() => undefined);
      await sink.discard();
    });
  } finally {
    audio?.close();
    surface?.dispose();
  }
}

function done(result: ExportResult, report: Report, finished: { path: string; size: number }, frames: number, durationSec: number, started: number, parts: RenderParts): ExportResult {
  const wall = Math.max(0, (parts.nowMs() - started) / 1000);
  Object.assign(result, {
    ok: true,
    path: finished.path,
    bytes: finished.size,
    framesEncoded: frames,
    encodeWallClockSec: wall,
    encodeVsRealtime: durationSec > 0 && wall > 0 ? durationSec / wall : 0,
    durationSec,
    error: null,
  });
  report.progress("done", doneMessage(finished.size, finished.path), 1);
  return result;
}

async function failed(result: ExportResult, report: Report, error: unknown, options: ExportOptions, started: number, parts: RenderParts, cleanUp: () => Promise<void>): Promise<ExportResult> {
  const aborted = options.signal?.aborted === true || (error instanceof Error && error.name === "AbortError");
  const message = aborted ? EXPORT_CANCELLED : messageOf(error);
  await cleanUp().catch(() => undefined);
  Object.assign(result, { ok: false, path: null, bytes: null, framesEncoded: report.frames, encodeWallClockSec: Math.max(0, (parts.nowMs() - started) / 1000), error: message });
  report.progress(aborted ? "aborted" : "error", message, null);
  return result;
}

// ---- GIF ----

async function renderGif(parts: RenderParts, take: LoadedTake, options: ExportOptions): Promise<ExportResult> {
  const result = emptyResult();
  const report = reporter(options);
  const started = parts.nowMs();
  const sink = new SinkFile(parts.sink);
  let surface: RenderSurface | null = null;
  let encoder: GifEncoder | null = null;
  try {
    const size = gifOutputSize(renderOutputSize(take.geometry, options.effects.output.aspect, options.outputWidth));
    const range = checkedRange(take, options);
    const schedule = frameSchedule(range.spans, range.outputMs, GIF_FPS, take.geometry.firstTimestampSec);
    report.total = schedule.length;
    throwIfAborted(options.signal);
    if (!(await parts.canDecode(take))) throw new RenderFailure(NO_VIDEO_TRACK);

    await sink.open(exportFileName(take.recording.id, "gif", parts.unixMs()));
    surface = parts.surface(take, size, "gif");
    const read = parts.readBack(surface, size);
    if (!read) throw new RenderFailure(NO_2D_CANVAS);
    const gif = parts.gifEncoder(size);
    encoder = gif;
    const batch = new ByteBatch((data, position) => sink.write(data, position));

    await runFrames(parts, take, options, surface, {
      schedule,
      onFrame: async () => {
        await batch.add(await within(Promise.resolve(gif.addFrame(read(surface!))), STEP_LIMIT_MS, "GIF encode stalled"), GIF_BATCH_BYTES);
      },
    }, report);
    throwIfAborted(options.signal);

    report.progress("finalizing", "Finalizing GIF…", 1);
    await batch.add(await within(Promise.resolve(gif.finish()), STEP_LIMIT_MS, "GIF encode stalled"), 0);
    const finished = await sink.finish();
    return done(result, report, finished, report.frames, range.outputMs / 1000, started, parts);
  } catch (error) {
    return failed(result, report, error, options, started, parts, () => sink.discard());
  } finally {
    encoder?.close?.();
    surface?.dispose();
  }
}

// Encoded bytes held until at least `min` are pending, then written at their file position.
class ByteBatch {
  private pieces: Uint8Array[] = [];
  private pending = 0;
  private position = 0;

  constructor(private readonly write: (data: Uint8Array, position: number) => Promise<void>) {}

  async add(bytes: Uint8Array, min: number): Promise<void> {
    if (bytes.length > 0) {
      this.pieces.push(bytes);
      this.pending += bytes.length;
    }
    if (this.pending === 0 || this.pending < min) return;
    const joined = new Uint8Array(this.pending);
    let at = 0;
    for (const p of this.pieces) {
      joined.set(p, at);
      at += p.length;
    }
    this.pieces = [];
    this.pending = 0;
    const position = this.position;
    this.position += joined.length;
    await this.write(joined, position);
  }
}

// ---- Thumbnail ----

async function renderThumbnail(parts: RenderParts, take: LoadedTake, options: ExportOptions): Promise<ThumbnailResult> {
  const size = renderOutputSize(take.geometry, options.effects.output.aspect, options.outputWidth);
  const range = renderRange(take.geometry.durationSec, options.cutRangesMs, options.maxSeconds);
  const sourceMs = thumbnailSourceMs(range);
  throwIfAborted(options.signal);
  const frame = await within(parts.frameAt(take, take.geometry.firstTimestampSec + sourceMs / 1000), STEP_LIMIT_MS, "thumbnail decode stalled");
  let jpeg: Uint8Array;
  const surface = parts.surface(take, size, "thumbnail");
  try {
    throwIfAborted(options.signal);
    if (frame) {
      try {
        await surface.upload(frame);
      } finally {
        frame.close();
      }
    }
    const engine = new ZoomEngine(take.events, take.geometry.aspect, options.effects, options.segments);
    surface.render(engine.evaluateWithHistory(sourceMs, range.spans));
    jpeg = await within(parts.encodeJpeg(surface, JPEG_QUALITY), STEP_LIMIT_MS, "thumbnail encode stalled");
  } finally {
    surface.dispose();
  }
  throwIfAborted(options.signal);
  const sink = new SinkFile(parts.sink);
  await sink.open(exportFileName(take.recording.id, "thumb", parts.unixMs()));
  try {
    await sink.write(jpeg, 0);
    const finished = await sink.finish();
    return { path: finished.path, bytes: finished.size };
  } catch (error) {
    await sink.discard();
    throw error;
  }
}

// ---- Entry ----

export function createTakeRenderer(parts?: RenderParts): TakeRenderer {
  let resolved: Promise<RenderParts> | null = parts ? Promise.resolve(parts) : null;
  // The browser parts pull in the codec library; loaded on the first render only.
  const get = () => (resolved ??= import("./renderParts").then((m) => m.browserRenderParts()));
  return {
    async renderMp4(take, options) {
      return get().then(
        (p) => renderMp4(p, take, options),
        (error: unknown) => ({ ...emptyResult(), error: messageOf(error) }),
      );
    },
    async renderGif(take, options) {
      return get().then(
        (p) => renderGif(p, take, options),
        (error: unknown) => ({ ...emptyResult(), error: messageOf(error) }),
      );
    },
    async renderThumbnail(take, options) {
      return renderThumbnail(await get(), take, options);
    },
  };
}
