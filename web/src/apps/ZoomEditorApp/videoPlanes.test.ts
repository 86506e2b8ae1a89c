import { describe, expect, it } from "vitest";
import { interleaveChroma, planePlan, semiPlanarCopy, yuvToRgb } from "./videoPlanes";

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
