import { describe, expect, it } from "vitest";
import {
  clampRectToMonitor,
  clampWithin,
  drawRect,
  minimumSelectionSize,
  modeBarStyle,
  moveRect,
  resizeRect,
  sameRounded,
  toolbarPlacement,
  type PickerSession,
  type ResizeHandle,
} from "./pickerRules";

const monitor = { x: 800, y: 0, width: 1000, height: 600 };
const sel = { x: 300, y: 200, width: 200, height: 150 };

describe("picker rules", () => {
  it.each([
    [5, 0, 10, 5],
    [-3, 0, 10, 0],
    [12, 0, 10, 10],
    [4, 10, 2, 6],
  ])("clampWithin(%d, %d, %d) = %d", (v, lo, hi, out) => {
    expect(clampWithin(v, lo, hi)).toBe(out);
  });

  it.each([
    ["inside stays", { x: 10, y: 10, width: 100, height: 100 }, { x: 10, y: 10, width: 100, height: 100 }],
    ["into a corner stops flush, size kept", { x: 950, y: -40, width: 100, height: 100 }, { x: 900, y: 0, width: 100, height: 100 }],
    ["larger than the monitor is cut to it", { x: -50, y: -50, width: 2000, height: 900 }, { x: 0, y: 0, width: 1000, height: 600 }],
    ["the monitor's origin plays no part", { x: 810, y: 20, width: 300, height: 200 }, { x: 700, y: 20, width: 300, height: 200 }],
  ])("clampRectToMonitor: %s", (_name, rect, expected) => {
    expect(clampRectToMonitor(rect, monitor)).toEqual(expected);
  });

  it("clampRectToMonitor of an empty monitor is an empty rectangle at its corner", () => {
    expect(clampRectToMonitor({ x: 5, y: 5, width: 10, height: 10 }, { x: 0, y: 0, width: -1, height: 0 })).toEqual({ x: 0, y: 0, width: 0, height: 0 });
  });

  it.each([
    ["beyond the right edge ends at the edge", { x: 900, y: 100 }, { x: 1400, y: 300 }, { x: 900, y: 100, width: 100, height: 200 }],
    ["dragged up and left", { x: 500, y: 400 }, { x: 100, y: -50 }, { x: 100, y: 0, width: 400, height: 400 }],
    ["a start outside is limited too", { x: -20, y: 700 }, { x: 40, y: 500 }, { x: 0, y: 500, width: 40, height: 100 }],
  ])("drawRect: %s", (_name, a, b, expected) => {
    expect(drawRect(a, b, monitor)).toEqual(expected);
  });

  it.each([
    ["moved by the pointer", { x: 10, y: 20 }, { x: 310, y: 220, width: 200, height: 150 }],
    ["into the top-left corner", { x: -900, y: -900 }, { x: 0, y: 0, width: 200, height: 150 }],
    ["into the bottom-right corner", { x: 900, y: 900 }, { x: 800, y: 450, width: 200, height: 150 }],
  ])("moveRect: %s", (_name, delta, expected) => {
    expect(moveRect(sel, { x: 400, y: 300 }, { x: 400 + delta.x, y: 300 + delta.y }, monitor)).toEqual(expected);
  });

  it.each<[string, ResizeHandle, { x: number; y: number }, object]>([
    ["w cannot bring the width below 100", "w", { x: 480, y: 0 }, { x: 400, width: 100 }],
    ["w past the right edge stops 100 short of the right side", "w", { x: 5000, y: 0 }, { x: 400, width: 100 }],
    ["w out to the left edge", "w", { x: -30, y: 0 }, { x: 0, width: 500 }],
    ["e cannot pass the monitor's right edge", "e", { x: 5000, y: 0 }, { x: 300, width: 700 }],
    ["e cannot bring the width below 100", "e", { x: 0, y: 0 }, { x: 300, width: 100 }],
    ["n cannot pass below bottom less 100", "n", { x: 0, y: 600 }, { y: 250, height: 100 }],
    ["s to the bottom edge", "s", { x: 0, y: 9999 }, { y: 200, height: 400 }],
    ["se moves both far edges", "se", { x: 700, y: 500 }, { x: 300, y: 200, width: 400, height: 300 }],
    ["nw keeps the minimum on both sides", "nw", { x: 900, y: 900 }, { x: 400, y: 250, width: 100, height: 100 }],
  ])("resizeRect: %s", (_name, handle, to, expected) => {
    expect(resizeRect(sel, handle, to, monitor)).toMatchObject(expected);
  });

  it.each([
    ["room beneath: 14 below", { x: 100, y: 40, width: 300, height: 200 }, 1000, 600, { left: 250, top: 254, width: 240 }],
    ["too little room beneath but room above", { x: 100, y: 300, width: 300, height: 260 }, 1000, 600, { left: 250, top: 238 }],
    ["40 below the top with no room beneath: inside", { x: 100, y: 40, width: 300, height: 530 }, 1000, 600, { top: 570 - 14 - 48 }],
    ["the whole display: inside its bottom", { x: 0, y: 0, width: 1000, height: 600 }, 1000, 600, { left: 500, top: 538 }],
    ["centred x kept off the left edge", { x: 0, y: 0, width: 100, height: 100 }, 1000, 600, { left: 132 }],
    ["centred x kept off the right edge", { x: 950, y: 0, width: 50, height: 100 }, 1000, 600, { left: 868 }],
    ["a narrow window keeps the 220 minimum", { x: 0, y: 0, width: 100, height: 100 }, 200, 600, { width: 220, left: 100 }],
    ["a 250 window gives 226", { x: 0, y: 0, width: 100, height: 100 }, 250, 600, { width: 226 }],
  ])("toolbarPlacement: %s", (_name, rect, w, h, expected) => {
    expect(toolbarPlacement(rect, w, h)).toMatchObject(expected);
  });

  it.each<[string, Partial<PickerSession>, number]>([
    ["recording", { purpose: "recording" }, 100],
    ["missing purpose counts as recording", {}, 100],
    ["screenshot", { purpose: "screenshot" }, 1],
    ["scrolling screenshot", { purpose: "screenshot", scrolling: true }, 80],
    ["scrolling recording still 100", { purpose: "recording", scrolling: true }, 100],
  ])("minimum for %s", (_name, session, expected) => {
    expect(minimumSelectionSize({ sessionId: 1, ...session })).toBe(expected);
  });

  it.each([
    [{ x: 10.4, y: 20.4, width: 99.6, height: 50 }, true],
    [{ x: 10.6, y: 20, width: 100, height: 50 }, false],
  ])("sameRounded(%o) is %s", (rect, same) => {
    expect(sameRounded({ x: 10, y: 20, width: 100, height: 50 }, rect)).toBe(same);
  });

  it.each([
    ["top", false, { top: 24 }],
    ["bottom", false, { bottom: 24 }],
    ["left", true, { left: 24 }],
    ["right", true, { right: 24 }],
  ] as const)("mode bar against the %s edge", (position, vertical, style) => {
    const out = modeBarStyle(position);
    expect(out.vertical).toBe(vertical);
    expect(out.style).toMatchObject(style);
  });
});
