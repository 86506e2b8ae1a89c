import { describe, expect, it } from "vitest";
import { defaultEffectSettings, type CutRange, type ZoomBlock } from "./editDocument";
import {
  addCutAtPlayhead,
  blockBounds,
  blockSummary,
  commitCutList,
  draggedSpan,
  dragChanged,
  formatMinutesSeconds,
  formatTenths,
  freeRoomAt,
  keyBelongsToControl,
  mergeBlockChange,
  mergeNotice,
  MIN_BLOCK_MS,
  MIN_CUT_MS,
  takeLabel,
  zoomBlockAtPlayhead,
  type SpanDrag,
} from "./editOperations";

const block = (startMs: number, endMs: number, extra: Partial<ZoomBlock> = {}): ZoomBlock => ({ id: `b${startMs}`, source: "auto", startMs, endMs, scale: 2.5, cx: 0.2, cy: 0.7, ...extra });
const cut = (id: string, startMs: number, endMs: number): CutRange => ({ id, startMs, endMs });
const effects = defaultEffectSettings();

describe("Add zoom at the playhead", () => {
  it.each([
    ["on empty lane", [], 2000, [2000, 3500]],
    ["inside a block: after it", [block(1000, 3000)], 2000, [3000, 4500]],
    ["inside two touching blocks: after both", [block(1000, 3000), block(3000, 3600)], 1500, [3600, 5100]],
    ["short of the next block", [block(4000, 5000)], 3200, [3200, 4000]],
    ["at the take's end: the last 300 ms", [], 10_000, [9700, 10_000]],
  ] as const)("%s", (_name, blocks, playhead, [start, end]) => {
    const b = zoomBlockAtPlayhead(blocks as readonly ZoomBlock[], playhead, 10_000, effects)!;
    expect([b.startMs, b.endMs]).toEqual([start, end]);
    expect(b).toMatchObject({ source: "manual", scale: 2, cx: 0.5, cy: 0.5 });
  });

  it.each([
    ["less than 300 ms before the next block", [block(2000, 3000), block(3250, 6000)], 2500],
    ["the end is taken", [block(9500, 10_000)], 9800],
  ] as const)("adds nothing with %s", (_name, blocks, playhead) => {
    expect(zoomBlockAtPlayhead(blocks as readonly ZoomBlock[], playhead, 10_000, effects)).toBeNull();
  });
});

describe("Add cut at the playhead", () => {
  it.each([
    ["in the middle", 3000, [3000, 5000]],
    ["at the very end of a 10 s take", 10_000, [8000, 10_000]],
    ["near the end", 9000, [8000, 10_000]],
  ] as const)("%s", (_name, playhead, range) => {
    const added = addCutAtPlayhead([], playhead, 10_000)!;
    expect(added.cuts.map((c) => [c.startMs, c.endMs])).toEqual([range]);
    expect(added.selectedCutId).toBe(added.cuts[0]!.id);
  });

  it("selects the merged cut that holds the new one", () => {
    const added = addCutAtPlayhead([cut("cut-a", 1000, 2500)], 2000, 10_000)!;
    expect(added.cuts).toEqual([cut("cut-a", 1000, 4000)]);
    expect(added.selectedCutId).toBe("cut-a");
  });

  it("adds nothing to a take shorter than a cut's minimum", () => {
    expect(addCutAtPlayhead([], 0, MIN_CUT_MS - 1)).toBeNull();
  });
});

describe("committing cuts", () => {
  it("merges overlapping cuts and keeps the selection only when its id survived", () => {
    const cuts = [cut("cut-a", 1000, 3000), cut("cut-b", 2500, 4000), cut("cut-c", 6000, 7000)];
    expect(commitCutList(cuts, 10_000, "cut-b")).toEqual({ cuts: [cut("cut-a", 1000, 4000), cut("cut-c", 6000, 7000)], selectedCutId: null });
    expect(commitCutList(cuts, 10_000, "cut-c").selectedCutId).toBe("cut-c");
  });
});

describe("span drags", () => {
  const drag = (mode: SpanDrag["mode"], startMs = 2000, endMs = 3000): SpanDrag => ({ id: "b", mode, pointerId: 1, anchorMs: 2500, startMs, endMs });
  it.each([
    ["a move keeps its length", drag("move"), 3000, [2500, 3500]],
    ["a move into the next block stops at its edge", drag("move"), 6000, [4000, 5000]],
    ["a move into the previous block stops at its edge", drag("move"), 0, [1000, 2000]],
    ["a start resize below the minimum stops at it", drag("resize-start"), 4000, [3000 - MIN_BLOCK_MS, 3000]],
    ["an end resize below the minimum stops at it", drag("resize-end"), 500, [2000, 2000 + MIN_BLOCK_MS]],
    ["an end resize stops at the next block", drag("resize-end"), 9000, [2000, 5000]],
    ["a start resize stops at the previous block", drag("resize-start"), 0, [1000, 3000]],
  ] as const)("%s", (_name, d, pointer, range) => {
    const r = draggedSpan(d, pointer, 1000, 5000, MIN_BLOCK_MS);
    expect([r.startMs, r.endMs]).toEqual(range);
  });

  it("commits only a change to the rounded millisecond", () => {
    expect(dragChanged(drag("move"), { startMs: 2000.4, endMs: 3000.4 })).toBe(false);
    expect(dragChanged(drag("move"), { startMs: 2000.6, endMs: 3000.6 })).toBe(true);
  });

  it("bounds a block by its neighbours, and the take at the ends", () => {
    const blocks = [block(4000, 5000), block(500, 1500), block(2000, 3000)];
    expect(blockBounds(blocks, "b2000", 10_000)).toEqual({ lower: 1500, upper: 4000 });
    expect(blockBounds(blocks, "b500", 10_000)).toEqual({ lower: 0, upper: 2000 });
    expect(blockBounds(blocks, "b4000", 10_000)).toEqual({ lower: 3000, upper: 10_000 });
  });

  it("draws new blocks only outside every block, between the neighbours", () => {
    const blocks = [block(1000, 2000), block(5000, 6000)];
    expect(freeRoomAt(blocks, 3000, 10_000)).toEqual({ lower: 2000, upper: 5000 });
    expect(freeRoomAt(blocks, 1500, 10_000)).toBeNull();
  });
});

describe("block edits", () => {
  it("turn the block into the user's own and keep the list sorted", () => {
    const blocks = [block(1000, 2000), block(5000, 6000)];
    const next = mergeBlockChange(blocks, "b5000", { startMs: 200, endMs: 800 });
    expect(next.map((b) => [b.id, b.source, b.startMs])).toEqual([
      ["b5000", "manual", 200],
      ["b1000", "auto", 1000],
    ]);
    expect(mergeBlockChange(blocks, "b1000", { cx: 0.9 })[0]).toMatchObject({ cx: 0.9, cy: 0.7, scale: 2.5, source: "manual" });
  });
});

describe("texts", () => {
  it.each([
    [65_340, "1:05.3"],
    [65_360, "1:05.4"],
    [59_960, "1:00.0"],
    [0, "0:00.0"],
  ])("transport time of %d ms is %s", (ms, text) => expect(formatTenths(ms)).toBe(text));

  it("summarises cuts in minutes and seconds, and blocks with their length", () => {
    expect(formatMinutesSeconds(125_600)).toBe("2:06");
    expect(blockSummary(block(1000, 2500))).toBe("0:01.0–0:02.5 · 1.5 s");
  });

  it("labels a take by its local modification time, with its duration once known", () => {
    const modifiedMs = new Date(2026, 2, 4, 9, 5).getTime();
    expect(takeLabel({ modifiedMs })).toBe("Recording 2026-03-04 09:05");
    expect(takeLabel({ modifiedMs }, 83_600)).toBe("Recording 2026-03-04 09:05 · 1:24");
  });
});

describe("the notice line", () => {
  const info = (message: string) => ({ kind: "info" as const, message });
  const loss = (message: string) => ({ kind: "data-loss" as const, message });
  it.each([
    ["none clears", loss("A."), null, null],
    ["data-loss replaces anything", info("A."), loss("B."), loss("B.")],
    ["info replaces info", info("A."), info("B."), info("B.")],
    ["info joins data-loss", loss("A."), info("B."), loss("A. B.")],
    ["info already in data-loss is not repeated", loss("A. B."), info("B."), loss("A. B.")],
  ] as const)("%s", (_name, current, incoming, result) => {
    expect(mergeNotice(current, incoming)).toEqual(result);
  });
});

describe("Delete and Backspace", () => {
  it.each([
    ["<input>", true],
    ["<select></select>", true],
    ["<textarea></textarea>", true],
    ['<span role="slider"></span>', true],
    ['<button role="switch"></button>', true],
    ['<div role="option"></div>', true],
    ['<button role="combobox"></button>', true],
    ["<button></button>", false],
    ['<div role="button"></div>', false],
  ])("in %s belong to the control: %s", (html, expected) => {
    const host = document.createElement("div");
    host.innerHTML = html;
    expect(keyBelongsToControl(host.firstElementChild)).toBe(expected);
  });
});
