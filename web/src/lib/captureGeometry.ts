// Geometry shared by the capture pages. Page coordinates are CSS pixels of a window that covers
// one monitor (points from that monitor's origin); targets are in global display points.

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface Point {
  x: number;
  y: number;
}

// A monitor as the window shell reports it: physical pixels and a scale factor.
export interface ShellMonitor {
  name?: string | null;
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

// What capture_window_at_point answers, possibly extended by the page; other spellings of the
// optional fields are read too (see windowTargetFromCandidate).
export interface CaptureWindowCandidate {
  windowId: number;
  ownerName: string;
  title?: string | null;
  bounds: Rect;
  frameAtSelection?: Rect | null;
  selectedPoint?: Point;
  ownerBundleId?: string | null;
  ownerPid?: number | null;
  candidateSource?: string | null;
  candidateTimestamp?: string | number | null;
  [key: string]: unknown;
}

export type RegionTarget = { kind: "region"; x: number; y: number; width: number; height: number };

export interface WindowTarget {
  kind: "window";
  window_id: number;
  owner_name: string;
  title?: string | null;
  x: number;
  y: number;
  width: number;
  height: number;
  frame_at_selection: Rect;
  selected_point?: Point;
  owner_bundle_id?: string;
  owner_pid?: number;
  owner_process_id?: number;
  candidate_source?: string;
  source?: string;
  candidate_timestamp?: string;
  timestamp?: string;
}

export type CaptureTarget = RegionTarget | WindowTarget | { kind: "display"; display_index: number };

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function isValidRect(v: unknown): v is Rect {
  if (typeof v !== "object" || v === null) return false;
  const r = v as Record<string, unknown>;
  return finite(r.x) && finite(r.y) && finite(r.width) && finite(r.height);
}

export function isValidPoint(v: unknown): v is Point {
  if (typeof v !== "object" || v === null) return false;
  const p = v as Record<string, unknown>;
  return finite(p.x) && finite(p.y);
}

const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

export function rectFromPoints(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), width: Math.abs(a.x - b.x), height: Math.abs(a.y - b.y) };
}

export function effectiveScale(factor: unknown): number {
  return finite(factor) && factor > 0 ? factor : 1;
}

// Without a monitor the window's own size at the origin stands in.
export function monitorLogicalRect(monitor: ShellMonitor | null | undefined): Rect {
  if (!monitor) return { x: 0, y: 0, width: window.innerWidth, height: window.innerHeight };
  const s = effectiveScale(monitor.scaleFactor);
  return {
    x: monitor.position.x / s,
    y: monitor.position.y / s,
    width: monitor.size.width / s,
    height: monitor.size.height / s,
  };
}

export function toGlobalPoint(point: Point, monitor: Rect): Point {
  return { x: point.x + monitor.x, y: point.y + monitor.y };
}

export function toLocalRect(rect: Rect, monitor: Rect): Rect {
  return { x: rect.x - monitor.x, y: rect.y - monitor.y, width: rect.width, height: rect.height };
}

export function candidateFrame(candidate: CaptureWindowCandidate): Rect {
  const c = candidate as Record<string, unknown>;
  for (const key of ["frameAtSelection", "frame_at_selection"]) {
    if (isValidRect(c[key])) return c[key] as Rect;
  }
  return candidate.bounds;
}

export function candidateLocalFrame(candidate: CaptureWindowCandidate, monitor: Rect): Rect {
  return toLocalRect(candidateFrame(candidate), monitor);
}

function firstValidPoint(...values: unknown[]): Point | undefined {
  return values.find(isValidPoint) as Point | undefined;
}

export function candidateWithSelection(candidate: CaptureWindowCandidate, point: Point): CaptureWindowCandidate {
  const copy: CaptureWindowCandidate = { ...candidate, frameAtSelection: candidateFrame(candidate) };
  const selected = firstValidPoint(candidate.selectedPoint, candidate["selected_point"], point);
  if (selected) copy.selectedPoint = selected;
  else delete copy.selectedPoint;
  return copy;
}

export function regionTargetFromRect(rect: Rect, monitor: Rect): RegionTarget {
  return { kind: "region", x: rect.x + monitor.x, y: rect.y + monitor.y, width: rect.width, height: rect.height };
}

export function windowTargetFromCandidate(candidate: CaptureWindowCandidate): WindowTarget {
  const c = candidate as Record<string, unknown>;
  const frame = candidateFrame(candidate);
  const target: WindowTarget = {
    kind: "window",
    window_id: candidate.windowId,
    owner_name: candidate.ownerName,
    x: frame.x,
    y: frame.y,
    width: frame.width,
    height: frame.height,
    frame_at_selection: frame,
  };
  if ("title" in c && c.title !== undefined) target.title = c.title as string | null;
  const selected = firstValidPoint(c.selectedPoint, c.selected_point);
  if (selected) target.selected_point = selected;
  const bundle = [c.ownerBundleId, c.owner_bundle_id, c.bundleId].find(nonBlank);
  if (bundle !== undefined) target.owner_bundle_id = bundle;
  const pid = [c.ownerPid, c.owner_pid, c.ownerProcessId, c.owner_process_id, c.pid].find(finite);
  if (pid !== undefined) {
    target.owner_pid = pid;
    target.owner_process_id = pid;
  }
  const source = [c.candidateSource, c.candidate_source, c.source].find(nonBlank);
  if (source !== undefined) {
    target.candidate_source = source;
    target.source = source;
  }
  for (const v of [c.candidateTimestamp, c.candidate_timestamp, c.timestamp, c.capturedAt, c.captured_at]) {
    const text = finite(v) ? String(v) : nonBlank(v) ? v : undefined;
    if (text !== undefined) {
      target.candidate_timestamp = text;
      target.timestamp = text;
      break;
    }
  }
  return target;
}

// Halves round upward, as Math.round does.
export function pixelSizeLabel(rect: Rect, ratio: number): string {
  return `${Math.round(rect.width * ratio)} \u00d7 ${Math.round(rect.height * ratio)}`;
}
