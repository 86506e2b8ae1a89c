// The editor's GIF frame encoder as it was with gifenc's own quantiser and palette lookup, kept
// as the peer that bench/gif_frames.mjs measures the histogram palette against.
import { GIFEncoder, applyPalette, quantize, type GifPalette } from "gifenc";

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

// 70, 60, 70 ms in turn: whole hundredths that average 15 frames per second.
function gifFrameDelayMs(frame: number): number {
  return (Math.round(((frame + 1) * 100) / GIF_FPS) - Math.round((frame * 100) / GIF_FPS)) * 10;
}

// Adds the ordered dither to RGB; the clamped store keeps every channel in 0..255.
function ditherInto(source: Uint8Array | Uint8ClampedArray, out: Uint8ClampedArray, width: number, height: number) {
  const offsets = DITHER;
  for (let y = 0, i = 0; y < height; y++) {
    const row = (y & 3) * 4;
    for (let x = 0; x < width; x++, i += 4) {
      const offset = offsets[row + (x & 3)]!;
      out[i] = source[i]! + offset;
      out[i + 1] = source[i + 1]! + offset;
      out[i + 2] = source[i + 2]! + offset;
      out[i + 3] = 255;
    }
  }
}

// Frames after the first: a pixel already showing its colour, or whose dithered colour is no
// farther from what is shown than from its new entry, becomes transparent; the rest update
// what is shown.
function keepUnchanged(
  index: Uint8Array,
  dithered: Uint8ClampedArray,
  displayed: Uint32Array,
  packed: Uint32Array,
  transparentIndex: number,
) {
  for (let p = 0, i = 0; p < index.length; p++, i += 4) {
    const mapped = packed[index[p]!]!;
    const shown = displayed[p]!;
    if (mapped === shown) {
      index[p] = transparentIndex;
      continue;
    }
    const r = dithered[i]!, g = dithered[i + 1]!, b = dithered[i + 2]!;
    const sr = r - (shown & 255), sg = g - ((shown >>> 8) & 255), sb = b - (shown >>> 16);
    const mr = r - (mapped & 255), mg = g - ((mapped >>> 8) & 255), mb = b - (mapped >>> 16);
    if (sr * sr + sg * sg + sb * sb <= mr * mr + mg * mg + mb * mb) {
      index[p] = transparentIndex;
    } else {
      displayed[p] = mapped;
    }
  }
}

export function createPreviousGifFrameEncoder(width: number, height: number): GifFrameEncoder {
  for (const [name, side] of [["width", width], ["height", height]] as const) {
    if (!Number.isInteger(side) || side < 1 || side > MAX_SIDE) {
      throw new RangeError(`GIF ${name} must be a whole number from 1 to ${MAX_SIDE}, not ${side}.`);
    }
  }
  const pixels = width * height;
  const byteLength = pixels * 4;
  const gif = GIFEncoder({ auto: false, initialCapacity: Math.max(4096, pixels) });
  const dithered = new Uint8ClampedArray(byteLength);
  // Colour on screen at every pixel after the frames so far, packed 0xBBGGRR.
  const displayed = new Uint32Array(pixels);
  const packed = new Uint32Array(256);
  // gifenc reads the whole underlying buffer, so a view into a larger one is copied first.
  let ownCopy: Uint8Array | null = null;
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

  const encode = (rgba: Uint8Array | Uint8ClampedArray): Uint8Array => {
    let source = rgba;
    if (rgba.byteOffset !== 0 || rgba.buffer.byteLength !== byteLength) {
      ownCopy ??= new Uint8Array(byteLength);
      ownCopy.set(rgba);
      source = ownCopy;
    }
    const first = frame === 0;
    // Later frames keep one slot free for the transparent entry.
    const palette: GifPalette = quantize(source, first ? 256 : 255, { format: "rgb565" });
    for (let p = 0; p < palette.length; p++) {
      const c = palette[p]!;
      packed[p] = c[0]! | (c[1]! << 8) | (c[2]! << 16);
    }

    ditherInto(source, dithered, width, height);

    const index = applyPalette(dithered, palette, "rgb565");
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
      if (rgba.length !== byteLength) {
        throw new RangeError(`A ${width}x${height} GIF frame needs ${byteLength} RGBA bytes, not ${rgba.length}.`);
      }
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
