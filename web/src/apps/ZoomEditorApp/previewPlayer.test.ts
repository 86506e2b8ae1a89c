import { afterEach, describe, expect, it, vi } from "vitest";
import type { VideoSample } from "mediabunny";
import { defaultEffectSettings } from "./editDocument";
import { noPointerData } from "./pointerTrack";
import { previewCanvasSize, ZoomPreviewPlayer, type PreviewParts, type PreviewState } from "./previewPlayer";
import type { LoadedTake } from "./takeLoader";
import { ZoomEngine } from "./zoomEngine";

const FPS = 60;

// A 10 s take at 60 fps on a fake clock: every decoded frame costs `decodeMs` of it, and still
// decodes wait for the test to release them when `holdStills` is set.
function fakeTake(options: { decodeMs?: number; holdStills?: boolean } = {}) {
  const { decodeMs = 0, holdStills = false } = options;
  let clock = 0;
  const uploads: { at: number; timestamp: number }[] = [];
  let renders = 0;
  const stills: number[] = [];
  const pending: (() => void)[] = [];
  const audio: { call: string; args: unknown[] }[] = [];
  const sample = (i: number) =>
    ({ timestamp: i / FPS, duration: 1 / FPS, close() {}, toVideoFrame: () => ({ timestamp: i / FPS, close() {} }) }) as unknown as VideoSample;
  const parts: PreviewParts = {
    now: () => clock,
    compositor: {
      uploadVideoFrame: async (frame: VideoFrame) => void uploads.push({ at: clock, timestamp: frame.timestamp }),
      render: () => void renders++,
      dispose() {},
    },
    sink: {
      async *samples(start = 0) {
        for (let i = Math.floor(start * FPS + 1e-6); i < 10 * FPS; i++) {
          clock += decodeMs;
          await Promise.resolve();
          yield sample(i);
        }
      },
      getSample: async (t: number) => {
        stills.push(t);
        if (holdStills) await new Promise<void>((resolve) => pending.push(resolve));
        return sample(Math.floor(t * FPS + 1e-6));
      },
    } as unknown as PreviewParts["sink"],
    audio: {
      prepare: (...args: unknown[]) => void audio.push({ call: "prepare", args }),
      start: (...args: unknown[]) => void audio.push({ call: "start", args }),
      stop: (...args: unknown[]) => void audio.push({ call: "stop", args }),
      dispose: (...args: unknown[]) => void audio.push({ call: "dispose", args }),
    },
  };
  const take = {
    geometry: { aspect: 16 / 9, firstTimestampSec: 0, durationSec: 10, displayWidth: 1920, displayHeight: 1080, codedWidth: 1920, codedHeight: 1080 },
    events: noPointerData(),
  } as unknown as LoadedTake;
  const states: PreviewState[] = [];
  const canvas = document.createElement("canvas");
  const player = new ZoomPreviewPlayer(take, canvas, defaultEffectSettings(), [], (s) => states.push(s), () => {}, parts);
  return {
    player,
    canvas,
    states,
    uploads,
    stills,
    audio,
    renders: () => renders,
    advance: (ms: number) => void (clock += ms),
    release: () => pending.splice(0).forEach((resolve) => resolve()),
    playingTimes: () => states.filter((s) => s.playing).map((s) => s.timeSec),
  };
}

afterEach(() => vi.restoreAllMocks());

describe("preview playback", () => {
  it("keeps every tick short when decoding is slower than real time, instead of falling ever further behind", async () => {
    const t = fakeTake({ decodeMs: 50 });
    t.player.play();
    await expect.poll(() => t.uploads.length, { timeout: 15_000 }).toBeGreaterThan(12);
    t.player.pause();
    // Each tick decodes for at most its budget and one frame more; the preview moves on.
    const gaps = t.uploads.slice(1).map((u, i) => u.at - t.uploads[i]!.at);
    expect(Math.max(...gaps)).toBeLessThanOrEqual(250);
    const times = t.playingTimes();
    expect(times.at(-1)!).toBeGreaterThan(times[0]!);
    // The audio follows the video once it has slipped far enough, not at every tick (it would stutter).
    const audioStarts = t.audio.filter((a) => a.call === "start").length;
    expect(audioStarts).toBeGreaterThan(1);
    expect(audioStarts).toBeLessThan(t.uploads.length / 2);
    t.player.dispose();
  }, 30_000);

  it.each([
    ["at the end of the output, from the first kept span", 10, 1, 0],
    ["inside a cut, from the next kept span with a fresh camera", 4.5, 6, 3000],
  ])("starts playing %s", async (_name, fromSec, startSec, outMs) => {
    const t = fakeTake();
    const seek = vi.spyOn(ZoomEngine.prototype, "seek");
    t.player.setCutRanges([
      { id: "cut-a", startMs: 0, endMs: 1000 },
      { id: "cut-b", startMs: 4000, endMs: 6000 },
    ]);
    await t.player.scrub(fromSec);
    t.player.play();
    // The first tick has the source time of the start (the clock stands still here).
    await expect.poll(() => t.playingTimes().length).toBeGreaterThan(1);
    expect(t.playingTimes().at(-1)!).toBeCloseTo(startSec);
    expect(seek).toHaveBeenCalledWith(startSec * 1000);
    // The audio context is prepared before anything else, and the audio starts where the video does.
    expect(t.audio[0]!.call).toBe("prepare");
    expect(t.audio.find((a) => a.call === "start")!.args[0]).toBe(outMs);
    t.player.dispose();
    expect(t.audio.at(-1)!.call).toBe("dispose");
  });

  it("jumps to the next kept span without stopping when a cut is added over the playhead", async () => {
    const t = fakeTake();
    await t.player.scrub(2);
    t.player.play();
    await expect.poll(() => t.playingTimes().length).toBeGreaterThan(1);
    const starts = t.audio.filter((a) => a.call === "start").length;
    t.player.setCutRanges([{ id: "cut", startMs: 1500, endMs: 5000 }]);
    t.advance(100);
    await expect.poll(() => t.playingTimes().at(-1)!).toBeGreaterThan(5);
    expect(t.player.isPlaying).toBe(true);
    expect(t.playingTimes().at(-1)!).toBeCloseTo(5.1, 5);
    // Re-anchored at the cut's output start (1.5 s), with the audio started again from there.
    const restarted = t.audio.filter((a) => a.call === "start");
    expect(restarted.length).toBe(starts + 1);
    expect(restarted.at(-1)!.args[0]).toBe(1500);
    // The frame shown is decoded from the new position, not the old stream's next one.
    await expect.poll(() => t.uploads.at(-1)?.timestamp ?? 0).toBeGreaterThanOrEqual(5.1 - 1 / FPS);
    t.player.dispose();
  });

  it("stops at the end of the output on the last kept span's end", async () => {
    const t = fakeTake();
    t.player.setCutRanges([{ id: "tail", startMs: 8000, endMs: 10000 }]);
    await t.player.scrub(7.5);
    t.player.play();
    await expect.poll(() => t.playingTimes().length).toBeGreaterThan(1);
    t.advance(600);
    await expect.poll(() => t.player.isPlaying).toBe(false);
    expect(t.states.at(-1)).toEqual({ playing: false, timeSec: 8, durationSec: 10 });
    expect(t.audio.at(-1)!.call).toBe("stop");
    t.player.dispose();
  });
});

describe("preview stills", () => {
  it("decodes only the newest target while a decode runs, so rapid scrubbing ends on the last position", async () => {
    const t = fakeTake({ holdStills: true });
    const scrubs = [1, 2, 3, 4].map((s) => t.player.scrub(s));
    await expect.poll(() => t.stills.length).toBe(1);
    t.release();
    await expect.poll(() => t.stills.length).toBe(2);
    t.release();
    await Promise.all(scrubs);
    expect(t.stills).toEqual([1, 4]);
    expect(t.uploads.at(-1)!.timestamp).toBeCloseTo(4, 6);
    t.player.dispose();
  });

  it("paints a scrub inside the frame on screen without decoding or uploading it again", async () => {
    const t = fakeTake();
    await t.player.scrub(1);
    const renders = t.renders();
    await t.player.scrub(1 + 0.5 / FPS);
    expect(t.stills).toEqual([1]);
    expect(t.uploads).toHaveLength(1);
    expect(t.renders()).toBe(renders + 1);
    t.player.dispose();
  });

  it("drops a still decode that finishes after playback started", async () => {
    const t = fakeTake({ holdStills: true });
    const scrub = t.player.scrub(3);
    await expect.poll(() => t.stills.length).toBe(1);
    t.player.play();
    await expect.poll(() => t.uploads.length).toBeGreaterThan(0);
    const uploaded = t.uploads.length;
    t.release();
    await scrub;
    // Every upload came from the playback stream at 3 s; the late still added none.
    expect(t.uploads.length).toBe(uploaded);
    t.player.dispose();
  });

  it("resizes the canvas to 720 x 1280 for 9:16 while paused and paints again", async () => {
    const t = fakeTake();
    await t.player.scrub(2);
    expect([t.canvas.width, t.canvas.height]).toEqual([1280, 720]);
    const renders = t.renders();
    const effects = defaultEffectSettings();
    effects.output.aspect = "9:16";
    t.player.setEffectSettings(effects);
    expect([t.canvas.width, t.canvas.height]).toEqual([720, 1280]);
    expect(t.renders()).toBe(renders + 1);
    t.player.dispose();
  });
});

describe("preview canvas", () => {
  it.each([
    ["source", 16 / 9, [1280, 720]],
    ["source", 4 / 3, [1280, 960]],
    ["9:16", 16 / 9, [720, 1280]],
    ["1:1", 16 / 9, [1280, 1280]],
  ] as const)("sizes the canvas for %s output of a %f source", (aspect, source, size) => {
    const e = defaultEffectSettings();
    e.output.aspect = aspect;
    const { width, height } = previewCanvasSize(e, source);
    expect([width, height]).toEqual(size);
  });
});
