import { describe, expect, it } from "vitest";
import { backgroundPreset, BACKGROUND_PRESETS, presetSwatch } from "./backgroundPresets";
import { cursorSprite, frameRegions, motionBlurPlan, sampleMaps, samplesInsideSource, sourceTexels, videoRect } from "./zoomCompositor";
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

describe("the regions of the frame", () => {
  // Every pixel is drawn once; the inner program only where the frame shader's mask is 1 (the
  // centre at least a pixel inside the rounded rectangle), the outside one only where the mask is
  // 0 (the centre more than a pixel outside an edge). The edges, which pay for both, stay a thin
  // frame (a quarter of the former frame of corner-radius width in 1080p).
  const cases: [string, number, number, { x: number; y: number; w: number; h: number }, number, boolean, number][] = [
    ["a framed 1080p picture", 1920, 1080, { x: 153.6, y: 86.4, w: 1612.8, h: 907.2 }, 18, true, 40_000],
    ["a square-cornered picture", 640, 360, { x: 64, y: 36, w: 512, h: 288 }, 0, true, 10_000],
    ["no padding", 1920, 1080, { x: 0, y: 0, w: 1920, h: 1080 }, 12, true, 30_000],
    ["a video larger than the canvas", 100, 60, { x: -10, y: -5, w: 120, h: 70 }, 2, true, 0],
    ["a video too small for an inside", 100, 100, { x: 45.5, y: 45, w: 10, h: 10 }, 4, false, 400],
  ];
  // Signed distance to the rounded rectangle, as the frame shader works it out.
  const distance = (x: number, y: number, rect: { x: number; y: number; w: number; h: number }, radius: number) => {
    const qx = Math.abs(x - rect.x - rect.w / 2) - rect.w / 2 + radius;
    const qy = Math.abs(y - rect.y - rect.h / 2) - rect.h / 2 + radius;
    return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
  };
  // Packed planes draw whole texels: four pixels of a luma row, or 4 x 2 pixels of chroma.
  const aligns = [
    ["", { x: 1, y: 1 }],
    [" in luma texels", { x: 4, y: 1 }],
    [" in chroma texels", { x: 4, y: 2 }],
  ] as const;
  it.each(cases.flatMap((c) => aligns.map(([suffix, align]) => [c[0] + suffix, ...c.slice(1), align] as [...typeof c, { x: number; y: number }])))("%s", (_name, width, height, rect, radius, hasInner, edgePixels, align) => {
    const { inner, edges, outside } = frameRegions(width, height, rect, radius, align);
    expect(inner.length > 0).toBe(hasInner);
    // Whole texels widen the edges by at most a texel on each side.
    const widened = align.x === 1 && align.y === 1 ? 0 : 2 * (align.x + align.y) * (width + height);
    expect(edges.reduce((n, e) => n + e.w * e.h, 0)).toBeLessThanOrEqual(edgePixels + widened);
    const covered = new Uint8Array(width * height);
    const each = (qs: { x: number; y: number; w: number; h: number }[], check: (x: number, y: number) => void) => {
      for (const q of qs) {
        for (const v of [q.x, q.y, q.w, q.h]) expect(Number.isInteger(v)).toBe(true);
        expect([q.x % align.x, q.w % align.x, q.y % align.y, q.h % align.y]).toEqual([0, 0, 0, 0]);
        for (let y = q.y; y < q.y + q.h; y++) for (let x = q.x; x < q.x + q.w; x++) (covered[y * width + x]! += 1), check(x + 0.5, y + 0.5);
      }
    };
    let bad = 0;
    each(inner, (x, y) => void (distance(x, y, rect, Math.max(radius, 1)) <= -1 ? 0 : bad++));
    each(outside, (x, y) => void (x < rect.x - 1 || y < rect.y - 1 || x > rect.x + rect.w + 1 || y > rect.y + rect.h + 1 ? 0 : bad++));
    each(edges, () => {});
    expect(bad).toBe(0);
    expect(covered.every((c) => c === 1)).toBe(true);
  });
});

describe("samples inside the source", () => {
  it.each([
    ["a still camera at scale 1", (s: FrameState) => s, true],
    ["a zoomed camera", (s: FrameState) => ((s.camera.scale = 2), (s.camera.cx = 0.3)), true],
    ["a zoomed-out camera shows the background around the source", (s: FrameState) => (s.camera.scale = 0.8), false],
    ["a blurred zoom whose first samples are zoomed out", (s: FrameState) => ((s.camera.scale = 0.9), (s.camera.velocity.scale = 30)), false],
    ["a blurred pan while zoomed in", (s: FrameState) => ((s.camera.scale = 2), (s.camera.velocity.cx = 3)), true],
  ])("%s", (_name, change, expected) => {
    const s = state((t) => void change(t));
    const blur = motionBlurPlan(s, { x: 0, y: 0, w: 1920, h: 1080 });
    expect(samplesInsideSource(sampleMaps(s, blur), blur.samples)).toBe(expected);
  });
});

describe("the source texels the samples reach", () => {
  // Each map sends the rectangle's 0..1 to p * xy + zw of the source; a filtered read takes the
  // texel beyond each end too.
  it.each([
    ["the whole source at scale 1", [[1, 1, 0, 0]], { x: 0, y: 0, w: 1920, h: 1080 }],
    ["the middle quarter at 2x", [[0.5, 0.5, 0.25, 0.25]], { x: 479, y: 269, w: 962, h: 542 }],
    ["the span of every sample of a pan", [[0.5, 0.5, 0.25, 0.25], [0.5, 0.5, 0.375, 0.25]], { x: 479, y: 269, w: 1202, h: 542 }],
    ["a zoomed-out camera keeps to the source", [[1.25, 1.25, -0.125, -0.125]], { x: 0, y: 0, w: 1920, h: 1080 }],
    ["samples beside the source reach nothing", [[0.5, 0.5, 1.5, 0]], null],
  ])("%s", (_name, maps, expected) => {
    expect(sourceTexels(new Float32Array(maps.flat()), maps.length, 1920, 1080)).toEqual(expected);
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
