import { describe, expect, it } from "vitest";
import {
  candidateLocalFrame,
  candidateWithSelection,
  monitorLogicalRect,
  pixelSizeLabel,
  rectFromPoints,
  regionTargetFromRect,
  windowTargetFromCandidate,
  type CaptureWindowCandidate,
  type ShellMonitor,
} from "./captureGeometry";

const monitor = (x: number, y: number, width: number, height: number, scaleFactor: number): ShellMonitor => ({
  position: { x, y },
  size: { width, height },
  scaleFactor,
});

const base: CaptureWindowCandidate = { windowId: 7, ownerName: "Files", title: "Home", bounds: { x: 1, y: 2, width: 30, height: 40 } };
const frame = { x: 5, y: 6, width: 700, height: 500 };

describe("capture geometry", () => {
  it.each([
    ["scale 2 halves position and size", monitor(2880, 0, 2880, 1800, 2), { x: 1440, y: 0, width: 1440, height: 900 }],
    ["scale 0 counts as 1", monitor(100, 50, 800, 600, 0), { x: 100, y: 50, width: 800, height: 600 }],
    ["scale NaN counts as 1", monitor(-1920, 0, 1920, 1080, Number.NaN), { x: -1920, y: 0, width: 1920, height: 1080 }],
    ["negative scale counts as 1", monitor(0, 0, 640, 480, -2), { x: 0, y: 0, width: 640, height: 480 }],
  ])("monitorLogicalRect: %s", (_name, m, expected) => {
    expect(monitorLogicalRect(m)).toEqual(expected);
  });

  it("without a monitor the window's own size at the origin stands in", () => {
    expect(monitorLogicalRect(null)).toEqual({ x: 0, y: 0, width: window.innerWidth, height: window.innerHeight });
  });

  it.each([
    [{ x: 50, y: 80 }, { x: 10, y: 20 }, { x: 10, y: 20, width: 40, height: 60 }],
    [{ x: 10, y: 80 }, { x: 50, y: 20 }, { x: 10, y: 20, width: 40, height: 60 }],
    [{ x: 3, y: 3 }, { x: 3, y: 3 }, { x: 3, y: 3, width: 0, height: 0 }],
  ])("rectFromPoints(%o, %o)", (a, b, expected) => {
    expect(rectFromPoints(a, b)).toEqual(expected);
  });

  it.each([
    ["origin (800, 0)", { x: 800, y: 0, width: 1440, height: 900 }, { kind: "region", x: 810, y: 20, width: 300, height: 200 }],
    ["a display left of and above the main one", { x: -1200, y: -300, width: 1200, height: 900 }, { kind: "region", x: -1190, y: -280, width: 300, height: 200 }],
  ])("regionTargetFromRect on %s", (_name, m, expected) => {
    expect(regionTargetFromRect({ x: 10, y: 20, width: 300, height: 200 }, m)).toEqual(expected);
  });

  it.each([
    [{ x: 0, y: 0, width: 300, height: 200 }, 2, "600 \u00d7 400"],
    [{ x: 0, y: 0, width: 100.25, height: 50.75 }, 2, "201 \u00d7 102"],
    [{ x: 0, y: 0, width: 0.5, height: 1.5 }, 1, "1 \u00d7 2"],
    [{ x: 0, y: 0, width: 333, height: 111 }, 1.5, "500 \u00d7 167"],
  ])("pixelSizeLabel(%o, %d)", (rect, ratio, expected) => {
    expect(pixelSizeLabel(rect, ratio)).toBe(expected);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    [
      "frame at selection and pid",
      { frameAtSelection: frame, ownerPid: 42 },
      { x: 5, y: 6, width: 700, height: 500, frame_at_selection: frame, owner_pid: 42, owner_process_id: 42 },
    ],
    ["only bounds", {}, { x: 1, y: 2, width: 30, height: 40, frame_at_selection: base.bounds }],
    ["an invalid frame falls back to the snake-case one", { frameAtSelection: { x: 1 }, frame_at_selection: frame }, { x: 5, frame_at_selection: frame }],
    ["a numeric timestamp becomes its digits", { candidateTimestamp: 99 }, { candidate_timestamp: "99", timestamp: "99" }],
    ["a blank timestamp falls through", { candidateTimestamp: " ", capturedAt: "2026-01-01" }, { candidate_timestamp: "2026-01-01", timestamp: "2026-01-01" }],
    ["a blank bundle id falls through twice", { ownerBundleId: "   ", owner_bundle_id: "", bundleId: " org.x " }, { owner_bundle_id: " org.x " }],
    ["source in both keys", { candidate_source: "list" }, { candidate_source: "list", source: "list" }],
    ["pid from its last spelling", { ownerPid: "12", pid: 9 }, { owner_pid: 9, owner_process_id: 9 }],
    ["a null title stays null", { title: null }, { title: null }],
    ["the selected point in snake case", { selected_point: { x: 3, y: 4 } }, { selected_point: { x: 3, y: 4 } }],
  ])("windowTargetFromCandidate: %s", (_name, extra, expected) => {
    const target = windowTargetFromCandidate({ ...base, ...extra } as CaptureWindowCandidate);
    expect(target).toMatchObject({ kind: "window", window_id: 7, owner_name: "Files", ...expected });
  });

  it("windowTargetFromCandidate leaves out what the candidate does not have", () => {
    const { title: _title, ...untitled } = base;
    const target = windowTargetFromCandidate(untitled as CaptureWindowCandidate);
    for (const key of ["title", "selected_point", "owner_bundle_id", "owner_pid", "owner_process_id", "candidate_source", "source", "candidate_timestamp", "timestamp"]) {
      expect(target).not.toHaveProperty(key);
    }
  });

  it.each([
    ["the given point when the candidate has none", {}, { x: 9, y: 9 }, { x: 9, y: 9 }],
    ["the candidate's own point first", { selectedPoint: { x: 1, y: 1 } }, { x: 9, y: 9 }, { x: 1, y: 1 }],
    ["no point when none is valid", { selected_point: { x: "1", y: 1 } }, { x: Number.NaN, y: 0 }, undefined],
  ])("candidateWithSelection: %s", (_name, extra, point, expected) => {
    const out = candidateWithSelection({ ...base, ...extra } as CaptureWindowCandidate, point);
    expect(out.frameAtSelection).toEqual(base.bounds);
    if (expected === undefined) expect(out).not.toHaveProperty("selectedPoint");
    else expect(out.selectedPoint).toEqual(expected);
  });

  it("candidateLocalFrame moves the frame into the monitor's page", () => {
    expect(candidateLocalFrame({ ...base, frameAtSelection: frame }, { x: 800, y: 100, width: 1, height: 1 })).toEqual({ x: -795, y: -94, width: 700, height: 500 });
  });
});
