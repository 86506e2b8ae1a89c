import { describe, expect, it } from "vitest";
import { backgroundPreset, BACKGROUND_PRESETS, presetSwatch } from "./backgroundPresets";
import { cursorSprite, motionBlurPlan, videoRect } from "./zoomCompositor";
import type { FrameState } from "./zoomEngine";

const state = (change: (s: FrameState) => void = () => {}): FrameState => {
  const s: FrameState = {
    camera: { scale: 1, cx: 0.5, cy: 0.5, viewW: 1, viewH: 1, velocity: { scale: 0, cx: 0, cy: 0 } },
    cropToOutput: false,
    motionBlur: true,
    cursor: { x: 0.5, y: 0.5, scale: 1.6, visible: 1 },
    ripple: null,
    background: { preset: "midnight", padding: 0.08, cornerRadius: 18, shadow: 0.6 },
  };
  change(s);
  return s;
};

describe("the video rectangle", () => {
  it.each([
    ["padding 0 fills the canvas with the source aspect", 1600, 900, 0, false, 16 / 9, { x: 0, y: 0, w: 1600, h: 900 }],
    ["padding 0.25 leaves half of each side as background", 1600, 900, 0.25, false, 16 / 9, { x: 400, y: 225, w: 800, h: 450 }],
    ["a tall source is fitted by height", 1000, 1000, 0, false, 0.5, { x: 250, y: 0, w: 500, h: 1000 }],
    ["a wide source is letterboxed", 1000, 1000, 0.1, false, 2, { x: 100, y: 300, w: 800, h: 400 }],
    ["a cropped output fills the content box", 1080, 1920, 0.1, true, 16 / 9, { x: 108, y: 192, w: 864, h: 1536 }],
  ])("%s", (_name, w, h, padding, crop, aspect, expected) => {
    const rect = videoRect(w, h, state((s) => ((s.background.padding = padding), (s.cropToOutput = crop))), aspect);
    for (const key of ["x", "y", "w", "h"] as const) expect(rect[key]).toBeCloseTo(expected[key], 9);
  });
});

describe("motion blur", () => {
  const rect = { x: 0, y: 0, w: 1000, h: 500 };
  it.each([
    ["a still camera uses one sample", { scale: 0, cx: 0, cy: 0 }, true, 1],
    ["blur off uses one sample", { scale: 0, cx: 3, cy: 0 }, false, 1],
    ["below half a pixel is sharp", { scale: 0, cx: 0.029, cy: 0 }, true, 1],
    ["a slow pan takes two samples at least", { scale: 0, cx: 0.09, cy: 0 }, true, 2],
    ["a pan of 10 pixels takes 10 samples", { scale: 0, cx: 0.6, cy: 0 }, true, 10],
    ["a fast pan is capped at 16", { scale: 0, cx: 6, cy: 0 }, true, 16],
    // Zooming by 0.02 moves the edges by about 10 px across and 5 px down.
    ["a zoom moves the edges", { scale: 1.2, cx: 0, cy: 0 }, true, 12],
  ])("%s", (_name, velocity, blur, samples) => {
    const plan = motionBlurPlan(state((s) => ((s.camera.velocity = velocity), (s.motionBlur = blur))), rect);
    expect(plan.samples).toBe(samples);
    if (samples === 1) expect(plan.travel).toEqual({ scale: 0, cx: 0, cy: 0 });
    else expect(plan.travel.cx).toBeCloseTo(velocity.cx / 60, 12);
  });
});

describe("the cursor sprite", () => {
  const rect = { x: 100, y: 50, w: 800, h: 450 };
  it.each([
    ["centre", 0.75, 1, true],
    ["just outside the zoomed view is still drawn", 0.48, 1, true],
    ["further out is not", 0.47, 1, false],
    ["invisible draws nothing", 0.75, 0, false],
  ])("%s", (_name, x, visible, drawn) => {
    // At scale 2 around 0.75 the view shows 0.5..1: x 0.48 sits at u = -0.04, 0.47 at u = -0.06.
    const s = state((f) => {
      f.camera.scale = 2;
      f.camera.cx = 0.75;
      f.cursor.x = x;
      f.cursor.visible = visible;
    });
    expect(cursorSprite(s, rect) !== null).toBe(drawn);
  });

  it("keeps its size whatever the zoom and puts the glyph tip on the pointer", () => {
    const a = cursorSprite(state(), rect)!;
    const b = cursorSprite(state((s) => (s.camera.scale = 3)), rect)!;
    const side = (0.052 * 450 * 1.6) / 0.84;
    expect(a.w).toBeCloseTo(side, 9);
    expect(b.w).toBeCloseTo(side, 9);
    expect(a.x + (0.5 / 128 + 0.02) * side).toBeCloseTo(500, 9);
    expect(a.y + 0.02 * side).toBeCloseTo(275, 9);
  });
});

describe("background presets", () => {
  it("has a swatch per preset and refuses unknown ids", () => {
    expect(BACKGROUND_PRESETS.map((p) => p.name)).toEqual(["Midnight", "Graphite", "Ocean", "Forest", "Sunset", "Mist", "White", "Black"]);
    expect(presetSwatch(backgroundPreset("black"))).toBe("linear-gradient(to bottom, rgb(0 0 0), rgb(0 0 0))");
    expect(presetSwatch(backgroundPreset("white"))).toBe("linear-gradient(to bottom, rgb(255 255 255), rgb(255 255 255))");
    expect(() => backgroundPreset("neon")).toThrow("Unknown background preset: neon");
  });
});
