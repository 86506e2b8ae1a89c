// The crop tool's rules: what a press hits, how a drag changes the rectangle, what a release
// commits. All values are whole image pixels inside the image.
import { clamp, fullRect, type Point, type Rect, type Size } from "./editDocument";

export type CropHandle = "nw" | "n" | "ne" | "e" | "se" | "s" | "sw" | "w";
export type CropHit = CropHandle | "inside" | "outside";

export const CROP_HANDLES: readonly CropHandle[] = ["nw", "n", "ne", "e", "se", "s", "sw", "w"];

export function cropHandlePoint(r: Rect, h: CropHandle): Point {
  const x = h.includes("w") ? r.x : h.includes("e") ? r.x + r.width : r.x + r.width / 2;
  const y = h.startsWith("n") ? r.y : h.startsWith("s") ? r.y + r.height : r.y + r.height / 2;
  return { x, y };
}

export const isFullImage = (r: Rect, size: Size) => r.x <= 0 && r.y <= 0 && r.width >= size.width && r.height >= size.height;

export function cropHitAt(crop: Rect | null, size: Size, p: Point, zoom: number): CropHit {
  const r = crop ?? fullRect(size);
  const reach = 10 / zoom;
  for (const h of CROP_HANDLES) {
    const q = cropHandlePoint(r, h);
    if (Math.abs(p.x - q.x) <= reach && Math.abs(p.y - q.y) <= reach) return h;
  }
  // Inside a crop that covers the whole image a press starts a new one.
  if (isFullImage(r, size)) return "outside";
  return p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height ? "inside" : "outside";
}

const whole = (p: Point, size: Size): Point => ({
  x: clamp(Math.round(p.x), 0, size.width),
  y: clamp(Math.round(p.y), 0, size.height),
});

// The rectangle during a drag from a press of kind `hit` at `press`, with the pointer now at `pointer`.
export function cropDrag(hit: CropHit, before: Rect, press: Point, pointer: Point, size: Size, zoom: number): Rect {
  const p = whole(pointer, size);
  if (hit === "outside") {
    const a = whole(press, size);
    return { x: Math.min(a.x, p.x), y: Math.min(a.y, p.y), width: Math.abs(p.x - a.x), height: Math.abs(p.y - a.y) };
  }
  if (hit === "inside") {
    const dx = Math.round(pointer.x - press.x);
    const dy = Math.round(pointer.y - press.y);
    return {
      ...before,
      x: clamp(before.x + dx, 0, size.width - before.width),
      y: clamp(before.y + dy, 0, size.height - before.height),
    };
  }
  const minW = clamp(Math.max(1, Math.round(16 / zoom)), 1, size.width);
  const minH = clamp(Math.max(1, Math.round(16 / zoom)), 1, size.height);
  let left = before.x;
  let top = before.y;
  let right = before.x + before.width;
  let bottom = before.y + before.height;
  if (hit.includes("w")) left = clamp(p.x, 0, right - minW);
  if (hit.includes("e")) right = clamp(p.x, left + minW, size.width);
  if (hit.startsWith("n")) top = clamp(p.y, 0, bottom - minH);
  if (hit.startsWith("s")) bottom = clamp(p.y, top + minH, size.height);
  return { x: left, y: top, width: right - left, height: bottom - top };
}

// What a release commits: nothing (null), or the crop (none when it covers the whole image).
export function cropRelease(
  hit: CropHit,
  r: Rect,
  press: Point,
  pointer: Point,
  size: Size,
  zoom: number,
): { crop: Rect | null } | null {
  if (r.width < 1 || r.height < 1) return null;
  if (hit === "outside" && Math.hypot(pointer.x - press.x, pointer.y - press.y) * zoom < 3) return null;
  return { crop: isFullImage(r, size) ? null : r };
}

export function cropCursor(hit: CropHit): string {
  if (hit === "inside") return "move";
  if (hit === "outside") return "crosshair";
  return hit === "n" || hit === "s" ? "ns-resize" : hit === "e" || hit === "w" ? "ew-resize" : hit === "nw" || hit === "se" ? "nwse-resize" : "nesw-resize";
}
