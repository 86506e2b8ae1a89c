import { describe, expect, it } from "vitest";
import type { VideoSample } from "mediabunny";
import { defaultEffectSettings } from "./editDocument";
import { noPointerData } from "./pointerTrack";
import { previewCanvasSize, ZoomPreviewPlayer, type PreviewParts, type PreviewState } from "./previewPlayer";
import type { LoadedTake } from "./takeLoader";

const FPS = 60;

// A 10 s take at 60 fps whose decoder needs `decodeMs` of the fake clock for every frame.
function slowTake(decodeMs: number) {
  let clock = 0;
  const uploads: number[] = [];
  const sample = (i: number) =>
    ({ timestamp: i / FPS, duration: 1 / FPS, close() {}, toVideoFrame: () => ({ close() {} }) }) as unknown as VideoSample;
  const parts: PreviewParts = {
    now: () => clock,
    compositor: { uploadFrame: () => void uploads.push(clock), render() {}, dispose() {} },
    sink: {
      async *samples(start = 0) {
        for (let i = Math.floor(start * FPS + 1e-6); i < 10 * FPS; i++) {
          clock += decodeMs;
          await Promise.resolve();
          yield sample(i);
        }
      },
      getSample: async (t: number) => sample(Math.floor(t * FPS)),
    } as unknown as PreviewParts["sink"],
  };
  const take = {
    geometry: { aspect: 16 / 9, firstTimestampSec: 0, durationSec: 10, displayWidth: 1920, displayHeight: 1080, codedWidth: 1920, codedHeight: 1080 },
    events: noPointerData(),
  } as unknown as LoadedTake;
  return { take, parts, uploads, clock: () => clock };
}

describe("preview playback", () => {
  it("keeps every tick short when decoding is slower than real time, instead of falling ever further behind", async () => {
    const t = slowTake(50);
    const states: (PreviewState & { at: number })[] = [];
    const player = new ZoomPreviewPlayer(t.take, document.createElement("canvas"), defaultEffectSettings(), [], (s) => states.push({ ...s, at: t.clock() }), () => {}, t.parts);
    player.play();
    await expect.poll(() => t.uploads.length, { timeout: 15_000 }).toBeGreaterThan(12);
    player.pause();
    // Each tick decodes for at most its budget and one frame more; the preview moves on.
    const gaps = t.uploads.slice(1).map((at, i) => at - t.uploads[i]!);
    expect(Math.max(...gaps)).toBeLessThanOrEqual(250);
    const times = states.filter((s) => s.playing).map((s) => s.timeSec);
    expect(times.at(-1)!).toBeGreaterThan(times[0]!);
    player.dispose();
  }, 30_000);

  it.each([
    ["at the end of the output, from the first kept span", 10, 1],
    ["inside a cut, from the next kept span", 4.5, 6],
  ])("starts playing %s", async (_name, fromSec, startSec) => {
    const t = slowTake(0);
    const states: PreviewState[] = [];
    const player = new ZoomPreviewPlayer(t.take, document.createElement("canvas"), defaultEffectSettings(), [], (s) => states.push(s), () => {}, t.parts);
    player.setCutRanges([
      { id: "cut-a", startMs: 0, endMs: 1000 },
      { id: "cut-b", startMs: 4000, endMs: 6000 },
    ]);
    await player.scrub(fromSec);
    player.play();
    // The first tick has the source time of the start (the clock stands still here).
    await expect.poll(() => states.filter((s) => s.playing).length).toBeGreaterThan(1);
    expect(states.filter((s) => s.playing).at(-1)!.timeSec).toBeCloseTo(startSec);
    player.dispose();
  });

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
