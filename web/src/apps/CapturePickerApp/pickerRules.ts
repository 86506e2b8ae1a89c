// The picker's pure rules: limits, resizing and where the toolbar goes. All in page points.
import { rectFromPoints, type Point, type Rect } from "../../lib/captureGeometry";
import type { BarPosition } from "../../lib/recorderSettings";

export const RESIZE_MINIMUM = 100;
export const POINTER_IDLE_MS = 250;
export const TOOLBAR_HEIGHT = 48;
export const TOOLBAR_GAP = 14;
export const TOOLBAR_MARGIN = 12;
export const TOOLBAR_MAX_WIDTH = 240;
export const TOOLBAR_MIN_WIDTH = 220;

export const RESIZE_HANDLES = ["nw", "n", "ne", "e", "se", "s", "sw", "w"] as const;
export type ResizeHandle = (typeof RESIZE_HANDLES)[number];

export type CapturePurpose = "recording" | "screenshot";
export type PickerMode = "region" | "window";

export interface PickerSession {
  sessionId: number;
  purpose?: CapturePurpose | null;
  initialMode?: PickerMode | null;
  scrolling?: boolean | null;
  screenshotRegionFlowId?: number | null;
  screenshotActionOverrides?: unknown;
  hideObstructingWindows?: boolean | null;
  [key: string]: unknown;
}

export function purposeOf(session: PickerSession): CapturePurpose {
  return session.purpose === "screenshot" ? "screenshot" : "recording";
}

export function minimumSelectionSize(session: PickerSession): number {
  if (purposeOf(session) === "recording") return 100;
  return session.scrolling === true ? 80 : 1;
}

export function meetsMinimum(rect: Rect | null, minimum: number): boolean {
  return rect !== null && rect.width >= minimum && rect.height >= minimum;
}

// An empty range (high below low) gives its midpoint rather than either end.
export function clampWithin(value: number, low: number, high: number): number {
  if (high < low) return (low + high) / 2;
  return Math.min(Math.max(value, low), high);
}

export function clampPointToMonitor(point: Point, monitor: Rect): Point {
  return {
    x: clampWithin(point.x, 0, Math.max(0, monitor.width)),
    y: clampWithin(point.y, 0, Math.max(0, monitor.height)),
  };
}

// Keeps a rectangle inside the monitor (page coordinates: the origin plays no part).
export function clampRectToMonitor(rect: Rect, monitor: Rect): Rect {
  const W = Math.max(0, monitor.width);
  const H = Math.max(0, monitor.height);
  const width = clampWithin(rect.width, 0, W);
  const height = clampWithin(rect.height, 0, H);
  return {
    x: clampWithin(rect.x, 0, Math.max(0, W - width)),
    y: clampWithin(rect.y, 0, Math.max(0, H - height)),
    width,
    height,
  };
}

export function drawRect(start: Point, current: Point, monitor: Rect): Rect {
  const a = clampPointToMonitor(start, monitor);
  const b = clampPointToMonitor(current, monitor);
  return clampRectToMonitor(rectFromPoints(a, b), monitor);
}

export function moveRect(start: Rect, from: Point, to: Point, monitor: Rect): Rect {
  return clampRectToMonitor({ ...start, x: start.x + (to.x - from.x), y: start.y + (to.y - from.y) }, monitor);
}

export function resizeRect(start: Rect, handle: ResizeHandle, to: Point, monitor: Rect): Rect {
  const p = clampPointToMonitor(to, monitor);
  let L = start.x;
  let R = start.x + start.width;
  let T = start.y;
  let B = start.y + start.height;
  if (handle.includes("w")) L = clampWithin(p.x, 0, R - RESIZE_MINIMUM);
  if (handle.includes("e")) R = clampWithin(p.x, L + RESIZE_MINIMUM, monitor.width);
  if (handle.includes("n")) T = clampWithin(p.y, 0, B - RESIZE_MINIMUM);
  if (handle.includes("s")) B = clampWithin(p.y, T + RESIZE_MINIMUM, monitor.height);
  return clampRectToMonitor({ x: L, y: T, width: R - L, height: B - T }, monitor);
}

export interface ToolbarPlacement {
  // The toolbar's centre line and its top edge, and its width.
  left: number;
  top: number;
  width: number;
}

// Below the selection when it fits, else above it, else inside near its bottom edge.
export function toolbarPlacement(rect: Rect, windowWidth: number, windowHeight: number): ToolbarPlacement {
  const Ww = Math.max(0, windowWidth);
  const Wh = Math.max(0, windowHeight);
  const width = Math.min(TOOLBAR_MAX_WIDTH, Math.max(TOOLBAR_MIN_WIDTH, Ww - 2 * TOOLBAR_MARGIN));
  const left = clampWithin(rect.x + rect.width / 2, TOOLBAR_MARGIN + width / 2, Ww - TOOLBAR_MARGIN - width / 2);
  const bottom = rect.y + rect.height;
  let top: number;
  if (bottom + TOOLBAR_GAP + TOOLBAR_HEIGHT <= Wh - TOOLBAR_MARGIN) top = bottom + TOOLBAR_GAP;
  else if (rect.y - TOOLBAR_GAP - TOOLBAR_HEIGHT >= TOOLBAR_MARGIN) top = rect.y - TOOLBAR_GAP - TOOLBAR_HEIGHT;
  else top = clampWithin(bottom - TOOLBAR_GAP - TOOLBAR_HEIGHT, TOOLBAR_MARGIN, Wh - TOOLBAR_MARGIN - TOOLBAR_HEIGHT);
  return { left, top, width };
}

export function sameRounded(a: Rect | null, b: Rect): boolean {
  return (
    a !== null &&
    Math.round(a.x) === Math.round(b.x) &&
    Math.round(a.y) === Math.round(b.y) &&
    Math.round(a.width) === Math.round(b.width) &&
    Math.round(a.height) === Math.round(b.height)
  );
}

export type { BarPosition };

// Where the mode bar sits: against the recorder bar's edge, 24 points in, centred along it.
export function modeBarStyle(position: BarPosition): {
  style: Record<string, string | number>;
  vertical: boolean;
} {
  switch (position) {
    case "top":
      return { style: { top: 24, left: "50%", transform: "translateX(-50%)", maxWidth: "calc(100% - 32px)" }, vertical: false };
    case "left":
      return { style: { left: 24, top: "50%", transform: "translateY(-50%)", maxHeight: "calc(100% - 32px)" }, vertical: true };
    case "right":
      return { style: { right: 24, top: "50%", transform: "translateY(-50%)", maxHeight: "calc(100% - 32px)" }, vertical: true };
    default:
      return { style: { bottom: 24, left: "50%", transform: "translateX(-50%)", maxWidth: "calc(100% - 32px)" }, vertical: false };
  }
}
