import { describe, expect, it } from "vitest";
import {
  blurMargin,
  blurPixels,
  blurStrength,
  boxWidths,
  pixelBlock,
  pixelateCuts,
  pixelatePixels,
  redactionArea,
  type Pixels,
} from "./redaction";

// A table of RGBA cells from rows of [r, g, b, a].
function table(rows: number[][][]): Pixels {
  const height = rows.length;
  const width = rows[0]!.length;
  const data = new Uint8ClampedArray(width * height * 4);
  rows.forEach((row, y) => row.forEach((c, x) => data.set(c, (y * width + x) * 4)));
  return { data, width, height };
}
const cell = (p: Pixels, x: number, y: number) => Array.from(p.data.slice((y * p.width + x) * 4, (y * p.width + x) * 4 + 4));

describe("redaction strengths", () => {
  it.each([
    // longer side, scale, blur strength, margin, pixel block
    [1200, 1, 16, 48, 12],
    [4800, 1, 48, 144, 40],
    [1600, 1, 16, 48, 13],
    [3840, 0.5, 19, 57, 16],
    [100, 0.01, 1, 3, 2],
  ])("a %i pixel image at scale %f blurs with %f (margin %i) and pixelates in blocks of %f", (side, s, strength, margin, block) => {
    const image = { width: side, height: side / 2 };
    expect(blurStrength(image, s)).toBeCloseTo(strength, 9);
    expect(blurMargin(blurStrength(image, s))).toBe(margin);
    expect(pixelBlock(image, s)).toBeCloseTo(block, 9);
  });

  it.each([
    [16, [31, 31, 33]],
    [1, [1, 1, 3]],
    [48, [95, 95, 97]],
  ])("three boxes for a deviation of %i", (sigma, widths) => {
    const w = boxWidths(sigma);
    expect(w).toEqual(widths);
    // Their combined variance is the Gaussian's.
    const variance = w.reduce((s, x) => s + (x * x - 1) / 12, 0);
    expect(Math.abs(variance - sigma * sigma)).toBeLessThan(2 * w[2]!);
  });
});

describe("redaction area", () => {
  it.each([
    [{ x: 10.4, y: 5.6, width: 10, height: 10 }, 1, { x: 10, y: 5, width: 11, height: 11 }],
    [{ x: -5, y: -5, width: 10, height: 10 }, 1, { x: 0, y: 0, width: 5, height: 5 }],
    [{ x: 10, y: 10, width: 20, height: 20 }, 0.5, { x: 5, y: 5, width: 10, height: 10 }],
    [{ x: 95, y: 45, width: 20, height: 20 }, 1, { x: 95, y: 45, width: 5, height: 5 }],
  ])("%o at scale %f", (bounds, s, expected) => {
    expect(redactionArea(bounds, { width: 100, height: 50 }, s, { width: 100 * s, height: 50 * s })).toEqual(expected);
  });

  it("is nothing outside the image or when empty", () => {
    const image = { width: 100, height: 50 };
    expect(redactionArea({ x: 120, y: 0, width: 10, height: 10 }, image, 1, image)).toBeNull();
    expect(redactionArea({ x: 10, y: 10, width: 0, height: 10 }, image, 1, image)).toBeNull();
  });
});

describe("pixelate", () => {
  it.each([
    [25, 12, [0, 12, 25]],
    [30, 12, [0, 12, 24, 30]],
    [5, 12, [0, 5]],
    [20, 6.5, [0, 7, 13, 20]],
  ])("a length of %i in blocks of %f is cut at %o", (length, block, cuts) => {
    expect(pixelateCuts(length, block)).toEqual(cuts);
  });

  it("fills cells with the alpha-weighted colour and the mean alpha; transparent cells stay all zero", () => {
    const red = [255, 0, 0, 255];
    const blue = [0, 0, 255, 255];
    const clear = [9, 9, 9, 0];
    const halfGreen = [0, 255, 0, 128];
    const px = table([
      [red, clear, clear, clear],
      [halfGreen, blue, clear, clear],
    ]);
    pixelatePixels(px, { x: 0, y: 0, width: 4, height: 2 }, 2);
    // Left cell: alpha sum 638 over 4 pixels; the transparent pixel adds no colour.
    const left = [Math.round((255 * 255) / 638), Math.round((255 * 128) / 638), Math.round((255 * 255) / 638), Math.round(638 / 4)];
    for (const [x, y] of [[0, 0], [1, 0], [0, 1], [1, 1]] as const) expect(cell(px, x, y)).toEqual(left);
    for (const [x, y] of [[2, 0], [3, 0], [2, 1], [3, 1]] as const) expect(cell(px, x, y)).toEqual([0, 0, 0, 0]);
  });

  it("a one-pixel cell takes the 3 x 3 mean around it, clipped to the table", () => {
    const w = [255, 255, 255, 255];
    const k = [0, 0, 0, 255];
    const px = table([
      [k, k, w],
      [k, w, w],
      [w, w, w],
    ]);
    pixelatePixels(px, { x: 0, y: 0, width: 1, height: 1 }, 2);
    // The corner sees the 2 x 2 block: three black, one white.
    expect(cell(px, 0, 0)).toEqual([64, 64, 64, 255]);
    expect(cell(px, 1, 0)).toEqual(k);
  });
});

describe("blur", () => {
  it("leaves a flat colour as it is and writes nothing outside the area", () => {
    const c = [40, 120, 200, 255];
    const edge = [1, 2, 3, 4];
    const dot = [250, 0, 0, 255];
    const rows = Array.from({ length: 8 }, (_, y) => Array.from({ length: 8 }, (_, x) => (x < 2 ? edge : x === 5 && y === 3 ? dot : c)));
    const px = table(rows);
    blurPixels(px, { x: 4, y: 2, width: 3, height: 3 }, 1);
    expect(cell(px, 5, 3)).not.toEqual(dot);
    expect(cell(px, 4, 3)).not.toEqual(c);
    expect(cell(px, 0, 0)).toEqual(edge);
    expect(cell(px, 3, 3)).toEqual(c);
    const flat = table(Array.from({ length: 6 }, () => Array.from({ length: 6 }, () => c)));
    blurPixels(flat, { x: 0, y: 0, width: 6, height: 6 }, 2);
    for (let y = 0; y < 6; y++) for (let x = 0; x < 6; x++) expect(cell(flat, x, y)).toEqual(c);
  });

  it("mixes colour by alpha: transparent neighbours thin the alpha but add no colour", () => {
    const clear = [255, 255, 255, 0];
    const red = [200, 0, 0, 255];
    const px = table([[red, clear, clear, clear, clear]]);
    blurPixels(px, { x: 0, y: 0, width: 5, height: 1 }, 1);
    for (let x = 0; x < 5; x++) {
      const [r, g, b, a] = cell(px, x, 0);
      if (a! > 0) expect([r, g, b]).toEqual([200, 0, 0]);
    }
    expect(cell(px, 1, 0)[3]).toBeGreaterThan(0);
    expect(cell(px, 0, 0)[3]).toBeLessThan(255);
    const empty = table([[clear, clear, clear]]);
    blurPixels(empty, { x: 0, y: 0, width: 3, height: 1 }, 1);
    expect(cell(empty, 1, 0)).toEqual([0, 0, 0, 0]);
  });

  it("a line of black on white spreads over its neighbours and keeps its mean", () => {
    const w = [255, 255, 255, 255];
    const k = [0, 0, 0, 255];
    const row = Array.from({ length: 41 }, (_, x) => (x === 20 ? k : w));
    const px = table([row]);
    blurPixels(px, { x: 0, y: 0, width: 41, height: 1 }, 3);
    const reds = Array.from({ length: 41 }, (_, x) => cell(px, x, 0)[0]!);
    expect(reds[20]).toBeGreaterThan(200);
    expect(reds[20]).toBeLessThan(255);
    expect(reds[17]).toBeLessThan(255);
    expect(reds[0]).toBe(255);
    const lost = reds.reduce((s, r) => s + (255 - r), 0);
    expect(Math.abs(lost - 255)).toBeLessThan(20);
  });
});
