import { describe, expect, it } from "vitest";
import { defaultEffectSettings, normalizeCuts, type CutRange, type ZoomBlock } from "./editDocument";
import type { EditorOperations, EditorSnapshot, LocalExportAnswer, PublishAnswer, TakeRequestResult } from "./editorAutomation";
import { McpToolError, runTool, unknownToolText, type ToolContext } from "./mcpTools";
import type { PointerEvent } from "./pointerTrack";
import type { LoadedTake } from "./takeLoader";

const ID = "rec_a";
const DURATION_MS = 10_000;

function take(id = ID, { input = true, events = [] as PointerEvent[], durationSec = DURATION_MS / 1000 } = {}): LoadedTake {
  return {
    recording: { id },
    geometry: { aspect: 16 / 9, firstTimestampSec: 0, durationSec, codedWidth: 1920, codedHeight: 1080, displayWidth: 1920, displayHeight: 1080 },
    events: input ? { hasRecordedInput: true, version: 1, cursorHidden: false, events } : { hasRecordedInput: false, cursorHidden: false, events: [] },
  } as unknown as LoadedTake;
}

const clickEvents: PointerEvent[] = [
  { t: 0, k: "move", x: 0.1, y: 0.1 },
  { t: 1000, k: "down", x: 0.2, y: 0.4, button: 0 },
  { t: 1100, k: "up", x: 0.2, y: 0.4, button: 0 },
  { t: 2000, k: "down", x: 0.4, y: 0.6, button: 0 },
  { t: 8000, k: "down", x: 0.9, y: 0.9, button: 0 },
];

// An editor holding one loaded take; a take request can be scripted, and a switch loads the new
// take after `loadMs` of clock time.
function editor(opts: { takes?: Record<string, LoadedTake>; selected?: string | null; answers?: TakeRequestResult[]; loadMs?: number; failLoad?: string } = {}) {
  const takes = opts.takes ?? { [ID]: take() };
  const selected = opts.selected === undefined ? ID : opts.selected;
  const state: EditorSnapshot = {
    selectedId: selected,
    load: selected ? { kind: "live", recordingId: selected } : null,
    mode: "zoom",
    recording: selected ? takes[selected]! : null,
    effects: defaultEffectSettings(),
    segments: [],
    cuts: [],
  };
  let now = 0;
  let loadsAt: number | null = null;
  const requests: string[] = [];
  const commits: string[] = [];
  const answers = (opts.answers ?? []).slice();
  let exportAnswer: LocalExportAnswer = { ok: true, path: "/exports/a.mp4", bytes: 10, durationSec: 9.5 };
  let publishAnswer: PublishAnswer = { ok: true, recordingId: "new_1", url: "https://quillo.app/recordings/new_1" };
  const exportsAsked: string[] = [];
  const ops: EditorOperations = {
    async requestRecording(id) {
      requests.push(id);
      const answer = answers.length > 1 ? answers.shift()! : (answers[0] ?? { kind: "selected" });
      if (answer.kind === "selected") {
        state.selectedId = id;
        state.load = null;
        loadsAt = now + (opts.loadMs ?? 0);
      }
      return answer;
    },
    commitSegments: (list: ZoomBlock[]) => {
      commits.push("segments");
      state.segments = list.slice().sort((a, b) => a.startMs - b.startMs);
      return state.segments;
    },
    commitCuts: (list: CutRange[]) => {
      commits.push("cuts");
      state.cuts = normalizeCuts(list, (state.recording?.geometry.durationSec ?? 0) * 1000);
      return state.cuts;
    },
    applyEffects: (e) => {
      commits.push("effects");
      state.effects = e;
    },
    exportLocal: async (format) => {
      exportsAsked.push(format);
      return exportAnswer;
    },
    publish: async () => publishAnswer,
  };
  const settle = () => {
    if (loadsAt !== null && now >= loadsAt && state.selectedId) {
      const id = state.selectedId;
      loadsAt = null;
      if (opts.failLoad) state.load = { kind: "failed", recordingId: id, message: opts.failLoad };
      else {
        state.recording = takes[id] ?? null;
        state.load = { kind: "live", recordingId: id };
      }
    }
  };
  const ctx: ToolContext = {
    snapshot: () => (settle(), { ...state }),
    operations: () => ops,
    renderPreview: async () => "iVBORw0KGgo=",
    clock: {
      now: () => now,
      sleep: async (ms) => {
        now += ms;
      },
    },
  };
  const run = (tool: string, args: Record<string, unknown> = {}, id: string | null = null) => runTool(tool, id, args, ctx);
  const failure = async (tool: string, args: Record<string, unknown> = {}, id: string | null = null): Promise<string> => {
    try {
      await run(tool, args, id);
    } catch (e) {
      expect(e).toBeInstanceOf(McpToolError);
      return (e as Error).message;
    }
    throw new Error("the call succeeded");
  };
  return {
    state,
    requests,
    commits,
    exportsAsked,
    run,
    failure,
    elapsed: () => now,
    setExport: (a: LocalExportAnswer) => (exportAnswer = a),
    setPublish: (a: PublishAnswer) => (publishAnswer = a),
  };
}

describe("the tool name", () => {
  it("outside the routed set fails with the sorted routed names", async () => {
    const e = editor();
    const text =
      'The Quillo editor has no tool named "list_recordings". Routed tools: apply_auto_zooms, export, get_click_events, get_edit_state, open_recording, publish, render_preview_frame, set_cut_ranges, set_effects, set_zoom_blocks.';
    expect(await e.failure("list_recordings")).toBe(text);
    expect(unknownToolText("")).toContain('no tool named "".');
    expect(e.requests).toEqual([]);
  });
});

describe("resolving the take", () => {
  it("runs on the open take without a switch when none or the same one is named", async () => {
    const e = editor();
    await e.run("open_recording");
    await e.run("open_recording", {}, ID);
    expect(e.requests).toEqual([]);
  });

  it("switches to a named take and waits until it is loaded", async () => {
    const e = editor({ takes: { [ID]: take(), rec_b: take("rec_b", { input: false, durationSec: 4 }) }, loadMs: 500 });
    expect(await e.run("open_recording", {}, "rec_b")).toEqual({ recordingId: "rec_b", mode: "zoom", durationMs: 4000, keptDurationMs: 4000, hasRealEvents: false });
    expect(e.requests).toEqual(["rec_b"]);
    expect(e.elapsed()).toBeGreaterThanOrEqual(500);
  });

  it("asks again after a superseded request, 60 ms later", async () => {
    const e = editor({ takes: { [ID]: take(), rec_b: take("rec_b") }, answers: [{ kind: "superseded" }, { kind: "superseded" }, { kind: "selected" }] });
    await e.run("open_recording", {}, "rec_b");
    expect(e.requests).toEqual(["rec_b", "rec_b", "rec_b"]);
    expect(e.elapsed()).toBe(120);
  });

  it.each([
    [
      "a busy editor",
      { kind: "refused", error: "busy: a render is in flight in the Quillo editor, which owns the take it is rendering. Finish or cancel the current render before switching takes." },
    ],
    ["a take not on this device", { kind: "refused", error: "Recording rec_b is not available for editing on this device — its editing data is not here." }],
  ] as const)("fails with the refusal's text for %s", async (_name, answer) => {
    const e = editor({ answers: [answer] });
    expect(await e.failure("get_edit_state", {}, "rec_b")).toBe(answer.error);
  });

  it.each([
    ["a switch that never happens", { answers: [{ kind: "superseded" } as const] }, "rec_b", "The Quillo editor did not switch to rec_b within 12s."],
    ["a load that never finishes", { takes: { [ID]: take(), rec_b: take("rec_b") }, loadMs: 60_000 }, "rec_b", "The Quillo editor did not finish loading rec_b within 12s."],
    ["a failed load", { takes: { [ID]: take(), rec_b: take("rec_b") }, failLoad: "The recording index is incomplete." }, "rec_b", "The Quillo editor could not load rec_b: The recording index is incomplete."],
    ["no take open and none named", { selected: null }, null, "The Quillo editor has no take open. Pass a recording_id, or call open_recording first."],
  ])("fails for %s", async (_name, opts, id, text) => {
    const e = editor(opts);
    expect(await e.failure("get_edit_state", {}, id)).toBe(text);
    // Timeouts give up at the limit, not long after it.
    expect(e.elapsed()).toBeLessThanOrEqual(12_060);
  });
});

describe("reading the take", () => {
  it("get_edit_state reports every list, the nine effects and the click summary", async () => {
    const e = editor({ takes: { [ID]: take(ID, { events: clickEvents }) } });
    e.state.cuts = [{ id: "c1", startMs: 0, endMs: 1500 }];
    e.state.segments = [{ id: "z1", source: "auto", startMs: 1000, endMs: 3400, scale: 2, cx: 0.3, cy: 0.5 }];
    expect(await e.run("get_edit_state")).toEqual({
      recordingId: ID,
      mode: "zoom",
      durationMs: 10_000,
      keptDurationMs: 8_500,
      cutRanges: [{ start_ms: 0, end_ms: 1500 }],
      zoomBlocks: [{ start_ms: 1000, end_ms: 3400, scale: 2, cx: 0.3, cy: 0.5 }],
      effects: {
        outputAspect: "source",
        motionBlur: true,
        backgroundPreset: "midnight",
        backgroundPadding: 0.08,
        backgroundCornerRadius: 18,
        backgroundShadow: 0.6,
        cursorSize: 1.6,
        clicksRipple: true,
        zoomIntensity: 1,
      },
      hasRealEvents: true,
      clicks: { count: 3, firstMs: 1000, lastMs: 8000 },
    });
  });

  it("get_edit_state on a take with input but no clicks, and on one without input", async () => {
    const quiet = editor({ takes: { [ID]: take(ID, { events: [{ t: 5, k: "move", x: 0, y: 0 }] }) } });
    expect(await quiet.run("get_edit_state")).toMatchObject({ clicks: { count: 0, firstMs: null, lastMs: null } });
    const plain = editor({ takes: { [ID]: take(ID, { input: false }) } });
    expect(await plain.run("get_edit_state")).toMatchObject({ clicks: null, hasRealEvents: false });
  });

  it("get_click_events lists the down events in time order", async () => {
    const e = editor({ takes: { [ID]: take(ID, { events: clickEvents }) } });
    expect(await e.run("get_click_events")).toEqual({
      recordingId: ID,
      clicks: [
        { tMs: 1000, x: 0.2, y: 0.4 },
        { tMs: 2000, x: 0.4, y: 0.6 },
        { tMs: 8000, x: 0.9, y: 0.9 },
      ],
    });
  });

  it.each(["get_click_events", "apply_auto_zooms"])("%s needs recorded input", async (tool) => {
    const e = editor({ takes: { [ID]: take(ID, { input: false }) } });
    expect(await e.failure(tool)).toBe(
      `Recording ${ID} has no recorded input events — it was not captured in zoom mode, so it carries no clicks and its cursor is baked into the video.`,
    );
    expect(e.commits).toEqual([]);
  });
});

describe("set_cut_ranges", () => {
  const r = (start_ms: number, end_ms: number) => ({ start_ms, end_ms });
  it.each([
    ["touching ranges merge", [r(0, 1000), r(1000, 2000)], [r(0, 2000)], 8000],
    ["a reversed range disappears", [r(5000, 1000)], [], 10_000],
    ["a range before the start is clamped", [r(-500, 800)], [r(0, 800)], 9200],
    ["out of order, overlapping and past the end", [r(9000, 12_000), r(2000, 3000), r(2500, 4000)], [r(2000, 4000), r(9000, 10_000)], 7000],
    ["an empty list clears every cut", [], [], 10_000],
  ])("%s", async (_name, ranges, applied, keptMs) => {
    const e = editor();
    e.state.cuts = [{ id: "old", startMs: 100, endMs: 200 }];
    expect(await e.run("set_cut_ranges", { ranges })).toEqual({ recordingId: ID, durationMs: DURATION_MS, cutRanges: applied, keptDurationMs: keptMs });
  });
});

describe("set_zoom_blocks", () => {
  const b = (start_ms: number, end_ms: number, more: Record<string, unknown> = {}) => ({ start_ms, end_ms, scale: 2, cx: 0.5, cy: 0.5, ...more });
  it("accepts touching blocks and answers them sorted, each a new manual block", async () => {
    const e = editor();
    const answer = await e.run("set_zoom_blocks", { blocks: [b(1000, 2000, { scale: 4, cx: 1, cy: 0 }), b(0, 1000, { scale: 1 })] });
    expect(answer).toEqual({ recordingId: ID, zoomBlocks: [b(0, 1000, { scale: 1 }), b(1000, 2000, { scale: 4, cx: 1, cy: 0 })] });
    expect(e.state.segments.map((s) => s.source)).toEqual(["manual", "manual"]);
    expect(new Set(e.state.segments.map((s) => s.id)).size).toBe(2);
  });

  it("accepts a block that ends exactly at the end of the take, and an empty list", async () => {
    const e = editor();
    await e.run("set_zoom_blocks", { blocks: [b(9000, DURATION_MS)] });
    expect(await e.run("set_zoom_blocks", { blocks: [] })).toEqual({ recordingId: ID, zoomBlocks: [] });
  });
});

describe("bad lists are refused whole, with the first failure's text", () => {
  const b = (start_ms: unknown, end_ms: unknown, more: Record<string, unknown> = {}) => ({ start_ms, end_ms, scale: 2, cx: 0.5, cy: 0.5, ...more });
  it.each([
    ["set_cut_ranges", { ranges: "0-1000" }, "ranges must be an array."],
    ["set_cut_ranges", {}, "ranges must be an array."],
    ["set_cut_ranges", { ranges: [{ start_ms: 0, end_ms: 1 }, [0, 1]] }, "ranges[1] must be an object."],
    ["set_cut_ranges", { ranges: [{ start_ms: null, end_ms: 1 }] }, "ranges[0].start_ms must be a finite number."],
    ["set_cut_ranges", { ranges: [{ start_ms: 0, end_ms: "5" }] }, "ranges[0].end_ms must be a finite number."],
    ["set_zoom_blocks", { blocks: { 0: b(0, 1) } }, "blocks must be an array."],
    ["set_zoom_blocks", { blocks: [b(0, 1000), null] }, "blocks[1] must be an object."],
    ["set_zoom_blocks", { blocks: [b(0, 1000, { scale: 9 }), b("x", 1000)] }, "blocks[0].scale must be between 1 and 4 (got 9)."],
    ["set_zoom_blocks", { blocks: [b(0, 1000), b(2000, 1500)] }, "blocks[1]: end_ms (1500) must be greater than start_ms (2000)."],
    ["set_zoom_blocks", { blocks: [b(500, 500)] }, "blocks[0]: end_ms (500) must be greater than start_ms (500)."],
    ["set_zoom_blocks", { blocks: [b(-1, 500)] }, "blocks[0]: [-1, 500] falls outside this take's timeline (0-10000ms)."],
    ["set_zoom_blocks", { blocks: [b(9000, 10_000.5)] }, "blocks[0]: [9000, 10000.5] falls outside this take's timeline (0-10000ms)."],
    ["set_zoom_blocks", { blocks: [b(0, 1000, { scale: 5 })] }, "blocks[0].scale must be between 1 and 4 (got 5)."],
    ["set_zoom_blocks", { blocks: [b(0, 1000, { scale: 0.5 })] }, "blocks[0].scale must be between 1 and 4 (got 0.5)."],
    ["set_zoom_blocks", { blocks: [b(0, 1000, { cx: 1.25 })] }, "blocks[0].cx must be between 0 and 1 (got 1.25)."],
    ["set_zoom_blocks", { blocks: [b(0, 1000, { cy: -0.1 })] }, "blocks[0].cy must be between 0 and 1 (got -0.1)."],
    ["set_zoom_blocks", { blocks: [b(0, 1000, { cy: "0.5" })] }, "blocks[0].cy must be a finite number."],
    ["set_zoom_blocks", { blocks: [b(0, 1000, { scale: undefined })] }, "blocks[0].scale must be a finite number."],
    ["set_zoom_blocks", { blocks: [b(0, 1000), b(999, 2000)] }, "Zoom blocks must not overlap: [0, 1000] and [999, 2000] do."],
    ["set_zoom_blocks", { blocks: [b(3000, 4000), b(0, 3500)] }, "Zoom blocks must not overlap: [0, 3500] and [3000, 4000] do."],
  ])("%s %j", async (tool, args, text) => {
    const e = editor();
    expect(await e.failure(tool, args)).toBe(text);
    expect(e.commits).toEqual([]);
  });
});

describe("set_effects", () => {
  it("an empty patch answers the current nine settings unchanged", async () => {
    const e = editor();
    const answer = (await e.run("set_effects", { patch: {} })) as { effects: Record<string, unknown> };
    expect(Object.keys(answer.effects)).toHaveLength(9);
    expect(e.state.effects).toEqual(defaultEffectSettings());
  });

  it("applies every given key and leaves the rest", async () => {
    const e = editor();
    const patch = {
      backgroundPadding: 0.25,
      backgroundCornerRadius: 0,
      backgroundShadow: 1,
      cursorSize: 0.8,
      clicksRipple: false,
      zoomIntensity: 0,
      outputAspect: "9:16",
      motionBlur: false,
      backgroundPreset: "black",
    };
    expect(await e.run("set_effects", { patch })).toEqual({ recordingId: ID, effects: patch });
    expect(e.state.effects.zoom.auto).toBe(true);
    expect(e.state.effects.cursor.hideWhenIdleMs).toBe(2500);
  });

  it.each([
    [{ patch: null }, "patch must be an object."],
    [{ patch: [] }, "patch must be an object."],
    [{ patch: { backgroundPadding: 0.3, backgroundPreset: "ocean" } }, "background_padding must be between 0 and 0.25 (got 0.3)."],
    [{ patch: { backgroundPreset: "Ocean", backgroundCornerRadius: 49 } }, "background_corner_radius must be between 0 and 48 (got 49)."],
    [{ patch: { backgroundShadow: "1" } }, "background_shadow must be a finite number."],
    [{ patch: { cursorSize: 0.7 } }, "cursor_size must be between 0.8 and 3 (got 0.7)."],
    [{ patch: { clicksRipple: 1, zoomIntensity: 2 } }, "clicks_ripple must be true or false."],
    [{ patch: { zoomIntensity: 1.5 } }, "zoom_intensity must be between 0 and 1 (got 1.5)."],
    [{ patch: { outputAspect: "4:3" } }, 'output_aspect must be one of "source", "16:9", "1:1", "9:16".'],
    [{ patch: { motionBlur: "yes" } }, "motion_blur must be true or false."],
    [{ patch: { backgroundPreset: "Ocean" } }, 'background_preset must be one of "midnight", "graphite", "ocean", "forest", "sunset", "mist", "white", "black".'],
  ])("%j fails and changes nothing", async (args, text) => {
    const e = editor();
    expect(await e.failure("set_effects", args)).toBe(text);
    expect(e.commits).toEqual([]);
    expect(e.state.effects).toEqual(defaultEffectSettings());
  });
});

describe("apply_auto_zooms", () => {
  it("replaces the blocks with those of the click clusters at the current intensity", async () => {
    const e = editor({ takes: { [ID]: take(ID, { events: clickEvents }) } });
    e.state.effects = { ...e.state.effects, zoom: { auto: true, intensity: 0.5 } };
    e.state.segments = [{ id: "z1", source: "manual", startMs: 5000, endMs: 6000, scale: 3, cx: 0.5, cy: 0.5 }];
    expect(await e.run("apply_auto_zooms")).toEqual({
      recordingId: ID,
      zoomBlocks: [
        { start_ms: 1000, end_ms: 3400, scale: 1.5, cx: 0.30000000000000004, cy: 0.5 },
        { start_ms: 8000, end_ms: 9400, scale: 1.5, cx: 0.9, cy: 0.9 },
      ],
    });
    expect(e.state.segments.map((s) => s.source)).toEqual(["auto", "auto"]);
  });
});

describe("render_preview_frame", () => {
  it.each([
    [{ timeMs: DURATION_MS }, null],
    [{ timeMs: 0 }, null],
    [{ timeMs: -1 }, "timeMs -1 is outside this take's timeline (0-10000ms)."],
    [{ timeMs: 10_000.25 }, "timeMs 10000.25 is outside this take's timeline (0-10000ms)."],
    [{ timeMs: "5" }, "timeMs must be a finite number."],
    [{}, "timeMs must be a finite number."],
  ])("%j", async (args, text) => {
    const e = editor();
    if (text === null) expect(await e.run("render_preview_frame", args)).toEqual({ recordingId: ID, timeMs: args.timeMs, pngBase64: "iVBORw0KGgo=" });
    else expect(await e.failure("render_preview_frame", args)).toBe(text);
  });

  it("writes the take's duration rounded to a whole number", async () => {
    const e = editor({ takes: { [ID]: take(ID, { durationSec: 4.4567 }) } });
    expect(await e.failure("render_preview_frame", { timeMs: 5000 })).toBe("timeMs 5000 is outside this take's timeline (0-4457ms).");
  });
});

describe("export and publish", () => {
  it.each([
    [{}, "mp4"],
    [{ format: null }, "mp4"],
    [{ format: "gif" }, "gif"],
  ])("export %j renders %s", async (args, format) => {
    const e = editor();
    expect(await e.run("export", args)).toEqual({ recordingId: ID, path: "/exports/a.mp4", bytes: 10, durationSec: 9.5 });
    expect(e.exportsAsked).toEqual([format]);
  });

  it.each([
    [{ format: "webm" }, 'format must be "mp4" or "gif", not "webm".'],
    [{ format: "MP4" }, 'format must be "mp4" or "gif", not "MP4".'],
    [{ format: 4 }, 'format must be "mp4" or "gif", not 4.'],
    [{ format: { kind: "gif" } }, 'format must be "mp4" or "gif", not {"kind":"gif"}.'],
  ])("export %j is refused before anything renders", async (args, text) => {
    const e = editor();
    expect(await e.failure("export", args)).toBe(text);
    expect(e.exportsAsked).toEqual([]);
  });

  it("fails with the operation's own error", async () => {
    const e = editor();
    e.setExport({ ok: false, error: "busy: a render is already running in the Quillo editor." });
    e.setPublish({ ok: false, error: "H.264 encode unavailable: Encoder config not supported." });
    expect(await e.failure("export")).toBe("busy: a render is already running in the Quillo editor.");
    expect(await e.failure("publish")).toBe("H.264 encode unavailable: Encoder config not supported.");
  });

  it("publish answers the new recording, its address and the take it came from", async () => {
    const e = editor();
    expect(await e.run("publish")).toEqual({ recordingId: "new_1", url: "https://quillo.app/recordings/new_1", takeId: ID });
  });
});
