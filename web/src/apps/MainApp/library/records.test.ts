import { describe, expect, it } from "vitest";
import {
  encodeSegment,
  formatBytes,
  formatDuration,
  recordingBadge,
  recordingName,
  recordingThumbnail,
  screenshotPreview,
  type DesktopRecording,
  type DesktopScreenshot,
} from "./records";

const NOW = Date.parse("2026-12-17T12:00:00Z");
const recording = (patch: Partial<DesktopRecording> = {}): DesktopRecording => ({
  createdAt: "2026-12-17T09:05:00",
  isPublic: false,
  manifestSummary: null,
  finalizationProof: null,
  modalJobStatus: null,
  recordingId: "rec 1/α",
  sourceVideo: null,
  state: "finalized",
  thumbnailUrl: null,
  title: null,
  updatedAt: "2026-12-17T11:55:00Z",
  workflowStatus: null,
  ...patch,
});

describe("recording cards", () => {
  it.each([
    [{ title: "  Demo  " }, "Demo"],
    [{ title: "   ", sourceVideo: { fileName: "take.mp4" } }, "take.mp4"],
    [{}, "Recording 2026-12-17 09:05"],
  ])("name of %j", (patch, name) => expect(recordingName(recording(patch))).toBe(name));

  it.each([
    [{ state: "finalized" }, { kind: "ready" }],
    [{ state: "finalized", workflowStatus: "failed" }, { kind: "error", text: "Error" }],
    [{ state: "finalization_failed" }, { kind: "error", text: "Error" }],
    [{ state: "needs_review_now" }, { kind: "processing", text: "Needs Review Now", hint: null }],
    [{ state: "finalizing" }, { kind: "processing", text: "Processing", hint: null }],
    [{ state: "uploaded", updatedAt: "2026-12-17T11:40:00Z" }, { kind: "processing", text: "Processing", hint: expect.stringMatching(/^No progress since \d\d:\d\d$/) }],
  ])("badge of %j", (patch, badge) => expect(recordingBadge(recording(patch), NOW)).toEqual(badge));

  it.each([
    [59.6, "1:00"],
    [3599.4, "59:59"],
    [3723, "1:02:03"],
    [null, null],
  ])("duration %s", (seconds, text) => expect(formatDuration(seconds)).toBe(text));

  it("thumbnail only when finalized, else built from the web address with the id encoded", () => {
    expect(recordingThumbnail(recording({ state: "finalizing" }), "https://q.app")).toBeNull();
    expect(recordingThumbnail(recording(), "https://q.app//")).toBe("https://q.app/api/recordings/rec%201%2F%CE%B1/assets/thumbnail.jpg");
    expect(encodeSegment("a-b._~")).toBe("a-b._~");
  });
});

describe("screenshot cards", () => {
  it.each([
    [null, "—"],
    [0, "—"],
    [1023, "1023 B"],
    [1536, "2 KB"],
    [1_572_864, "1.5 MB"],
  ])("size %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it("previews an uploaded screenshot by its own link, else by its original with a version", () => {
    const s: DesktopScreenshot = {
      createdAt: "c",
      isPublic: false,
      localArtifactId: null,
      localFilePath: null,
      originalBytes: 1,
      previewUrl: null,
      screenshotId: "shot_1",
      state: "uploaded",
      updatedAt: "u",
      uploadedAt: "2026-12-17T09:00:00Z",
    };
    expect(screenshotPreview(s, "https://q.app")).toBe("https://q.app/api/screenshots/shot_1/original?v=2026-12-17T09%3A00%3A00Z");
    expect(screenshotPreview({ ...s, previewUrl: "https://cdn/p.png" }, "https://q.app")).toBe("https://cdn/p.png");
    expect(screenshotPreview({ ...s, state: "created" }, "https://q.app")).toBeNull();
  });
});
