// The renderer's parts in the web view: mediabunny for decoding and MP4 writing over WebCodecs,
// a WebGL canvas with its own compositor, and the export sink commands of the zoom bridge.
import {
  EncodedAudioPacketSource,
  EncodedPacket,
  EncodedPacketSink,
  Mp4OutputFormat,
  Output,
  StreamTarget,
  VideoSample,
  VideoSampleSink,
  VideoSampleSource,
  type AudioCodec,
  type StreamTargetChunk,
} from "mediabunny";
import { commands } from "../../shell/generated/commands";
import { errorMessage } from "../../shell/errors";
import { startMediaStack } from "./mediaStack";
import { H264_CODEC, KEY_FRAME_INTERVAL_S, type Size } from "./renderPlan";
import type { LoadedTake } from "./takeLoader";
import { PACKED_COLOUR_SPACE, ZoomCompositor } from "./zoomCompositor";
import { createGifWorkerEncoder } from "./gifWorkerClient";
import type { AudioCopy, DecodedFrame, ExportSink, FrameStream, Mp4Writer, RenderParts, RenderSurface } from "./zoomRender";

// How frames enter and leave the WebGL surface: decoded frames as VideoFrames or drawn through a
// 2D canvas; output frames captured from the canvas element or read back as pixels. A frame
// captured from a WebGL canvas element is upside down in WebKitGTK (upright in Chromium); pixels
// are read bottom row first in every engine, so the surface draws them upside down for it.
export interface SurfacePaths {
  upload: "frame" | "canvas";
  capture: "canvas" | "pixels";
  // Pixels drawn by the compositor as YUV planes and read back as I420 (the default), or as RGBA.
  packed?: boolean;
}

export const DEFAULT_SURFACE_PATHS: SurfacePaths = { upload: "frame", capture: "pixels" };

// Appends are at most this long; the sink's own cap is 16 MiB.
export const SINK_CHUNK_BYTES = 4 << 20;

function unwrap<T>(r: { status: "ok"; data: T } | { status: "error"; error: unknown }): T {
  if (r.status === "error") throw new Error(errorMessage(r.error));
  return r.data;
}

export const commandExportSink: ExportSink = {
  async open(filename) {
    return unwrap(await commands.zoomExportOpen(filename));
  },
  async append(handle, position, bytes) {
    unwrap(await commands.zoomExportAppend(handle, position, bytes));
  },
  async finish(handle) {
    const r = unwrap(await commands.zoomExportFinish(handle)) as { path?: unknown; size?: unknown };
    return { path: String(r.path ?? ""), size: Number(r.size ?? 0) };
  },
  async abort(handle) {
    unwrap(await commands.zoomExportAbort(handle));
  },
};

class SampleFrame implements DecodedFrame {
  constructor(readonly sample: VideoSample) {}
  close(): void {
    this.sample.close();
  }
}

function newCanvas(size: Size): HTMLCanvasElement | OffscreenCanvas {
  if (typeof document !== "undefined") return Object.assign(document.createElement("canvas"), { width: size.width, height: size.height });
  return new OffscreenCanvas(size.width, size.height);
}

// One canvas with its own compositor.
class SurfaceBuffer {
  readonly canvas: HTMLCanvasElement | OffscreenCanvas;
  readonly compositor: ZoomCompositor;
  private readonly gl: WebGLRenderingContext;
  // Which upload its textures hold.
  frameId = -1;

  constructor(size: Size, sourceAspect: number, topRowFirst: boolean, packed: boolean) {
    this.canvas = newCanvas(size);
    this.compositor = new ZoomCompositor(this.canvas, sourceAspect, topRowFirst, true, packed);
    this.gl = this.canvas.getContext("webgl") as WebGLRenderingContext;
  }

  // Starts the drawing now, so software WebGL draws while the page does other work.
  flush(): void {
    this.gl.flush();
  }
}

// A WebGL surface of the output size. Decoded frames go to the textures as their planes; a web view
// that refuses those gets them drawn through a 2D canvas instead. With two buffers, pictures go to
// the canvases in turn: software WebGL draws one while the other is captured, and the capture
// waits only for its own context.
class CompositorSurface implements RenderSurface {
  private readonly buffers: SurfaceBuffer[];
  private at = 0;
  private latest = -1;
  // The latest decoded frame, for a buffer that missed its upload (a frame without a new sample).
  private held: VideoFrame | null = null;
  private staging: { canvas: HTMLCanvasElement | OffscreenCanvas; ctx: CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D } | null = null;
  private directUpload: boolean;
  // The timestamp of the sample the one canvas shows: a take's frame held for more than one output
  // frame is not uploaded again, so its compositor need not draw the same picture again.
  private shownSample: number | null = null;

  constructor(take: LoadedTake, size: Size, paths: SurfacePaths, buffers: 1 | 2, topRowFirst: boolean, packed = false) {
    this.directUpload = paths.upload === "frame";
    this.buffers = Array.from({ length: buffers }, () => new SurfaceBuffer(size, take.geometry.aspect, topRowFirst, packed));
  }

  readPacked(into: Uint8Array): boolean {
    return this.buffers[this.at]!.compositor.readPacked(into);
  }

  get drawsPacked(): boolean {
    return this.buffers[this.at]!.compositor.drawsPacked;
  }

  get canvas(): HTMLCanvasElement | OffscreenCanvas {
    return this.buffers[this.at]!.canvas;
  }

  // Uploads go to the buffer the next picture is drawn on.
  async upload(frame: DecodedFrame): Promise<void> {
    const sample = (frame as SampleFrame).sample;
    const single = this.buffers.length === 1;
    if (single && this.shownSample !== null && sample.timestamp === this.shownSample) return;
    this.shownSample = null;
    const target = this.buffers[(this.at + 1) % this.buffers.length]!;
    const id = this.latest + 1;
    if (this.directUpload) {
      const videoFrame = sample.toVideoFrame();
      let keep = false;
      try {
        // The frame's planes as they are, converted by the shader: a software WebGL converts a
        // whole VideoFrame on the CPU, which was most of an export's time.
        await target.compositor.uploadVideoFrame(videoFrame);
        keep = this.buffers.length > 1;
        this.uploaded(target, id, keep ? videoFrame : null);
        if (single) this.shownSample = sample.timestamp;
        return;
      } catch {
        this.directUpload = false;
      } finally {
        if (!keep) videoFrame.close();
      }
    }
    const w = sample.displayWidth;
    const h = sample.displayHeight;
    if (!this.staging || this.staging.canvas.width !== w || this.staging.canvas.height !== h) {
      const canvas = newCanvas({ width: w, height: h });
      const ctx = canvas.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
      if (!ctx) throw new Error("2D canvas is not available to upload video frames.");
      this.staging = { canvas, ctx };
    }
    sample.draw(this.staging.ctx, 0, 0, w, h);
    target.compositor.uploadFrame(this.staging.canvas);
    this.uploaded(target, id, null);
    if (single) this.shownSample = sample.timestamp;
  }

  private uploaded(target: SurfaceBuffer, id: number, frame: VideoFrame | null): void {
    target.frameId = id;
    this.latest = id;
    this.held?.close();
    this.held = frame;
  }

  render(state: Parameters<RenderSurface["render"]>[0]): void {
    this.at = (this.at + 1) % this.buffers.length;
    const buffer = this.buffers[this.at]!;
    if (buffer.frameId !== this.latest) {
      // Rare (a frame without a new sample): the slow whole-frame upload of what the other shows.
      const source = this.held ?? this.staging?.canvas;
      if (source) buffer.compositor.uploadFrame(source);
      buffer.frameId = this.latest;
    }
    buffer.compositor.render(state);
    if (this.buffers.length > 1) buffer.flush();
  }

  dispose(): void {
    this.held?.close();
    this.held = null;
    for (const b of this.buffers) b.compositor.dispose(true);
  }
}

function frameStream(take: LoadedTake, timestamps: readonly number[]): FrameStream {
  const sink = new VideoSampleSink(take.videoTrack);
  const samples = sink.samplesAtTimestamps(timestamps);
  return {
    async next() {
      const r = await samples.next();
      if (r.done || !r.value) return null;
      return new SampleFrame(r.value);
    },
    close() {
      void samples.return(undefined).catch(() => undefined);
    },
  };
}

async function audioCopy(take: LoadedTake): Promise<AudioCopy | null> {
  const track = take.audioTrack;
  if (!track) return null;
  const codec = track.codec;
  const decoderConfig = await track.getDecoderConfig();
  if (!codec || !decoderConfig) return null;
  const packets = new EncodedPacketSink(track).packets();
  return {
    codec,
    decoderConfig,
    async next() {
      const r = await packets.next();
      return r.done ? null : r.value;
    },
    close() {
      void packets.return(undefined).catch(() => undefined);
    },
  };
}

// The surface's pixels, top row first (the surface draws them so), for an encoder fed from
// memory: I420 where the surface draws packed pictures (the encoder takes that as it is, and they
// take about half the fragments and 3/8 of the bytes), else RGBA. A VideoFrame copies what it is
// made from, so one buffer serves every frame.
function pixelReader(surface: RenderSurface, size: Size): () => { data: Uint8Array; format: "I420" | "RGBX" } {
  const readPacked = surface.drawsPacked ? surface.readPacked : undefined;
  if (readPacked) {
    const i420 = new Uint8Array((size.width * size.height * 3) / 2);
    return () => {
      if (!readPacked.call(surface, i420)) throw new Error("The picture could not be read back.");
      return { data: i420, format: "I420" };
    };
  }
  const gl = surface.canvas.getContext("webgl") as WebGLRenderingContext | null;
  if (!gl) throw new Error("WebGL is not available in this window.");
  const raw = new Uint8Array(size.width * size.height * 4);
  return () => {
    gl.readPixels(0, 0, size.width, size.height, gl.RGBA, gl.UNSIGNED_BYTE, raw);
    return { data: raw, format: "RGBX" };
  };
}

interface HeldPicture {
  canvas: HTMLCanvasElement | OffscreenCanvas;
  timestamp: number;
  duration: number;
}

function mp4Writer(surface: RenderSurface, config: Parameters<RenderParts["mp4Writer"]>[1], write: (data: Uint8Array, position: number) => Promise<void>, paths: SurfacePaths): Mp4Writer {
  const writable = new WritableStream<StreamTargetChunk>({ write: (chunk) => write(chunk.data, chunk.position) });
  const output = new Output({
    format: new Mp4OutputFormat({ fastStart: "fragmented" }),
    target: new StreamTarget(writable, { chunked: true, chunkSize: SINK_CHUNK_BYTES }),
  });
  const encoding = {
    codec: "avc" as const,
    fullCodecString: H264_CODEC,
    bitrate: config.bitrate,
    keyFrameInterval: KEY_FRAME_INTERVAL_S,
    latencyMode: "realtime" as const,
  };
  let addFrame: (timestampSec: number, durationSec: number) => Promise<void>;
  let held: HeldPicture | null = null;
  let flushHeld = async () => undefined as void;
  if (paths.capture === "pixels") {
    const source = new VideoSampleSource(encoding);
    const read = pixelReader(surface, config.size);
    addFrame = async (timestamp, duration) => {
      const { data, format } = read();
      const colorSpace = format === "I420" ? PACKED_COLOUR_SPACE : undefined;
      const sample = new VideoSample(data, { format, codedWidth: config.size.width, codedHeight: config.size.height, timestamp, duration, colorSpace });
      try {
        await source.add(sample);
      } finally {
        sample.close();
      }
    };
    output.addVideoTrack(source, { frameRate: config.fps });
  } else {
    // Each picture is captured when the next one has been drawn (or at the end): the surface
    // shows them on canvases in turn, so the capture overlaps the next drawing.
    const source = new VideoSampleSource(encoding);
    const capture = async (p: HeldPicture) => {
      const sample = new VideoSample(p.canvas, { timestamp: p.timestamp, duration: p.duration });
      try {
        await source.add(sample);
      } finally {
        sample.close();
      }
    };
    addFrame = async (timestamp, duration) => {
      const previous = held;
      held = { canvas: surface.canvas, timestamp, duration };
      if (previous) await capture(previous);
    };
    flushHeld = async () => {
      const last = held;
      held = null;
      if (last) await capture(last);
    };
    output.addVideoTrack(source, { frameRate: config.fps });
  }
  const audio = config.audioCodec ? new EncodedAudioPacketSource(config.audioCodec as AudioCodec) : null;
  if (audio) output.addAudioTrack(audio);
  return {
    start: () => output.start(),
    addFrame,
    addAudio(packet, timestampSec, sequenceNumber, decoderConfig) {
      const moved = (packet as EncodedPacket).clone({ timestamp: timestampSec, sequenceNumber });
      return audio!.add(moved, decoderConfig ? { decoderConfig } : undefined);
    },
    async finalize() {
      await flushHeld();
      await output.finalize();
    },
    cancel() {
      held = null;
      return output.cancel();
    },
  };
}

function readBack(surface: RenderSurface, size: Size): ((surface: RenderSurface) => Uint8ClampedArray) | null {
  const canvas = newCanvas(size);
  const ctx = canvas.getContext("2d", { willReadFrequently: true }) as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
  if (!ctx) return null;
  void surface;
  return (s) => {
    ctx.drawImage(s.canvas, 0, 0, size.width, size.height);
    return ctx.getImageData(0, 0, size.width, size.height).data;
  };
}

async function encodeJpeg(surface: RenderSurface, quality: number): Promise<Uint8Array> {
  const canvas = surface.canvas;
  const blob =
    "convertToBlob" in canvas
      ? await canvas.convertToBlob({ type: "image/jpeg", quality })
      : await new Promise<Blob | null>((resolve) => (canvas as HTMLCanvasElement).toBlob(resolve, "image/jpeg", quality));
  if (!blob) throw new Error("The thumbnail could not be encoded as JPEG.");
  return new Uint8Array(await blob.arrayBuffer());
}

export function browserRenderParts(sink: ExportSink = commandExportSink, paths: SurfacePaths = DEFAULT_SURFACE_PATHS): RenderParts {
  // The first VideoEncoder use needs GStreamer started.
  startMediaStack();
  return {
    sink,
    unixMs: () => Date.now(),
    nowMs: () => performance.now(),
    videoEncoder: () => (typeof VideoEncoder === "undefined" ? null : VideoEncoder),
    canDecode: async (take) => Boolean(take.videoTrack) && (await take.videoTrack.canDecode()),
    // Two buffers only where the capture is deferred (the canvas capture of an MP4).
    // The MP4 writer's canvas capture holds each picture until the next is drawn, which needs the
    // pictures on canvases in turn.
    // Read back as pixels, the MP4's pictures are drawn top row first, and packed unless asked not to.
    surface: (take, size, use) => {
      const pixels = use === "mp4" && paths.capture === "pixels";
      return new CompositorSurface(take, size, paths, use === "mp4" && paths.capture === "canvas" ? 2 : 1, pixels, pixels && paths.packed !== false);
    },
    frames: frameStream,
    async frameAt(take, timestampSec) {
      const sample = await new VideoSampleSink(take.videoTrack).getSample(timestampSec);
      return sample ? new SampleFrame(sample) : null;
    },
    audio: audioCopy,
    mp4Writer: (surface, config, write) => mp4Writer(surface, config, write, paths),
    // Off the page's thread, so the editor stays responsive while a GIF encodes.
    gifEncoder: (size) => createGifWorkerEncoder(size.width, size.height),
    readBack,
    encodeJpeg,
    yieldToPage: () => new Promise((resolve) => setTimeout(resolve, 0)),
  };
}
