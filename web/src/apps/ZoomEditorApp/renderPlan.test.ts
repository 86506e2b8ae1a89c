import { describe, expect, it } from "vitest";
import {
  doneMessage,
  encodingMessage,
  exportFileName,
  frameSchedule,
  gifOutputSize,
  contiguousAudioTimestamp,
  mp4Bitrate,
  placeAudioPacket,
  renderOutputSize,
  renderRange,
  thumbnailSourceMs,
} from "./renderPlan";
import type { OutputAspect } from "./editDocument";

const shape = (w: number, h: number) => ({ displayWidth: w, displayHeight: h, aspect: w / h });

describe("output size", () => {
  it.each<[string, number, number, OutputAspect, number | null, number, number]>([
    ["1080p source", 1920, 1080, "source", null, 1920, 1080],
    ["1080p square", 1920, 1080, "1:1", null, 1080, 1080],
    ["1080p portrait", 1920, 1080, "9:16", null, 1080, 1920],
    ["1080p as 16:9", 1920, 1080, "16:9", null, 1920, 1080],
    ["4:3 as 16:9 keeps the short side", 1024, 768, "16:9", null, 1366, 768],
    ["odd source sides become even", 321, 241, "source", null, 322, 242],
    ["fixed width overrides the shape rule", 1920, 1080, "1:1", 640, 640, 640],
    ["fixed width with the source ratio", 1920, 1080, "source", 1280, 1280, 720],
  ])("%s", (_name, w, h, aspect, fixed, ew, eh) => {
    expect(renderOutputSize(shape(w, h), aspect, fixed)).toEqual({ width: ew, height: eh });
  });

  it.each([
    [2880, 1800, "source", 960, 600],
    [1920, 1080, "9:16", 540, 960],
    [640, 480, "source", 640, 480],
    [3, 3, "source", 4, 4],
  ] as const)("GIF of %ix%i %s is %ix%i", (w, h, aspect, ew, eh) => {
    expect(gifOutputSize(renderOutputSize(shape(w, h), aspect))).toEqual({ width: ew, height: eh });
  });

  it("bitrate has a floor of 2 Mbit/s", () => {
    expect(mp4Bitrate({ width: 320, height: 240 })).toBe(2_000_000);
    expect(mp4Bitrate({ width: 1920, height: 1080 })).toBe(1920 * 1080 * 4);
  });
});

describe("rendered range", () => {
  it.each([
    ["without a limit the whole 400 s take is kept", 400, undefined, [], 400_000],
    ["a limit of 300 s keeps 300 s", 400, 300, [], 300_000],
    ["a cut after the limit has no effect", 400, 300, [{ id: "c", startMs: 320_000, endMs: 380_000 }], 300_000],
    ["a cut after 300 s counts without a limit", 400, null, [{ id: "c", startMs: 320_000, endMs: 380_000 }], 340_000],
    ["a limit longer than the take", 20, 300, [{ id: "c", startMs: 5_000, endMs: 7_000 }], 18_000],
  ] as const)("%s", (_name, duration, max, cuts, outputMs) => {
    expect(renderRange(duration, cuts, max).outputMs).toBe(outputMs);
  });

  it("cutting everything leaves no span", () => {
    expect(renderRange(20, [{ id: "c", startMs: 0, endMs: 25_000 }]).spans).toEqual([]);
  });
});

describe("frame schedule", () => {
  it.each([
    ["1 s at 60 fps", 1, 60, 60],
    ["10 ms still gives one frame", 0.01, 60, 1],
    ["2.5 s at 15 fps", 2.5, 15, 38],
  ])("%s", (_name, seconds, fps, n) => {
    const range = renderRange(seconds, []);
    expect(frameSchedule(range.spans, range.outputMs, fps, 0)).toHaveLength(n);
  });

  it("jumps over a cut, marks span starts and offsets by the first timestamp", () => {
    // 0..1 s kept, 1..3 s cut, 3..4 s kept; 4 fps.
    const range = renderRange(4, [{ id: "c", startMs: 1000, endMs: 3000 }]);
    const frames = frameSchedule(range.spans, range.outputMs, 4, 10);
    expect(frames.map((f) => f.sourceMs)).toEqual([0, 250, 500, 750, 3000, 3250, 3500, 3750]);
    expect(frames.map((f) => f.spanStart)).toEqual([true, false, false, false, true, false, false, false]);
    expect(frames[4]!.timestampSec).toBeCloseTo(13);
    expect(frames[4]!.outputSec).toBe(1);
  });
});

describe("audio packets", () => {
  // Kept: 0..1 s and 3..4 s; the video starts at media time 0.5 s.
  const range = renderRange(4, [{ id: "c", startMs: 1000, endMs: 3000 }]);
  it.each([
    ["before the cut keeps its place", 0.5 + 0.2, { kind: "write", timestampSec: 0.2 }],
    ["starting inside the cut is dropped", 0.5 + 1.5, { kind: "drop" }],
    ["after the cut moves earlier by the cut's length", 0.5 + 3.25, { kind: "write", timestampSec: 1.25 }],
    ["at the end of the last span stops the copy", 0.5 + 4, { kind: "stop" }],
  ] as const)("a packet %s", (_name, ts, placement) => {
    const got = placeAudioPacket(range.spans, ts, 0.5);
    expect(got.kind).toBe(placement.kind);
    if (got.kind === "write" && placement.kind === "write") expect(got.timestampSec).toBeCloseTo(placement.timestampSec, 9);
  });
});

describe("contiguous audio", () => {
  it.each([
    ["the first packet keeps its place", 0.5, null, 0.0213, 0.5],
    ["a packet overlapping the previous one by less than a frame starts at its end", 1.995, 2.0, 0.0213, 2.0],
    ["a small gap is closed", 2.01, 2.0, 0.0213, 2.0],
    ["a gap of a frame or more stays", 2.05, 2.0, 0.0213, 2.05],
  ] as const)("%s", (_name, placed, end, duration, want) => {
    expect(contiguousAudioTimestamp(placed, end, duration)).toBe(want);
  });
});

describe("names and texts", () => {
  it.each([
    ["rec_abc", "mp4", "rec_abc-zoom-1700000000123.mp4"],
    ["rec/../x y", "gif", "rec____x_y-zoom-1700000000123.gif"],
    ["rec_abc", "thumb", "rec_abc-thumb-1700000000123.jpg"],
  ] as const)("%s as %s", (id, kind, name) => {
    expect(exportFileName(id, kind, 1_700_000_000_123.4)).toBe(name);
  });

  it("progress and done texts", () => {
    expect(encodingMessage(30, 1200)).toBe("Encoding 30/1200 frames…");
    expect(doneMessage(1234567, "/x/a.mp4")).toBe(`Exported ${(1234567).toLocaleString()} bytes to /x/a.mp4`);
  });

  it("the thumbnail shows the middle of the output, or of the take when all is cut", () => {
    expect(thumbnailSourceMs(renderRange(4, [{ id: "c", startMs: 1000, endMs: 3000 }]))).toBe(3000);
    expect(thumbnailSourceMs(renderRange(4, [{ id: "c", startMs: 0, endMs: 4000 }]))).toBe(2000);
  });
});
