import { describe, expect, it } from "vitest";
import {
  autosaveAllowed,
  defaultEffectSettings,
  keptDurationMs,
  keptSpans,
  loadNotice,
  NEWER_DOCUMENT_NOTICE,
  normalizeCuts,
  outputDurationMs,
  outputPositionOf,
  readEditDocument,
  serializeEditDocument,
  sourceTimeOfOutput,
  spanIndexAtOutput,
  UNKNOWN_VERSION_NOTICE,
  UNREADABLE_DOCUMENT_NOTICE,
  type CutRange,
  type ZoomBlock,
} from "./editDocument";

const block = (startMs: number, endMs: number, extra: Partial<ZoomBlock> = {}): ZoomBlock => ({
  id: `b${startMs}`,
  source: "manual",
  startMs,
  endMs,
  scale: 2,
  cx: 0.5,
  cy: 0.5,
  ...extra,
});
const cut = (startMs: number, endMs: number, id = `c${startMs}`): CutRange => ({ id, startMs, endMs });
const doc = (fields: Record<string, unknown>) => JSON.stringify({ version: 1, zoomBlocks: [], cuts: [], effectSettings: {}, ...fields });
const read = (text: string | null, duration = 10_000) => readEditDocument({ ok: true, text }, "take-1", duration);
const messages = (r: ReturnType<typeof read>) => r.warnings.map((w) => w.message);

describe("reading a saved edit document", () => {
  it.each([
    ["not JSON", "{broken", "Saved edits for this take are not valid JSON; opening on defaults"],
    ["an array", "[1]", "Saved edits for this take are not an object; opening on defaults"],
    ["no version", JSON.stringify({ zoomBlocks: [], cuts: [], effectSettings: {} }), "Saved edits for this take have no usable version; opening on defaults"],
    ["a string version", doc({ version: "1" }), "Saved edits for this take have no usable version; opening on defaults"],
    ["no block list", doc({ zoomBlocks: null }), "Saved edits for this take are missing their edit lists; opening on defaults"],
    ["cuts as an object", doc({ cuts: {} }), "Saved edits for this take are missing their edit lists; opening on defaults"],
    ["effect settings as an array", doc({ effectSettings: [] }), "Saved edits for this take are missing their edit lists; opening on defaults"],
  ])("%s opens on defaults with autosave on", (_name, text, warning) => {
    const r = read(text);
    expect(r.document).toEqual({ kind: "absent" });
    expect(messages(r)).toEqual([warning]);
    expect(autosaveAllowed(r.document)).toBe(true);
    expect(loadNotice(r.document)).toBeNull();
  });

  it("a missing document is absent without a warning", () => {
    expect(read(null)).toEqual({ document: { kind: "absent" }, warnings: [] });
  });

  // A document that cannot be understood must never be replaced by the first change.
  it.each([
    ["a newer version", { ok: true as const, text: doc({ version: 2 }) }, "newer", NEWER_DOCUMENT_NOTICE, "were written by a newer Quillo"],
    ["an unknown older version", { ok: true as const, text: doc({ version: 0.5 }) }, "unusable", UNKNOWN_VERSION_NOTICE, "unknown version"],
    ["a failed load", { ok: false as const, error: "Edit document for take-1 is 2000000 bytes, over the 1048576-byte cap." }, "unusable", UNREADABLE_DOCUMENT_NOTICE, "Could not read the saved edits"],
  ])("%s keeps autosave off and says so", (_name, answer, kind, notice, warning) => {
    const r = readEditDocument(answer, "take-1", 10_000);
    expect(r.document.kind).toBe(kind);
    expect(autosaveAllowed(r.document)).toBe(false);
    expect(loadNotice(r.document)).toBe(notice);
    expect(messages(r)[0]).toContain(warning);
    expect(r.warnings[0]!.data.takeId).toBe("take-1");
  });

  it("reports the version found and the one supported for a newer document", () => {
    const r = read(doc({ version: 3 }));
    expect(r.document).toEqual({ kind: "newer", version: 3 });
    expect(r.warnings[0]!.data).toEqual({ takeId: "take-1", version: 3, supportedVersion: 1 });
  });

  it.each([
    ["overlapping blocks keep the first", [block(1000, 3000), block(2000, 4000)], 10_000, [[1000, 3000]], { kept: 1, found: 2 }],
    ["touching blocks are both kept", [block(1000, 2000), block(2000, 3000)], 10_000, [[1000, 2000], [2000, 3000]], null],
    ["blocks are sorted before the overlap check", [block(5000, 6000), block(1000, 5500)], 10_000, [[1000, 5500]], { kept: 1, found: 2 }],
    ["a block past the end is clipped", [block(8000, 12_000)], 10_000, [[8000, 10_000]], null],
    ["a block that starts past the end is dropped", [block(10_000, 12_000)], 10_000, [], { kept: 0, found: 1 }],
    ["no clipping without a known duration", [block(8000, 12_000)], Number.NaN, [[8000, 12_000]], null],
    ["scale 0.5 is dropped", [block(0, 1000, { scale: 0.5 })], 10_000, [], { kept: 0, found: 1 }],
    ["scale 5 is dropped", [block(0, 1000, { scale: 5 })], 10_000, [], { kept: 0, found: 1 }],
    ["a centre outside the frame is dropped", [block(0, 1000, { cx: 1.1 })], 10_000, [], { kept: 0, found: 1 }],
    ["a negative start is dropped", [block(-10, 1000)], 10_000, [], { kept: 0, found: 1 }],
    ["an empty id is dropped", [block(0, 1000, { id: "" })], 10_000, [], { kept: 0, found: 1 }],
    ["a string time is dropped", [{ ...block(0, 1000), startMs: "0" }], 10_000, [], { kept: 0, found: 1 }],
    ["a non-object entry is dropped", [7, block(0, 1000)], 10_000, [[0, 1000]], { kept: 1, found: 2 }],
  ])("zoom blocks: %s", (_name, stored, duration, spans, counts) => {
    const r = read(doc({ zoomBlocks: stored }), duration);
    expect(r.document.kind).toBe("present");
    if (r.document.kind !== "present") return;
    expect(r.document.blocks.map((b) => [b.startMs, b.endMs])).toEqual(spans);
    const warning = r.warnings.find((w) => w.message.startsWith("Dropped zoom blocks"));
    expect(warning?.data ?? null).toEqual(counts && { takeId: "take-1", ...counts });
  });

  it("block sources other than exactly auto become manual", () => {
    const r = read(doc({ zoomBlocks: [block(0, 100, { source: "auto" }), { ...block(200, 300), source: "AUTO" }, { ...block(400, 500), source: undefined }] }));
    if (r.document.kind !== "present") throw new Error("not present");
    expect(r.document.blocks.map((b) => b.source)).toEqual(["auto", "manual", "manual"]);
  });

  it("cuts are repaired, renamed and merged", () => {
    const r = read(doc({ cuts: [cut(2000, 2500, "x"), cut(1000, 2000, "y"), { startMs: "a", endMs: 3 }, cut(-500, 300), cut(9000, 12_000)] }));
    if (r.document.kind !== "present") throw new Error("not present");
    expect(r.document.cuts.map((c) => [c.startMs, c.endMs])).toEqual([[0, 300], [1000, 2500], [9000, 10_000]]);
    expect(r.document.cuts.every((c) => /^cut-\d+$/.test(c.id))).toBe(true);
    expect(r.warnings.find((w) => w.message === "Dropped unreadable cuts from this take's saved edits")?.data).toEqual({ takeId: "take-1", kept: 4, found: 5 });
  });

  it.each([
    ["defaults for missing fields", {}, defaultEffectSettings().background, "source", []],
    [
      "out-of-range numbers clamp and are reported",
      { backgroundPadding: 0.4, backgroundCornerRadius: -3, backgroundShadow: 2, cursorSize: 9 },
      { preset: "midnight", padding: 0.25, cornerRadius: 0, shadow: 1 },
      "source",
      ["backgroundPadding", "backgroundCornerRadius", "backgroundShadow", "cursorSize"],
    ],
    ["unknown preset and aspect fall back", { backgroundPreset: "neon", outputAspect: "4:3" }, defaultEffectSettings().background, "source", []],
    ["known values are kept", { backgroundPreset: "ocean", backgroundPadding: 0, outputAspect: "9:16" }, { preset: "ocean", padding: 0, cornerRadius: 18, shadow: 0.6 }, "9:16", []],
    ["non-finite numbers take their default", { backgroundShadow: null, backgroundPadding: "0.1" }, defaultEffectSettings().background, "source", []],
  ])("effect settings: %s", (_name, stored, background, aspect, clamped) => {
    const r = read(doc({ effectSettings: stored }));
    if (r.document.kind !== "present") throw new Error("not present");
    expect(r.document.effects.background).toEqual(background);
    expect(r.document.effects.output.aspect).toBe(aspect);
    const warning = r.warnings.find((w) => w.message === "Clamped out-of-range effect settings from this take's saved edits");
    expect(warning?.data.keys ?? []).toEqual(clamped);
  });

  it("booleans must be booleans; unstored settings take their defaults", () => {
    const r = read(doc({ effectSettings: { clickRipples: false, motionBlur: "no", cursorSize: 2 } }));
    if (r.document.kind !== "present") throw new Error("not present");
    expect(r.document.effects.clicks.ripple).toBe(false);
    expect(r.document.effects.camera.motionBlur).toBe(true);
    expect(r.document.effects.cursor).toEqual({ size: 2, hideWhenIdleMs: 2500 });
    expect(r.document.effects.zoom).toEqual({ auto: true, intensity: 1 });
  });

  it("a serialised document reads back unchanged and re-serialises to the same text", () => {
    const effects = defaultEffectSettings();
    effects.background.preset = "sunset";
    effects.output.aspect = "1:1";
    effects.camera.motionBlur = false;
    const text = serializeEditDocument([block(100, 900, { source: "auto", cx: 0.25, cy: 0.75, scale: 3 })], [cut(200, 300, "cut-9")], effects);
    expect(text).toBe(
      '{"version":1,"zoomBlocks":[{"id":"b100","source":"auto","startMs":100,"endMs":900,"scale":3,"cx":0.25,"cy":0.75}],' +
        '"cuts":[{"id":"cut-9","startMs":200,"endMs":300}],"effectSettings":{"backgroundPreset":"sunset","backgroundPadding":0.08,' +
        '"backgroundCornerRadius":18,"backgroundShadow":0.6,"cursorSize":1.6,"clickRipples":true,"outputAspect":"1:1","motionBlur":false}}',
    );
    const r = read(text);
    if (r.document.kind !== "present") throw new Error("not present");
    expect(r.warnings).toEqual([]);
    expect(r.document.blocks).toEqual([block(100, 900, { source: "auto", cx: 0.25, cy: 0.75, scale: 3 })]);
    expect(r.document.effects).toEqual(effects);
  });
});

describe("cuts and kept spans", () => {
  it.each([
    ["touching cuts merge", [cut(1000, 2000, "a"), cut(2000, 2500, "b")], 10_000, [["a", 1000, 2500]]],
    ["overlapping cuts keep the earlier id and the larger end", [cut(3000, 3500, "b"), cut(1000, 4000, "a")], 10_000, [["a", 1000, 4000]]],
    ["a contained cut disappears", [cut(1000, 5000, "a"), cut(2000, 3000, "b")], 10_000, [["a", 1000, 5000]]],
    ["cuts clamp into the take", [cut(-500, 300, "a"), cut(9500, 11_000, "b")], 10_000, [["a", 0, 300], ["b", 9500, 10_000]]],
    ["empty and reversed cuts drop", [cut(100, 100, "a"), cut(500, 400, "b"), cut(11_000, 12_000, "c")], 10_000, []],
    ["nothing for no duration", [cut(0, 100, "a")], 0, []],
  ])("%s", (_name, cuts, duration, expected) => {
    expect(normalizeCuts(cuts, duration).map((c) => [c.id, c.startMs, c.endMs])).toEqual(expected);
  });

  it.each([
    ["one cut", [cut(2000, 3000)], [[0, 2000, 0], [3000, 10_000, 2000]], 9000],
    ["overlapping cuts", [cut(2000, 4000), cut(3000, 5000)], [[0, 2000, 0], [5000, 10_000, 2000]], 7000],
    ["touching cuts", [cut(2000, 3000), cut(3000, 4000)], [[0, 2000, 0], [4000, 10_000, 2000]], 8000],
    ["a cut at the start", [cut(0, 1000)], [[1000, 10_000, 0]], 9000],
    ["a cut at the end", [cut(9000, 10_000)], [[0, 9000, 0]], 9000],
    ["everything cut", [cut(0, 10_000)], [], 0],
    ["no cuts", [], [[0, 10_000, 0]], 10_000],
  ])("kept spans with %s", (_name, cuts, spans, duration) => {
    const kept = keptSpans(cuts, 10_000);
    expect(kept.map((s) => [s.startMs, s.endMs, s.outputStartMs])).toEqual(spans);
    expect(outputDurationMs(kept)).toBe(duration);
    expect(keptDurationMs(kept)).toBe(duration);
  });

  const spans = keptSpans([cut(2000, 3000), cut(6000, 7000)], 10_000);
  it.each([
    [0, 0],
    [1999, 1999],
    [2000, null],
    [2500, null],
    [3000, 2000],
    [6500, null],
    [7000, 5000],
    [9999, 7999],
    [10_000, null],
  ])("source %d has output position %s", (source, output) => {
    expect(outputPositionOf(spans, source)).toBe(output);
  });

  it.each([
    [0, 0, 0],
    [1999, 0, 1999],
    [2000, 1, 3000],
    [4999, 1, 5999],
    [5000, 2, 7000],
    [8000, 2, 10_000],
    [9000, 2, 10_000],
  ])("output %d is in span %d at source %d", (output, index, source) => {
    expect(spanIndexAtOutput(spans, output)).toBe(index);
    expect(sourceTimeOfOutput(spans, output)).toBe(source);
  });

  it("without spans the output time is the source time", () => {
    expect(sourceTimeOfOutput([], 1234)).toBe(1234);
    expect(outputPositionOf([], 1234)).toBeNull();
  });
});
