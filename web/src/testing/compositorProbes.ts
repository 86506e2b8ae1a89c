// Known scenes for the compositor: a frame of four coloured quadrants drawn with FrameStates whose
// pixels are worked out by hand at a few probe points. Runs in a real web view (WebKitGTK in the
// end-to-end pages, Chromium in the page tests); every probe says what it expects.
import { defaultEffectSettings } from "../apps/ZoomEditorApp/editDocument";
import { yuvToRgb } from "../apps/ZoomEditorApp/videoPlanes";
import { motionBlurPlan, PACKED_COLOUR_SPACE, sampleMaps, videoRect, ZoomCompositor } from "../apps/ZoomEditorApp/zoomCompositor";
import type { FrameState } from "../apps/ZoomEditorApp/zoomEngine";

export interface ProbeResult {
  scene: string;
  probe: string;
  x: number;
  y: number;
  expected: [number, number, number];
  actual: [number, number, number];
  tolerance: number;
}

const W = 640;
const H = 360;

// 320 x 180: red top left, green top right, blue bottom left, white bottom right (left and right
// swapped when mirrored).
function quadrantFrame(mirrored = false): HTMLCanvasElement {
  const c = Object.assign(document.createElement("canvas"), { width: 320, height: 180 });
  const g = c.getContext("2d")!;
  const fill = (colour: string, x: number, y: number) => {
    g.fillStyle = colour;
    g.fillRect(mirrored ? 160 - x : x, y, 160, 90);
  };
  fill("#ff0000", 0, 0);
  fill("#00ff00", 160, 0);
  fill("#0000ff", 0, 90);
  fill("#ffffff", 160, 90);
  return c;
}

function state(change: (s: FrameState) => void = () => {}): FrameState {
  const bg = defaultEffectSettings().background;
  const s: FrameState = {
    camera: { scale: 1, cx: 0.5, cy: 0.5, viewW: 1, viewH: 1, velocity: { scale: 0, cx: 0, cy: 0 } },
    cropToOutput: false,
    motionBlur: true,
    cursor: { x: 0.25, y: 0.25, scale: 1.6, visible: 0 },
    ripple: null,
    background: { ...bg, padding: 0.1 },
  };
  change(s);
  return s;
}

const RED: [number, number, number] = [255, 0, 0];
const WHITE: [number, number, number] = [255, 255, 255];
const mix = (a: readonly number[], b: readonly number[], t: number) => a.map((v, i) => Math.round(v + (b[i]! - v) * t)) as [number, number, number];
const RING = [236, 79, 39];
const FILL = [20, 20, 20];
// Midnight at the height of a pixel row (its centre), as the gradient gives it.
const midnight = (row: number) => mix([0.07 * 255, 0.08 * 255, 0.13 * 255], [0.13 * 255, 0.09 * 255, 0.19 * 255], (row + 0.5) / H);
const smooth = (u: number) => u * u * (3 - 2 * u);

// The quadrant frame read with bilinear filtering at a point of the source (0..1).
function quadrantAt(u: number, v: number): number[] {
  const texel = (i: number, j: number) => {
    const [x, y] = [Math.min(319, Math.max(0, i)), Math.min(179, Math.max(0, j))];
    return y < 90 ? (x < 160 ? RED : [0, 255, 0]) : x < 160 ? [0, 0, 255] : WHITE;
  };
  const [x, y] = [u * 320 - 0.5, v * 180 - 0.5];
  const [i, j] = [Math.floor(x), Math.floor(y)];
  const [fx, fy] = [x - i, y - j];
  return [0, 1, 2].map((c) => {
    const top = texel(i, j)[c]! * (1 - fx) + texel(i + 1, j)[c]! * fx;
    const bottom = texel(i, j + 1)[c]! * (1 - fx) + texel(i + 1, j + 1)[c]! * fx;
    return top * (1 - fy) + bottom * fy;
  });
}

// A canvas pixel of a picture without mask or background there: the mean of its blur samples.
function blurredPixel(s: FrameState, x: number, y: number): [number, number, number] {
  const rect = videoRect(W, H, s, 16 / 9);
  const plan = motionBlurPlan(s, rect);
  const maps = sampleMaps(s, plan);
  const [p, q] = [(x + 0.5 - rect.x) / rect.w, (y + 0.5 - rect.y) / rect.h];
  const sum = [0, 0, 0];
  for (let i = 0; i < plan.samples; i++) {
    const c = quadrantAt(p * maps[4 * i]! + maps[4 * i + 2]!, q * maps[4 * i + 1]! + maps[4 * i + 3]!);
    c.forEach((v, k) => (sum[k]! += v / plan.samples));
  }
  return sum.map(Math.round) as [number, number, number];
}

interface Scene {
  name: string;
  state: FrameState;
  // sharpChroma: the probe sits on a colour edge narrower than two pixels, which 4:2:0 chroma
  // (one U and V for 2 x 2 pixels) cannot hold; drawn as I420, only its luma is judged there.
  probes: { probe: string; x: number; y: number; expected: [number, number, number]; tolerance?: number; sharpChroma?: boolean }[];
}

// Padding 0.1 on 640 x 360 with a 16:9 source puts the video at (64, 36), 512 x 288.
function scenes(): Scene[] {
  const shadowRow = 26; // 9.5 px above the video's top edge
  const shadowStrength = (1 - smooth(9.5 / 42)) * 0.6;
  const ringAge = (4.5 / 360 - 0.012) / 0.043; // ring radius 4.5 px on a 360 px tall video
  return [
    {
      name: "framed",
      state: state(),
      probes: [
        { probe: "background", x: 4, y: 4, expected: midnight(4) },
        { probe: "shadow edge", x: 320, y: shadowRow, expected: mix(midnight(shadowRow), [0, 0, 0], shadowStrength * 0.65) },
        { probe: "content top left", x: 192, y: 108, expected: RED },
        // Nearer the top edge than the corner radius, away from the corners.
        { probe: "content along the top edge", x: 192, y: 40, expected: RED },
        { probe: "content bottom right", x: 448, y: 252, expected: WHITE },
        // The rounded corner leaves the rectangle's own corner pixel (6.75 px outside the curve)
        // to the shadowed background.
        { probe: "rounded corner", x: 64, y: 36, expected: mix(midnight(36), [0, 0, 0], (1 - smooth(6.75 / 42)) * 0.6 * 0.65) },
      ],
    },
    {
      name: "hard corners",
      state: state((s) => (s.background.cornerRadius = 0)),
      probes: [{ probe: "corner pixel", x: 64, y: 36, expected: RED }],
    },
    {
      name: "zoomed",
      state: state((s) => Object.assign(s.camera, { scale: 2, cx: 0.25, cy: 0.25 })),
      probes: [
        { probe: "zoomed content", x: 448, y: 252, expected: RED },
        { probe: "zoomed centre", x: 320, y: 180, expected: RED },
      ],
    },
    (() => {
      // Panning at 2x: 16 samples spread over about 6 source pixels across the quadrants' edge.
      const s = state((s) => Object.assign(s.camera, { scale: 2, cx: 0.5, cy: 0.5, velocity: { scale: 0, cx: 1.2, cy: 0 } }));
      return {
        name: "blurred pan",
        state: s,
        probes: [
          { probe: "blurred top edge", x: 320, y: 100, expected: blurredPixel(s, 320, 100), tolerance: 6 },
          { probe: "blurred bottom edge", x: 318, y: 260, expected: blurredPixel(s, 318, 260), tolerance: 6, sharpChroma: true },
          { probe: "blurred inside red", x: 200, y: 100, expected: RED },
          { probe: "blurred inside white", x: 440, y: 260, expected: WHITE },
        ],
      };
    })(),
    {
      name: "cursor",
      // The tip at the red quadrant's centre (192, 108); side 0.052 * 288 * 1.6 / 0.84.
      state: state((s) => (s.cursor.visible = 1)),
      probes: [{ probe: "cursor fill", x: 196, y: 121, expected: FILL as [number, number, number], tolerance: 6 }],
    },
    {
      name: "half cursor",
      state: state((s) => (s.cursor.visible = 0.5)),
      probes: [
        { probe: "cursor at half opacity", x: 196, y: 121, expected: mix(RED, FILL, 0.5), tolerance: 6 },
        { probe: "background under no cursor", x: 4, y: 4, expected: midnight(4) },
      ],
    },
    {
      name: "cursor over the background",
      // The tip 20 px left of the video, at (44, 180).
      state: state((s) => Object.assign(s.cursor, { x: -0.04, y: 0.5, visible: 1 })),
      probes: [{ probe: "cursor fill", x: 48, y: 193, expected: FILL as [number, number, number], tolerance: 6 }],
    },
    {
      name: "background after the cursor",
      state: state(),
      probes: [{ probe: "no cursor left behind", x: 48, y: 193, expected: mix(midnight(193), [0, 0, 0], (1 - smooth(15.5 / 42)) * 0.6 * 0.65) }],
    },
    {
      name: "click ring",
      state: state((s) => {
        s.background.padding = 0;
        s.ripple = { x: 0.25, y: 0.25, age: ringAge };
      }),
      probes: [
        { probe: "ring", x: 164, y: 90, expected: mix(RED, RING, 1 - ringAge), sharpChroma: true },
        { probe: "inside the ring", x: 160, y: 90, expected: RED },
      ],
    },
    {
      name: "old ring",
      state: state((s) => {
        s.background.padding = 0;
        s.ripple = { x: 0.25, y: 0.25, age: 1 };
      }),
      probes: [{ probe: "no ring at age 1", x: 160 + 19, y: 90, expected: RED }],
    },
  ];
}

// The same quadrants as a decoded BT.709 frame in three planes (320 x 180 luma, 160 x 90 chroma),
// the way the preview uploads decoded video.
function quadrantPlanes(mirrored = false): VideoFrame {
  const yuv = { red: [63, 102, 240], green: [173, 42, 26], blue: [32, 240, 118], white: [235, 128, 128] };
  const at = (x: number, y: number, w: number, h: number) => (y < h / 2 ? (x < w / 2 !== mirrored ? yuv.red : yuv.green) : x < w / 2 !== mirrored ? yuv.blue : yuv.white);
  const bytes = new Uint8Array(320 * 180 + 2 * 160 * 90);
  for (let y = 0; y < 180; y++) for (let x = 0; x < 320; x++) bytes[y * 320 + x] = at(x, y, 320, 180)[0]!;
  for (let y = 0; y < 90; y++) {
    for (let x = 0; x < 160; x++) {
      const [, u, v] = at(x, y, 160, 90);
      bytes[320 * 180 + y * 160 + x] = u!;
      bytes[320 * 180 + 160 * 90 + y * 160 + x] = v!;
    }
  }
  return new VideoFrame(bytes, {
    format: "I420",
    codedWidth: 320,
    codedHeight: 180,
    timestamp: 0,
    colorSpace: { matrix: "bt709", primaries: "bt709", transfer: "bt709", fullRange: false },
  });
}

// The scenes in turn, then the mirrored frame under the camera of a picture already drawn, twice
// (a canvas of the compositor's own draws the same frame and state only once).
// A pixel of the canvas (x, y from the top), or of the picture a packed compositor drew.
type PixelReader = (x: number, y: number) => [number, number, number];

function canvasPixels(gl: WebGLRenderingContext): PixelReader {
  const pixel = new Uint8Array(4);
  return (x, y) => {
    gl.readPixels(x, H - 1 - y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
    return [pixel[0]!, pixel[1]!, pixel[2]!];
  };
}

// The picture read back as I420 and one pixel converted as the tagged colour space says.
function packedPixels(compositor: ZoomCompositor): PixelReader {
  const i420 = new Uint8Array((W * H * 3) / 2);
  const { matrix, offset } = yuvToRgb(PACKED_COLOUR_SPACE.matrix, PACKED_COLOUR_SPACE.fullRange, H);
  return (x, y) => {
    if (!compositor.readPacked(i420)) return [-1, -1, -1];
    const chroma = (y >> 1) * (W / 2) + (x >> 1);
    const yuv = [i420[y * W + x]! / 255 - offset[0], i420[W * H + chroma]! / 255 - offset[1], i420[(W * H * 5) / 4 + chroma]! / 255 - offset[2]];
    const rgb = [0, 1, 2].map((r) => Math.round(255 * Math.min(1, Math.max(0, yuv.reduce((sum, v, c) => sum + matrix[3 * c + r]! * v, 0)))));
    return rgb as [number, number, number];
  };
}

const luma = ([r, g, b]: readonly number[]): [number, number, number] => {
  const y = Math.round(0.2126 * r! + 0.7152 * g! + 0.0722 * b!);
  return [y, y, y];
};

async function drawScenes(compositor: ZoomCompositor, read: PixelReader, uploadMirrored: () => Promise<void>, suffix: string, slack: number, results: ProbeResult[], subsampled = false): Promise<void> {
  const probe = (scene: string, p: Scene["probes"][number]) => {
    const actual = read(p.x, p.y);
    const lumaOnly = subsampled && p.sharpChroma === true;
    results.push({
      scene: scene + suffix,
      probe: lumaOnly ? `${p.probe} (luma)` : p.probe,
      x: p.x,
      y: p.y,
      expected: lumaOnly ? luma(p.expected) : p.expected,
      actual: lumaOnly ? luma(actual) : actual,
      tolerance: (p.tolerance ?? 3) + slack,
    });
  };
  for (const scene of scenes()) {
    compositor.render(scene.state);
    for (const p of scene.probes) probe(scene.name, p);
  }
  const still = state();
  compositor.render(still);
  compositor.render(still);
  await uploadMirrored();
  compositor.render(still);
  probe("new frame under the same camera", { probe: "content top left", x: 192, y: 108, expected: [0, 255, 0] });
  compositor.render(still);
  probe("same frame and camera again", { probe: "content bottom left", x: 192, y: 252, expected: WHITE });
}

// Every scene from an RGB picture, then (where the web view has WebCodecs) from YUV planes on a
// canvas of the compositor's own, as an export draws them (the background is kept there), and
// drawn as I420 planes, as an MP4 export draws them.
export async function runCompositorProbes(): Promise<ProbeResult[]> {
  const results: ProbeResult[] = [];
  const surface = (ownsCanvas: boolean, packed = false) => {
    const canvas = Object.assign(document.createElement("canvas"), { width: W, height: H });
    return { compositor: new ZoomCompositor(canvas, 16 / 9, false, ownsCanvas, packed), gl: canvas.getContext("webgl") as WebGLRenderingContext };
  };
  const rgb = surface(false);
  try {
    rgb.compositor.uploadFrame(quadrantFrame());
    await drawScenes(rgb.compositor, canvasPixels(rgb.gl), async () => rgb.compositor.uploadFrame(quadrantFrame(true)), "", 0, results);
  } finally {
    rgb.compositor.dispose(true);
  }
  if (typeof VideoFrame === "undefined") return results;
  for (const packed of [false, true]) {
    const yuv = surface(true, packed);
    try {
      const upload = async (mirrored: boolean) => {
        const frame = quadrantPlanes(mirrored);
        try {
          await yuv.compositor.uploadVideoFrame(frame);
        } finally {
          frame.close();
        }
      };
      await upload(false);
      if (packed && !yuv.compositor.drawsPacked) throw new Error("The compositor did not draw packed pictures.");
      // The 8-bit YUV of the pure colours is itself a step or two off; drawn back to 8-bit YUV,
      // another step.
      await drawScenes(yuv.compositor, packed ? packedPixels(yuv.compositor) : canvasPixels(yuv.gl), () => upload(true), packed ? " (drawn as I420)" : " (I420)", packed ? 5 : 3, results, packed);
    } finally {
      yuv.compositor.dispose(true);
    }
  }
  return results;
}

export function failedProbes(results: readonly ProbeResult[]): ProbeResult[] {
  return results.filter((r) => r.actual.some((v, i) => Math.abs(v - r.expected[i]!) > r.tolerance));
}
