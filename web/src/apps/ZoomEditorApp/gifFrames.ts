// Frame-by-frame GIF encoding for the editor's GIF export: every frame gets its own palette,
// an ordered dither, and frames after the first leave unchanged pixels transparent so the
// file stays small. The caller streams the returned bytes to the export sink as they come.
import { GIFEncoder, type GifPalette } from "gifenc";
import { createGifPaletteBuilder, createGifPaletteMapper } from "./gifPalette";

export interface GifFrameEncoder {
  // Encodes the next frame (RGBA, width*height*4 bytes) and returns the bytes it produced (the header and global palette with frame 0).
  addFrame(rgba: Uint8Array | Uint8ClampedArray): Uint8Array;
  // The trailer byte(s); no frame may follow.
  finish(): Uint8Array;
}

const GIF_FPS = 15;
const MAX_SIDE = 65535;
const BAYER_4X4 = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5];

// Per-position dither offsets, row-major over a 4x4 tile. Pixels are whole numbers and
// (B/16 - 0.46875)*6 never ends in .5, so rounding the offset alone rounds the sum the
// same way a clamped byte store would.
const DITHER = Int8Array.from(BAYER_4X4, (b) => Math.round((b / 16 - 0.46875) * 6));
export const GIF_DITHER_OFFSETS: readonly number[] = Array.from(DITHER);

// 70, 60, 70 ms in turn: whole hundredths that average 15 frames per second.
export function gifFrameDelayMs(frame: number): number {
  return (Math.round(((frame + 1) * 100) / GIF_FPS) - Math.round((frame * 100) / GIF_FPS)) * 10;
}

// Pixels are handled as 0xAABBGGRR words, the byte order of every engine the pages run in.
if (new Uint8Array(Uint32Array.of(0x01020304).buffer)[0] !== 4) throw new Error("The GIF encoder needs a little-endian engine.");

// Channel plus offset, clamped to 0..255, at [channel + offset + 3].
const CLAMPED = Uint8Array.from({ length: 256 + 6 }, (_, v) => Math.min(255, Math.max(0, v - 3)));

// Adds the ordered dither to RGB, clamped to 0..255, with alpha set opaque.
function ditherInto(source: Uint32Array, out: Uint32Array, width: number, height: number) {
  const offsets = DITHER;
  for (let y = 0, p = 0; y < height; y++) {
    const row = (y & 3) * 4;
    for (let x = 0; x < width; x++, p++) {
      const offset = offsets[row + (x & 3)]! + 3;
      const c = source[p]!;
      const r = CLAMPED[(c & 255) + offset]!;
      const g = CLAMPED[((c >>> 8) & 255) + offset]!;
      const b = CLAMPED[((c >>> 16) & 255) + offset]!;
      out[p] = (r | (g << 8) | (b << 16) | 0xff000000) >>> 0;
    }
  }
}

// Frames after the first: a pixel already showing its colour, or whose dithered colour is no
// farther from what is shown than from its new entry, becomes transparent; the rest update
// what is shown.
function keepUnchanged(
  index: Uint8Array,
  dithered: Uint32Array,
  displayed: Uint32Array,
  packed: Uint32Array,
  transparentIndex: number,
) {
  for (let p = 0; p < index.length; p++) {
    const mapped = packed[index[p]!]!;
    const shown = displayed[p]!;
    if (mapped === shown) {
      index[p] = transparentIndex;
      continue;
    }
    const c = dithered[p]!;
    const r = c & 255, g = (c >>> 8) & 255, b = (c >>> 16) & 255;
    const sr = r - (shown & 255), sg = g - ((shown >>> 8) & 255), sb = b - (shown >>> 16);
    const mr = r - (mapped & 255), mg = g - ((mapped >>> 8) & 255), mb = b - (mapped >>> 16);
    if (sr * sr + sg * sg + sb * sb <= mr * mr + mg * mg + mb * mb) {
      index[p] = transparentIndex;
    } else {
      displayed[p] = mapped;
    }
  }
}

export function checkGifSize(width: number, height: number) {
  for (const [name, side] of [["width", width], ["height", height]] as const) {
    if (!Number.isInteger(side) || side < 1 || side > MAX_SIDE) {
      throw new RangeError(`GIF ${name} must be a whole number from 1 to ${MAX_SIDE}, not ${side}.`);
    }
  }
}

export function gifFrameLengthError(width: number, height: number, length: number): RangeError | null {
  const byteLength = width * height * 4;
  return length === byteLength ? null : new RangeError(`A ${width}x${height} GIF frame needs ${byteLength} RGBA bytes, not ${length}.`);
}

export function createGifFrameEncoder(width: number, height: number): GifFrameEncoder {
  checkGifSize(width, height);
  const pixels = width * height;
  const gif = GIFEncoder({ auto: false, initialCapacity: Math.max(4096, pixels) });
  const dithered = new Uint32Array(pixels);
  // Word view of frames whose bytes are not 4-aligned.
  let aligned: Uint32Array | null = null;
  // Colour on screen at every pixel after the frames so far, packed 0xBBGGRR.
  const displayed = new Uint32Array(pixels);
  const packed = new Uint32Array(256);
  const index = new Uint8Array(pixels);
  const builder = createGifPaletteBuilder();
  const mapper = createGifPaletteMapper();
  let frame = 0;
  let state: "open" | "finished" | "failed" = "open";

  const ensureOpen = () => {
    if (state === "finished") throw new Error("The GIF is already finished; no frame can follow.");
    if (state === "failed") throw new Error("The GIF encoder failed on an earlier frame.");
  };

  const take = () => {
    const bytes = gif.bytes();
    gif.reset();
    return bytes;
  };

  const words = (rgba: Uint8Array | Uint8ClampedArray) => {
    if (rgba.byteOffset % 4 === 0) return new Uint32Array(rgba.buffer, rgba.byteOffset, pixels);
    aligned ??= new Uint32Array(pixels);
    new Uint8Array(aligned.buffer).set(rgba);
    return aligned;
  };

  const encode = (rgba: Uint8Array | Uint8ClampedArray): Uint8Array => {
    const source = words(rgba);
    const first = frame === 0;
    // Later frames keep one slot free for the transparent entry.
    const size = builder.build(source, first ? 256 : 255, packed);
    const palette: GifPalette = Array.from(packed.subarray(0, size), (c) => [c & 255, (c >>> 8) & 255, c >>> 16]);

    ditherInto(source, dithered, width, height);
    mapper.map(dithered, packed, size, index);
    if (first) {
      for (let p = 0; p < pixels; p++) displayed[p] = packed[index[p]!]!;
      gif.writeHeader();
      gif.writeFrame(index, width, height, { first: true, palette, repeat: 0, dispose: 1, delay: gifFrameDelayMs(0) });
    } else {
      const transparentIndex = palette.length;
      keepUnchanged(index, dithered, displayed, packed, transparentIndex);
      gif.writeFrame(index, width, height, {
        palette: [...palette, [0, 0, 0]],
        transparent: true,
        transparentIndex,
        dispose: 1,
        delay: gifFrameDelayMs(frame),
      });
    }
    frame++;
    return take();
  };

  return {
    addFrame(rgba) {
      ensureOpen();
      const wrongLength = gifFrameLengthError(width, height, rgba.length);
      if (wrongLength) throw wrongLength;
      try {
        return encode(rgba);
      } catch (error) {
        // The displayed colours may be half updated; later frames would composite wrongly.
        state = "failed";
        throw error;
      }
    },
    finish() {
      ensureOpen();
      if (frame === 0) throw new Error("A GIF needs at least one frame.");
      state = "finished";
      gif.reset();
      gif.finish();
      return take();
    },
  };
}
