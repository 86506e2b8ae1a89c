// The take's audio in step with the preview: decoded buffers of the kept spans are scheduled on
// an audio context about a second ahead, each clipped to its span and placed at its output time.
// A run number fences every asynchronous step, so a superseded run schedules nothing more.
import { AudioBufferSink, type InputAudioTrack, type WrappedAudioBuffer } from "mediabunny";
import { recordDebugLog } from "../../lib/debugLog";
import type { KeptSpan } from "./editDocument";

export const PREVIEW_AUDIO_CATEGORY = "zoom.preview-audio";
export const SCHEDULE_AHEAD_SEC = 1;
export const SCHEDULE_POLL_MS = 100;

// What the preview uses of an AudioContext and its sources; tests pass fakes.
export interface PreviewAudioSource {
  buffer: AudioBuffer | null;
  onended: ((this: unknown, ev: Event) => unknown) | null;
  connect(destination: AudioNode): unknown;
  disconnect(): void;
  start(when?: number, offset?: number, duration?: number): void;
  stop(when?: number): void;
}

export interface PreviewAudioContext {
  readonly currentTime: number;
  readonly state: string;
  readonly destination: AudioNode;
  resume(): Promise<void>;
  close(): Promise<void>;
  createBufferSource(): PreviewAudioSource;
}

export type AudioBufferReader = Pick<AudioBufferSink, "buffers">;

export interface PreviewAudioParts {
  createContext(): PreviewAudioContext;
  // The buffer reader of a decodable track.
  reader(track: InputAudioTrack): AudioBufferReader;
  now(): number;
  wait(ms: number): Promise<void>;
}

export interface PreviewAudioTake {
  audioTrack: InputAudioTrack | null;
  geometry: { firstTimestampSec: number };
}

const defaultParts: PreviewAudioParts = {
  createContext: () => new AudioContext() as unknown as PreviewAudioContext,
  reader: (track) => new AudioBufferSink(track),
  now: () => performance.now(),
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export class PreviewAudio {
  private readonly parts: PreviewAudioParts;
  private context: PreviewAudioContext | null = null;
  private reader: Promise<AudioBufferReader | null> | null = null;
  private readonly sources = new Set<PreviewAudioSource>();
  private iteration: AsyncGenerator<WrappedAudioBuffer, void, unknown> | null = null;
  private run = 0;
  private disposed = false;

  constructor(
    private readonly take: PreviewAudioTake,
    parts: Partial<PreviewAudioParts> = {},
  ) {
    this.parts = { ...defaultParts, ...parts };
  }

  // Called synchronously from the user's Play, so the context may start: made on the first play,
  // resumed when suspended.
  prepare(): void {
    if (this.disposed || !this.take.audioTrack) return;
    try {
      this.context ??= this.parts.createContext();
      if (this.context.state === "suspended") void this.context.resume().catch(() => {});
    } catch (error) {
      this.context = null;
      recordDebugLog("warn", PREVIEW_AUDIO_CATEGORY, "Preview audio stopped", { error });
    }
  }

  // Plays from output time outMs (ms), whose wall-clock moment is anchorWallMs.
  start(outMs: number, spans: readonly KeptSpan[], anchorWallMs: number): void {
    this.stop();
    const run = this.run;
    if (!this.context || spans.length === 0 || this.disposed) return;
    void this.schedule(run, this.context, outMs, [...spans], anchorWallMs).catch((error) => {
      if (run !== this.run) return;
      recordDebugLog("warn", PREVIEW_AUDIO_CATEGORY, "Preview audio stopped", { error });
      this.stop();
    });
  }

  stop(): void {
    this.run += 1;
    for (const source of this.sources) {
      try {
        source.stop();
      } catch {
        // Never started or already stopped.
      }
      source.disconnect();
    }
    this.sources.clear();
    const iteration = this.iteration;
    this.iteration = null;
    if (iteration) void iteration.return(undefined).catch(() => {});
  }

  dispose(): void {
    if (this.disposed) return;
    this.stop();
    this.disposed = true;
    const context = this.context;
    this.context = null;
    if (context) void context.close().catch(() => {});
  }

  get scheduledCount(): number {
    return this.sources.size;
  }

  // Made once; none when the track cannot be decoded (logged once, with its codec).
  private bufferReader(): Promise<AudioBufferReader | null> {
    const track = this.take.audioTrack;
    if (!track) return Promise.resolve(null);
    this.reader ??= (async () => {
      let decodable = false;
      try {
        decodable = await track.canDecode();
      } catch {
        decodable = false;
      }
      if (!decodable) {
        const codec = await track.getCodecParameterString().catch(() => null);
        recordDebugLog("warn", PREVIEW_AUDIO_CATEGORY, "Preview audio cannot be decoded", { codec: codec ?? track.codec ?? null });
        return null;
      }
      return this.parts.reader(track);
    })();
    return this.reader;
  }

  private async schedule(run: number, context: PreviewAudioContext, outMs: number, spans: KeptSpan[], anchorWallMs: number): Promise<void> {
    await context.resume();
    if (run !== this.run) return;
    const reader = await this.bufferReader();
    if (!reader || run !== this.run) return;
    const first = this.take.geometry.firstTimestampSec;
    const o = outMs / 1000;
    const anchorContext = context.currentTime - (this.parts.now() - anchorWallMs) / 1000;
    let index = spans.findIndex((s) => outMs - s.outputStartMs < s.endMs - s.startMs);
    if (index < 0) return;
    for (; index < spans.length; index++) {
      const span = spans[index]!;
      const spanStart = span.startMs / 1000;
      const spanEnd = span.endMs / 1000;
      const spanOut = span.outputStartMs / 1000;
      // The first span starts at o's source time.
      const partStart = Math.max(spanStart, spanStart + (o - spanOut));
      const iteration = reader.buffers(first + partStart, first + spanEnd);
      this.iteration = iteration;
      for (;;) {
        const next = await iteration.next();
        if (run !== this.run) return;
        if (next.done) break;
        const wrapped = next.value;
        const bufferStart = wrapped.timestamp - first;
        const clippedStart = Math.max(bufferStart, partStart);
        const clippedEnd = Math.min(bufferStart + wrapped.duration, spanEnd);
        if (clippedEnd <= clippedStart) continue;
        const outputAt = spanOut + (clippedStart - spanStart);
        const when = anchorContext + (outputAt - o);
        this.play(context, wrapped.buffer, when, clippedStart - bufferStart, clippedEnd - clippedStart);
        while (when - context.currentTime > SCHEDULE_AHEAD_SEC) {
          await this.parts.wait(SCHEDULE_POLL_MS);
          if (run !== this.run) return;
        }
      }
      if (this.iteration === iteration) this.iteration = null;
    }
  }

  // A buffer whose start has passed starts now, its offset moved on by the delay; one that has
  // passed entirely is skipped.
  private play(context: PreviewAudioContext, buffer: AudioBuffer, when: number, offset: number, duration: number): void {
    const now = context.currentTime;
    const late = Math.max(0, now - when);
    if (late >= duration) return;
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    source.onended = () => {
      source.disconnect();
      this.sources.delete(source);
    };
    this.sources.add(source);
    source.start(late > 0 ? now : when, offset + late, duration - late);
  }
}
