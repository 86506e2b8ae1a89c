// Blur and pixelate on RGBA pixel tables. The same code redacts the full-size export and the
// on-screen preview copy; only the scale differs.
import type { Rect, Size } from "./editDocument";

export interface Pixels {
  data: Uint8ClampedArray;
  width: number;
  height: number;
}

const longer = (image: Size) => Math.max(image.width, image.height);

export const blurStrength = (image: Size, scale: number) => Math.max(1, Math.max(16, Math.round(longer(image) / 100)) * scale);
export const blurMargin = (strength: number) => Math.ceil(strength * 3);
export const pixelBlock = (image: Size, scale: number) => Math.max(2, Math.max(12, Math.round(longer(image) / 120)) * scale);

// The widths of three box blurs that together approximate a Gaussian of this deviation.
export function boxWidths(sigma: number): number[] {
  let w = Math.floor(Math.sqrt((12 * sigma * sigma) / 3 + 1));
  if (w % 2 === 0) w -= 1;
  const m = Math.round((12 * sigma * sigma - 3 * w * w - 12 * w - 9) / (-4 * w - 4));
  return [0, 1, 2].map((i) => (i < m ? w : w + 2));
}

// The area in the picture's pixels: the bounds clipped to the image with whole edges outward,
// scaled, and clipped to the picture; null when nothing is left.
export function redactionArea(bounds: Rect, image: Size, scale: number, picture: Size): Rect | null {
  const left = Math.floor(Math.max(0, bounds.x));
  const top = Math.floor(Math.max(0, bounds.y));
  const right = Math.ceil(Math.min(image.width, bounds.x + bounds.width));
  const bottom = Math.ceil(Math.min(image.height, bounds.y + bounds.height));
  if (right <= left || bottom <= top) return null;
  const l = Math.max(0, Math.floor(left * scale));
  const t = Math.max(0, Math.floor(top * scale));
  const r = Math.min(picture.width, Math.ceil(right * scale));
  const b = Math.min(picture.height, Math.ceil(bottom * scale));
  if (r <= l || b <= t) return null;
  return { x: l, y: t, width: r - l, height: b - t };
}

export function growRect(r: Rect, by: number, picture: Size): Rect {
  const x = Math.max(0, r.x - by);
  const y = Math.max(0, r.y - by);
  return { x, y, width: Math.min(picture.width, r.x + r.width + by) - x, height: Math.min(picture.height, r.y + r.height + by) - y };
}

// Running-sum box blur of radius r along one axis, the outermost pixel repeated at the edges.
function boxPass(src: Float32Array, dst: Float32Array, width: number, height: number, r: number, horizontal: boolean): void {
  const lines = horizontal ? height : width;
  const n = horizontal ? width : height;
  const step = horizontal ? 4 : width * 4;
  const span = 2 * r + 1;
  for (let line = 0; line < lines; line++) {
    const base = horizontal ? line * width * 4 : line * 4;
    for (let c = 0; c < 4; c++) {
      const at = (i: number) => base + Math.min(n - 1, Math.max(0, i)) * step + c;
      let sum = src[at(0)]! * (r + 1);
      for (let j = 1; j <= r; j++) sum += src[at(j)]!;
      for (let i = 0; i < n; i++) {
        dst[base + i * step + c] = sum / span;
        sum += src[at(i + r + 1)]! - src[at(i - r)]!;
      }
    }
  }
}

// Blurs the table (the area with its margin around it, as read) and writes back only the area.
export function blurPixels(px: Pixels, area: Rect, strength: number): void {
  const { width, height, data } = px;
  const a = new Float32Array(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    const alpha = data[i * 4 + 3]! / 255;
    a[i * 4] = (data[i * 4]! / 255) * alpha;
    a[i * 4 + 1] = (data[i * 4 + 1]! / 255) * alpha;
    a[i * 4 + 2] = (data[i * 4 + 2]! / 255) * alpha;
    a[i * 4 + 3] = alpha;
  }
  const b = new Float32Array(a.length);
  for (const w of boxWidths(strength)) {
    const r = (w - 1) / 2;
    boxPass(a, b, width, height, r, true);
    boxPass(b, a, width, height, r, false);
  }
  for (let y = area.y; y < area.y + area.height; y++) {
    for (let x = area.x; x < area.x + area.width; x++) {
      const i = (y * width + x) * 4;
      const alpha = a[i + 3]!;
      data[i] = alpha > 0 ? Math.round((a[i]! / alpha) * 255) : 0;
      data[i + 1] = alpha > 0 ? Math.round((a[i + 1]! / alpha) * 255) : 0;
      data[i + 2] = alpha > 0 ? Math.round((a[i + 2]! / alpha) * 255) : 0;
      data[i + 3] = Math.round(alpha * 255);
    }
  }
}

// Where a length is cut into blocks: 0, b, 2b ... (rounded), then the length; a last piece
// narrower than half a block joins the piece before it.
export function pixelateCuts(length: number, block: number): number[] {
  const cuts: number[] = [];
  for (let k = 0; Math.round(k * block) < length; k++) cuts.push(Math.round(k * block));
  if (cuts.length > 1 && length - cuts[cuts.length - 1]! < block / 2) cuts.pop();
  cuts.push(length);
  return cuts;
}

// Fills each cell of the area with its alpha-weighted mean colour and its mean alpha. The table
// holds the pixels around the area too, for the 3 x 3 sample of one-pixel cells.
export function pixelatePixels(px: Pixels, area: Rect, block: number): void {
  const { width, height, data } = px;
  const xs = pixelateCuts(area.width, block);
  const ys = pixelateCuts(area.height, block);
  const fills: Array<[number, number, number, number, number, number, number, number]> = [];
  for (let j = 0; j + 1 < ys.length; j++) {
    for (let i = 0; i + 1 < xs.length; i++) {
      const x0 = area.x + xs[i]!;
      const x1 = area.x + xs[i + 1]!;
      const y0 = area.y + ys[j]!;
      const y1 = area.y + ys[j + 1]!;
      const single = x1 - x0 === 1 && y1 - y0 === 1;
      const sx0 = single ? Math.max(0, x0 - 1) : x0;
      const sx1 = single ? Math.min(width, x1 + 1) : x1;
      const sy0 = single ? Math.max(0, y0 - 1) : y0;
      const sy1 = single ? Math.min(height, y1 + 1) : y1;
      let sa = 0;
      let sr = 0;
      let sg = 0;
      let sb = 0;
      for (let y = sy0; y < sy1; y++) {
        for (let x = sx0; x < sx1; x++) {
          const k = (y * width + x) * 4;
          const alpha = data[k + 3]!;
          sa += alpha;
          sr += data[k]! * alpha;
          sg += data[k + 1]! * alpha;
          sb += data[k + 2]! * alpha;
        }
      }
      const count = (sx1 - sx0) * (sy1 - sy0);
      fills.push(
        sa === 0
          ? [x0, x1, y0, y1, 0, 0, 0, 0]
          : [x0, x1, y0, y1, Math.round(sr / sa), Math.round(sg / sa), Math.round(sb / sa), Math.round(sa / count)],
      );
    }
  }
  for (const [x0, x1, y0, y1, r, g, b, a] of fills) {
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        const k = (y * width + x) * 4;
        data[k] = r;
        data[k + 1] = g;
        data[k + 2] = b;
        data[k + 3] = a;
      }
    }
  }
}

// The part of the picture a redaction reads around its area.
export function redactionReadRect(tool: "blur" | "pixelate", area: Rect, image: Size, scale: number, picture: Size): Rect {
  return growRect(area, tool === "blur" ? blurMargin(blurStrength(image, scale)) : 1, picture);
}

// Redacts `area` (picture pixels) of a table that covers `read` of the picture.
export function redactTable(tool: "blur" | "pixelate", px: Pixels, read: Rect, area: Rect, image: Size, scale: number): void {
  const local = { x: area.x - read.x, y: area.y - read.y, width: area.width, height: area.height };
  if (tool === "blur") blurPixels(px, local, blurStrength(image, scale));
  else pixelatePixels(px, local, pixelBlock(image, scale));
}
