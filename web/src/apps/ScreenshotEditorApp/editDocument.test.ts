import { describe, expect, it } from "vitest";
import { cropDrag, cropHitAt, cropRelease } from "./cropRules";
import {
  annotationBounds,
  dragEnd,
  finishText,
  hitTest,
  isTooSmall,
  moveAnnotation,
  newAnnotation,
  resizeAnnotation,
  textBoxCorner,
  textBoxSize,
  titleFromPath,
  type EditState,
  type ScreenshotAnnotation,
} from "./editDocument";
import { commit, redo, startHistory, undo } from "./editHistory";
import { fitZoom, keyAction, limitZoom, wheelZoomFactor } from "./editorInput";

// Every character 10 pixels wide at size 20, scaled with the size.
const measure = (line: string, size: number) => line.length * size * 0.5;
const style = { color: "red", strokeWidth: 4, fontSize: 20 } as const;
const mark = (tool: ScreenshotAnnotation["tool"], over: Partial<ScreenshotAnnotation> = {}): ScreenshotAnnotation => ({
  ...newAnnotation(`${tool}-${Math.random()}`, tool, style, { x: 10, y: 10 }),
  end: { x: 50, y: 30 },
  ...over,
});
const IMAGE = { width: 200, height: 100 };
const AREA = { x: 0, y: 0, width: 200, height: 100 };

describe("annotation bounds", () => {
  it.each([
    ["a box from start to end in any direction", mark("rectangle", { start: { x: 50, y: 30 }, end: { x: 10, y: 10 } }), { x: 10, y: 10, width: 40, height: 20 }],
    ["the box around a pen's points", mark("pen", { points: [{ x: 5, y: 9 }, { x: 30, y: 2 }, { x: 12, y: 40 }] }), { x: 5, y: 2, width: 25, height: 38 }],
    ["text: its widest line, and lines of 1.25 times the size", mark("text", { text: "abc\nabcdef", fontSize: 20 }), { x: 10, y: 10, width: 60, height: 50 }],
    ["text narrower than half its size is half its size wide", mark("text", { text: "", fontSize: 48 }), { x: 10, y: 10, width: 24, height: 60 }],
  ])("%s", (_, a, expected) => {
    expect(annotationBounds(a, measure)).toEqual(expected);
  });
});

describe("drawing", () => {
  it.each([
    ["a rectangle dragged 2 screen pixels is dropped", mark("rectangle", { end: { x: 12, y: 10 } }), 1, true],
    ["the same drag at 200 % is 4 screen pixels and stays", mark("rectangle", { end: { x: 12, y: 10 } }), 2, false],
    ["a pen dot of one point stays", mark("pen", { end: { x: 10, y: 10 } }), 1, false],
  ])("%s", (_, a, zoom, dropped) => {
    expect(isTooSmall(a, zoom)).toBe(dropped);
  });

  it.each([
    // tool, pointer, end with Shift
    ["arrow", { x: 10 + 100 * Math.cos((50 * Math.PI) / 180), y: 10 + 100 * Math.sin((50 * Math.PI) / 180) }, { x: 10 + 100 * Math.SQRT1_2, y: 10 + 100 * Math.SQRT1_2 }],
    ["rectangle", { x: 40, y: 20 }, { x: 40, y: 40 }],
    // The square is held by the room to the bottom edge (90 pixels below the start).
    ["ellipse", { x: 150, y: 30 }, { x: 100, y: 100 }],
    ["pixelate", { x: 0, y: 0 }, { x: 0, y: 0 }],
  ] as const)("Shift snaps the %s", (tool, pointer, expected) => {
    const end = dragEnd(tool, { x: 10, y: 10 }, pointer, true, AREA);
    expect(end.x).toBeCloseTo(expected.x, 6);
    expect(end.y).toBeCloseTo(expected.y, 6);
  });

  it("holds the pointer inside the shown area", () => {
    expect(dragEnd("rectangle", { x: 10, y: 10 }, { x: 500, y: -20 }, false, { x: 5, y: 5, width: 100, height: 50 })).toEqual({ x: 105, y: 5 });
  });
});

describe("text", () => {
  const state = (list: ScreenshotAnnotation[]): EditState => ({ annotations: list, crop: null });
  it("a text of only spaces and line feeds removes the mark; any other goes back at its place", () => {
    const a = mark("arrow");
    const t = mark("text", { text: "old" });
    const b = mark("rectangle");
    expect(finishText(state([a, t, b]), t, "  \n ").annotations).toEqual([a, b]);
    expect(finishText(state([a, t, b]), t, "new").annotations.map((x) => x.text)).toEqual(["", "new", ""]);
    expect(finishText(state([a]), t, " ").annotations).toEqual([a]);
    expect(finishText(state([a]), t, "x").annotations.at(-1)!.id).toBe(t.id);
  });

  it("the box opens so that 160 pixels and one line fit, and is 80 to the room wide", () => {
    expect(textBoxCorner({ x: 190, y: 95 }, 20, AREA)).toEqual({ x: 40, y: 75 });
    expect(textBoxCorner({ x: 20, y: 20 }, 200, AREA)).toEqual({ x: 20, y: 0 });
    expect(textBoxSize({ x: 40, y: 75 }, { width: 10, height: 25 }, AREA)).toEqual({ width: 80, height: 33 });
    expect(textBoxSize({ x: 100, y: 0 }, { width: 300, height: 25 }, AREA)).toEqual({ width: 100, height: 33 });
  });
});

describe("select, move and resize", () => {
  it("hits drawn marks newest first, then redactions, within 6 / zoom plus half the line", () => {
    const blur = mark("blur", { start: { x: 0, y: 0 }, end: { x: 100, y: 100 } });
    const older = mark("rectangle", { start: { x: 20, y: 20 }, end: { x: 60, y: 60 } });
    const newer = mark("arrow", { start: { x: 0, y: 40 }, end: { x: 100, y: 40 } });
    const list = [older, blur, newer];
    expect(hitTest(list, { x: 30, y: 47 }, 1, measure)?.id).toBe(newer.id);
    expect(hitTest(list, { x: 30, y: 49 }, 1, measure)?.id).toBe(older.id);
    expect(hitTest(list, { x: 90, y: 90 }, 1, measure)?.id).toBe(blur.id);
    expect(hitTest(list, { x: 30, y: 49 }, 4, measure)?.id).toBe(older.id);
    expect(hitTest(list, { x: 107, y: 90 }, 1, measure)).toBeNull();
    expect(hitTest(list, { x: 105, y: 90 }, 1, measure)?.id).toBe(blur.id);
  });

  it("a move keeps the bounds inside the image", () => {
    const a = mark("pen", { points: [{ x: 10, y: 10 }, { x: 50, y: 30 }] });
    const moved = moveAnnotation(a, 500, -50, IMAGE, measure);
    expect(annotationBounds(moved, measure)).toEqual({ x: 160, y: 0, width: 40, height: 20 });
  });

  it("a resize keeps the opposite corner, at least 4 pixels, and scales a text's size within 8 to 400", () => {
    const r = mark("rectangle");
    const old = annotationBounds(r, measure);
    const grown = resizeAnnotation(r, "se", { x: 90, y: 50 }, old);
    expect(annotationBounds(grown, measure)).toEqual({ x: 10, y: 10, width: 80, height: 40 });
    const flipped = resizeAnnotation(r, "se", { x: 11, y: 5 }, old);
    expect(annotationBounds(flipped, measure)).toEqual({ x: 10, y: 5, width: 4, height: 5 });
    const t = mark("text", { text: "ab", fontSize: 20 });
    const tb = annotationBounds(t, measure);
    expect(resizeAnnotation(t, "se", { x: 10 + tb.width * 3, y: 10 + tb.height * 2 }, tb).fontSize).toBeCloseTo(40, 9);
    expect(resizeAnnotation(t, "se", { x: 0, y: 0 }, tb).fontSize).toBe(8);
    const arrow = mark("arrow");
    expect(resizeAnnotation(arrow, "start", { x: 1, y: 2 }, old).start).toEqual({ x: 1, y: 2 });
  });
});

describe("history", () => {
  const doc = (n: number): EditState => ({ annotations: [], crop: { x: 0, y: 0, width: n, height: 1 } });

  it("after 101 changes undo goes back 100 steps and no further; redo comes all the way back", () => {
    let h = startHistory(doc(0));
    for (let i = 1; i <= 101; i++) h = commit(h, doc(i));
    expect(h.past).toHaveLength(100);
    let steps = 0;
    while (h.past.length > 0) {
      h = undo(h);
      steps++;
    }
    expect(steps).toBe(100);
    expect(h.present).toEqual(doc(1));
    expect(undo(h)).toBe(h);
    for (let i = 0; i < 100; i++) h = redo(h);
    expect(h.present).toEqual(doc(101));
    expect(h.future).toEqual([]);
  });

  it("an unchanged state is no step, and a new step clears what was undone", () => {
    let h = commit(startHistory(doc(0)), doc(1));
    expect(commit(h, doc(1))).toBe(h);
    h = undo(h);
    expect(h.future).toHaveLength(1);
    h = commit(h, doc(2));
    expect(h.future).toEqual([]);
    expect(h.past).toEqual([doc(0)]);
  });
});

describe("crop", () => {
  const size = { width: 200, height: 100 };
  it("a drag over the whole image commits no crop; a small one is ignored; others are whole pixels", () => {
    const press = { x: -10, y: -10 };
    const pointer = { x: 300, y: 300 };
    const r = cropDrag("outside", size as never, press, pointer, size, 1);
    expect(r).toEqual({ x: 0, y: 0, width: 200, height: 100 });
    expect(cropRelease("outside", r, press, pointer, size, 1)).toEqual({ crop: null });
    const tiny = cropDrag("outside", r, { x: 10, y: 10 }, { x: 12, y: 11 }, size, 1);
    expect(cropRelease("outside", tiny, { x: 10, y: 10 }, { x: 12, y: 11 }, size, 1)).toBeNull();
    const real = cropDrag("outside", r, { x: 10.4, y: 20.6 }, { x: 60.5, y: 70.2 }, size, 1);
    expect(real).toEqual({ x: 10, y: 21, width: 51, height: 49 });
    expect(cropRelease("outside", real, { x: 10, y: 20 }, { x: 60, y: 70 }, size, 1)).toEqual({ crop: real });
  });

  it("inside a crop moves it, inside a full-image crop starts a new one; handles keep round(16 / zoom)", () => {
    const crop = { x: 50, y: 20, width: 60, height: 40 };
    expect(cropHitAt(crop, size, { x: 80, y: 40 }, 1)).toBe("inside");
    expect(cropHitAt(null, size, { x: 80, y: 40 }, 1)).toBe("outside");
    expect(cropHitAt(crop, size, { x: 58, y: 28 }, 1)).toBe("nw");
    expect(cropHitAt(crop, size, { x: 80, y: 61 }, 1)).toBe("s");
    expect(cropDrag("inside", crop, { x: 80, y: 40 }, { x: 300, y: 45 }, size, 1)).toEqual({ ...crop, x: 140, y: 25 });
    expect(cropDrag("e", crop, { x: 110, y: 40 }, { x: 0, y: 40 }, size, 1)).toEqual({ ...crop, width: 16 });
    expect(cropDrag("nw", crop, { x: 50, y: 20 }, { x: 200, y: 200 }, size, 0.5)).toEqual({ x: 78, y: 28, width: 32, height: 32 });
  });
});

describe("zoom and keys", () => {
  it("fit is at most 1, at least 0.01, and leaves 32 pixels around", () => {
    expect(fitZoom({ width: 1064, height: 864 }, { width: 2000, height: 1000 })).toBeCloseTo(0.5, 9);
    expect(fitZoom({ width: 1064, height: 864 }, { width: 100, height: 100 })).toBe(1);
    expect(fitZoom({ width: 100, height: 100 }, { width: 1e6, height: 10 })).toBe(0.01);
    expect(limitZoom(10, 1)).toBe(4);
    expect(limitZoom(0.01, 1)).toBe(0.05);
    expect(limitZoom(0.01, 0.02)).toBe(0.02);
    expect(wheelZoomFactor(100, 0, 500)).toBeCloseTo(Math.exp(-0.3), 9);
    expect(wheelZoomFactor(-1, 1, 500)).toBeCloseTo(Math.exp(0.16), 9);
  });

  const press = (key: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }> = {}) => ({
    key,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  const ready = { ready: true, cropping: false, onButton: false };

  it.each([
    [press("v"), "select"],
    [press("A", { shiftKey: true }), "arrow"],
    [press("r"), "rectangle"],
    [press("o"), "ellipse"],
    [press("b"), "blur"],
    [press("x"), "pixelate"],
    [press("p"), "pen"],
    [press("t"), "text"],
    [press("c"), "crop"],
  ])("the key %o chooses %s", (e, tool) => {
    expect(keyAction(e, ready)).toEqual({ kind: "tool", tool });
  });

  it.each([
    [press("z", { ctrlKey: true }), ready, "undo"],
    [press("Z", { metaKey: true, shiftKey: true }), ready, "redo"],
    [press("s", { ctrlKey: true }), ready, "save"],
    [press("c", { ctrlKey: true }), ready, "copy"],
    [press("0", { ctrlKey: true }), ready, "fit"],
    [press("w", { ctrlKey: true }), { ...ready, ready: false }, "close"],
    [press("Enter"), { ...ready, cropping: true }, "finishCrop"],
    [press("Enter"), { ...ready, cropping: true, onButton: true }, null],
    [press("Backspace"), ready, "delete"],
    [press("Escape"), ready, "escape"],
    [press("z", { ctrlKey: true }), { ...ready, ready: false }, null],
    [press("a", { altKey: true }), ready, null],
  ])("%o with %o does %s", (e, ctx, kind) => {
    expect(keyAction(e, ctx)?.kind ?? null).toBe(kind);
  });

  it.each([
    ["/tmp/drag/1234-Quillo 2025-03-07 at 09.05.12.png", "Screenshot 2025-03-07 09:05"],
    ["Screenshot 2024-12-31 23:59.png", "Screenshot 2024-12-31 23:59"],
    ["/a/b/2025-03-07-0905.png", ""],
    ["/a/b/no date.png", ""],
  ])("the title of %s is %s", (path, title) => {
    expect(titleFromPath(path)).toBe(title);
  });
});
