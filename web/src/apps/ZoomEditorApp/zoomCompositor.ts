// Draws one output frame with WebGL 1: gradient background, soft shadow, the source video in a
// rounded rectangle under the virtual camera (zoom, pan, motion blur), the click ring and the
// cursor sprite. It keeps no timing: the caller hands it a frame and a FrameState.
import { backgroundPreset } from "./backgroundPresets";
import { interleaveChroma, planePlan, rgbToYuv, semiPlanarCopy, yuvPassThrough, yuvToRgb, type PlaneLayoutKind, type PlanePlan, type YuvConversion } from "./videoPlanes";
import type { FrameState } from "./zoomEngine";

export const RING_COLOUR = [236 / 255, 79 / 255, 39 / 255] as const;
export const BLUR_EXPOSURE_S = 1 / 60;
export const MAX_BLUR_SAMPLES = 16;
export const BLUR_THRESHOLD_PX = 0.5;
export const CURSOR_SIZE_FACTOR = 0.052;
export const CURSOR_SPRITE_PX = 128;
export const CURSOR_GLYPH_HEIGHT = 0.84;
const CURSOR_POINTS: readonly [number, number][] = [
  [0.02, 0.02],
  [0.02, 0.74],
  [0.22, 0.56],
  [0.34, 0.84],
  [0.46, 0.79],
  [0.34, 0.51],
  [0.6, 0.51],
];

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

// The video rectangle on a W x H canvas, y from the top.
export function videoRect(width: number, height: number, state: FrameState, sourceAspect: number): Rect {
  const px = width * state.background.padding;
  const py = height * state.background.padding;
  const cw = width - 2 * px;
  const ch = height - 2 * py;
  let w = cw;
  let h = state.cropToOutput ? ch : cw / sourceAspect;
  if (h > ch) {
    h = ch;
    w = h * sourceAspect;
  }
  return { x: (width - w) / 2, y: (height - h) / 2, w, h };
}

export interface BlurPlan {
  samples: number;
  travel: { scale: number; cx: number; cy: number };
}

// How far the camera moves during one 1/60 s exposure, and how many samples that takes.
export function motionBlurPlan(state: FrameState, rect: Rect): BlurPlan {
  const still: BlurPlan = { samples: 1, travel: { scale: 0, cx: 0, cy: 0 } };
  if (!state.motionBlur) return still;
  const { camera } = state;
  const travel = { scale: camera.velocity.scale * BLUR_EXPOSURE_S, cx: camera.velocity.cx * BLUR_EXPOSURE_S, cy: camera.velocity.cy * BLUR_EXPOSURE_S };
  const s = camera.scale;
  const lo = Math.max(s - travel.scale / 2, 0.01);
  const hi = Math.max(s + travel.scale / 2, 0.01);
  const z = Math.abs(1 / hi - 1 / lo) / 2;
  const x = ((Math.abs(travel.cx) + camera.viewW * z) * s * rect.w) / camera.viewW;
  const y = ((Math.abs(travel.cy) + camera.viewH * z) * s * rect.h) / camera.viewH;
  const length = Math.hypot(x, y);
  if (!(length >= BLUR_THRESHOLD_PX)) return still;
  return { samples: Math.min(MAX_BLUR_SAMPLES, Math.max(2, Math.ceil(length))), travel };
}

function centreOnAxis(c: number, zoom: number, view: number): number {
  const half = (0.5 * view) / zoom;
  if (half >= 0.5) return 0.5;
  return Math.min(Math.max(c, half), 1 - half);
}

// Per blur sample, the map from a point p of the video rectangle (0..1) to the source frame:
// source = p * (x, y) + (z, w). Sample i of n sits at f = (i + 0.5) / n − 0.5 of the exposure; its
// zoom never drops below min(scale, 1) and its centre stays inside the camera's bounds.
export function sampleMaps(state: FrameState, blur: BlurPlan, out = new Float32Array(4 * MAX_BLUR_SAMPLES)): Float32Array {
  const { camera } = state;
  for (let i = 0; i < blur.samples; i++) {
    const f = (i + 0.5) / blur.samples - 0.5;
    const zoom = Math.max(camera.scale + blur.travel.scale * f, Math.min(camera.scale, 1));
    const ax = camera.viewW / zoom;
    const ay = camera.viewH / zoom;
    out[4 * i] = ax;
    out[4 * i + 1] = ay;
    out[4 * i + 2] = centreOnAxis(camera.cx + blur.travel.cx * f, zoom, camera.viewW) - 0.5 * ax;
    out[4 * i + 3] = centreOnAxis(camera.cy + blur.travel.cy * f, zoom, camera.viewH) - 0.5 * ay;
  }
  return out;
}

// Where the cursor sprite goes in canvas pixels (y from the top), or null when it is not drawn.
export function cursorSprite(state: FrameState, rect: Rect): Rect | null {
  if (!(state.cursor.visible > 0)) return null;
  const { camera } = state;
  const u = ((state.cursor.x - camera.cx) * camera.scale) / camera.viewW + 0.5;
  const v = ((state.cursor.y - camera.cy) * camera.scale) / camera.viewH + 0.5;
  if (u < -0.05 || u > 1.05 || v < -0.05 || v > 1.05) return null;
  const tipX = rect.x + u * rect.w;
  const tipY = rect.y + v * rect.h;
  const side = (CURSOR_SIZE_FACTOR * rect.h * Math.max(0.1, state.cursor.scale)) / CURSOR_GLYPH_HEIGHT;
  return { x: tipX - (0.5 / CURSOR_SPRITE_PX + 0.02) * side, y: tipY - 0.02 * side, w: side, h: side };
}

function overlaps(a: Rect, b: Rect): boolean {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The four rectangles that cover `outer` around `inner` (whole pixels, empty ones left out).
function around(outer: Rect, inner: Rect): Rect[] {
  const right = outer.x + outer.w;
  const bottom = outer.y + outer.h;
  return [
    { x: outer.x, y: outer.y, w: outer.w, h: inner.y - outer.y },
    { x: outer.x, y: inner.y + inner.h, w: outer.w, h: bottom - inner.y - inner.h },
    { x: outer.x, y: inner.y, w: inner.x - outer.x, h: inner.h },
    { x: inner.x + inner.w, y: inner.y, w: right - inner.x - inner.w, h: inner.h },
  ].filter((e) => e.w > 0 && e.h > 0);
}

// The canvas split into whole-pixel rectangles (y from the top): `inner`, whose every pixel has
// the video's mask at 1 as the frame shader works it out (more than the corner radius plus two
// pixels from two edges at a corner, more than three pixels from the one edge along a side),
// `outside`, whose pixels are more than a pixel outside the video and show only the (shaded)
// background, and the `edges` between them. No inner ones when none fit.
export function frameRegions(width: number, height: number, rect: Rect, radius: number, align: { x: number; y: number } = { x: 1, y: 1 }): { inner: Rect[]; edges: Rect[]; outside: Rect[] } {
  const clampX = (x: number) => Math.min(width, Math.max(0, x));
  const clampY = (y: number) => Math.min(height, Math.max(0, y));
  // Boundaries on multiples of `align` (a packed plane's texels), rounded towards the edges.
  const [downX, upX] = [(x: number) => Math.floor(x / align.x) * align.x, (x: number) => Math.ceil(x / align.x) * align.x];
  const [downY, upY] = [(y: number) => Math.floor(y / align.y) * align.y, (y: number) => Math.ceil(y / align.y) * align.y];
  const ox = clampX(downX(Math.floor(rect.x - 2)));
  const oy = clampY(downY(Math.floor(rect.y - 2)));
  const outer = { x: ox, y: oy, w: clampX(upX(Math.ceil(rect.x + rect.w + 2))) - ox, h: clampY(upY(Math.ceil(rect.y + rect.h + 2))) - oy };
  const canvas = { x: 0, y: 0, w: width, h: height };
  const outside = outer.w > 0 && outer.h > 0 ? around(canvas, outer) : [canvas];
  if (!(outer.w > 0 && outer.h > 0)) return { inner: [], edges: [], outside };
  // The pixels at least `m` inside each edge, as [x0, y0, x1, y1].
  const box = (m: number): [number, number, number, number] => [
    clampX(upX(Math.floor(rect.x + m) + 1)),
    clampY(upY(Math.floor(rect.y + m) + 1)),
    clampX(downX(Math.ceil(rect.x + rect.w - m) - 1)),
    clampY(downY(Math.ceil(rect.y + rect.h - m) - 1)),
  ];
  const [ax0, ay0, ax1, ay1] = box(Math.max(radius, 1) + 2);
  const [bx0, by0, bx1, by1] = box(3);
  if (!(ax1 > ax0 && ay1 > ay0)) return { inner: [], edges: [outer], outside };
  const span = (x0: number, y0: number, x1: number, y1: number) => ({ x: x0, y: y0, w: x1 - x0, h: y1 - y0 });
  // A cross: the middle at full height and the sides between the corners.
  const inner = [span(ax0, by0, ax1, by1), span(bx0, ay0, ax0, ay1), span(ax1, ay0, bx1, ay1)];
  const corners = [span(bx0, by0, ax0, ay0), span(ax1, by0, bx1, ay0), span(bx0, ay1, ax0, by1), span(ax1, ay1, bx1, by1)];
  const nonEmpty = (r: Rect) => r.w > 0 && r.h > 0;
  return { inner: inner.filter(nonEmpty), edges: [...around(outer, span(bx0, by0, bx1, by1)), ...corners.filter(nonEmpty)], outside };
}

// Whether every sample's map sends the whole video rectangle (0..1) inside the source frame.
export function samplesInsideSource(maps: Float32Array, samples: number): boolean {
  for (let i = 0; i < samples; i++) {
    const [ax, ay, bx, by] = [maps[4 * i]!, maps[4 * i + 1]!, maps[4 * i + 2]!, maps[4 * i + 3]!];
    if (!(bx >= 0 && by >= 0 && bx + ax <= 1 && by + ay <= 1)) return false;
  }
  return true;
}

// The texels of a width x height source that the samples' maps can reach (with the neighbours a
// filtered read takes), as whole texels; null when they reach none.
export function sourceTexels(maps: Float32Array, samples: number, width: number, height: number): Rect | null {
  let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
  for (let i = 0; i < samples; i++) {
    const [ax, ay, bx, by] = [maps[4 * i]!, maps[4 * i + 1]!, maps[4 * i + 2]!, maps[4 * i + 3]!];
    x0 = Math.min(x0, bx, bx + ax);
    x1 = Math.max(x1, bx, bx + ax);
    y0 = Math.min(y0, by, by + ay);
    y1 = Math.max(y1, by, by + ay);
  }
  const left = Math.max(0, Math.floor(x0 * width) - 1);
  const top = Math.max(0, Math.floor(y0 * height) - 1);
  const right = Math.min(width, Math.ceil(x1 * width) + 1);
  const bottom = Math.min(height, Math.ceil(y1 * height) + 1);
  return right > left && bottom > top ? { x: left, y: top, w: right - left, h: bottom - top } : null;
}

// Blurred pictures from planar YUV read the source many times per pixel; from this many samples
// on, the texels they reach are first converted to RGB once, so each sample is one read.
export const RGB_COPY_FROM_SAMPLES = 3;

// The inner program gets its point of the video rectangle interpolated, not worked out per pixel.
const frameVertex = (inner: boolean, topRowFirst: boolean) => `
attribute vec2 a_pos;
${inner ? "uniform vec2 u_canvas;\nuniform vec4 u_rect;\nvarying vec2 v_p;" : ""}
void main() {
  gl_Position = vec4(a_pos, 0.0, 1.0);
${inner ? `  vec2 pixel = vec2(a_pos.x + 1.0, ${topRowFirst ? "a_pos.y + 1.0" : "1.0 - a_pos.y"}) * 0.5 * u_canvas;
  v_p = (pixel - u_rect.xy) / u_rect.zw;` : ""}
}
`;

// What a program writes: RGB pixels, or the planes of an NV12 picture packed into RGBA texels
// (four luma values of a row, or the U and V of two chroma samples), rows top first.
export type FrameOutput = "rgb" | "luma" | "chroma";

export interface FrameVariant {
  layout: number;
  blurred: boolean;
  // Drawn only well inside the video's rectangle, where neither mask nor shadow shows, only
  // outside it, where the video does not show, or on the edges between.
  region: "inner" | "edge" | "outside";
  ripple: boolean;
  // Every sample lands inside the source frame, so no pixel shows the background through it.
  sourceInside: boolean;
  output: FrameOutput;
  // Packed output read straight from the source planes (their conversion differs from the
  // output's only in range): the luma plane reads only Y, the chroma plane only UV.
  direct: boolean;
}

// A packed texel's image pixels: its first value's pixel centre and the step to the next one.
// Chroma samples sit in the middle of their 2 x 2 pixels.
const packedPixels = (output: FrameOutput) => `
uniform float u_chromaTop;
const float PACKED_DX = ${output === "luma" ? "1.0" : "2.0"};
vec2 packedFirst() {
${output === "luma" ? "  return vec2(4.0 * floor(gl_FragCoord.x) + 0.5, gl_FragCoord.y);" : "  return vec2(4.0 * floor(gl_FragCoord.x) + 1.0, 2.0 * (floor(gl_FragCoord.y) - u_chromaTop) + 1.0);"}
}
`;

const OUTPUT_CODE: Record<FrameOutput, number> = { rgb: 0, luma: 1, chroma: 2 };

// One program per frame layout and per kind of frame and region, so no pixel pays for a branch
// it never takes (software WebGL runs both sides of many).
const frameFragment = (v: FrameVariant, topRowFirst: boolean) => `
#define LAYOUT ${v.layout}
#define BLURRED ${v.blurred ? 1 : 0}
#define INNER ${v.region === "inner" ? 1 : 0}
#define OUTSIDE ${v.region === "outside" ? 1 : 0}
#define RIPPLE ${v.ripple ? 1 : 0}
#define SOURCE_INSIDE ${v.sourceInside ? 1 : 0}
#define TOP_ROW_FIRST ${topRowFirst ? 1 : 0}
#define OUTPUT ${OUTPUT_CODE[v.output]}
#define DIRECT ${v.direct ? 1 : 0}
precision highp float;
uniform vec2 u_canvas;
uniform vec4 u_rect;
uniform float u_radius;
uniform float u_shadow;
uniform vec3 u_top;
uniform vec3 u_bottom;
uniform sampler2D u_frame;
uniform sampler2D u_chromaU;
uniform sampler2D u_chromaV;
uniform mat3 u_yuv;
uniform vec3 u_yuvOffset;
uniform vec3 u_camera;
uniform vec2 u_view;
uniform float u_samples;
uniform vec4 u_map[${MAX_BLUR_SAMPLES}];
uniform vec4 u_ripple;
uniform vec3 u_ring;
// RGB to the output's Y, U and V: dot(row.xyz, rgb) + row.w.
uniform vec4 u_outY;
uniform vec4 u_outU;
uniform vec4 u_outV;
// The source's Y, U, V to the output's: yuv * scale + offset.
uniform vec3 u_directScale;
uniform vec3 u_directOffset;
#if INNER && OUTPUT == 0
varying vec2 v_p;
#endif
${v.output === "rgb" ? "" : packedPixels(v.output)}

float roundedBoxDistance(vec2 local, vec2 size, float radius) {
  vec2 q = abs(local - 0.5 * size) - 0.5 * size + radius;
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
}

vec2 chromaTexel(vec2 at) {
#if LAYOUT == 2
  return vec2(texture2D(u_chromaU, at).r, texture2D(u_chromaV, at).r);
#else
  return texture2D(u_chromaU, at).ra;
#endif
}

// The frame texture holds RGBA (0), BGRA (1), the Y plane of three planes (2) or of Y and
// interleaved UV (3).
vec3 frameColour(vec2 at) {
#if LAYOUT == 0
  return texture2D(u_frame, at).rgb;
#elif LAYOUT == 1
  return texture2D(u_frame, at).bgr;
#else
  return clamp(u_yuv * (vec3(texture2D(u_frame, at).r, chromaTexel(at)) - u_yuvOffset), 0.0, 1.0);
#endif
}

vec3 shaded(vec3 background, float d) {
  if (u_shadow <= 0.0) return background;
  float luma = dot(background, vec3(0.2126, 0.7152, 0.0722));
  float strength = (1.0 - smoothstep(0.0, 42.0, d)) * u_shadow * (1.0 - 0.55 * smoothstep(0.25, 0.9, luma));
  return mix(background, background * 0.35, clamp(strength, 0.0, 1.0));
}

// A sample outside the source shows the (shaded) background.
vec3 sampleAt(vec2 source, vec3 background, float d) {
  if (source.x < 0.0 || source.y < 0.0 || source.x > 1.0 || source.y > 1.0) return shaded(background, d);
  return frameColour(source);
}

// The colour of the image pixel centred at a point (y from the top), and its point of the video
// rectangle where the inside program has it already.
vec3 colourAt(vec2 pixel, vec2 p) {
  vec2 local = pixel - u_rect.xy;
  vec2 size = u_rect.zw;
  float inset = max(u_radius, 1.0) + 2.0;
  float d = -inset;
#if !SOURCE_INSIDE
  vec3 background = mix(u_top, u_bottom, pixel.y / u_canvas.y);
#endif
#if OUTSIDE
  return shaded(background, roundedBoxDistance(local, size, max(u_radius, 1.0)));
#else
#if !INNER
  // One distance serves the shadow and, for radii of a pixel or more, the mask. Well inside the
  // rectangle neither shows: most pixels skip both (software WebGL pays for every instruction).
  float mask = 1.0;
  bool inside = local.x > inset && local.y > inset && local.x < size.x - inset && local.y < size.y - inset;
  if (!inside) {
    d = roundedBoxDistance(local, size, max(u_radius, 1.0));
    if (u_radius <= 0.0) {
      mask = (local.x >= 0.0 && local.y >= 0.0 && local.x <= size.x && local.y <= size.y) ? 1.0 : 0.0;
    } else if (u_radius >= 1.0) {
      mask = 1.0 - smoothstep(-1.0, 1.0, d);
    } else {
      mask = 1.0 - smoothstep(-1.0, 1.0, roundedBoxDistance(local, size, u_radius));
    }
  }
  if (mask <= 0.0) return shaded(background, d);
  p = local / size;
#endif

#if SOURCE_INSIDE
#define SAMPLE(at) frameColour(at)
#else
#define SAMPLE(at) sampleAt(at, background, d)
#endif
  // Each sample's camera is worked out once per frame on the CPU: source = p * xy + zw.
#if BLURRED
  vec3 colour = vec3(0.0);
  for (int i = 0; i < ${MAX_BLUR_SAMPLES}; i++) {
    if (float(i) >= u_samples) break;
    colour += SAMPLE(p * u_map[i].xy + u_map[i].zw);
  }
  colour /= u_samples;
#else
  vec3 colour = SAMPLE(p * u_map[0].xy + u_map[0].zw);
#endif

#if RIPPLE
  vec2 ringCentre = (u_ripple.xy - u_camera.yz) * u_camera.x / u_view + 0.5;
  vec2 delta = p - ringCentre;
  delta.x *= size.x / size.y;
  float age = u_ripple.z;
  float radius = mix(0.012, 0.055, age);
  float band = 1.0 - smoothstep(0.0, 0.0045, abs(length(delta) - radius));
  colour = mix(colour, u_ring, band * (1.0 - age));
#endif

#if !INNER
  // Only the rounded edge mixes in the background; inside, the shadow never shows.
  if (mask < 1.0) colour = mix(shaded(background, d), colour, mask);
#endif
  return colour;
#endif
}

#if DIRECT
// The source's own Y, or U and V, at a point of the video rectangle (averaged over the samples).
vec3 directAt(vec2 p) {
  vec3 yuv = vec3(0.0);
#if BLURRED
  for (int i = 0; i < ${MAX_BLUR_SAMPLES}; i++) {
    if (float(i) >= u_samples) break;
    vec2 at = p * u_map[i].xy + u_map[i].zw;
#else
  {
    vec2 at = p * u_map[0].xy + u_map[0].zw;
#endif
#if OUTPUT == 1
    yuv.x += texture2D(u_frame, at).r;
#else
    yuv.yz += chromaTexel(at);
#endif
  }
#if BLURRED
  yuv /= u_samples;
#endif
  return yuv * u_directScale + u_directOffset;
}
#endif

void main() {
#if OUTPUT == 0
#if TOP_ROW_FIRST
  vec2 pixel = gl_FragCoord.xy;
#else
  vec2 pixel = vec2(gl_FragCoord.x, u_canvas.y - gl_FragCoord.y);
#endif
#if INNER
  gl_FragColor = vec4(colourAt(pixel, v_p), 1.0);
#else
  gl_FragColor = vec4(colourAt(pixel, vec2(0.0)), 1.0);
#endif
#else
  vec2 first = packedFirst();
  vec2 p = (first - u_rect.xy) / u_rect.zw;
  vec2 dx = vec2(PACKED_DX, 0.0);
  vec2 dp = dx / u_rect.zw;
#if OUTPUT == 1
#if DIRECT
  gl_FragColor = vec4(directAt(p).x, directAt(p + dp).x, directAt(p + 2.0 * dp).x, directAt(p + 3.0 * dp).x);
#else
  vec3 y = u_outY.xyz;
  gl_FragColor = vec4(dot(y, colourAt(first, p)), dot(y, colourAt(first + dx, p + dp)), dot(y, colourAt(first + 2.0 * dx, p + 2.0 * dp)), dot(y, colourAt(first + 3.0 * dx, p + 3.0 * dp))) + u_outY.w;
#endif
#else
#if DIRECT
  gl_FragColor = vec4(directAt(p).yz, directAt(p + dp).yz);
#else
  vec3 a = colourAt(first, p);
  vec3 b = colourAt(first + dx, p + dp);
  gl_FragColor = vec4(dot(u_outU.xyz, a), dot(u_outV.xyz, a), dot(u_outU.xyz, b), dot(u_outV.xyz, b)) + vec4(u_outU.w, u_outV.w, u_outU.w, u_outV.w);
#endif
#endif
#endif
}
`;

// Converts YUV planes to RGB texel for texel: each fragment of the copy reads the planes at its
// own texel's centre.
const COPY_VERTEX = `
attribute vec2 a_pos;
void main() { gl_Position = vec4(a_pos, 0.0, 1.0); }
`;

const copyFragment = (layout: number) => `
#define LAYOUT ${layout}
precision highp float;
uniform vec2 u_size;
uniform sampler2D u_frame;
uniform sampler2D u_chromaU;
uniform sampler2D u_chromaV;
uniform mat3 u_yuv;
uniform vec3 u_yuvOffset;
void main() {
  vec2 at = gl_FragCoord.xy / u_size;
#if LAYOUT == 2
  vec2 chroma = vec2(texture2D(u_chromaU, at).r, texture2D(u_chromaV, at).r);
#else
  vec2 chroma = texture2D(u_chromaU, at).ra;
#endif
  gl_FragColor = vec4(clamp(u_yuv * (vec3(texture2D(u_frame, at).r, chroma) - u_yuvOffset), 0.0, 1.0), 1.0);
}
`;

const spriteVertex = (topRowFirst: boolean) => `
attribute vec2 a_pos;
uniform vec2 u_canvas;
uniform vec4 u_rect;
varying vec2 v_uv;
void main() {
  vec2 pixel = u_rect.xy + a_pos * u_rect.zw;
  vec2 clip = pixel / u_canvas * 2.0 - 1.0;
  gl_Position = vec4(clip.x, ${topRowFirst ? "clip.y" : "-clip.y"}, 0.0, 1.0);
  v_uv = a_pos;
}
`;

const SPRITE_FRAGMENT = `
precision mediump float;
uniform sampler2D u_sprite;
uniform float u_opacity;
varying vec2 v_uv;
void main() { gl_FragColor = texture2D(u_sprite, v_uv) * u_opacity; }
`;

// The cursor over a packed plane in two blended draws, since each of a texel's values has its own
// coverage: the first multiplies the values under the sprite by 1 − alpha, the second adds the
// sprite's premultiplied colour converted.
const spritePackedFragment = (output: FrameOutput) => `
precision highp float;
uniform sampler2D u_sprite;
uniform float u_opacity;
uniform vec4 u_rect;
uniform float u_multiply;
uniform vec4 u_outY;
uniform vec4 u_outU;
uniform vec4 u_outV;
${packedPixels(output)}
vec4 spriteAt(vec2 pixel) {
  vec2 uv = (pixel - u_rect.xy) / u_rect.zw;
  if (uv.x < 0.0 || uv.y < 0.0 || uv.x > 1.0 || uv.y > 1.0) return vec4(0.0);
  return texture2D(u_sprite, uv) * u_opacity;
}
void main() {
  vec2 first = packedFirst();
  vec2 dx = vec2(PACKED_DX, 0.0);
  vec4 a = spriteAt(first);
  vec4 b = spriteAt(first + dx);
${
  output === "luma"
    ? `  vec4 c = spriteAt(first + 2.0 * dx);
  vec4 d = spriteAt(first + 3.0 * dx);
  vec4 alpha = vec4(a.a, b.a, c.a, d.a);
  vec4 value = vec4(dot(u_outY.xyz, a.rgb), dot(u_outY.xyz, b.rgb), dot(u_outY.xyz, c.rgb), dot(u_outY.xyz, d.rgb)) + u_outY.w * alpha;`
    : `  vec4 alpha = vec4(a.a, a.a, b.a, b.a);
  vec4 value = vec4(dot(u_outU.xyz, a.rgb), dot(u_outV.xyz, a.rgb), dot(u_outU.xyz, b.rgb), dot(u_outV.xyz, b.rgb)) + vec4(u_outU.w, u_outV.w, u_outU.w, u_outV.w) * alpha;`
}
  gl_FragColor = u_multiply > 0.5 ? 1.0 - alpha : value;
}
`;

export type TextureSource = TexImageSource;

function bakeCursorSprite(): HTMLCanvasElement | OffscreenCanvas {
  const canvas: HTMLCanvasElement | OffscreenCanvas =
    typeof document !== "undefined" ? Object.assign(document.createElement("canvas"), { width: CURSOR_SPRITE_PX, height: CURSOR_SPRITE_PX }) : new OffscreenCanvas(CURSOR_SPRITE_PX, CURSOR_SPRITE_PX);
  const ctx = canvas.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
  if (!ctx) throw new Error("2D canvas is not available to bake the cursor sprite.");
  ctx.beginPath();
  CURSOR_POINTS.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x * CURSOR_SPRITE_PX, y * CURSOR_SPRITE_PX) : ctx.lineTo(x * CURSOR_SPRITE_PX, y * CURSOR_SPRITE_PX)));
  ctx.closePath();
  ctx.lineJoin = "round";
  ctx.lineCap = "round";
  ctx.lineWidth = Math.max(2, CURSOR_SPRITE_PX * 0.05);
  ctx.strokeStyle = "rgba(245, 245, 245, 1)";
  ctx.stroke();
  ctx.fillStyle = "rgba(20, 20, 20, 1)";
  ctx.fill();
  return canvas;
}

type Uniforms = Record<string, WebGLUniformLocation | null>;

const LAYOUT_CODE: Record<PlaneLayoutKind, number> = { rgba: 0, bgra: 1, i420: 2, nv12: 3 };
const IDENTITY3 = new Float32Array([1, 0, 0, 0, 1, 0, 0, 0, 1]);

// The colour space of packed pictures, as an encoder's frames are tagged.
export const PACKED_COLOUR_SPACE = { primaries: "bt709", transfer: "bt709", matrix: "bt709", fullRange: false } as const;
const PACKED_YUV = rgbToYuv(PACKED_COLOUR_SPACE.matrix, PACKED_COLOUR_SPACE.fullRange);
// A packed texel holds four pixels of a luma row, or two chroma samples of 2 x 2 pixels each.
const PACKED_ALIGN: Record<Exclude<FrameOutput, "rgb">, { x: number; y: number }> = { luma: { x: 4, y: 1 }, chroma: { x: 4, y: 2 } };

// The texels of a packed plane that cover an image rectangle, in a framebuffer whose chroma rows
// follow the height luma rows; null when none.
export function packedTexels(r: Rect, output: Exclude<FrameOutput, "rgb">, width: number, height: number): Rect | null {
  const { x: ax, y: ay } = PACKED_ALIGN[output];
  const rows = height / ay;
  const x0 = Math.max(0, Math.floor(r.x / ax));
  const x1 = Math.min(width / ax, Math.ceil((r.x + r.w) / ax));
  const y0 = Math.max(0, Math.floor(r.y / ay));
  const y1 = Math.min(rows, Math.ceil((r.y + r.h) / ay));
  if (!(x1 > x0 && y1 > y0)) return null;
  return { x: x0, y: (output === "chroma" ? height : 0) + y0, w: x1 - x0, h: y1 - y0 };
}

export class ZoomCompositor {
  private readonly gl: WebGLRenderingContext;
  private readonly framePrograms = new Map<string, { program: WebGLProgram; uniforms: Uniforms }>();
  private readonly spriteProgram: WebGLProgram;
  private readonly spriteUniforms: Uniforms;
  private readonly regionBuffer: WebGLBuffer;
  private readonly regionVertices = new Float32Array(12 * 8);
  private readonly unitQuad: WebGLBuffer;
  private readonly frameTexture: WebGLTexture;
  // The chroma planes of a planar frame (U, or interleaved UV, then V).
  private readonly chromaTextures: [WebGLTexture, WebGLTexture];
  private readonly textureSizes = new Map<WebGLTexture, string>();
  private layout = 0;
  // Counts uploads, so an RGB copy knows which frame it holds.
  private uploads = 0;
  private planeSize = { width: 0, height: 0 };
  private rgbCopy: { texture: WebGLTexture; framebuffer: WebGLFramebuffer; width: number; height: number; upload: number; texels: Rect | null } | null = null;
  private rgbCopyRefused = false;
  private readonly copyPrograms = new Map<number, { program: WebGLProgram; uniforms: Uniforms }>();
  // A packed compositor's framebuffer: NV12 planes as RGBA texels (see readPacked).
  private packedTarget: { texture: WebGLTexture; framebuffer: WebGLFramebuffer; width: number; height: number } | null = null;
  private packedRefused = false;
  private packedChroma: Uint16Array | null = null;
  private readonly packedSprites = new Map<FrameOutput, { program: WebGLProgram; uniforms: Uniforms }>();
  private yuv: YuvConversion = { matrix: IDENTITY3, offset: [0, 0, 0] };
  private staging: Uint8Array | null = null;
  private readonly sampleMapBuffer = new Float32Array(4 * MAX_BLUR_SAMPLES);
  private stagingBusy = false;
  private readonly cursorTexture: WebGLTexture;
  private readonly sourceAspect: number;
  readonly cursorGlyphHeight = CURSOR_GLYPH_HEIGHT;
  private disposed = false;
  // What the canvas shows around the video, while it is kept.
  private keptOutside: string | null = null;
  // The frame and state the kept canvas shows: a picture of the same again is not drawn (a take's
  // frame held for two output frames under a camera at rest).
  private keptPicture: string | null = null;

  // topRowFirst draws the picture upside down on screen, so that readPixels (bottom row first)
  // reads it top row first, as an encoder wants it. A canvas that only this compositor sizes and
  // draws (ownsCanvas) keeps the background around the video from one picture to the next.
  constructor(
    readonly canvas: HTMLCanvasElement | OffscreenCanvas,
    sourceAspect?: number | null,
    private readonly topRowFirst = false,
    private readonly ownsCanvas = false,
    // Pictures drawn as NV12 planes for an encoder, not on the canvas (where the canvas's width is
    // a multiple of four and its height even, and the context draws to textures).
    private readonly packed = false,
  ) {
    const gl = canvas.getContext("webgl", { preserveDrawingBuffer: true, alpha: false, antialias: false }) as WebGLRenderingContext | null;
    if (!gl) throw new Error("WebGL is not available in this window.");
    this.gl = gl;
    this.sourceAspect = sourceAspect && Number.isFinite(sourceAspect) && sourceAspect > 0 ? sourceAspect : 16 / 9;
    // The RGB program is made up front, so a context that cannot compile it fails here.
    this.frameProgram({ layout: 0, blurred: false, region: "edge", ripple: false, sourceInside: false, output: "rgb", direct: false });
    this.spriteProgram = this.program(spriteVertex(topRowFirst), SPRITE_FRAGMENT);
    this.spriteUniforms = this.uniforms(this.spriteProgram, ["u_canvas", "u_rect", "u_sprite", "u_opacity"]);
    this.regionBuffer = this.buffer([]);
    this.unitQuad = this.buffer([0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 1]);
    this.frameTexture = this.texture();
    // Black until the first frame arrives.
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array([0, 0, 0, 255]));
    this.chromaTextures = [this.texture(), this.texture()];
    this.cursorTexture = this.texture();
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bakeCursorSprite());
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
  }

  uploadFrame(frame: TextureSource): void {
    if (this.disposed) return;
    const gl = this.gl;
    gl.bindTexture(gl.TEXTURE_2D, this.frameTexture);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, frame);
    this.textureSizes.delete(this.frameTexture);
    this.layout = 0;
    this.uploads += 1;
  }

  // A decoded frame's planes copied out and uploaded as they are; the shader converts YUV.
  // Formats without a plane plan take the texImage2D path.
  async uploadVideoFrame(frame: VideoFrame): Promise<void> {
    if (this.disposed) return;
    const rect = frame.visibleRect;
    const width = rect?.width ?? frame.codedWidth;
    const height = rect?.height ?? frame.codedHeight;
    const plan = planePlan(frame.format, width, height);
    if (!plan || typeof frame.copyTo !== "function") return this.uploadFrame(frame);
    const semi = semiPlanarCopy(plan);
    const size = semi ? semi.size : plan.size;
    // An overlapping upload gets a buffer of its own.
    const shared = !this.stagingBusy;
    let bytes = shared ? this.staging : null;
    if (!bytes || bytes.byteLength < size) bytes = new Uint8Array(size);
    if (shared) {
      this.staging = bytes;
      this.stagingBusy = true;
    }
    try {
      await frame.copyTo(bytes, { layout: semi ? semi.copyLayout : plan.planes.map((p) => ({ offset: p.offset, stride: p.stride })) });
      if (this.disposed) return;
      if (semi) interleaveChroma(bytes, semi);
      const upload = semi ? semi.upload : plan;
      this.uploadPlanes(upload, bytes);
      const colour = frame.colorSpace;
      this.yuv = plan.kind === "i420" || plan.kind === "nv12" ? yuvToRgb(colour?.matrix, colour?.fullRange, height) : { matrix: IDENTITY3, offset: [0, 0, 0] };
      this.layout = LAYOUT_CODE[upload.kind];
    } finally {
      if (shared) this.stagingBusy = false;
    }
  }

  private uploadPlanes(plan: PlanePlan, bytes: Uint8Array): void {
    const gl = this.gl;
    const targets = [this.frameTexture, ...this.chromaTextures];
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    plan.planes.slice(0, 3).forEach((p, i) => {
      const texture = targets[i]!;
      const format = p.channels === 4 ? gl.RGBA : p.channels === 2 ? gl.LUMINANCE_ALPHA : gl.LUMINANCE;
      const data = bytes.subarray(p.offset, p.offset + p.stride * p.height);
      const size = `${format}:${p.width}x${p.height}`;
      gl.bindTexture(gl.TEXTURE_2D, texture);
      // Same size as before: replace the texels without reallocating.
      if (this.textureSizes.get(texture) === size) gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, p.width, p.height, format, gl.UNSIGNED_BYTE, data);
      else {
        gl.texImage2D(gl.TEXTURE_2D, 0, format, p.width, p.height, 0, format, gl.UNSIGNED_BYTE, data);
        this.textureSizes.set(texture, size);
      }
    });
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 4);
    this.planeSize = { width: plan.planes[0]!.width, height: plan.planes[0]!.height };
    this.uploads += 1;
  }

  // The texels the samples reach converted once to RGB, for a blurred picture from YUV planes;
  // null where the context cannot draw to a texture.
  private rgbSource(maps: Float32Array, samples: number): WebGLTexture | null {
    const gl = this.gl;
    const { width, height } = this.planeSize;
    const texels = sourceTexels(maps, samples, width, height);
    if (!texels || this.rgbCopyRefused) return null;
    let copy = this.rgbCopy;
    if (!copy || copy.width !== width || copy.height !== height) {
      this.deleteRgbCopy();
      const target = this.textureTarget(width, height);
      if (!target) {
        this.rgbCopyRefused = true;
        return null;
      }
      copy = this.rgbCopy = { ...target, width, height, upload: -1, texels: null };
    }
    const held = copy.texels;
    const covered = held !== null && held.x <= texels.x && held.y <= texels.y && held.x + held.w >= texels.x + texels.w && held.y + held.h >= texels.y + texels.h;
    if (copy.upload === this.uploads && covered) return copy.texture;
    const made = this.copyProgram(this.layout);
    gl.bindFramebuffer(gl.FRAMEBUFFER, copy.framebuffer);
    gl.viewport(0, 0, width, height);
    gl.useProgram(made.program);
    // Texel rows go up the framebuffer as they go up the texture.
    this.bindQuad(made.program, this.regionQuads([texels], width, height, true));
    this.bindFrameTextures(this.frameTexture);
    const u = made.uniforms;
    gl.uniform2f(u.u_size!, width, height);
    gl.uniform1i(u.u_frame!, 0);
    gl.uniform1i(u.u_chromaU!, 1);
    gl.uniform1i(u.u_chromaV!, 2);
    gl.uniformMatrix3fv(u.u_yuv!, false, this.yuv.matrix);
    gl.uniform3f(u.u_yuvOffset!, ...this.yuv.offset);
    gl.drawArrays(gl.TRIANGLES, 0, 6);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    copy.upload = this.uploads;
    copy.texels = texels;
    return copy.texture;
  }

  // An RGBA texture to draw to and its framebuffer; null where the context cannot draw to one.
  private textureTarget(width: number, height: number): { texture: WebGLTexture; framebuffer: WebGLFramebuffer } | null {
    const gl = this.gl;
    const texture = this.texture();
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, width, height, 0, gl.RGBA, gl.UNSIGNED_BYTE, null);
    const framebuffer = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    const complete = gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE;
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    if (framebuffer && complete) return { texture, framebuffer };
    gl.deleteTexture(texture);
    if (framebuffer) gl.deleteFramebuffer(framebuffer);
    return null;
  }

  // The packed framebuffer of the canvas's size (a quarter as wide, half as tall again), or null
  // where pictures go to the canvas.
  private packedFramebuffer(): { framebuffer: WebGLFramebuffer; width: number; height: number } | null {
    const { width, height } = this.canvas;
    if (!this.packed || this.packedRefused || width % 4 !== 0 || height % 2 !== 0 || width === 0) return null;
    const [w, h] = [width / 4, height + height / 2];
    if (this.packedTarget?.width === w && this.packedTarget.height === h) return this.packedTarget;
    this.deletePackedTarget();
    const target = this.textureTarget(w, h);
    if (!target) {
      this.packedRefused = true;
      return null;
    }
    this.packedTarget = { ...target, width: w, height: h };
    return this.packedTarget;
  }

  private deletePackedTarget(): void {
    if (!this.packedTarget) return;
    this.gl.deleteFramebuffer(this.packedTarget.framebuffer);
    this.gl.deleteTexture(this.packedTarget.texture);
    this.packedTarget = null;
  }

  // Whether pictures are drawn as NV12 planes, for readPacked.
  get drawsPacked(): boolean {
    return this.packedFramebuffer() !== null;
  }

  // The last picture as I420, top row first (width x height luma bytes, then the U and the V
  // plane); false where pictures go to the canvas. The encoder takes I420 only; the chroma is
  // drawn interleaved, so each sample reads the source's UV once.
  readPacked(into: Uint8Array): boolean {
    const target = this.packedFramebuffer();
    if (!target || this.disposed) return false;
    const gl = this.gl;
    const { width, height } = this.canvas;
    const luma = width * height;
    const chroma = luma / 4;
    if (!this.packedChroma || this.packedChroma.length !== chroma) this.packedChroma = new Uint16Array(chroma);
    const uv = this.packedChroma;
    gl.bindFramebuffer(gl.FRAMEBUFFER, target.framebuffer);
    gl.readPixels(0, 0, target.width, height, gl.RGBA, gl.UNSIGNED_BYTE, into.subarray(0, luma));
    gl.readPixels(0, height, target.width, height / 2, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(uv.buffer));
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    // Each UV pair is one 16-bit value, U in its low byte on every little-endian host.
    const u = into.subarray(luma, luma + chroma);
    const v = into.subarray(luma + chroma, luma + 2 * chroma);
    for (let i = 0; i < chroma; i++) {
      const pair = uv[i]!;
      u[i] = pair;
      v[i] = pair >> 8;
    }
    return true;
  }

  private copyProgram(layout: number): { program: WebGLProgram; uniforms: Uniforms } {
    let made = this.copyPrograms.get(layout);
    if (!made) {
      const program = this.program(COPY_VERTEX, copyFragment(layout));
      made = { program, uniforms: this.uniforms(program, ["u_size", "u_frame", "u_chromaU", "u_chromaV", "u_yuv", "u_yuvOffset"]) };
      this.copyPrograms.set(layout, made);
    }
    return made;
  }

  private deleteRgbCopy(): void {
    if (!this.rgbCopy) return;
    this.gl.deleteFramebuffer(this.rgbCopy.framebuffer);
    this.gl.deleteTexture(this.rgbCopy.texture);
    this.rgbCopy = null;
  }

  private bindFrameTextures(frame: WebGLTexture): void {
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE1);
    gl.bindTexture(gl.TEXTURE_2D, this.chromaTextures[0]);
    gl.activeTexture(gl.TEXTURE2);
    gl.bindTexture(gl.TEXTURE_2D, this.chromaTextures[1]);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, frame);
  }

  render(state: FrameState): void {
    if (this.disposed) return;
    const gl = this.gl;
    const width = this.canvas.width;
    const height = this.canvas.height;
    const picture = this.ownsCanvas ? JSON.stringify([this.uploads, width, height, state]) : null;
    if (picture !== null && picture === this.keptPicture) return;
    this.keptPicture = null;
    const rect = videoRect(width, height, state, this.sourceAspect);
    const blur = motionBlurPlan(state, rect);
    const preset = backgroundPreset(state.background.preset);
    const maps = sampleMaps(state, blur, this.sampleMapBuffer);
    const radius = state.background.cornerRadius;
    const regions = frameRegions(width, height, rect, radius);
    const r = state.ripple;

    gl.disable(gl.BLEND);
    const rgb = blur.samples >= RGB_COPY_FROM_SAMPLES && this.layout >= 2 ? this.rgbSource(maps, blur.samples) : null;
    const kind = { layout: rgb ? 0 : this.layout, blurred: blur.samples > 1, ripple: state.ripple !== null };
    const packed = this.packedFramebuffer();
    const target = packed ?? { width, height };
    gl.bindFramebuffer(gl.FRAMEBUFFER, packed?.framebuffer ?? null);
    gl.viewport(0, 0, target.width, target.height);
    this.bindFrameTextures(rgb ?? this.frameTexture);
    const sourceInside = samplesInsideSource(maps, blur.samples);
    const passThrough = packed && kind.layout >= 2 && !kind.ripple && sourceInside ? yuvPassThrough(this.yuv, PACKED_YUV) : null;
    // The inside of the video takes a program without mask, shadow or background, the outside one
    // without the video; only the edges between pay for both.
    const outsideKey = this.ownsCanvas ? JSON.stringify([width, height, rect, state.background, preset]) : null;
    const keepOutside = outsideKey !== null && outsideKey === this.keptOutside;
    const outputs: FrameOutput[] = packed ? ["luma", "chroma"] : ["rgb"];
    for (const output of outputs) {
      // A packed plane's regions keep to whole texels.
      const planeRegions = output === "rgb" ? regions : frameRegions(width, height, rect, radius, PACKED_ALIGN[output]);
      const place = (rects: Rect[]) => (output === "rgb" ? rects : rects.flatMap((q) => packedTexels(q, output, width, height) ?? []));
      const passes: [FrameVariant, Rect[]][] = [
        [{ layout: 0, blurred: false, ripple: false, region: "outside", sourceInside: false, output, direct: false }, keepOutside ? [] : planeRegions.outside],
        [{ ...kind, region: "edge", sourceInside: false, output, direct: false }, planeRegions.edges],
        [{ ...kind, region: "inner", sourceInside, output, direct: output !== "rgb" && passThrough !== null }, planeRegions.inner],
      ];
      for (const [variant, rects] of passes) {
        const placed = place(rects);
        if (placed.length === 0) continue;
        const frame = this.frameProgram(variant);
        const u = frame.uniforms;
        gl.useProgram(frame.program);
        this.bindQuad(frame.program, this.regionQuads(placed, target.width, target.height, packed !== null || this.topRowFirst));
        gl.uniform1i(u.u_frame!, 0);
        gl.uniform1i(u.u_chromaU!, 1);
        gl.uniform1i(u.u_chromaV!, 2);
        gl.uniformMatrix3fv(u.u_yuv!, false, this.yuv.matrix);
        gl.uniform3f(u.u_yuvOffset!, ...this.yuv.offset);
        gl.uniform2f(u.u_canvas!, width, height);
        gl.uniform4f(u.u_rect!, rect.x, rect.y, rect.w, rect.h);
        gl.uniform1f(u.u_radius!, radius);
        gl.uniform1f(u.u_shadow!, state.background.shadow);
        gl.uniform3f(u.u_top!, ...preset.top);
        gl.uniform3f(u.u_bottom!, ...preset.bottom);
        gl.uniform3f(u.u_camera!, state.camera.scale, state.camera.cx, state.camera.cy);
        gl.uniform2f(u.u_view!, state.camera.viewW, state.camera.viewH);
        gl.uniform1f(u.u_samples!, blur.samples);
        gl.uniform4fv(u["u_map[0]"]!, maps);
        gl.uniform4f(u.u_ripple!, r?.x ?? 0, r?.y ?? 0, r?.age ?? 0, r ? 1 : 0);
        gl.uniform3f(u.u_ring!, ...RING_COLOUR);
        if (packed) this.packedUniforms(u, height);
        if (variant.direct) {
          gl.uniform3f(u.u_directScale!, ...passThrough!.scale);
          gl.uniform3f(u.u_directOffset!, ...passThrough!.offset);
        }
        gl.drawArrays(gl.TRIANGLES, 0, 6 * placed.length);
      }
    }

    const sprite = cursorSprite(state, rect);
    // A cursor drawn over the background is painted over with the next picture's.
    this.keptOutside = sprite && regions.outside.some((o) => overlaps(o, sprite)) ? null : outsideKey;
    this.keptPicture = picture;
    if (sprite) {
      gl.enable(gl.BLEND);
      if (packed) this.packedSprite(sprite, state.cursor.visible, packed, width, height);
      else {
        const s = this.spriteUniforms;
        gl.useProgram(this.spriteProgram);
        this.bindQuad(this.spriteProgram, this.unitQuad);
        gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
        gl.activeTexture(gl.TEXTURE0);
        gl.bindTexture(gl.TEXTURE_2D, this.cursorTexture);
        gl.uniform1i(s.u_sprite!, 0);
        gl.uniform2f(s.u_canvas!, width, height);
        gl.uniform4f(s.u_rect!, sprite.x, sprite.y, sprite.w, sprite.h);
        gl.uniform1f(s.u_opacity!, Math.min(1, state.cursor.visible));
        gl.drawArrays(gl.TRIANGLES, 0, 6);
      }
      gl.disable(gl.BLEND);
    }
    if (packed) gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  private packedUniforms(u: Uniforms, height: number): void {
    const gl = this.gl;
    gl.uniform4fv(u.u_outY!, PACKED_YUV.subarray(0, 4));
    gl.uniform4fv(u.u_outU!, PACKED_YUV.subarray(4, 8));
    gl.uniform4fv(u.u_outV!, PACKED_YUV.subarray(8, 12));
    gl.uniform1f(u.u_chromaTop!, height);
  }

  // The cursor over both packed planes: each plane's values under it scaled by 1 − alpha, then
  // the sprite's converted colour added.
  private packedSprite(sprite: Rect, visible: number, packed: { width: number; height: number }, width: number, height: number): void {
    const gl = this.gl;
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, this.cursorTexture);
    for (const output of ["luma", "chroma"] as const) {
      const texels = packedTexels(sprite, output, width, height);
      if (!texels) continue;
      let made = this.packedSprites.get(output);
      if (!made) {
        const program = this.program(COPY_VERTEX, spritePackedFragment(output));
        made = { program, uniforms: this.uniforms(program, ["u_sprite", "u_opacity", "u_rect", "u_multiply", "u_outY", "u_outU", "u_outV", "u_chromaTop"]) };
        this.packedSprites.set(output, made);
      }
      const u = made.uniforms;
      gl.useProgram(made.program);
      this.bindQuad(made.program, this.regionQuads([texels], packed.width, packed.height, true));
      gl.uniform1i(u.u_sprite!, 0);
      gl.uniform1f(u.u_opacity!, Math.min(1, visible));
      gl.uniform4f(u.u_rect!, sprite.x, sprite.y, sprite.w, sprite.h);
      this.packedUniforms(u, height);
      gl.blendFunc(gl.ZERO, gl.SRC_COLOR);
      gl.uniform1f(u.u_multiply!, 1);
      gl.drawArrays(gl.TRIANGLES, 0, 6);
      gl.blendFunc(gl.ONE, gl.ONE);
      gl.uniform1f(u.u_multiply!, 0);
      gl.drawArrays(gl.TRIANGLES, 0, 6);
    }
  }

  dispose(loseContext = false): void {
    if (this.disposed) return;
    this.disposed = true;
    const gl = this.gl;
    gl.deleteTexture(this.frameTexture);
    for (const t of this.chromaTextures) gl.deleteTexture(t);
    this.deleteRgbCopy();
    this.deletePackedTarget();
    for (const c of this.copyPrograms.values()) gl.deleteProgram(c.program);
    for (const c of this.packedSprites.values()) gl.deleteProgram(c.program);
    this.staging = null;
    gl.deleteTexture(this.cursorTexture);
    gl.deleteBuffer(this.regionBuffer);
    gl.deleteBuffer(this.unitQuad);
    for (const f of this.framePrograms.values()) gl.deleteProgram(f.program);
    this.framePrograms.clear();
    gl.deleteProgram(this.spriteProgram);
    if (loseContext) gl.getExtension("WEBGL_lose_context")?.loseContext();
  }

  private frameProgram(variant: FrameVariant): { program: WebGLProgram; uniforms: Uniforms } {
    const key = JSON.stringify(variant);
    let made = this.framePrograms.get(key);
    if (!made) {
      const program = this.program(frameVertex(variant.region === "inner" && variant.output === "rgb", this.topRowFirst), frameFragment(variant, this.topRowFirst));
      made = {
        program,
        uniforms: this.uniforms(program, ["u_canvas", "u_rect", "u_radius", "u_shadow", "u_top", "u_bottom", "u_frame", "u_chromaU", "u_chromaV", "u_yuv", "u_yuvOffset", "u_camera", "u_view", "u_samples", "u_map[0]", "u_ripple", "u_ring", "u_outY", "u_outU", "u_outV", "u_directScale", "u_directOffset", "u_chromaTop"]),
      };
      this.framePrograms.set(key, made);
    }
    return made;
  }

  // Pixel rectangles (y from the top, or from the bottom with rowsUp) as two triangles each, in
  // clip space.
  private regionQuads(rects: Rect[], width: number, height: number, rowsUp: boolean): WebGLBuffer {
    const gl = this.gl;
    const data = this.regionVertices;
    let n = 0;
    const yClip = (y: number) => (rowsUp ? (2 * y) / height - 1 : 1 - (2 * y) / height);
    for (const q of rects) {
      const [l, r, t, b] = [(2 * q.x) / width - 1, (2 * (q.x + q.w)) / width - 1, yClip(q.y), yClip(q.y + q.h)];
      data.set([l, t, r, t, l, b, l, b, r, t, r, b], n);
      n += 12;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, this.regionBuffer);
    gl.bufferData(gl.ARRAY_BUFFER, data.subarray(0, n), gl.DYNAMIC_DRAW);
    return this.regionBuffer;
  }

  private program(vertexSource: string, fragmentSource: string): WebGLProgram {
    const gl = this.gl;
    const shader = (type: number, source: string) => {
      const s = gl.createShader(type);
      if (!s) throw new Error("Could not create WebGL shader.");
      gl.shaderSource(s, source);
      gl.compileShader(s);
      if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) {
        const log = gl.getShaderInfoLog(s) || "unknown error";
        gl.deleteShader(s);
        throw new Error(`WebGL shader compile failed: ${log}`);
      }
      return s;
    };
    const vertex = shader(gl.VERTEX_SHADER, vertexSource);
    const fragment = shader(gl.FRAGMENT_SHADER, fragmentSource);
    const program = gl.createProgram();
    if (!program) throw new Error("Could not create WebGL program.");
    gl.attachShader(program, vertex);
    gl.attachShader(program, fragment);
    gl.linkProgram(program);
    gl.deleteShader(vertex);
    gl.deleteShader(fragment);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      const log = gl.getProgramInfoLog(program) || "unknown error";
      gl.deleteProgram(program);
      throw new Error(`WebGL program link failed: ${log}`);
    }
    return program;
  }

  private uniforms(program: WebGLProgram, names: string[]): Uniforms {
    return Object.fromEntries(names.map((n) => [n, this.gl.getUniformLocation(program, n)]));
  }

  private buffer(data: number[]): WebGLBuffer {
    const gl = this.gl;
    const b = gl.createBuffer();
    if (!b) throw new Error("WebGL is not available in this window.");
    gl.bindBuffer(gl.ARRAY_BUFFER, b);
    gl.bufferData(gl.ARRAY_BUFFER, new Float32Array(data), gl.STATIC_DRAW);
    return b;
  }

  private texture(): WebGLTexture {
    const gl = this.gl;
    const t = gl.createTexture();
    if (!t) throw new Error("WebGL is not available in this window.");
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    return t;
  }

  private bindQuad(program: WebGLProgram, buffer: WebGLBuffer): void {
    const gl = this.gl;
    const at = gl.getAttribLocation(program, "a_pos");
    gl.bindBuffer(gl.ARRAY_BUFFER, buffer);
    gl.enableVertexAttribArray(at);
    gl.vertexAttribPointer(at, 2, gl.FLOAT, false, 0, 0);
  }
}
