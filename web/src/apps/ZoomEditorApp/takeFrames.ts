// Decoded pictures of a loaded take: single pictures for the compositor, and the stream the
// preview plays from.
import { CanvasSink, EncodedPacketSink, type EncodedPacket, type InputVideoTrack } from "mediabunny";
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

// One decoded picture, times in seconds; mediabunny's VideoSample has the same shape.
export interface DecodedPicture {
  readonly timestamp: number;
  readonly duration: number;
  // The picture as a frame the caller owns (and closes).
  toVideoFrame(): VideoFrame;
  close(): void;
}

export interface PictureStream {
  next(): Promise<IteratorResult<DecodedPicture, void>>;
  return(): Promise<IteratorResult<DecodedPicture, void>>;
}

// Frames the playback stream keeps ahead while its reader is served: packets inside the decoder
// plus pictures not yet taken. Few, so decoding far ahead of the clock does not take the processor
// from drawing (twelve made the preview draw fewer frames in Chromium).
export const PLAYBACK_DECODE_AHEAD = 4;
// A software decoder behind WebCodecs answers a packet only tens of milliseconds later, and some
// hold several before their first picture: while the reader waits with nothing to take, the
// decoder gets more packets, up to this many, so its rate is not capped by the allowance.
const MOST_OWED = 64;

class FramePicture implements DecodedPicture {
  readonly timestamp: number;
  readonly duration: number;
  readonly micros: number;
  private frame: VideoFrame | null;

  constructor(frame: VideoFrame) {
    this.frame = frame;
    this.micros = frame.timestamp;
    this.timestamp = frame.timestamp / 1e6;
    this.duration = (frame.duration ?? 0) / 1e6;
  }

  toVideoFrame(): VideoFrame {
    const frame = this.frame;
    if (!frame) throw new Error("The picture was closed.");
    this.frame = null;
    return frame;
  }

  close(): void {
    this.frame?.close();
    this.frame = null;
  }
}

// What the stream needs of WebCodecs and the demuxer; tests pass their own.
export interface StreamParts {
  decoder(init: VideoDecoderInit): Pick<VideoDecoder, "configure" | "decode" | "flush" | "close" | "decodeQueueSize" | "state">;
  config(): Promise<VideoDecoderConfig | null>;
  // Packets in decode order from the key packet at or before the time (seconds).
  packets(startSec: number): Promise<AsyncIterator<EncodedPacket, void>>;
}

export function trackStreamParts(track: InputVideoTrack): StreamParts {
  const sink = new EncodedPacketSink(track);
  const options = { verifyKeyPackets: true };
  return {
    decoder: (init) => new VideoDecoder(init),
    config: () => track.getDecoderConfig(),
    async packets(startSec) {
      const key = (await sink.getKeyPacket(startSec, options)) ?? (await sink.getFirstKeyPacket(options));
      return sink.packets(key ?? undefined, undefined, options);
    },
  };
}

// The decoded pictures from the key frame at or before `startSec` on, in presentation order,
// with up to `ahead` frames decoding or waiting. Pictures the caller does not take are closed
// when the stream is returned; a decoder error ends `next` with that error.
export function pictureStream(parts: StreamParts, startSec: number, ahead = PLAYBACK_DECODE_AHEAD): PictureStream {
  // Decoded pictures in presentation order, and the timestamps (µs) still owed by the decoder.
  const ready: FramePicture[] = [];
  const owed: number[] = [];
  let failure: unknown = null;
  let finished = false;
  let stopped = false;
  let waiting: (() => void)[] = [];
  let room: (() => void) | null = null;
  let decoder: ReturnType<StreamParts["decoder"]> | null = null;
  const nudge = () => {
    const woken = waiting;
    waiting = [];
    for (const w of woken) w();
  };
  const freeRoom = () => {
    room?.();
    room = null;
  };
  const insert = (picture: FramePicture) => {
    let i = ready.length;
    while (i > 0 && ready[i - 1]!.micros > picture.micros) i--;
    ready.splice(i, 0, picture);
  };
  const full = () => {
    if (ready.length >= ahead || owed.length >= MOST_OWED) return true;
    const starving = ready.length === 0 && waiting.length > 0;
    return !starving && owed.length + ready.length >= ahead;
  };
  const stop = () => {
    stopped = true;
    for (const p of ready.splice(0)) p.close();
    owed.length = 0;
    if (decoder && decoder.state !== "closed") decoder.close();
    nudge();
    freeRoom();
  };

  void (async () => {
    const config = await parts.config();
    if (!config) throw new Error("The video track has no decoder configuration.");
    if (stopped) return;
    decoder = parts.decoder({
      output(frame) {
        if (stopped) return frame.close();
        // Output comes in presentation order: nothing earlier than this frame is still owed.
        while (owed.length > 0 && owed[0]! <= frame.timestamp) owed.shift();
        insert(new FramePicture(frame));
        nudge();
      },
      error(error) {
        failure ??= error;
        nudge();
      },
    });
    decoder.configure(config);
    const packets = await parts.packets(startSec);
    try {
      for (;;) {
        while (!stopped && full()) await new Promise<void>((r) => (room = r));
        if (stopped || failure) return;
        const next = await packets.next();
        if (stopped || failure) return;
        if (next.done) break;
        const chunk = next.value.toEncodedVideoChunk();
        let i = owed.length;
        while (i > 0 && owed[i - 1]! > chunk.timestamp) i--;
        owed.splice(i, 0, chunk.timestamp);
        decoder.decode(chunk);
      }
      await decoder.flush();
      owed.length = 0;
    } finally {
      void packets.return?.();
    }
  })()
    .catch((error: unknown) => {
      if (!stopped) failure ??= error;
    })
    .finally(() => {
      finished = true;
      nudge();
    });

  // A picture may go out once no owed frame can come before it.
  const releasable = () => ready.length > 0 && (owed.length === 0 || ready[0]!.micros <= owed[0]!);

  return {
    async next() {
      for (;;) {
        if (stopped) return { done: true, value: undefined };
        if (releasable() || (finished && ready.length > 0)) {
          const value = ready.shift()!;
          freeRoom();
          return { done: false, value };
        }
        if (failure) {
          const error = failure;
          stop();
          throw error;
        }
        if (finished) return { done: true, value: undefined };
        const woken = new Promise<void>((r) => waiting.push(r));
        freeRoom();
        await woken;
      }
    },
    async return() {
      stop();
      return { done: true, value: undefined };
    },
  };
}
