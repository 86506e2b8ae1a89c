// The virtual camera: damped springs that follow the zoom blocks and the recorded pointer, and
// the automatic zoom blocks made from clusters of clicks. Pure and deterministic for given times,
// so the preview, still frames and exports show the same motion.
import {
  firstIndexWhere,
  newZoomBlockId,
  type BackgroundPresetId,
  type EffectSettings,
  type KeptSpan,
  type OutputAspect,
  type ZoomBlock,
} from "./editDocument";
import type { PointerTrack } from "./pointerTrack";

export const CLUSTER_GAP_MS = 1_800;
export const CLUSTER_HOLD_MS = 1_400;
export const BLOCK_MERGE_MS = 900;
export const EASE_IN_MS = 550;
export const EASE_OUT_MS = 900;
export const REPLAY_STEP_MS = 1000 / 60;
export const REPLAY_LOOK_BACK_MS = 700;
export const REPLAY_LIMIT_MS = 10_000;
export const CURSOR_FADE_MS = 400;
export const RIPPLE_LIFE_MS = 550;
const MOVE_THRESHOLD = 0.002;
const SPRING_SUBSTEP_S = 0.004;
const SPRING_MAX_DT_S = 0.25;

export interface SpringParams {
  stiffness: number;
  damping: number;
  mass: number;
}
const SPRING_REST = 1e-6;
export const CAMERA_SPRING: SpringParams = { stiffness: 170, damping: 26, mass: 1 };
export const CURSOR_SPRING: SpringParams = { stiffness: 120, damping: 22, mass: 1 };

export class CameraSpring {
  velocity = 0;
  target: number;
  constructor(
    public position: number,
    readonly params: SpringParams,
  ) {
    this.target = position;
  }

  reset(value: number): void {
    this.position = value;
    this.target = value;
    this.velocity = 0;
  }

  step(dtSeconds: number): void {
    const dt = Math.min(SPRING_MAX_DT_S, Math.max(0, dtSeconds));
    if (dt === 0) return;
    const n = Math.ceil(dt / SPRING_SUBSTEP_S - 1e-9);
    const h = dt / n;
    const { stiffness, damping, mass } = this.params;
    for (let i = 0; i < n; i++) {
      const force = -stiffness * (this.position - this.target) - damping * this.velocity;
      this.velocity += (force / mass) * h;
      this.position += this.velocity * h;
    }
    // Settled far below a pixel: at rest exactly, so pictures of a camera at rest are the same
    // picture (an export draws a held frame once).
    if (Math.abs(this.position - this.target) < SPRING_REST && Math.abs(this.velocity) < SPRING_REST * 10) {
      this.position = this.target;
      this.velocity = 0;
    }
  }
}

export interface Click {
  t: number;
  x: number;
  y: number;
}

interface PathPoint {
  t: number;
  x: number;
  y: number;
  lastMovedMs: number;
}

export interface FrameState {
  camera: {
    scale: number;
    cx: number;
    cy: number;
    viewW: number;
    viewH: number;
    velocity: { scale: number; cx: number; cy: number };
  };
  cropToOutput: boolean;
  motionBlur: boolean;
  cursor: { x: number; y: number; scale: number; visible: number };
  ripple: { x: number; y: number; age: number } | null;
  background: { preset: BackgroundPresetId; padding: number; cornerRadius: number; shadow: number };
}

function clamp01(v: number): number {
  return Math.min(1, Math.max(0, v));
}

function smoothstepOver(t: number, a: number, b: number): number {
  if (!(b > a)) return 1;
  const u = clamp01((t - a) / (b - a));
  return u * u * (3 - 2 * u);
}

export function clickList(track: PointerTrack): Click[] {
  return track.events.filter((e) => e.k === "down").map((e) => ({ t: e.t, x: e.x, y: e.y }));
}

function cursorPath(track: PointerTrack): PathPoint[] {
  const path: PathPoint[] = [];
  let lastMoved: number | null = null;
  let prev: { x: number; y: number } | null = null;
  for (const e of track.events) {
    if (prev && Math.hypot(e.x - prev.x, e.y - prev.y) > MOVE_THRESHOLD) lastMoved = e.t;
    path.push({ t: e.t, x: e.x, y: e.y, lastMovedMs: lastMoved ?? e.t });
    prev = e;
  }
  return path;
}

export function automaticZoomBlocks(clicks: readonly Click[], intensity: number, nowMs: number = Date.now()): ZoomBlock[] {
  const scale = 1 + Math.max(0, intensity);
  const blocks: ZoomBlock[] = [];
  let i = 0;
  while (i < clicks.length) {
    const first = clicks[i]!;
    let last = first;
    let sx = first.x;
    let sy = first.y;
    let n = 1;
    i += 1;
    while (i < clicks.length && clicks[i]!.t - last.t <= CLUSTER_GAP_MS) {
      last = clicks[i]!;
      sx += last.x;
      sy += last.y;
      n += 1;
      i += 1;
    }
    const cx = sx / n;
    const cy = sy / n;
    const startMs = Math.max(0, first.t);
    const endMs = last.t + CLUSTER_HOLD_MS;
    const prev = blocks[blocks.length - 1];
    if (prev && startMs <= prev.endMs + BLOCK_MERGE_MS) {
      prev.endMs = Math.max(prev.endMs, endMs);
      prev.cx = (prev.cx + cx) / 2;
      prev.cy = (prev.cy + cy) / 2;
    } else {
      blocks.push({ id: newZoomBlockId(nowMs), source: "auto", startMs, endMs, scale, cx, cy });
    }
  }
  return blocks;
}

export function outputAspectRatio(aspect: OutputAspect): number | null {
  switch (aspect) {
    case "16:9":
      return 16 / 9;
    case "1:1":
      return 1;
    case "9:16":
      return 9 / 16;
    default:
      return null;
  }
}

// The pixel size of an output frame with `size` on its long side ("source" is always `size`
// wide); both sides even, as video encoders want them.
export function outputSizeForAspect(aspect: OutputAspect, sourceAspect: number, size: number): { width: number; height: number } {
  const even = (n: number) => Math.max(2, Math.round(n / 2) * 2);
  const ratio = outputAspectRatio(aspect) ?? sourceAspect;
  if (aspect === "source" || ratio >= 1) return { width: size, height: even(size / ratio) };
  return { width: even(size * ratio), height: size };
}

// The part of the source visible at zoom 1 for the output shape.
export function viewSize(aspect: OutputAspect, sourceAspect: number): { w: number; h: number } {
  const r = outputAspectRatio(aspect);
  if (r === null) return { w: 1, h: 1 };
  return r >= sourceAspect ? { w: 1, h: sourceAspect / r } : { w: r / sourceAspect, h: 1 };
}

// Keeps the view inside the source.
export function clampCentre(c: number, scale: number, span: number): number {
  const half = (0.5 * span) / scale;
  if (!(half < 0.5)) return 0.5;
  return Math.min(1 - half, Math.max(half, c));
}

export interface CameraTarget {
  scale: number;
  cx: number;
  cy: number;
  weight: number;
}

export function blockTarget(blocks: readonly ZoomBlock[], t: number): CameraTarget {
  if (blocks.length === 0) return { scale: 1, cx: 0.5, cy: 0.5, weight: 0 };
  const next = firstIndexWhere(blocks.length, (i) => blocks[i]!.startMs > t);
  const P = next > 0 ? blocks[next - 1]! : null;
  const N = next < blocks.length ? blocks[next]! : null;
  if (P && t <= P.endMs) return { scale: P.scale, cx: P.cx, cy: P.cy, weight: 1 };
  const eP = P ? clamp01(1 - (t - P.endMs) / EASE_OUT_MS) : 0;
  const eN = N ? clamp01(1 - (N.startMs - t) / EASE_IN_MS) : 0;
  const weight = Math.max(eP, eN);
  const terms: number[] = [];
  if (P) terms.push((P.scale - 1) * eP);
  if (N) terms.push((N.scale - 1) * eN);
  const rise = Math.max(...terms);
  const scale = 1 + rise;
  let cx: number;
  let cy: number;
  if (!N) {
    cx = P ? P.cx : 0.5;
    cy = P ? P.cy : 0.5;
  } else if (!P) {
    cx = N.cx;
    cy = N.cy;
  } else {
    let m: number;
    if (N.startMs - P.endMs < EASE_OUT_MS + EASE_IN_MS) m = smoothstepOver(t, P.endMs, N.startMs);
    else if (eP > 0) m = 0;
    else if (eN > 0) m = 1;
    else m = smoothstepOver(t, P.endMs + EASE_OUT_MS, N.startMs - EASE_IN_MS);
    cx = P.cx + (N.cx - P.cx) * m;
    cy = P.cy + (N.cy - P.cy) * m;
  }
  return { scale, cx, cy, weight };
}

export class ZoomEngine {
  private blocks: ZoomBlock[] = [];
  private readonly path: PathPoint[];
  private readonly clicks: Click[];
  private effects: EffectSettings;
  private readonly sourceAspect: number;
  private readonly scale = new CameraSpring(1, CAMERA_SPRING);
  private readonly centreX = new CameraSpring(0.5, CAMERA_SPRING);
  private readonly centreY = new CameraSpring(0.5, CAMERA_SPRING);
  private readonly cursorX: CameraSpring;
  private readonly cursorY: CameraSpring;
  private lastMs: number | null = null;

  constructor(track: PointerTrack, sourceAspect: number | null, effects: EffectSettings, blocks?: readonly ZoomBlock[] | null) {
    this.path = cursorPath(track);
    this.clicks = clickList(track);
    this.effects = effects;
    this.sourceAspect = sourceAspect && Number.isFinite(sourceAspect) && sourceAspect > 0 ? sourceAspect : 16 / 9;
    this.setZoomBlocks(blocks ?? (effects.zoom.auto ? automaticZoomBlocks(this.clicks, effects.zoom.intensity) : []));
    const start = this.cursorAt(0);
    this.cursorX = new CameraSpring(start.x, CURSOR_SPRING);
    this.cursorY = new CameraSpring(start.y, CURSOR_SPRING);
  }

  get zoomBlocks(): readonly ZoomBlock[] {
    return this.blocks;
  }

  setEffectSettings(effects: EffectSettings): void {
    this.effects = effects;
  }

  setZoomBlocks(blocks: readonly ZoomBlock[]): void {
    this.blocks = blocks.slice().sort((a, b) => a.startMs - b.startMs);
  }

  private view(): { w: number; h: number } {
    return viewSize(this.effects.output.aspect, this.sourceAspect);
  }

  cursorAt(t: number): { x: number; y: number; sinceMoveMs: number } {
    const path = this.path;
    if (path.length === 0) return { x: 0.5, y: 0.5, sinceMoveMs: Infinity };
    const after = firstIndexWhere(path.length, (i) => path[i]!.t > t);
    const i = Math.max(0, after - 1);
    const p = path[i]!;
    const q = path[i + 1];
    let x = p.x;
    let y = p.y;
    if (q && q.t > p.t && t > p.t) {
      const f = Math.min(1, (t - p.t) / (q.t - p.t));
      x = p.x + (q.x - p.x) * f;
      y = p.y + (q.y - p.y) * f;
    }
    return { x, y, sinceMoveMs: t - p.lastMovedMs };
  }

  cameraTarget(t: number): { scale: number; cx: number; cy: number } {
    const target = blockTarget(this.blocks, t);
    const view = this.view();
    if ((view.w < 1 || view.h < 1) && this.path.length > 0) {
      let rx = 0;
      let ry = 0;
      for (let i = -6; i <= 6; i++) {
        const w = 7 - Math.abs(i);
        const p = this.cursorAt(t + 100 * i);
        rx += p.x * w;
        ry += p.y * w;
      }
      rx /= 49;
      ry /= 49;
      return { scale: target.scale, cx: rx + (target.cx - rx) * target.weight, cy: ry + (target.cy - ry) * target.weight };
    }
    return { scale: target.scale, cx: target.cx, cy: target.cy };
  }

  seek(t: number): void {
    const target = this.cameraTarget(t);
    this.scale.reset(target.scale);
    this.centreX.reset(target.cx);
    this.centreY.reset(target.cy);
    const cursor = this.cursorAt(t);
    this.cursorX.reset(cursor.x);
    this.cursorY.reset(cursor.y);
    this.lastMs = t;
  }

  evaluate(t: number): FrameState {
    const dt = this.lastMs === null ? 0 : Math.max(0, (t - this.lastMs) / 1000);
    this.lastMs = t;
    const target = this.cameraTarget(t);
    this.scale.target = target.scale;
    this.centreX.target = target.cx;
    this.centreY.target = target.cy;
    this.scale.step(dt);
    this.centreX.step(dt);
    this.centreY.step(dt);

    const view = this.view();
    const s = this.scale.position;
    const vs = this.scale.velocity;
    const rate = (c: number, vc: number, span: number) =>
      (clampCentre(c + vc * 0.001, s + vs * 0.001, span) - clampCentre(c - vc * 0.001, s - vs * 0.001, span)) / 0.002;

    const cursor = this.cursorAt(t);
    this.cursorX.target = cursor.x;
    this.cursorY.target = cursor.y;
    this.cursorX.step(dt);
    this.cursorY.step(dt);

    const idle = this.effects.cursor.hideWhenIdleMs;
    let visible: number;
    if (this.path.length === 0) visible = 0;
    else if (idle <= 0) visible = 1;
    else visible = clamp01(1 - (cursor.sinceMoveMs - idle) / CURSOR_FADE_MS);

    let ripple: FrameState["ripple"] = null;
    if (this.effects.clicks.ripple) {
      const after = firstIndexWhere(this.clicks.length, (i) => this.clicks[i]!.t > t);
      const click = after > 0 ? this.clicks[after - 1]! : null;
      if (click && t - click.t <= RIPPLE_LIFE_MS) ripple = { x: click.x, y: click.y, age: (t - click.t) / RIPPLE_LIFE_MS };
    }

    const bg = this.effects.background;
    return {
      camera: {
        scale: s,
        cx: clampCentre(this.centreX.position, s, view.w),
        cy: clampCentre(this.centreY.position, s, view.h),
        viewW: view.w,
        viewH: view.h,
        velocity: { scale: vs, cx: rate(this.centreX.position, this.centreX.velocity, view.w), cy: rate(this.centreY.position, this.centreY.velocity, view.h) },
      },
      cropToOutput: this.effects.output.aspect !== "source",
      motionBlur: this.effects.camera.motionBlur,
      cursor: { x: this.cursorX.position, y: this.cursorY.position, scale: this.effects.cursor.size, visible },
      ripple,
      background: { preset: bg.preset, padding: bg.padding, cornerRadius: bg.cornerRadius, shadow: bg.shadow },
    };
  }

  // Where replaying the springs for `t` starts: early enough to settle into any block nearby,
  // never before the first 60 Hz frame of t's kept span (playback and export seek there).
  replayAnchor(t: number, spans: readonly KeptSpan[]): number {
    let a = t - REPLAY_LOOK_BACK_MS;
    for (let i = this.blocks.length - 1; i >= 0; i--) {
      const b = this.blocks[i]!;
      if (b.startMs - EASE_IN_MS < a && b.endMs + EASE_OUT_MS > a - REPLAY_LOOK_BACK_MS) a = b.startMs - EASE_IN_MS;
    }
    let spanAnchor = 0;
    const lastStarted = firstIndexWhere(spans.length, (i) => spans[i]!.startMs > t) - 1;
    for (let i = lastStarted; i >= 0; i--) {
      const span = spans[i]!;
      const grid = Math.ceil(span.outputStartMs / REPLAY_STEP_MS - 0.000001) * REPLAY_STEP_MS;
      if (grid < span.outputStartMs + (span.endMs - span.startMs)) {
        spanAnchor = Math.min(t, span.startMs + Math.max(0, grid - span.outputStartMs));
        break;
      }
    }
    return Math.max(0, a, t - REPLAY_LIMIT_MS, spanAnchor);
  }

  evaluateWithHistory(t: number, spans: readonly KeptSpan[]): FrameState {
    const anchor = this.replayAnchor(t, spans);
    this.seek(anchor);
    for (let k = 1; ; k++) {
      const time = anchor + k * REPLAY_STEP_MS;
      if (!(time < t)) break;
      this.evaluate(time);
    }
    return this.evaluate(t);
  }
}
