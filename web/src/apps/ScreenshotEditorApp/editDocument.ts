// The editor's document: annotations in image pixels, their bounds, hit tests, moves, resizes and
// the crop rectangle. Everything here is pure; the canvas code and the page build on it.
import { EDITOR_COLORS, type EditorColor, type EditorTool } from "../../lib/screenshotEditorSettings";

export interface Point {
  x: number;
  y: number;
}
export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}
export interface Size {
  width: number;
  height: number;
}

export type MarkTool = Exclude<EditorTool, "select" | "crop">;

export interface ScreenshotAnnotation {
  id: string;
  tool: MarkTool;
  color: EditorColor;
  strokeWidth: number;
  fontSize: number;
  start: Point;
  end: Point;
  points: Point[];
  text: string;
}

export interface EditState {
  annotations: ScreenshotAnnotation[];
  crop: Rect | null;
}

export interface Style {
  color: EditorColor;
  strokeWidth: 2 | 4 | 8;
  fontSize: 20 | 32 | 48;
}

export const EMPTY_STATE: EditState = { annotations: [], crop: null };

export const TEXT_LINE_HEIGHT = 1.25;
export const TEXT_FONT_FAMILY = "-apple-system, BlinkMacSystemFont, sans-serif";
export const textFont = (size: number) => `600 ${size}px ${TEXT_FONT_FAMILY}`;
export const MIN_FONT_SIZE = 8;
export const MAX_FONT_SIZE = 400;

// Width of one line of text in the text font at a size, in pixels.
export type MeasureText = (line: string, fontSize: number) => number;

export const isRedaction = (a: { tool: MarkTool }) => a.tool === "blur" || a.tool === "pixelate";
export const isDrawingTool = (t: EditorTool): t is MarkTool => t !== "select" && t !== "crop";

export function colorHex(color: EditorColor): string {
  return EDITOR_COLORS.find((c) => c.value === color)?.hex ?? "#ef4444";
}

export function newAnnotation(id: string, tool: MarkTool, style: Style, at: Point): ScreenshotAnnotation {
  return {
    id,
    tool,
    color: style.color,
    strokeWidth: style.strokeWidth,
    fontSize: style.fontSize,
    start: { ...at },
    end: { ...at },
    points: [{ ...at }],
    text: "",
  };
}

export const textLines = (text: string) => text.split("\n");

export function textSize(a: Pick<ScreenshotAnnotation, "text" | "fontSize">, measure: MeasureText): Size {
  const lines = textLines(a.text);
  let widest = 0;
  for (const line of lines) widest = Math.max(widest, measure(line, a.fontSize));
  return { width: Math.max(a.fontSize / 2, widest), height: lines.length * TEXT_LINE_HEIGHT * a.fontSize };
}

function boxAround(points: readonly Point[]): Rect {
  let minX = Infinity;
  let minY = Infinity;
  let maxX = -Infinity;
  let maxY = -Infinity;
  for (const p of points) {
    minX = Math.min(minX, p.x);
    minY = Math.min(minY, p.y);
    maxX = Math.max(maxX, p.x);
    maxY = Math.max(maxY, p.y);
  }
  return { x: minX, y: minY, width: maxX - minX, height: maxY - minY };
}

export function annotationBounds(a: ScreenshotAnnotation, measure: MeasureText): Rect {
  if (a.tool === "text") {
    const s = textSize(a, measure);
    return { x: a.start.x, y: a.start.y, width: s.width, height: s.height };
  }
  if (a.tool === "pen") return boxAround(a.points.length > 0 ? a.points : [a.start]);
  return boxAround([a.start, a.end]);
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

export function clampPoint(p: Point, area: Rect): Point {
  return { x: clamp(p.x, area.x, area.x + area.width), y: clamp(p.y, area.y, area.y + area.height) };
}

export const fullRect = (size: Size): Rect => ({ x: 0, y: 0, width: size.width, height: size.height });

// The part of the image the view shows: the crop, or the whole image while cropping.
export function visibleArea(state: EditState, size: Size, cropping: boolean): Rect {
  return !cropping && state.crop ? state.crop : fullRect(size);
}

// Where the pointer drags the end of a new mark to, with Shift: arrows snap to 45 degrees keeping
// their length; boxes become squares no larger than the room to the area's edges.
export function dragEnd(tool: MarkTool, start: Point, pointer: Point, shift: boolean, area: Rect): Point {
  const p = clampPoint(pointer, area);
  if (!shift) return p;
  const dx = p.x - start.x;
  const dy = p.y - start.y;
  if (tool === "arrow") {
    const length = Math.hypot(dx, dy);
    const angle = Math.round(Math.atan2(dy, dx) / (Math.PI / 4)) * (Math.PI / 4);
    return { x: start.x + Math.cos(angle) * length, y: start.y + Math.sin(angle) * length };
  }
  if (tool === "rectangle" || tool === "ellipse" || tool === "blur" || tool === "pixelate") {
    const sx = dx < 0 ? -1 : 1;
    const sy = dy < 0 ? -1 : 1;
    const roomX = sx > 0 ? area.x + area.width - start.x : start.x - area.x;
    const roomY = sy > 0 ? area.y + area.height - start.y : start.y - area.y;
    const side = Math.min(Math.max(Math.abs(dx), Math.abs(dy)), roomX, roomY);
    return { x: start.x + sx * side, y: start.y + sy * side };
  }
  return p;
}

// A shape whose ends lie less than 3 screen pixels apart was a click, not a drag.
export function isTooSmall(a: ScreenshotAnnotation, zoom: number): boolean {
  if (a.tool === "pen" || a.tool === "text") return false;
  return Math.hypot(a.end.x - a.start.x, a.end.y - a.start.y) * zoom < 3;
}

function distanceToSegment(p: Point, a: Point, b: Point): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len2 = dx * dx + dy * dy;
  const t = len2 === 0 ? 0 : clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0, 1);
  return Math.hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

export function hitsAnnotation(a: ScreenshotAnnotation, p: Point, zoom: number, measure: MeasureText): boolean {
  const tolerance = 6 / zoom + (isRedaction(a) ? 0 : a.strokeWidth / 2);
  if (a.tool === "arrow") return distanceToSegment(p, a.start, a.end) <= tolerance;
  if (a.tool === "pen") {
    if (a.points.length === 1) return Math.hypot(p.x - a.points[0]!.x, p.y - a.points[0]!.y) <= tolerance;
    for (let i = 1; i < a.points.length; i++) if (distanceToSegment(p, a.points[i - 1]!, a.points[i]!) <= tolerance) return true;
    return false;
  }
  const b = annotationBounds(a, measure);
  return p.x >= b.x - tolerance && p.x <= b.x + b.width + tolerance && p.y >= b.y - tolerance && p.y <= b.y + b.height + tolerance;
}

// The topmost mark under the pointer: drawn marks newest first, then redactions newest first.
export function hitTest(list: readonly ScreenshotAnnotation[], p: Point, zoom: number, measure: MeasureText): ScreenshotAnnotation | null {
  for (const pass of [false, true]) {
    for (let i = list.length - 1; i >= 0; i--) {
      const a = list[i]!;
      if (isRedaction(a) === pass && hitsAnnotation(a, p, zoom, measure)) return a;
    }
  }
  return null;
}

export type Handle = "start" | "end" | "nw" | "ne" | "sw" | "se";

export function handlePoints(a: ScreenshotAnnotation, measure: MeasureText): Array<[Handle, Point]> {
  if (a.tool === "arrow") return [["start", a.start], ["end", a.end]];
  const b = annotationBounds(a, measure);
  return [
    ["nw", { x: b.x, y: b.y }],
    ["ne", { x: b.x + b.width, y: b.y }],
    ["sw", { x: b.x, y: b.y + b.height }],
    ["se", { x: b.x + b.width, y: b.y + b.height }],
  ];
}

export function handleAt(a: ScreenshotAnnotation, p: Point, zoom: number, measure: MeasureText): Handle | null {
  const reach = 10 / zoom;
  for (const [h, q] of handlePoints(a, measure)) if (Math.abs(p.x - q.x) <= reach && Math.abs(p.y - q.y) <= reach) return h;
  return null;
}

const shift = (p: Point, dx: number, dy: number): Point => ({ x: p.x + dx, y: p.y + dy });

// Moves every point by the pointer's movement, held so that the bounds stay inside the image.
export function moveAnnotation(a: ScreenshotAnnotation, dx: number, dy: number, image: Size, measure: MeasureText): ScreenshotAnnotation {
  const b = annotationBounds(a, measure);
  const mx = clamp(dx, -b.x, image.width - (b.x + b.width));
  const my = clamp(dy, -b.y, image.height - (b.y + b.height));
  // A mark larger than the image cannot be held inside it: it does not move that way.
  const fx = Number.isFinite(mx) && -b.x <= image.width - (b.x + b.width) ? mx : 0;
  const fy = Number.isFinite(my) && -b.y <= image.height - (b.y + b.height) ? my : 0;
  return { ...a, start: shift(a.start, fx, fy), end: shift(a.end, fx, fy), points: a.points.map((p) => shift(p, fx, fy)) };
}

// Resizes from a handle: an arrow's end follows the pointer; every other mark keeps the opposite
// corner fixed, spans at least 4 pixels each way and scales its points (and a text's size).
export function resizeAnnotation(a: ScreenshotAnnotation, handle: Handle, pointer: Point, old: Rect): ScreenshotAnnotation {
  if (a.tool === "arrow") return handle === "start" ? { ...a, start: { ...pointer } } : { ...a, end: { ...pointer } };
  const fixed = {
    x: handle === "nw" || handle === "sw" ? old.x + old.width : old.x,
    y: handle === "nw" || handle === "ne" ? old.y + old.height : old.y,
  };
  const left = pointer.x < fixed.x;
  const up = pointer.y < fixed.y;
  const width = Math.max(4, Math.abs(pointer.x - fixed.x));
  const height = Math.max(4, Math.abs(pointer.y - fixed.y));
  const box: Rect = { x: left ? fixed.x - width : fixed.x, y: up ? fixed.y - height : fixed.y, width, height };
  const sx = old.width > 0 ? box.width / old.width : 1;
  const sy = old.height > 0 ? box.height / old.height : 1;
  const map = (p: Point): Point => ({
    x: old.width > 0 ? box.x + (p.x - old.x) * sx : box.x + box.width / 2,
    y: old.height > 0 ? box.y + (p.y - old.y) * sy : box.y + box.height / 2,
  });
  const next = { ...a, start: map(a.start), end: map(a.end), points: a.points.map(map) };
  if (a.tool === "text") {
    next.start = { x: box.x, y: box.y };
    next.fontSize = clamp(a.fontSize * Math.min(sx, sy), MIN_FONT_SIZE, MAX_FONT_SIZE);
  }
  return next;
}

export function replaceAnnotation(state: EditState, a: ScreenshotAnnotation): EditState {
  const at = state.annotations.findIndex((x) => x.id === a.id);
  const annotations = state.annotations.slice();
  if (at < 0) annotations.push(a);
  else annotations[at] = a;
  return { ...state, annotations };
}

export function removeAnnotation(state: EditState, id: string): EditState {
  return { ...state, annotations: state.annotations.filter((a) => a.id !== id) };
}

// Ends a text edit: the text goes back at its place (or at the end when new); a text that is
// blank after trimming removes the mark.
export function finishText(state: EditState, a: ScreenshotAnnotation, text: string): EditState {
  if (text.trim() === "") return removeAnnotation(state, a.id);
  return replaceAnnotation(state, { ...a, text });
}

// Where a new text box opens: moved left and up so that 160 pixels and one line fit inside the
// shown area, but never out of it.
export function textBoxCorner(p: Point, fontSize: number, area: Rect): Point {
  const right = area.x + area.width;
  const bottom = area.y + area.height;
  return {
    x: Math.max(area.x, Math.min(p.x, right - 160)),
    y: Math.max(area.y, Math.min(p.y, bottom - fontSize * TEXT_LINE_HEIGHT)),
  };
}

// The text field's size in image pixels.
export function textBoxSize(corner: Point, text: Size, area: Rect): Size {
  const room = area.x + area.width - corner.x;
  return { width: Math.max(80, Math.min(room, text.width + 32)), height: text.height + 8 };
}

export const sameState = (a: EditState, b: EditState) => JSON.stringify(a) === JSON.stringify(b);

// Style changes while a mark is selected change the mark too.
export function restyle(a: ScreenshotAnnotation, change: Partial<Style>): ScreenshotAnnotation {
  return { ...a, ...change };
}

// The footer title from the file name: "Screenshot 2025-03-07 09:05", or empty without a date.
export function titleFromPath(path: string): string {
  const name = path.slice(path.lastIndexOf("/") + 1).replace(/^\d+-/, "");
  const m = /(\d{4}-\d{2}-\d{2})\D{1,4}(\d{2})[.:](\d{2})/.exec(name);
  return m ? `Screenshot ${m[1]} ${m[2]}:${m[3]}` : "";
}
