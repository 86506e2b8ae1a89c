import { describe, expect, it } from "vitest";
import { clampView, followPlayhead, LABEL_START_PX, labelLefts, labelWidthPx, maxZoom, pxAtTime, sliderView, tickLabel, ticks, tickStepMs, timeAtPx, wheelView, zoomAround, zoomForSlider } from "./timelineView";

const wheel = { deltaX: 0, deltaY: 0, deltaMode: 0, ctrlKey: false, metaKey: false, shiftKey: false, x: 0 };

describe("the timeline view", () => {
  it("zooms a 60 s take in to a 5 s view at most, and a 3 s take not at all", () => {
    expect(maxZoom(60_000)).toBe(12);
    expect(clampView({ zoom: 40, startMs: 0 }, 60_000).zoom).toBe(12);
    expect(maxZoom(3_000)).toBe(1);
    expect(zoomForSlider(1, 3_000)).toBe(1);
    expect(zoomForSlider(0.5, 60_000)).toBeCloseTo(Math.sqrt(12));
  });

  it("keeps the start inside the take", () => {
    expect(clampView({ zoom: 2, startMs: 50_000 }, 60_000)).toEqual({ zoom: 2, startMs: 30_000 });
    expect(clampView({ zoom: 2, startMs: -10 }, 60_000)).toEqual({ zoom: 2, startMs: 0 });
  });

  it.each([
    [5_000, 1000, 500],
    [5_000, 3000, 100],
    [60_000, 1000, 5000],
    [60_000, 300, 10000],
    [3_600_000 * 10, 100, 3_600_000],
  ])("a %d ms view on %d px ticks every %d ms", (D, w, step) => {
    expect(tickStepMs({ zoom: 1, startMs: 0 }, D, w)).toBe(step);
  });

  it("labels ticks in minutes and seconds, with tenths below a second", () => {
    expect(tickLabel(61_500, 500)).toBe("1:01.5");
    expect(tickLabel(125_000, 5000)).toBe("2:05");
  });

  // Widths where the steps are just wide enough (56 px a half second) and a last tick on the end.
  it.each([
    [5_000, 560, { zoom: 1, startMs: 0 }],
    [6_000, 700, { zoom: 1, startMs: 0 }],
    [60_000, 470, { zoom: 1, startMs: 0 }],
    [60_000, 900, { zoom: 6, startMs: 31_700 }],
    [3_725_000, 1000, { zoom: 1, startMs: 0 }],
  ])("a %d ms take on %d px labels its ruler without overlaps or clipping", (D, w, view) => {
    const at = ticks(view, D, w).map((tk) => ({ x: pxAtTime(view, D, w, tk.ms), label: tk.label }));
    const lefts = labelLefts(at, w);
    const shown = at.flatMap((tk, i) => (lefts[i] == null ? [] : [{ left: lefts[i]!, right: lefts[i]! + labelWidthPx(tk.label), x: tk.x }]));
    expect(shown.length).toBeGreaterThanOrEqual(Math.floor(at.length / 2));
    shown.forEach((l, i) => {
      expect(l.left).toBeGreaterThanOrEqual(LABEL_START_PX);
      expect(l.right).toBeLessThanOrEqual(w);
      if (i > 0) expect(l.left - shown[i - 1]!.right).toBeGreaterThanOrEqual(8);
      // Each label stays over its own tick (the first one clear of the playhead's head).
      expect(l.left).toBeLessThanOrEqual(Math.max(l.x, LABEL_START_PX));
      expect(l.right).toBeGreaterThanOrEqual(l.x);
    });
  });

  it("zooms with Ctrl and the wheel around the time under the pointer", () => {
    const view = { zoom: 1, startMs: 0 };
    const next = wheelView(view, 60_000, 1000, { ...wheel, ctrlKey: true, deltaY: -30, x: 250 });
    expect(next.zoom).toBeCloseTo(Math.exp(0.3));
    expect(timeAtPx(next, 60_000, 1000, 250)).toBeCloseTo(15_000);
    // Deltas beyond 30 count as 30; line deltas count 16 px.
    expect(wheelView(view, 60_000, 1000, { ...wheel, ctrlKey: true, deltaY: -500, x: 0 }).zoom).toBeCloseTo(Math.exp(0.3));
    expect(wheelView(view, 60_000, 1000, { ...wheel, ctrlKey: true, deltaY: -1, deltaMode: 1, x: 0 }).zoom).toBeCloseTo(Math.exp(0.16));
  });

  it("pans only when zoomed in, by dx (or dy with Shift)", () => {
    const zoomed = { zoom: 4, startMs: 10_000 };
    expect(wheelView({ zoom: 1, startMs: 0 }, 60_000, 1000, { ...wheel, deltaX: 100 })).toEqual({ zoom: 1, startMs: 0 });
    expect(wheelView(zoomed, 60_000, 1000, { ...wheel, deltaX: 100, deltaY: 10 }).startMs).toBeCloseTo(11_500);
    expect(wheelView(zoomed, 60_000, 1000, { ...wheel, deltaX: 10, deltaY: 100 }).startMs).toBe(10_000);
    expect(wheelView(zoomed, 60_000, 1000, { ...wheel, deltaY: 100, shiftKey: true }).startMs).toBeCloseTo(11_500);
  });

  it("brings a playhead outside the view to 5% from the left edge", () => {
    const view = { zoom: 4, startMs: 0 };
    expect(followPlayhead(view, 60_000, 1000, 10_000)).toBe(view);
    expect(followPlayhead(view, 60_000, 1000, 30_000).startMs).toBeCloseTo(30_000 - 750);
  });

  it("anchors the zoom slider at the playhead when it is in view, else at the middle", () => {
    const view = { zoom: 1, startMs: 0 };
    const atPlayhead = sliderView(view, 60_000, 1000, 1, 12_000);
    expect(atPlayhead.zoom).toBe(12);
    expect(timeAtPx(atPlayhead, 60_000, 1000, 200)).toBeCloseTo(12_000);
    const zoomed = zoomAround(view, 60_000, 1000, 6, 0);
    const atMiddle = sliderView(zoomed, 60_000, 1000, 1, 50_000);
    expect(timeAtPx(atMiddle, 60_000, 1000, 500)).toBeCloseTo(timeAtPx(zoomed, 60_000, 1000, 500));
  });
});
