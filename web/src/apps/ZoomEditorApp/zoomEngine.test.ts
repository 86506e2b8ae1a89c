import { describe, expect, it } from "vitest";
import { defaultEffectSettings, keptSpans, type EffectSettings, type ZoomBlock } from "./editDocument";
import type { PointerEvent, PointerTrack } from "./pointerTrack";
import { automaticZoomBlocks, blockTarget, CameraSpring, CAMERA_SPRING, clampCentre, viewSize, ZoomEngine, type Click } from "./zoomEngine";

const track = (events: PointerEvent[]): PointerTrack => ({
  hasRecordedInput: true,
  version: 1,
  clock: { firstVideoSamplePtsValue: 0, firstVideoSamplePtsTimescale: 90_000, firstVideoSampleHostTimeNs: 0 },
  display: { capturePixelWidth: 1920, capturePixelHeight: 1080, pointScale: 1 },
  cursorHidden: false,
  events,
});
const clicks = (...list: [number, number, number][]): Click[] => list.map(([t, x, y]) => ({ t, x, y }));
const block = (startMs: number, endMs: number, scale = 2, cx = 0.5, cy = 0.5): ZoomBlock => ({ id: `b${startMs}`, source: "manual", startMs, endMs, scale, cx, cy });
const smooth = (u: number) => u * u * (3 - 2 * u);
const effects = (change: (e: EffectSettings) => void = () => {}): EffectSettings => {
  const e = defaultEffectSettings();
  change(e);
  return e;
};

// A recorded session: the pointer travels right, clicks twice near (0.7, 0.3), rests, clicks once
// more at the lower left and then stays still.
const SESSION = track([
  { t: 0, k: "move", x: 0.2, y: 0.2 },
  { t: 400, k: "move", x: 0.5, y: 0.25 },
  { t: 800, k: "move", x: 0.7, y: 0.3 },
  { t: 1000, k: "down", x: 0.7, y: 0.3, button: 0 },
  { t: 1080, k: "up", x: 0.7, y: 0.3, button: 0 },
  { t: 2200, k: "down", x: 0.72, y: 0.32, button: 0 },
  { t: 2280, k: "up", x: 0.72, y: 0.32, button: 0 },
  { t: 3000, k: "scroll", x: 0.72, y: 0.32, dx: 0, dy: -1 },
  { t: 6000, k: "move", x: 0.25, y: 0.8 },
  { t: 6500, k: "down", x: 0.25, y: 0.8, button: 0 },
  { t: 6580, k: "up", x: 0.25, y: 0.8, button: 0 },
]);

describe("automatic zoom blocks", () => {
  it.each([
    ["one cluster of three clicks", clicks([1000, 0.1, 0.2], [2500, 0.3, 0.4], [4200, 0.5, 0.9]), 1, [[1000, 5600, 2, 0.3, 0.5]]],
    ["two clusters that merge", clicks([1000, 0.2, 0.2], [3000, 0.6, 0.8]), 1, [[1000, 4400, 2, 0.4, 0.5]]],
    [
      "merge centres pair up, not weighted",
      clicks([0, 0, 0], [100, 0, 0], [2000, 1, 1], [4000, 0.5, 0.5]),
      1,
      [[0, 5400, 2, 0.5, 0.5]],
    ],
    ["clusters far apart stay apart", clicks([1000, 0.2, 0.2], [5000, 0.6, 0.8]), 1, [[1000, 2400, 2, 0.2, 0.2], [5000, 6400, 2, 0.6, 0.8]]],
    ["intensity 0 gives scale 1", clicks([1000, 0.5, 0.5]), 0, [[1000, 2400, 1, 0.5, 0.5]]],
    ["a negative intensity acts as 0", clicks([1000, 0.5, 0.5]), -2, [[1000, 2400, 1, 0.5, 0.5]]],
    ["intensity 2 gives scale 3", clicks([1000, 0.5, 0.5]), 2, [[1000, 2400, 3, 0.5, 0.5]]],
    ["no clicks, no blocks", [], 1, []],
  ])("%s", (_name, list, intensity, expected) => {
    const blocks = automaticZoomBlocks(list, intensity);
    expect(blocks.map((b) => [b.startMs, b.endMs, b.scale, b.cx, b.cy].map((v) => Math.round(v * 1e9) / 1e9))).toEqual(expected);
    expect(blocks.every((b) => b.source === "auto" && /^zs_[0-9a-z]+_[0-9a-z]+$/.test(b.id))).toBe(true);
  });

  it("an engine without given blocks makes them only with automatic zoom on", () => {
    expect(new ZoomEngine(SESSION, 16 / 9, effects()).zoomBlocks.map((b) => [b.startMs, b.endMs])).toEqual([[1000, 3600], [6500, 7900]]);
    expect(new ZoomEngine(SESSION, 16 / 9, effects((e) => (e.zoom.auto = false))).zoomBlocks).toEqual([]);
    expect(new ZoomEngine(SESSION, 16 / 9, effects(), []).zoomBlocks).toEqual([]);
  });
});

describe("camera targets", () => {
  const two = [block(2000, 3000, 3, 0.2, 0.3), block(8000, 9000, 2, 0.8, 0.7)];
  it.each([
    ["before everything", two, 0, { scale: 1, cx: 0.2, cy: 0.3, weight: 0 }],
    ["550 ms before a block the scale starts rising", two, 1450, { scale: 1, cx: 0.2, cy: 0.3, weight: 0 }],
    ["half-way into the ease-in", two, 1725, { scale: 2, cx: 0.2, cy: 0.3, weight: 0.5 }],
    ["at the block start", two, 2000, { scale: 3, cx: 0.2, cy: 0.3, weight: 1 }],
    ["half-way through the ease-out", two, 3450, { scale: 2, cx: 0.2, cy: 0.3, weight: 0.5 }],
    // Far apart the centre waits for both eases to end, then glides: smoothstep over 3900..7450.
    ["between blocks far apart", two, 5000, { scale: 1, cx: 0.2 + 0.6 * smooth(1100 / 3550), cy: 0.3 + 0.4 * smooth(1100 / 3550), weight: 0 }],
    ["during the ease-out the centre stays", two, 3800, { scale: 1 + 2 * (1 - 800 / 900), cx: 0.2, cy: 0.3, weight: 1 - 800 / 900 }],
    ["after the last block", two, 20_000, { scale: 1, cx: 0.8, cy: 0.7, weight: 0 }],
  ])("%s", (_name, blocks, t, expected) => {
    const target = blockTarget(blocks, t);
    expect(target.scale).toBeCloseTo(expected.scale, 9);
    expect(target.weight).toBeCloseTo(expected.weight, 9);
    expect(target.cx).toBeCloseTo(expected.cx, 9);
    expect(target.cy).toBeCloseTo(expected.cy, 9);
  });

  it("close blocks glide the centre across the gap with a smoothstep", () => {
    const close = [block(0, 1000, 2, 0, 0), block(2000, 3000, 2, 1, 1)];
    expect(blockTarget(close, 1500).cx).toBeCloseTo(0.5, 9);
    expect(blockTarget(close, 1250).cx).toBeCloseTo(0.15625, 9);
    // Ease-out and ease-in overlap here, so the larger rise wins.
    expect(blockTarget(close, 1500).scale).toBeCloseTo(1 + Math.max(1 - 500 / 900, 1 - 500 / 550), 9);
  });

  it.each([
    ["source", 16 / 9, { w: 1, h: 1 }],
    ["16:9", 16 / 9, { w: 1, h: 1 }],
    ["1:1", 16 / 9, { w: 9 / 16, h: 1 }],
    ["9:16", 16 / 9, { w: 81 / 256, h: 1 }],
    ["16:9", 4 / 3, { w: 1, h: 0.75 }],
  ] as const)("the %s view of a %d source", (aspect, source, expected) => {
    const v = viewSize(aspect, source);
    expect(v.w).toBeCloseTo(expected.w, 9);
    expect(v.h).toBeCloseTo(expected.h, 9);
  });

  it.each([
    [0.9, 1, 1, 0.5],
    [0.9, 2, 1, 0.75],
    [0.1, 2, 1, 0.25],
    [0.6, 2, 1, 0.6],
    [0.9, 1, 0.5625, 0.71875],
  ])("centre %d at scale %d over span %d clamps to %d", (c, s, span, expected) => {
    expect(clampCentre(c, s, span)).toBeCloseTo(expected, 9);
  });
});

describe("ZoomEngine frames", () => {
  // Evaluated every 1/60 s as playback does; these pinned states keep preview and export alike.
  it.each([
    [0, 1, 0.5, 0.5, 0.2, 0.2, 1, null],
    [500, 1.0077465, 0.5038435, 0.4961565, 0.4434936, 0.2412207, 1, null],
    [1000, 1.7411769, 0.7099889, 0.3100101, 0.679408, 0.2949298, 1, 0],
    [1500, 1.9981471, 0.71, 0.31, 0.7042511, 0.3044512, 1, 0.9090909],
    [2400, 2, 0.71, 0.31, 0.719275, 0.3192751, 1, 0.3636364],
    [4000, 1.7110704, 0.7077853, 0.31, 0.5904841, 0.4522716, 1, null],
    [5800, 1, 0.5, 0.5, 0.3084896, 0.7402659, 0, null],
    [6600, 1.8864047, 0.2650545, 0.7349455, 0.2502005, 0.7997953, 1, 0.1818182],
  ])("at %d ms: scale %d, centre (%d, %d), cursor (%d, %d) visible %d, ripple age %s", (t, scale, cx, cy, curX, curY, visible, age) => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects());
    let frame = engine.evaluate(0);
    for (let k = 1; k * (1000 / 60) < t; k++) frame = engine.evaluate(k * (1000 / 60));
    frame = engine.evaluate(t);
    expect(frame.camera.scale).toBeCloseTo(scale, 5);
    expect(frame.camera.cx).toBeCloseTo(cx, 5);
    expect(frame.camera.cy).toBeCloseTo(cy, 5);
    expect(frame.cursor.x).toBeCloseTo(curX, 5);
    expect(frame.cursor.y).toBeCloseTo(curY, 5);
    expect(frame.cursor.visible).toBeCloseTo(visible, 6);
    expect(frame.ripple?.age ?? null).toBeCloseTo(age as number, 5);
  });

  it("copies the settings into every frame", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects((e) => {
      e.background.preset = "ocean";
      e.output.aspect = "1:1";
      e.camera.motionBlur = false;
      e.cursor.size = 2.5;
    }));
    const frame = engine.evaluate(0);
    expect(frame.background).toEqual({ preset: "ocean", padding: 0.08, cornerRadius: 18, shadow: 0.6 });
    expect(frame.cropToOutput).toBe(true);
    expect(frame.motionBlur).toBe(false);
    expect(frame.cursor.scale).toBe(2.5);
    expect(frame.camera.viewW).toBeCloseTo(9 / 16, 9);
  });

  it.each([
    [0, 1],
    [2500, 1],
    [2700, 0.5],
    [2900, 0],
    [4000, 0],
  ])("a pointer last moved at 0 ms is %d visible at %d ms past its idle time", (since, visible) => {
    const engine = new ZoomEngine(track([{ t: 0, k: "move", x: 0.5, y: 0.5 }]), 16 / 9, effects());
    expect(engine.evaluate(since).cursor.visible).toBeCloseTo(visible, 9);
  });

  it("never hides an idle cursor when hiding is off, and draws none without pointer data", () => {
    const still = track([{ t: 0, k: "move", x: 0.5, y: 0.5 }]);
    expect(new ZoomEngine(still, 16 / 9, effects((e) => (e.cursor.hideWhenIdleMs = 0))).evaluate(60_000).cursor.visible).toBe(1);
    const none: PointerTrack = { hasRecordedInput: false, cursorHidden: false, events: [] };
    const frame = new ZoomEngine(none, 16 / 9, effects()).evaluate(1000);
    expect(frame.cursor).toMatchObject({ x: 0.5, y: 0.5, visible: 0 });
  });

  it.each([
    [999, true, null],
    [1000, true, 0],
    [1275, true, 0.5],
    [1550, true, 1],
    [1551, true, null],
    [1275, false, null],
  ])("at %d ms with ripples %s the ripple age is %s", (t, ripples, age) => {
    const engine = new ZoomEngine(track([{ t: 1000, k: "down", x: 0.3, y: 0.6, button: 0 }]), 16 / 9, effects((e) => (e.clicks.ripple = ripples)));
    const ripple = engine.evaluate(t).ripple;
    expect(ripple?.age ?? null).toBe(age);
    if (ripple) expect([ripple.x, ripple.y]).toEqual([0.3, 0.6]);
  });

  it("at scale 1 with the source aspect the centre is exactly 0.5", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects(), [block(0, 10_000, 1, 0.1, 0.9)]);
    for (const t of [0, 500, 3000]) {
      const frame = engine.evaluate(t);
      expect([frame.camera.cx, frame.camera.cy]).toEqual([0.5, 0.5]);
    }
  });

  it("a cropped aspect rests on the pointer between blocks", () => {
    const resting = track([
      { t: 0, k: "move", x: 0.72, y: 0.32 },
      { t: 10_000, k: "move", x: 0.72, y: 0.32 },
    ]);
    const engine = new ZoomEngine(resting, 16 / 9, effects((e) => (e.output.aspect = "9:16")), []);
    engine.seek(5000);
    const frame = engine.evaluate(5000);
    expect(frame.camera.scale).toBe(1);
    // The pointer rests at x 0.72; the 9:16 view (0.316 wide) keeps inside the source.
    expect(frame.camera.cx).toBeCloseTo(0.72, 6);
    expect(frame.camera.cy).toBe(0.5);
  });

  it("springs settle without leaving the source and report the clamped centre's rate", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects(), [block(1000, 5000, 3, 1, 0)]);
    engine.seek(0);
    let frame = engine.evaluate(0);
    for (let t = 0; t <= 4000; t += 1000 / 60) {
      frame = engine.evaluate(t);
      const half = 0.5 / frame.camera.scale;
      expect(frame.camera.cx).toBeLessThanOrEqual(1 - half + 1e-12);
      expect(frame.camera.cy).toBeGreaterThanOrEqual(half - 1e-12);
    }
    expect(frame.camera.scale).toBeCloseTo(3, 4);
    expect(frame.camera.velocity.cx).toBeCloseTo(0, 3);
  });

  it("a camera that has settled is at rest exactly, so its pictures repeat", () => {
    const engine = new ZoomEngine({ ...SESSION, events: [] }, 16 / 9, effects(), [block(1000, 3000, 2, 0.3, 0.4)]);
    engine.seek(0);
    const states: string[] = [];
    for (let t = 0; t <= 8000; t += 1000 / 60) states.push(JSON.stringify(engine.evaluate(t)));
    // Two seconds after the block the camera is back at 1x and still, however far it came.
    expect(new Set(states.slice(-60)).size).toBe(1);
    expect(JSON.parse(states.at(-1)!).camera).toMatchObject({ scale: 1, cx: 0.5, cy: 0.5, velocity: { scale: 0, cx: 0, cy: 0 } });
  });

  it("a spring step larger than a quarter second counts as a quarter second", () => {
    const a = new CameraSpring(0, CAMERA_SPRING);
    const b = new CameraSpring(0, CAMERA_SPRING);
    a.target = b.target = 1;
    a.step(5);
    b.step(0.25);
    expect(a.position).toBe(b.position);
  });
});

describe("replay with spring history", () => {
  const frameAt = (engine: ZoomEngine, t: number, spans = keptSpans([], 20_000)) => engine.evaluateWithHistory(t, spans);

  it("starts 700 ms before t with no block near", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects(), [block(15_000, 16_000)]);
    expect(engine.replayAnchor(5000, keptSpans([], 20_000))).toBe(4300);
  });

  it("starts before the ease-in of a nearby block", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects(), [block(4000, 4600)]);
    expect(engine.replayAnchor(5000, keptSpans([], 20_000))).toBe(3450);
  });

  it("looks back at most 10 s", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects(), [block(0, 19_000)]);
    expect(engine.replayAnchor(15_000, keptSpans([], 20_000))).toBe(5000);
  });

  it("never replays across a cut: it starts at the span's first 60 Hz frame", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects(), [block(1000, 3000)]);
    // Output of the second span starts at 1990 ms; its first grid frame is 2000 ms (frame 120).
    const spans = keptSpans([{ id: "c", startMs: 1990, endMs: 4000 }], 20_000);
    expect(engine.replayAnchor(4200, spans)).toBeCloseTo(4010, 9);
  });

  it("equals the playback frame when both start at the span's first frame", () => {
    const blocks = [block(6000, 8000, 2.5, 0.3, 0.7)];
    const spans = keptSpans([{ id: "c", startMs: 0, endMs: 6000 }], 20_000);
    const played = new ZoomEngine(SESSION, 16 / 9, effects(), blocks);
    played.seek(6000);
    let frame = played.evaluate(6000);
    for (let k = 1; 6000 + k * (1000 / 60) < 6400; k++) frame = played.evaluate(6000 + k * (1000 / 60));
    frame = played.evaluate(6400);
    const still = frameAt(new ZoomEngine(SESSION, 16 / 9, effects(), blocks), 6400, spans);
    expect(still).toEqual(frame);
  });

  it("gives the same frame whatever the engine evaluated before", () => {
    const engine = new ZoomEngine(SESSION, 16 / 9, effects());
    const fresh = frameAt(engine, 2400);
    engine.evaluate(9000);
    expect(frameAt(engine, 2400)).toEqual(fresh);
  });
});
