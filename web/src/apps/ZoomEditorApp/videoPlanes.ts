// How a decoded frame's pixel planes are laid out for upload as WebGL textures, and the YUV to
// RGB conversion the frame shader applies. Copying the planes out and converting on the GPU is
// far cheaper than handing the frame itself to texImage2D, which software WebGL converts on the
// CPU (about 75 ms per 1080p frame in Chromium without a GPU).

export type PlaneLayoutKind = "rgba" | "bgra" | "i420" | "nv12";

export interface PlaneSpec {
  offset: number;
  // Bytes per row, tightly packed.
  stride: number;
  width: number;
  height: number;
  // 1 = one byte per texel (LUMINANCE), 2 = two (LUMINANCE_ALPHA), 4 = RGBA.
  channels: 1 | 2 | 4;
}

export interface PlanePlan {
  kind: PlaneLayoutKind;
  // Every plane of the format, in its order; the shader reads the first three at most.
  planes: PlaneSpec[];
  size: number;
}

function plan(kind: PlaneLayoutKind, shapes: [number, number, 1 | 2 | 4][]): PlanePlan {
  let offset = 0;
  const planes = shapes.map(([width, height, channels]) => {
    const p = { offset, stride: width * channels, width, height, channels };
    offset += p.stride * height;
    return p;
  });
  return { kind, planes, size: offset };
}

// The plane plan of a w x h frame in a pixel format, or null when the format needs the slow path.
export function planePlan(format: string | null | undefined, width: number, height: number): PlanePlan | null {
  if (!(width > 0 && height > 0)) return null;
  const cw = Math.ceil(width / 2);
  const ch = Math.ceil(height / 2);
  switch (format) {
    case "I420":
      return plan("i420", [[width, height, 1], [cw, ch, 1], [cw, ch, 1]]);
    case "I420A":
      return plan("i420", [[width, height, 1], [cw, ch, 1], [cw, ch, 1], [width, height, 1]]);
    case "NV12":
      return plan("nv12", [[width, height, 1], [cw, ch, 2]]);
    case "RGBA":
    case "RGBX":
      return plan("rgba", [[width, height, 4]]);
    case "BGRA":
    case "BGRX":
      return plan("bgra", [[width, height, 4]]);
    default:
      return null;
  }
}

// An I420 frame copied with its U and V planes past the end of an NV12 layout, then interleaved
// into that layout's chroma plane: the shader reads both chroma values of a pixel at once (one
// texture read in place of two, which software WebGL pays for at every pixel).
export interface SemiPlanarCopy {
  // Where copyTo puts the Y, U and V planes.
  copyLayout: { offset: number; stride: number }[];
  upload: PlanePlan;
  size: number;
  u: number;
  v: number;
  chroma: number;
}

export function semiPlanarCopy(i420: PlanePlan): SemiPlanarCopy | null {
  if (i420.kind !== "i420" || i420.planes.length !== 3) return null;
  const [y, u] = i420.planes as [PlaneSpec, PlaneSpec, PlaneSpec];
  const upload = plan("nv12", [[y.width, y.height, 1], [u.width, u.height, 2]]);
  const chroma = u.width * u.height;
  const at = upload.size;
  return {
    copyLayout: [{ offset: 0, stride: y.stride }, { offset: at, stride: u.stride }, { offset: at + chroma, stride: u.stride }],
    upload,
    size: at + 2 * chroma,
    u: at,
    v: at + chroma,
    chroma,
  };
}

export function interleaveChroma(bytes: Uint8Array, copy: SemiPlanarCopy): void {
  const into = copy.upload.planes[1]!.offset;
  const n = copy.chroma;
  const u = bytes.subarray(copy.u, copy.u + n);
  const v = bytes.subarray(copy.v, copy.v + n);
  if ((bytes.byteOffset + into) % 2 === 0) {
    // Two bytes at a time, U first, on a little-endian host (every one WebGL runs on).
    const uv = new Uint16Array(bytes.buffer, bytes.byteOffset + into, n);
    for (let i = 0; i < n; i++) uv[i] = u[i]! | (v[i]! << 8);
    return;
  }
  for (let i = 0; i < n; i++) {
    bytes[into + 2 * i] = u[i]!;
    bytes[into + 2 * i + 1] = v[i]!;
  }
}

export interface YuvConversion {
  // Column-major 3 x 3, applied to (Y, U, V) − offset.
  matrix: Float32Array;
  offset: [number, number, number];
}

const LUMA_WEIGHTS: Record<string, [number, number]> = {
  bt709: [0.2126, 0.0722],
  bt470bg: [0.299, 0.114],
  smpte170m: [0.299, 0.114],
  "bt2020-ncl": [0.2627, 0.0593],
};

// RGB to 8-bit YUV of a colour space, as the rows of Y, U and V: dot(row.xyz, rgb) + row.w.
export function rgbToYuv(matrix: string, fullRange: boolean): Float32Array {
  const [kr, kb] = LUMA_WEIGHTS[matrix] ?? LUMA_WEIGHTS.bt709!;
  const kg = 1 - kr - kb;
  const ys = fullRange ? 1 : 219 / 255;
  const cs = fullRange ? 1 : 224 / 255;
  const u = cs / (2 * (1 - kb));
  const v = cs / (2 * (1 - kr));
  return new Float32Array([ys * kr, ys * kg, ys * kb, fullRange ? 0 : 16 / 255, -u * kr, -u * kg, u * (1 - kb), 128 / 255, v * (1 - kr), -v * kg, -v * kb, 128 / 255]);
}

// Where a source's YUV goes to the output's YUV channel by channel (the same matrix, at most
// another range): output = source * scale + offset. Null where each output channel needs all three.
export function yuvPassThrough(source: YuvConversion, output: Float32Array): { scale: [number, number, number]; offset: [number, number, number] } | null {
  const scale: [number, number, number] = [0, 0, 0];
  const offset: [number, number, number] = [0, 0, 0];
  for (let r = 0; r < 3; r++) {
    for (let c = 0; c < 3; c++) {
      let t = 0;
      for (let k = 0; k < 3; k++) t += output[4 * r + k]! * source.matrix[3 * c + k]!;
      if (r === c) scale[r] = t;
      else if (Math.abs(t) > 1e-3) return null;
    }
    offset[r] = output[4 * r + 3]! - scale[r]! * source.offset[r]!;
  }
  return { scale, offset };
}

// 8-bit YUV to RGB for a frame's colour space; an untagged frame is taken as BT.709 at HD sizes
// and BT.601 below, limited range, as players treat untagged video.
export function yuvToRgb(matrix: string | null | undefined, fullRange: boolean | null | undefined, height: number): YuvConversion {
  const [kr, kb] = LUMA_WEIGHTS[matrix ?? ""] ?? (height >= 720 ? LUMA_WEIGHTS.bt709! : LUMA_WEIGHTS.bt470bg!);
  const kg = 1 - kr - kb;
  const ys = fullRange ? 1 : 255 / 219;
  const cs = fullRange ? 1 : 255 / 224;
  const rv = 2 * (1 - kr) * cs;
  const gu = ((-2 * kb * (1 - kb)) / kg) * cs;
  const gv = ((-2 * kr * (1 - kr)) / kg) * cs;
  const bu = 2 * (1 - kb) * cs;
  // Columns: the Y, U and V contributions to R, G, B.
  const m = new Float32Array([ys, ys, ys, 0, gu, bu, rv, gv, 0]);
  return { matrix: m, offset: [fullRange ? 0 : 16 / 255, 128 / 255, 128 / 255] };
}
