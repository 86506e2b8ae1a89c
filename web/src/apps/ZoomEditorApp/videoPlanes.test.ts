import { describe, expect, it } from "vitest";
import { interleaveChroma, planePlan, rgbToYuv, semiPlanarCopy, yuvPassThrough, yuvToRgb } from "./videoPlanes";

// RGB (0..255) of an 8-bit YUV triple under a conversion, as the frame shader computes it.
function rgb(matrix: string | null, fullRange: boolean, height: number, [y, u, v]: [number, number, number]): number[] {
  const { matrix: m, offset } = yuvToRgb(matrix, fullRange, height);
  const d = [y / 255 - offset[0], u / 255 - offset[1], v / 255 - offset[2]];
  return [0, 1, 2].map((row) => 255 * Math.min(1, Math.max(0, m[row]! * d[0]! + m[3 + row]! * d[1]! + m[6 + row]! * d[2]!)));
}

describe("YUV to RGB", () => {
  // Reference triples of the standards' colour bars.
  it.each([
    ["BT.709 limited white", "bt709", false, 1080, [235, 128, 128], [255, 255, 255]],
    ["BT.709 limited black", "bt709", false, 1080, [16, 128, 128], [0, 0, 0]],
    ["BT.709 limited red", "bt709", false, 1080, [63, 102, 240], [255, 0, 0]],
    ["BT.709 limited green", "bt709", false, 1080, [173, 42, 26], [0, 255, 0]],
    ["BT.709 limited blue", "bt709", false, 1080, [32, 240, 118], [0, 0, 255]],
    ["BT.601 limited red", "smpte170m", false, 480, [81, 90, 240], [255, 0, 0]],
    ["BT.601 full-range red (JPEG)", "bt470bg", true, 480, [76, 85, 255], [255, 0, 0]],
    ["untagged HD is BT.709", null, false, 1080, [63, 102, 240], [255, 0, 0]],
    ["untagged SD is BT.601", null, false, 480, [81, 90, 240], [255, 0, 0]],
  ] as const)("%s", (_name, matrix, full, height, yuv, expected) => {
    const out = rgb(matrix, full, height, [...yuv]);
    for (let i = 0; i < 3; i++) expect(Math.abs(out[i]! - expected[i]!)).toBeLessThanOrEqual(3);
  });
});

describe("RGB to YUV", () => {
  // The same colour bars the other way, as a picture drawn as YUV planes gives them.
  it.each([
    ["BT.709 limited white", "bt709", false, [255, 255, 255], [235, 128, 128]],
    ["BT.709 limited black", "bt709", false, [0, 0, 0], [16, 128, 128]],
    ["BT.709 limited red", "bt709", false, [255, 0, 0], [63, 102, 240]],
    ["BT.709 limited blue", "bt709", false, [0, 0, 255], [32, 240, 118]],
    ["BT.601 full-range red (JPEG)", "bt470bg", true, [255, 0, 0], [76, 85, 255]],
  ] as const)("%s", (_name, matrix, full, colour, expected) => {
    const rows = rgbToYuv(matrix, full);
    const out = [0, 1, 2].map((r) => 255 * (rows[4 * r]! * (colour[0] / 255) + rows[4 * r + 1]! * (colour[1] / 255) + rows[4 * r + 2]! * (colour[2] / 255) + rows[4 * r + 3]!));
    for (let i = 0; i < 3; i++) expect(Math.abs(out[i]! - expected[i]!)).toBeLessThanOrEqual(1);
  });

  // A source read straight into the output's planes must give what converting it to RGB and back
  // gives; where the matrices differ, every channel needs all three and there is no pass-through.
  it.each([
    ["the output's own colour space", "bt709", false, true],
    ["full range of the same matrix", "bt709", true, true],
    ["BT.601", "smpte170m", false, false],
  ] as const)("a pass-through from %s", (_name, matrix, full, passes) => {
    const source = yuvToRgb(matrix, full, 1080);
    const output = rgbToYuv("bt709", false);
    const through = yuvPassThrough(source, output);
    expect(through !== null).toBe(passes);
    if (!through) return;
    for (const yuv of [[0.3, 0.45, 0.6], [0.9, 0.5, 0.5], [0.1, 0.7, 0.35]]) {
      const d = yuv.map((v, i) => v - source.offset[i]!);
      const colour = [0, 1, 2].map((r) => d.reduce((sum, v, c) => sum + source.matrix[3 * c + r]! * v, 0));
      for (let r = 0; r < 3; r++) {
        const viaRgb = output[4 * r]! * colour[0]! + output[4 * r + 1]! * colour[1]! + output[4 * r + 2]! * colour[2]! + output[4 * r + 3]!;
        expect(yuv[r]! * through.scale[r]! + through.offset[r]!).toBeCloseTo(viaRgb, 5);
      }
    }
  });
});

describe("plane plans", () => {
  it.each([
    ["I420 of an odd size rounds the chroma planes up", "I420", 1281, 721, [[0, 1281, 721, 1], [923601, 641, 361, 1], [1155002, 641, 361, 1]], 1386403],
    ["NV12 interleaves U and V in one plane of two-byte texels", "NV12", 4, 2, [[0, 4, 2, 1], [8, 2, 1, 2]], 12],
    ["I420A keeps its alpha plane in the copy", "I420A", 2, 2, [[0, 2, 2, 1], [4, 1, 1, 1], [5, 1, 1, 1], [6, 2, 2, 1]], 10],
    ["BGRX is one plane of four bytes", "BGRX", 3, 2, [[0, 3, 2, 4]], 24],
  ] as const)("%s", (_name, format, w, h, planes, size) => {
    const plan = planePlan(format, w, h)!;
    expect(plan.planes.map((p) => [p.offset, p.width, p.height, p.channels])).toEqual(planes);
    expect(plan.planes.every((p) => p.stride === p.width * p.channels)).toBe(true);
    expect(plan.size).toBe(size);
  });

  it.each([["I444"], ["I420P10"], [null]])("leaves %s to the texImage2D path", (format) => {
    expect(planePlan(format, 1920, 1080)).toBeNull();
  });
});

describe("I420 uploaded as Y and interleaved chroma", () => {
  // Planes placed where copyTo puts them, then the chroma interleaved: the upload sees NV12.
  it.each([
    ["an even size (two bytes at a time)", 4, 2],
    ["an odd size, whose chroma plane starts at an odd offset", 3, 3],
  ])("%s", (_name, w, h) => {
    const copy = semiPlanarCopy(planePlan("I420", w, h)!)!;
    const [cw, ch] = [Math.ceil(w / 2), Math.ceil(h / 2)];
    const bytes = new Uint8Array(copy.size);
    const luma = Array.from({ length: w * h }, (_, i) => 200 + i);
    const u = Array.from({ length: cw * ch }, (_, i) => 10 + i);
    const v = Array.from({ length: cw * ch }, (_, i) => 100 + i);
    [luma, u, v].forEach((plane, k) => bytes.set(plane, copy.copyLayout[k]!.offset));
    interleaveChroma(bytes, copy);
    const [yPlane, uvPlane] = [copy.upload.planes[0]!, copy.upload.planes[1]!];
    expect(copy.upload.kind).toBe("nv12");
    expect(uvPlane.channels).toBe(2);
    expect([...bytes.subarray(yPlane.offset, yPlane.offset + w * h)]).toEqual(luma);
    expect([...bytes.subarray(uvPlane.offset, uvPlane.offset + 2 * cw * ch)]).toEqual(u.flatMap((x, i) => [x, v[i]!]));
  });

  it("leaves other layouts alone", () => {
    expect(semiPlanarCopy(planePlan("I420A", 4, 2)!)).toBeNull();
    expect(semiPlanarCopy(planePlan("NV12", 4, 2)!)).toBeNull();
  });
});
