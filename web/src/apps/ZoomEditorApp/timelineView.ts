// The zoomable timeline's view: how far it zooms, which part of the take it shows, its ticks,
// and how wheel, pinch, the zoom slider and the playhead move it.
export const CLOSEST_VIEW_MS = 5_000;
const TICK_STEPS_MS = [100, 200, 500, 1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000, 300000, 600000, 1800000, 3600000];
const LINE_PX = 16;
const FOLLOW_LEAD = 0.05;

export interface TimelineView {
  zoom: number;
  startMs: number;
}

export function maxZoom(durationMs: number): number {
  return Math.max(1, durationMs / CLOSEST_VIEW_MS);
}

export function visibleMs(view: TimelineView, durationMs: number): number {
  return durationMs / view.zoom;
}

export function clampView(view: TimelineView, durationMs: number): TimelineView {
  const zoom = Math.min(Math.max(view.zoom, 1), maxZoom(durationMs));
  const span = durationMs / zoom;
  const startMs = Math.min(Math.max(view.startMs, 0), Math.max(0, durationMs - span));
  return { zoom, startMs };
}

export function pxPerMs(view: TimelineView, durationMs: number, widthPx: number): number {
  const span = visibleMs(view, durationMs);
  return span > 0 ? widthPx / span : 0;
}

export function timeAtPx(view: TimelineView, durationMs: number, widthPx: number, x: number): number {
  const k = pxPerMs(view, durationMs, widthPx);
  return k > 0 ? view.startMs + x / k : 0;
}

export function pxAtTime(view: TimelineView, durationMs: number, widthPx: number, t: number): number {
  return (t - view.startMs) * pxPerMs(view, durationMs, widthPx);
}

// The first step wide enough to label: 56 px below a second, 44 px from a second up.
export function tickStepMs(view: TimelineView, durationMs: number, widthPx: number): number {
  const k = pxPerMs(view, durationMs, widthPx);
  for (const step of TICK_STEPS_MS) if (step * k >= (step < 1000 ? 56 : 44)) return step;
  return TICK_STEPS_MS[TICK_STEPS_MS.length - 1]!;
}

export function tickLabel(ms: number, stepMs: number): string {
  const minutes = Math.floor(ms / 60_000);
  const seconds = (ms - minutes * 60_000) / 1000;
  if (stepMs < 1000) return `${minutes}:${seconds.toFixed(1).padStart(4, "0")}`;
  return `${minutes}:${String(Math.round(seconds)).padStart(2, "0")}`;
}

export function ticks(view: TimelineView, durationMs: number, widthPx: number): { ms: number; label: string }[] {
  const step = tickStepMs(view, durationMs, widthPx);
  const end = view.startMs + visibleMs(view, durationMs);
  const out: { ms: number; label: string }[] = [];
  for (let t = Math.ceil(view.startMs / step) * step; t <= end + 0.5; t += step) out.push({ ms: t, label: tickLabel(t, step) });
  return out;
}

// A ruler label's width in pixels at the ruler's 11 px tabular figures (digits 0.6 em, ":" and "."
// about half that), a little generous so neighbours never touch.
export function labelWidthPx(label: string): number {
  let w = 0;
  for (const c of label) w += /\d/.test(c) ? 7 : 3.5;
  return w;
}

const LABEL_GAP_PX = 8;
// Labels start clear of the playhead's head at the lane's left edge.
export const LABEL_START_PX = 6;

// Where each tick's label goes: centred on its tick, moved inside the lane at its ends, and left
// out (null) where it would touch the label before it.
export function labelLefts(ticksAt: readonly { x: number; label: string }[], widthPx: number): (number | null)[] {
  let end = -Infinity;
  return ticksAt.map(({ x, label }) => {
    const w = labelWidthPx(label);
    const left = Math.min(Math.max(x - w / 2, LABEL_START_PX), Math.max(0, widthPx - w));
    if (left < end + LABEL_GAP_PX) return null;
    end = left + w;
    return left;
  });
}

// Zooms to `zoom` keeping the time under x (pixels from the lane's left edge) in place.
export function zoomAround(view: TimelineView, durationMs: number, widthPx: number, zoom: number, x: number): TimelineView {
  const anchor = timeAtPx(view, durationMs, widthPx, x);
  const next = Math.min(Math.max(zoom, 1), maxZoom(durationMs));
  const k = widthPx / (durationMs / next);
  return clampView({ zoom: next, startMs: anchor - x / k }, durationMs);
}

export interface WheelInput {
  deltaX: number;
  deltaY: number;
  deltaMode: number; // 0 pixels, 1 lines, 2 pages
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  x: number;
}

export function wheelView(view: TimelineView, durationMs: number, widthPx: number, e: WheelInput): TimelineView {
  const unit = e.deltaMode === 1 ? LINE_PX : e.deltaMode === 2 ? widthPx : 1;
  const dx = e.deltaX * unit;
  const dy = e.deltaY * unit;
  if (e.ctrlKey || e.metaKey) {
    return zoomAround(view, durationMs, widthPx, view.zoom * Math.exp(-Math.min(30, Math.max(-30, dy)) * 0.01), e.x);
  }
  if (view.zoom <= 1) return view;
  const along = e.shiftKey ? (Math.abs(dx) > 0 ? dx : dy) : Math.abs(dx) > Math.abs(dy) ? dx : 0;
  if (along === 0) return view;
  const k = pxPerMs(view, durationMs, widthPx);
  return clampView({ zoom: view.zoom, startMs: view.startMs + along / k }, durationMs);
}

// Keeps the playhead in sight: outside the view it is brought to 5% from the left edge.
export function followPlayhead(view: TimelineView, durationMs: number, widthPx: number, playheadMs: number): TimelineView {
  const span = visibleMs(view, durationMs);
  const k = pxPerMs(view, durationMs, widthPx);
  const margin = Math.max(1, k > 0 ? 0.5 / k : 1);
  if (playheadMs >= view.startMs - margin && playheadMs <= view.startMs + span + margin) return view;
  return clampView({ zoom: view.zoom, startMs: playheadMs - span * FOLLOW_LEAD }, durationMs);
}

// The "Timeline zoom" slider: 0..1 maps to 1..maximum zoom on a log scale.
export function zoomForSlider(value: number, durationMs: number): number {
  return Math.pow(maxZoom(durationMs), Math.min(1, Math.max(0, value)));
}

export function sliderForZoom(zoom: number, durationMs: number): number {
  const m = maxZoom(durationMs);
  return m > 1 ? Math.log(Math.max(1, zoom)) / Math.log(m) : 0;
}

// The slider's anchor: the playhead when it is in view, else the middle.
export function sliderView(view: TimelineView, durationMs: number, widthPx: number, value: number, playheadMs: number): TimelineView {
  const x = pxAtTime(view, durationMs, widthPx, playheadMs);
  const anchor = x >= 0 && x <= widthPx ? x : widthPx / 2;
  return zoomAround(view, durationMs, widthPx, zoomForSlider(value, durationMs), anchor);
}
