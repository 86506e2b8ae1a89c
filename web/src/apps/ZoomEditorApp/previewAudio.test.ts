import { beforeEach, describe, expect, it, vi } from "vitest";
import type { InputAudioTrack, WrappedAudioBuffer } from "mediabunny";
import { recordDebugLog } from "../../lib/debugLog";
import { keptSpans } from "./editDocument";
import { PREVIEW_AUDIO_CATEGORY, PreviewAudio, type PreviewAudioContext, type PreviewAudioParts, type PreviewAudioSource } from "./previewAudio";

vi.mock("../../lib/debugLog", () => ({ recordDebugLog: vi.fn() }));
const log = vi.mocked(recordDebugLog);

interface Started {
  buffer: number;
  when: number;
  offset: number;
  duration: number;
  at: number;
}

// An audio context whose clock moves only when the scheduler waits, and a decoder of a take
// whose audio is cut in buffers of `step` seconds of media time from `first` on.
function fixture(options: { first?: number; step?: number; length?: number; decodable?: boolean; failAt?: number } = {}) {
  const { first = 0.5, step = 0.3, length = 6, decodable = true, failAt = Infinity } = options;
  const clock = { context: 5, wall: 10_000 };
  const started: Started[] = [];
  const sources: (PreviewAudioSource & { stopped: boolean; connected: boolean })[] = [];
  let returned = 0;
  let contexts = 0;
  const context: PreviewAudioContext = {
    get currentTime() {
      return clock.context;
    },
    state: "suspended",
    destination: {} as AudioNode,
    resume: async () => {},
    close: async () => {},
    createBufferSource() {
      const source = {
        buffer: null as AudioBuffer | null,
        onended: null,
        stopped: false,
        connected: false,
        connect() {
          source.connected = true;
        },
        disconnect() {
          source.connected = false;
        },
        start(when = 0, offset = 0, duration = 0) {
          started.push({ buffer: (source.buffer as unknown as { index: number }).index, when, offset, duration, at: clock.context });
        },
        stop() {
          source.stopped = true;
        },
      };
      sources.push(source);
      return source;
    },
  };
  const parts: PreviewAudioParts = {
    createContext: () => (contexts++, context),
    reader: () => ({
      async *buffers(start = 0, end = Infinity) {
        try {
          for (let i = 0; first + i * step < end && first + i * step < first + length; i++) {
            const timestamp = first + i * step;
            if (timestamp + step <= start) continue;
            if (i >= failAt) throw new Error("decoder failed");
            yield { buffer: { index: i } as unknown as AudioBuffer, timestamp, duration: step } as WrappedAudioBuffer;
          }
        } finally {
          returned++;
        }
      },
    }),
    now: () => clock.wall,
    wait: async (ms) => {
      clock.context += ms / 1000;
      clock.wall += ms;
    },
  };
  const track = { canDecode: async () => decodable, getCodecParameterString: async () => "mp4a.40.2", codec: "aac" } as unknown as InputAudioTrack;
  const take = { audioTrack: track, geometry: { firstTimestampSec: first } };
  return { clock, started, sources, parts, take, returned: () => returned, contexts: () => contexts };
}

async function settle() {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

beforeEach(() => log.mockClear());

describe("preview audio", () => {
  it("clips the buffers at a cut and moves the ones after it earlier by the cut's length", async () => {
    const f = fixture();
    const audio = new PreviewAudio(f.take, f.parts);
    audio.prepare();
    // Source 0..6 s with 1..2 s cut: output 1 s is source 2 s.
    audio.start(0, keptSpans([{ id: "c", startMs: 1000, endMs: 2000 }], 6000), f.clock.wall);
    await settle();
    const byBuffer = (i: number) => f.started.filter((s) => s.buffer === i);
    // [buffer, when, offset, duration]: 0.9-1.2 s ends at the cut; 1.8-2.1 s starts where it ends.
    const expected: [number, number, number, number][] = [
      [0, 5, 0, 0.3],
      [3, 5.9, 0, 0.1],
      [6, 6.0, 0.2, 0.1],
      [7, 6.1, 0, 0.3],
    ];
    for (const [i, when, offset, duration] of expected) {
      expect(byBuffer(i)).toHaveLength(1);
      expect(byBuffer(i)[0]!.when).toBeCloseTo(when, 6);
      expect(byBuffer(i)[0]!.offset).toBeCloseTo(offset, 6);
      expect(byBuffer(i)[0]!.duration).toBeCloseTo(duration, 6);
    }
    // Buffers wholly inside the cut are never played.
    expect(byBuffer(4)).toHaveLength(0);
    expect(byBuffer(5)).toHaveLength(0);
    // Nothing was scheduled more than about a second ahead of the clock.
    for (const s of f.started) expect(s.when - s.at).toBeLessThanOrEqual(1.3 + 1e-9);
    audio.dispose();
  });

  it.each([
    // [how long ago the anchor was (ms), first buffer played, its start, offset, duration]
    ["starts a buffer whose start has passed now, with its offset moved on", 200, 0, 5, 0.2, 0.1],
    ["skips a buffer that has passed entirely", 400, 1, 5, 0.1, 0.2],
  ])("%s", async (_name, agoMs, buffer, when, offset, duration) => {
    const f = fixture();
    const audio = new PreviewAudio(f.take, f.parts);
    audio.prepare();
    audio.start(0, keptSpans([], 6000), f.clock.wall - agoMs);
    await settle();
    const first = f.started[0]!;
    expect(first.buffer).toBe(buffer);
    expect(first.when).toBeCloseTo(when, 6);
    expect(first.offset).toBeCloseTo(offset, 6);
    expect(first.duration).toBeCloseTo(duration, 6);
    audio.dispose();
  });

  it("starts inside a span at the output time's source position", async () => {
    const f = fixture();
    const audio = new PreviewAudio(f.take, f.parts);
    audio.prepare();
    // Output 1.5 s is source 2.5 s (cut 1..2 s): the buffer 2.4-2.7 s plays from 0.1 s in, now.
    audio.start(1500, keptSpans([{ id: "c", startMs: 1000, endMs: 2000 }], 6000), f.clock.wall);
    await settle();
    expect(f.started[0]).toMatchObject({ buffer: 8, when: 5 });
    expect(f.started[0]!.offset).toBeCloseTo(0.1, 6);
    expect(f.started[0]!.duration).toBeCloseTo(0.2, 6);
    audio.dispose();
  });

  it("stop stops and disconnects every scheduled source and ends the buffer iteration", async () => {
    const f = fixture();
    const audio = new PreviewAudio(f.take, f.parts);
    audio.prepare();
    audio.start(0, keptSpans([], 6000), f.clock.wall);
    await settle();
    expect(audio.scheduledCount).toBeGreaterThan(2);
    const before = f.started.length;
    audio.stop();
    await settle();
    expect(audio.scheduledCount).toBe(0);
    expect(f.sources.every((s) => s.stopped && !s.connected)).toBe(true);
    expect(f.returned()).toBeGreaterThanOrEqual(1);
    // The superseded run schedules nothing more even though the clock moves on.
    await f.parts.wait(3000);
    await settle();
    expect(f.started.length).toBe(before);
  });

  it("a take without audio plays silently and makes no audio context", async () => {
    const f = fixture();
    const audio = new PreviewAudio({ audioTrack: null, geometry: { firstTimestampSec: 0 } }, f.parts);
    audio.prepare();
    audio.start(0, keptSpans([], 6000), f.clock.wall);
    await settle();
    expect(f.contexts()).toBe(0);
    expect(f.started).toHaveLength(0);
    expect(log).not.toHaveBeenCalled();
    audio.dispose();
  });

  it("an undecodable track logs one warning with its codec, however often it plays", async () => {
    const f = fixture({ decodable: false });
    const audio = new PreviewAudio(f.take, f.parts);
    for (let i = 0; i < 3; i++) {
      audio.prepare();
      audio.start(0, keptSpans([], 6000), f.clock.wall);
      await settle();
    }
    expect(f.started).toHaveLength(0);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("warn", PREVIEW_AUDIO_CATEGORY, "Preview audio cannot be decoded", { codec: "mp4a.40.2" });
    audio.dispose();
  });

  it("a decoder failure stops the audio with one warning", async () => {
    const f = fixture({ failAt: 2 });
    const audio = new PreviewAudio(f.take, f.parts);
    audio.prepare();
    audio.start(0, keptSpans([], 6000), f.clock.wall);
    await settle();
    expect(log).toHaveBeenCalledTimes(1);
    expect(log.mock.calls[0]!.slice(0, 3)).toEqual(["warn", PREVIEW_AUDIO_CATEGORY, "Preview audio stopped"]);
    expect(audio.scheduledCount).toBe(0);
    audio.dispose();
  });
});
