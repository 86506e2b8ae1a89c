import { applyPalette, quantize } from "gifenc";
import { GifReader } from "omggif";
import { describe, expect, it } from "vitest";
import { createGifFrameEncoder, gifFrameDelayMs, GIF_DITHER_OFFSETS } from "./gifFrames";

type Rgb = readonly [number, number, number];
const RED: Rgb = [255, 0, 0];
const BLUE: Rgb = [0, 0, 255];
const WHITE: Rgb = [255, 255, 255];
const BAYER = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];

function image(width: number, height: number, colour: (x: number, y: number) => Rgb): Uint8Array {
  const out = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      out.set([...colour(x, y), 255], i);
    }
  }
  return out;
}

function encode(width: number, height: number, frames: readonly (Uint8Array | Uint8ClampedArray)[]) {
  const encoder = createGifFrameEncoder(width, height);
  const parts = frames.map((f) => encoder.addFrame(f));
  parts.push(encoder.finish());
  const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return { parts, bytes, reader: new GifReader(bytes) };
}

// Per frame: the pixels it draws (alpha 0 where transparent) and the picture after compositing.
function decode(reader: GifReader) {
  const size = reader.width * reader.height * 4;
  const screen = new Uint8Array(size);
  const frames: { drawn: Uint8Array; shown: Uint8Array }[] = [];
  for (let f = 0; f < reader.numFrames(); f++) {
    const drawn = new Uint8Array(size);
    reader.decodeAndBlitFrameRGBA(f, drawn);
    reader.decodeAndBlitFrameRGBA(f, screen);
    frames.push({ drawn, shown: screen.slice() });
  }
  return frames;
}

const at = (rgba: Uint8Array, width: number, x: number, y: number) => {
  const i = (y * width + x) * 4;
  return [rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]];
};
const opaque = (rgba: Uint8Array, width: number, x: number, y: number) => at(rgba, width, x, y)[3] === 255;
const countOpaque = (rgba: Uint8Array) => rgba.filter((_, i) => i % 4 === 3 && rgba[i] === 255).length;

function colourTable(bytes: Uint8Array, reader: GifReader, frame: number): Rgb[] {
  const info = reader.frameInfo(frame);
  const table: Rgb[] = [];
  for (let c = 0; c < info.palette_size!; c++) {
    const o = info.palette_offset! + c * 3;
    table.push([bytes[o]!, bytes[o + 1]!, bytes[o + 2]!]);
  }
  return table;
}

function meanError(a: Uint8Array, b: Uint8Array) {
  let sum = 0;
  let n = 0;
  for (let i = 0; i < a.length; i++) {
    if (i % 4 === 3) continue;
    sum += Math.abs(a[i]! - b[i]!);
    n++;
  }
  return sum / n;
}

describe("GIF frame encoder", () => {
  it("writes the header, global palette and loop once, then local frames, then the trailer", () => {
    const flat = image(6, 4, () => RED);
    const { parts, bytes, reader } = encode(6, 4, Array.from({ length: 7 }, () => flat));

    expect(new TextDecoder().decode(parts[0]!.subarray(0, 6))).toBe("GIF89a");
    for (const later of parts.slice(1, -1)) expect([later[0], later[1]]).toEqual([0x21, 0xf9]);
    expect([...parts.at(-1)!]).toEqual([0x3b]);
    expect(new TextDecoder("latin1").decode(bytes).split("NETSCAPE2.0").length - 1).toBe(1);

    expect(reader.numFrames()).toBe(7);
    expect(reader.loopCount()).toBe(0);
    const infos = Array.from({ length: 7 }, (_, f) => reader.frameInfo(f));
    expect(infos.map((f) => f.delay * 10)).toEqual([70, 60, 70, 70, 60, 70, 70]);
    expect(infos.map((f) => f.disposal)).toEqual([1, 1, 1, 1, 1, 1, 1]);
    expect(infos.map((f) => f.has_local_palette)).toEqual([false, true, true, true, true, true, true]);
    expect(infos[0]!.transparent_index).toBeNull();
    for (const f of infos.slice(1)) expect(f.transparent_index).toBe(1);
    // The transparent slot is black, after the frame's own colour.
    expect(colourTable(bytes, reader, 1).slice(0, 2)).toEqual([RED, [0, 0, 0]]);
  });

  it("averages fifteen frames a second over any whole second", () => {
    const delays = Array.from({ length: 45 }, (_, i) => gifFrameDelayMs(i));
    expect(delays.slice(0, 6)).toEqual([70, 60, 70, 70, 60, 70]);
    for (let s = 0; s < 45; s += 15) expect(delays.slice(s, s + 15).reduce((a, b) => a + b)).toBe(1000);
  });

  it("redraws only what changed and composites to the frames shown", () => {
    const w = 12, h = 10;
    const square = (x: number, y: number) => x >= 3 && x < 7 && y >= 2 && y < 6;
    const base = (x: number): Rgb => (x < 6 ? RED : WHITE);
    const withSquare = (x: number, y: number): Rgb => (square(x, y) ? BLUE : base(x));
    const sequence: ((x: number, y: number) => Rgb)[] = [base, base, withSquare, withSquare, base];
    const frames = decode(encode(w, h, sequence.map((c) => image(w, h, c))).reader);

    // Which pixels each frame draws: all of frame 0, then only the ones that changed.
    const drawnWhere = [() => true, () => false, square, () => false, square];
    frames.forEach(({ drawn, shown }, f) => {
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          expect(opaque(drawn, w, x, y), `frame ${f} drawn at ${x},${y}`).toBe(drawnWhere[f]!(x, y));
          expect(at(shown, w, x, y), `frame ${f} shown at ${x},${y}`).toEqual([...sequence[f]!(x, y), 255]);
        }
      }
    });
  });

  // A flat grey stepping to another: the dither decides per 4x4 position whether the step
  // shows, and a dithered colour that is as close to the old grey as to the new stays transparent.
  it.each([
    // 102 dithers to 99..105; positions that round down by at least 1 are nearer 100.
    { from: 100, to: 102, keptOld: (b: number) => b <= 6 },
    // 96 dithers to 93..99; positions that round up by 2 or more are nearer 100.
    { from: 100, to: 96, keptOld: (b: number) => b >= 12 },
  ])("keeps grey $from where a step to $to is dithered back towards it", ({ from, to, keptOld }) => {
    const w = 7, h = 6;
    const grey = (v: number) => image(w, h, () => [v, v, v]);
    const [first, second] = decode(encode(w, h, [grey(from), grey(to)]).reader);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        expect(at(first!.shown, w, x, y)).toEqual([from, from, from, 255]);
        const old = keptOld(BAYER[(y % 4) * 4 + (x % 4)]!);
        expect(opaque(second!.drawn, w, x, y), `drawn at ${x},${y}`).toBe(!old);
        const v = old ? from : to;
        expect(at(second!.shown, w, x, y), `shown at ${x},${y}`).toEqual([v, v, v, 255]);
      }
    }
  });

  it("uses the ordered dither offsets, symmetric around zero", () => {
    // Row-major over the 4x4 tile: (B/16 - 0.46875) * 6 rounded, as a byte store rounds it.
    expect(GIF_DITHER_OFFSETS).toEqual([-3, 0, -2, 1, 2, -1, 2, -1, -2, 1, -2, 1, 3, 0, 2, -1]);
    expect(GIF_DITHER_OFFSETS.reduce((a, b) => a + b)).toBe(0);
  });

  it("limits a many-coloured frame to 256 colours first and 255 plus transparency later", () => {
    const w = 64, h = 64;
    const ramp = image(w, h, (x, y) => [x * 4, y * 4, (x + y) * 2]);
    const other = image(w, h, (x, y) => [255 - y * 4, (x * 7) % 256, 255 - x * 2]);
    const { bytes, reader } = encode(w, h, [ramp, other]);
    const [first, second] = decode(reader);

    const global = colourTable(bytes, reader, 0);
    expect(global.length).toBe(256);
    expect(new Set(global.map((c) => c.join())).size).toBe(256);

    const info = reader.frameInfo(1);
    expect(info.palette_size).toBe(256);
    expect(info.transparent_index).toBe(255);
    expect(colourTable(bytes, reader, 1)[255]).toEqual([0, 0, 0]);
    const drawnColours = new Set<string>();
    for (let i = 0; i < second!.drawn.length; i += 4) {
      if (second!.drawn[i + 3] === 255) drawnColours.add(second!.drawn.slice(i, i + 3).join());
    }
    expect(drawnColours.size).toBeLessThanOrEqual(255);
    expect(countOpaque(second!.drawn)).toBeGreaterThan(w * h * 0.9);

    expect(meanError(first!.shown, ramp)).toBeLessThan(8);
    expect(meanError(second!.shown, other)).toBeLessThan(8);
  });

  it.each([
    [1, 1],
    [1, 9],
    [5, 1],
  ])("round-trips a %i x %i GIF", (w, h) => {
    const frames = [image(w, h, () => RED), image(w, h, () => BLUE), image(w, h, () => BLUE)];
    const { reader } = encode(w, h, frames);
    expect([reader.width, reader.height, reader.numFrames()]).toEqual([w, h, 3]);
    const shown = decode(reader).map((f) => f.shown);
    expect(shown).toEqual(frames);
  });

  it("reads frames given as views into larger buffers and as clamped arrays", () => {
    const w = 9, h = 5;
    const a = image(w, h, (x, y) => [x * 28, y * 50, 90]);
    const b = image(w, h, (x, y) => (x > 4 ? BLUE : [x * 28, y * 50, 90]));
    const plain = encode(w, h, [a, b]).bytes;

    const backing = new Uint8Array(a.length * 2 + 8);
    backing.set(a, 4);
    backing.set(b, 4 + a.length);
    const views = [backing.subarray(4, 4 + a.length), backing.subarray(4 + a.length, 4 + 2 * a.length)];
    expect(encode(w, h, views).bytes).toEqual(plain);
    // Pixels are read as words, so a view at an odd offset takes another path.
    const odd = new Uint8Array(a.length + 3);
    odd.set(a, 3);
    expect(encode(w, h, [odd.subarray(3), b]).bytes).toEqual(plain);
    expect(encode(w, h, [new Uint8ClampedArray(a), new Uint8ClampedArray(b)]).bytes).toEqual(plain);
  });

  it.each([
    [0, 4, "GIF width must be a whole number from 1 to 65535, not 0."],
    [4, 2.5, "GIF height must be a whole number from 1 to 65535, not 2.5."],
    [70000, 4, "GIF width must be a whole number from 1 to 65535, not 70000."],
    [4, Number.NaN, "GIF height must be a whole number from 1 to 65535, not NaN."],
  ])("refuses a %s x %s GIF", (w, h, message) => {
    expect(() => createGifFrameEncoder(w, h)).toThrow(message);
  });

  it("refuses misuse without spoiling the file", () => {
    const frame = image(4, 4, () => RED);
    const encoder = createGifFrameEncoder(4, 4);
    expect(() => encoder.finish()).toThrow("A GIF needs at least one frame.");
    expect(() => encoder.addFrame(frame.subarray(0, 60))).toThrow("A 4x4 GIF frame needs 64 RGBA bytes, not 60.");
    const parts = [encoder.addFrame(frame), encoder.addFrame(frame), encoder.finish()];
    expect(() => encoder.addFrame(frame)).toThrow("The GIF is already finished; no frame can follow.");
    expect(() => encoder.finish()).toThrow("The GIF is already finished; no frame can follow.");

    // The refused calls left nothing behind: the file reads as two frames.
    const bytes = new Uint8Array(parts.flatMap((p) => [...p]));
    expect(bytes).toEqual(encode(4, 4, [frame, frame]).bytes);
    expect(new GifReader(bytes).numFrames()).toBe(2);
  });

  // Colours 32 apart on every axis: each one its own 5-6-5 bin, and farther apart than the dither reaches.
  const spaced = (count: number) =>
    Array.from({ length: count }, (_, k): Rgb => [16 + 32 * (k & 7), 16 + 32 * ((k >> 3) & 7), 32 + 64 * (k >> 6)]);

  it.each([
    { frame: 0, colours: 256 },
    { frame: 1, colours: 255 },
    { frame: 1, colours: 7 },
  ])("keeps exactly the colours of frame $frame when it has $colours", ({ frame, colours }) => {
    const w = 40, h = 32;
    const list = spaced(colours);
    const picture = image(w, h, (x, y) => list[(y * w + x) % colours]!);
    const frames = frame === 0 ? [picture] : [image(w, h, () => WHITE), picture];
    const { bytes, reader } = encode(w, h, frames);

    const table = colourTable(bytes, reader, frame).slice(0, colours).map((c) => c.join());
    expect(new Set(table)).toEqual(new Set(list.map((c) => c.join())));
    expect(decode(reader)[frame]!.shown).toEqual(picture);
  });

  it("gives a photo-like frame a palette no worse than gifenc's own quantiser", () => {
    const w = 240, h = 150;
    const photo = image(w, h, (x, y) => {
      const n = ((x * 2654435761 + y * 40503) >>> 0) % 9;
      return [
        Math.round(128 + 100 * Math.sin(x / 23) + n),
        Math.round(110 + 90 * Math.cos(y / 17 + x / 61) - n),
        Math.round(120 + 80 * Math.sin((x + y) / 31) + n),
      ];
    });
    const squaredError = (shown: Uint8Array) => {
      let sum = 0;
      for (let i = 0; i < shown.length; i++) if (i % 4 !== 3) sum += (shown[i]! - photo[i]!) ** 2;
      return sum / (w * h * 3);
    };
    const ours = squaredError(decode(encode(w, h, [photo]).reader)[0]!.shown);

    // gifenc's quantiser and lookup with the same dither.
    const dithered = photo.slice();
    for (let i = 0; i < dithered.length; i++) {
      const p = i >> 2;
      if (i % 4 !== 3) dithered[i] = Math.min(255, Math.max(0, photo[i]! + GIF_DITHER_OFFSETS[((p / w) & 3) * 4 + ((p % w) & 3)]!));
    }
    const palette = quantize(photo, 256, { format: "rgb565" });
    const index = applyPalette(dithered, palette, "rgb565");
    const theirs = new Uint8Array(photo.length);
    index.forEach((k, p) => theirs.set([...palette[k]!, 255], p * 4));

    expect(ours).toBeGreaterThan(0);
    expect(ours).toBeLessThanOrEqual(squaredError(theirs) * 1.1);
  }, 60_000); // the reference quantiser is slow on photo-like frames, more so on a busy machine
});
