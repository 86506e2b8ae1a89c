// Per-frame GIF palettes over a histogram of the frame's colours reduced to RGB 5-6-5, and the
// nearest-entry lookup by the same 5-6-5 key. Past one counting pass over the pixels, the work
// grows with the number of occupied bins (at most 65,536), not with the number of distinct
// colours, so a photo costs little more than screen content.

// Wu's moment grid: one leading zero plane per axis so box sums need no bounds checks.
const RS = 33, GS = 65, BS = 33;
const G_STEP = BS, R_STEP = GS * BS;
const CELLS = RS * GS * BS;
// Moments per cell (count, sums of red, green, blue, sum of squares), interleaved so that the
// moments of one cell share a cache line.
const WT = 0, MR = 1, MG = 2, MB = 3, M2 = 4, MOMENTS = 5;

interface Box {
  r0: number; r1: number; g0: number; g1: number; b0: number; b1: number;
}

// Sum of moment `k` over the cells (r0, r1] x (g0, g1] x (b0, b1] of the cumulated grid.
function volume(m: Float64Array, k: number, r0: number, r1: number, g0: number, g1: number, b0: number, b1: number) {
  const a0 = r0 * R_STEP, a1 = r1 * R_STEP, c0 = g0 * G_STEP, c1 = g1 * G_STEP;
  const at = (c: number) => m[c * MOMENTS + k]!;
  return (
    at(a1 + c1 + b1) - at(a1 + c1 + b0) - at(a1 + c0 + b1) + at(a1 + c0 + b0) -
    at(a0 + c1 + b1) + at(a0 + c1 + b0) + at(a0 + c0 + b1) - at(a0 + c0 + b0)
  );
}

export interface GifPaletteBuilder {
  // Palette of at most `maxColors` entries packed 0xBBGGRR, written to `out`; returns the count.
  // Pixels are read as little-endian 0xAABBGGRR words.
  build(pixels: Uint32Array, maxColors: number, out: Uint32Array): number;
}

// A frame whose colours fall into at most `maxColors` 5-6-5 bins gets one entry per bin (the
// bin's mean, hence exactly its colour when the bin holds one). Otherwise Wu's variance-based
// split cuts the colour cube into boxes of least total squared error, and each box's mean is
// an entry.
export function createGifPaletteBuilder(): GifPaletteBuilder {
  const m = new Float64Array(CELLS * MOMENTS);
  const bins = new Uint32Array(65536 * 4);
  const boxes: Box[] = [];
  const variance = new Float64Array(256);

  const count = (box: Box, k: number) => volume(m, k, box.r0, box.r1, box.g0, box.g1, box.b0, box.b1);

  const boxVariance = (box: Box) => {
    const w = count(box, WT);
    if (w === 0) return 0;
    const r = count(box, MR), g = count(box, MG), b = count(box, MB);
    return count(box, M2) - (r * r + g * g + b * b) / w;
  };

  // Best cut of `box` along one axis: the position and the score (sum of |moment|^2 / weight of both halves).
  const bestCut = (box: Box, axis: 0 | 1 | 2, whole: readonly number[]) => {
    const lo = axis === 0 ? box.r0 : axis === 1 ? box.g0 : box.b0;
    const hi = axis === 0 ? box.r1 : axis === 1 ? box.g1 : box.b1;
    let best = -1, at = -1;
    for (let p = lo + 1; p < hi; p++) {
      const r1 = axis === 0 ? p : box.r1, g1 = axis === 1 ? p : box.g1, b1 = axis === 2 ? p : box.b1;
      const w = volume(m, WT, box.r0, r1, box.g0, g1, box.b0, b1);
      const ow = whole[0]! - w;
      if (w === 0 || ow === 0) continue;
      const r = volume(m, MR, box.r0, r1, box.g0, g1, box.b0, b1);
      const g = volume(m, MG, box.r0, r1, box.g0, g1, box.b0, b1);
      const b = volume(m, MB, box.r0, r1, box.g0, g1, box.b0, b1);
      const or = whole[1]! - r, og = whole[2]! - g, ob = whole[3]! - b;
      const score = (r * r + g * g + b * b) / w + (or * or + og * og + ob * ob) / ow;
      if (score > best) { best = score; at = p; }
    }
    return { best, at };
  };

  // Splits `box` in place along its best axis; the upper half goes to `into`.
  const split = (box: Box, into: Box) => {
    const whole = [count(box, WT), count(box, MR), count(box, MG), count(box, MB)];
    const cuts = [bestCut(box, 0, whole), bestCut(box, 1, whole), bestCut(box, 2, whole)];
    let axis = 0;
    for (let a = 1; a < 3; a++) if (cuts[a]!.best > cuts[axis]!.best) axis = a;
    const { at } = cuts[axis]!;
    if (at < 0) return false;
    Object.assign(into, box);
    if (axis === 0) { box.r1 = at; into.r0 = at; }
    else if (axis === 1) { box.g1 = at; into.g0 = at; }
    else { box.b1 = at; into.b0 = at; }
    return true;
  };

  const cells = (box: Box) => (box.r1 - box.r0) * (box.g1 - box.g0) * (box.b1 - box.b0);

  return {
    build(pixels, maxColors, out) {
      if (pixels.length <= CHUNK) {
        countColours(pixels, bins);
        let distinct = 0;
        for (let at = 0; at < bins.length && distinct <= maxColors; at += 4) if (bins[at]! > 0) distinct++;
        if (distinct <= maxColors) {
          let n = 0;
          for (let at = 0; at < bins.length; at += 4) {
            const w = bins[at]!;
            if (w > 0) out[n++] = packMean(w, bins[at + 1]!, bins[at + 2]!, bins[at + 3]!);
          }
          bins.fill(0);
          return n;
        }
      }
      m.fill(0);
      let distinct = 0;
      // Sums stay exact in 32 bits for this many pixels per pass.
      for (let from = 0; from < pixels.length; from += CHUNK) {
        if (from > 0 || pixels.length > CHUNK) countColours(pixels.subarray(from, from + CHUNK), bins);
        for (let key = 0, at = 0; key < 65536; key++, at += 4) {
          const w = bins[at]!;
          if (w === 0) continue;
          const r = bins[at + 1]!, g = bins[at + 2]!, b = bins[at + 3]!;
          const c = (((key >> 11) + 1) * R_STEP + (((key >> 5) & 63) + 1) * G_STEP + (key & 31) + 1) * MOMENTS;
          if (m[c + WT] === 0) distinct++;
          m[c + WT]! += w;
          m[c + MR]! += r;
          m[c + MG]! += g;
          m[c + MB]! += b;
        }
        bins.fill(0);
      }

      if (distinct <= maxColors) {
        let n = 0;
        for (let c = 0; c < CELLS * MOMENTS; c += MOMENTS) {
          const w = m[c]!;
          if (w > 0) out[n++] = packMean(w, m[c + MR]!, m[c + MG]!, m[c + MB]!);
        }
        return n;
      }
      // The spread inside a cell cannot be cut, so splits weigh only the spread of cell means.
      for (let c = 0; c < CELLS * MOMENTS; c += MOMENTS) {
        const w = m[c]!;
        if (w > 0) m[c + M2] = (m[c + MR]! ** 2 + m[c + MG]! ** 2 + m[c + MB]! ** 2) / w;
      }

      cumulate(m);
      while (boxes.length < maxColors) boxes.push({ r0: 0, r1: 0, g0: 0, g1: 0, b0: 0, b1: 0 });
      Object.assign(boxes[0]!, { r0: 0, r1: RS - 1, g0: 0, g1: GS - 1, b0: 0, b1: BS - 1 });
      let made = 1;
      let next = 0;
      while (made < maxColors) {
        if (split(boxes[next]!, boxes[made]!)) {
          variance[next] = cells(boxes[next]!) > 1 ? boxVariance(boxes[next]!) : 0;
          variance[made] = cells(boxes[made]!) > 1 ? boxVariance(boxes[made]!) : 0;
          made++;
        } else {
          variance[next] = 0;
        }
        next = 0;
        for (let k = 1; k < made; k++) if (variance[k]! > variance[next]!) next = k;
        if (variance[next]! <= 0) break;
      }

      // Box means are distinct in all but rare rounding ties; a repeated entry would be wasted.
      const seen = new Set<number>();
      let n = 0;
      for (let k = 0; k < made; k++) {
        const box = boxes[k]!;
        const w = count(box, WT);
        if (w === 0) continue;
        const colour = packMean(w, count(box, MR), count(box, MG), count(box, MB));
        if (seen.has(colour)) continue;
        seen.add(colour);
        out[n++] = colour;
      }
      return n;
    },
  };
}

const CHUNK = Math.floor(0xffffffff / 255);

// Count, red, green and blue sums per 5-6-5 key, four words per key. Runs of one colour (most
// of a screen) are counted once.
function countColours(pixels: Uint32Array, bins: Uint32Array) {
  const add = (c: number, run: number) => {
    const at = (((c << 8) & 0xf800) | ((c >>> 5) & 0x07e0) | ((c >>> 19) & 0x1f)) * 4;
    bins[at]! += run;
    bins[at + 1]! += run * (c & 255);
    bins[at + 2]! += run * ((c >>> 8) & 255);
    bins[at + 3]! += run * ((c >>> 16) & 255);
  };
  let colour = pixels[0]! & 0xffffff, run = 0;
  for (let p = 0; p < pixels.length; p++) {
    const next = pixels[p]! & 0xffffff;
    if (next === colour) {
      run++;
    } else {
      add(colour, run);
      colour = next;
      run = 1;
    }
  }
  add(colour, run);
}

function packMean(w: number, r: number, g: number, b: number) {
  return Math.round(r / w) | (Math.round(g / w) << 8) | (Math.round(b / w) << 16);
}

// Adds the cell `back` moments earlier to every cell in [from, to).
function addBack(m: Float64Array, from: number, to: number, back: number) {
  for (let c = from * MOMENTS, end = to * MOMENTS, d = back * MOMENTS; c < end; c += MOMENTS) {
    m[c]! += m[c - d]!;
    m[c + 1]! += m[c + 1 - d]!;
    m[c + 2]! += m[c + 2 - d]!;
    m[c + 3]! += m[c + 3 - d]!;
    m[c + 4]! += m[c + 4 - d]!;
  }
}

// Turns per-cell moments into sums over (0, r] x (0, g] x (0, b], one axis at a time. A run
// may cross a zero plane only where both cells added lie in it.
function cumulate(m: Float64Array) {
  for (let r = 1; r < RS; r++) {
    for (let g = 1; g < GS; g++) addBack(m, r * R_STEP + g * G_STEP + 2, r * R_STEP + (g + 1) * G_STEP, 1);
  }
  for (let r = 1; r < RS; r++) addBack(m, r * R_STEP + 2 * G_STEP, (r + 1) * R_STEP, G_STEP);
  addBack(m, 2 * R_STEP, CELLS, R_STEP);
}

export interface GifPaletteMapper {
  // Writes the palette index of every pixel (little-endian 0xAABBGGRR words) to `index`.
  map(pixels: Uint32Array, palette: Uint32Array, size: number, index: Uint8Array): void;
}

const UNRESOLVED = 0xffff;

// Every pixel of a 5-6-5 bin maps to the entry nearest the first pixel of that bin met, as a
// per-bin cache. The search runs once per bin, over the palette sorted by green with the green
// gap as the bound.
export function createGifPaletteMapper(): GifPaletteMapper {
  const lut = new Uint16Array(65536);
  const order = new Uint8Array(256);
  const greens = new Int32Array(256);

  const nearest = (r: number, g: number, b: number, palette: Uint32Array, size: number) => {
    // First entry whose green is at least the pixel's, then outwards both ways.
    let lo = 0, hi = size;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (greens[mid]! < g) lo = mid + 1;
      else hi = mid;
    }
    let best = Infinity, bestIndex = 0;
    let up = lo, down = lo - 1;
    while (up < size || down >= 0) {
      if (up < size) {
        const dg = greens[up]! - g;
        if (dg * dg > best) up = size;
        else {
          const k = order[up]!, c = palette[k]!;
          const dr = (c & 255) - r, db = (c >>> 16) - b;
          const d = dr * dr + dg * dg + db * db;
          if (d < best || (d === best && k < bestIndex)) { best = d; bestIndex = k; }
          up++;
        }
      }
      if (down >= 0) {
        const dg = greens[down]! - g;
        if (dg * dg > best) down = -1;
        else {
          const k = order[down]!, c = palette[k]!;
          const dr = (c & 255) - r, db = (c >>> 16) - b;
          const d = dr * dr + dg * dg + db * db;
          if (d < best || (d === best && k < bestIndex)) { best = d; bestIndex = k; }
          down--;
        }
      }
    }
    return bestIndex;
  };

  return {
    map(pixels, palette, size, index) {
      const sorted = Array.from({ length: size }, (_, k) => k).sort(
        (a, b) => ((palette[a]! >>> 8) & 255) - ((palette[b]! >>> 8) & 255) || a - b,
      );
      for (let k = 0; k < size; k++) {
        order[k] = sorted[k]!;
        greens[k] = (palette[sorted[k]!]! >>> 8) & 255;
      }
      lut.fill(UNRESOLVED);
      for (let p = 0; p < pixels.length; p++) {
        const c = pixels[p]!;
        const key = ((c << 8) & 0xf800) | ((c >>> 5) & 0x07e0) | ((c >>> 19) & 0x1f);
        let k = lut[key]!;
        if (k === UNRESOLVED) k = lut[key] = nearest(c & 255, (c >>> 8) & 255, (c >>> 16) & 255, palette, size);
        index[p] = k;
      }
    },
  };
}
