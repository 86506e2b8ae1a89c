import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { recordDebugLog } from "../../lib/debugLog";
import { fail, fakeBridge, ok, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { defaultEffectSettings } from "./editDocument";
import type { EditorOperations, EditorSnapshot } from "./editorAutomation";
import { MCP_REQUEST_EVENT, startMcpBridge } from "./mcpBridge";
import { realClock, type ToolContext } from "./mcpTools";
import type { LoadedTake } from "./takeLoader";

vi.mock("../../lib/debugLog", () => ({ recordDebugLog: vi.fn() }));
const log = vi.mocked(recordDebugLog);

const take = {
  recording: { id: "rec_a" },
  geometry: { aspect: 16 / 9, firstTimestampSec: 0, durationSec: 2 },
  events: { hasRecordedInput: false, cursorHidden: false, events: [] },
} as unknown as LoadedTake;

const snapshot: EditorSnapshot = {
  selectedId: "rec_a",
  load: { kind: "live", recordingId: "rec_a" },
  mode: "trim",
  recording: take,
  effects: defaultEffectSettings(),
  segments: [],
  cuts: [],
};

function context(renderPreview: ToolContext["renderPreview"] = async () => "AAAA"): ToolContext {
  return { snapshot: () => snapshot, operations: () => ({}) as EditorOperations, renderPreview, clock: realClock };
}

let bridge: FakeBridgeHandle;
let stop: (() => void) | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  log.mockClear();
  bridge = fakeBridge({ zoom_mcp_ready: ok(null), zoom_mcp_respond: ok(null) });
});

afterEach(async () => {
  stop?.();
  stop = null;
  await vi.advanceTimersByTimeAsync(1000);
  vi.useRealTimers();
});

const readiness = () => bridge.callsOf("zoom_mcp_ready").map((c) => c.args.ready);
const answers = () => bridge.callsOf("zoom_mcp_respond").map((c) => c.args);
const logged = () => log.mock.calls.map(([level, category, message, data]) => ({ level, category, message, data }));

async function started(ctx = context()): Promise<void> {
  stop = startMcpBridge(ctx);
  await vi.advanceTimersByTimeAsync(10);
}

async function call(payload: unknown): Promise<void> {
  bridge.push(MCP_REQUEST_EVENT, payload);
  await vi.advanceTimersByTimeAsync(10);
}

describe("readiness", () => {
  it("is reported once the subscription stands, and withdrawn on unmount after it", async () => {
    await started();
    expect(readiness()).toEqual([true]);
    const instance = bridge.callsOf("zoom_mcp_ready")[0]!.args.instance;
    expect(typeof instance).toBe("string");
    stop!();
    stop = null;
    await vi.advanceTimersByTimeAsync(10);
    expect(bridge.callsOf("zoom_mcp_ready").map((c) => c.args)).toEqual([
      { ready: true, instance },
      { ready: false, instance },
    ]);
  });

  it("reports go one after another: the next waits for the previous answer", async () => {
    bridge = fakeBridge({ zoom_mcp_ready: ok(null), zoom_mcp_respond: ok(null) }, { delays: { zoom_mcp_ready: [500, 0] } });
    stop = startMcpBridge(context());
    await vi.advanceTimersByTimeAsync(10);
    stop();
    stop = null;
    await vi.advanceTimersByTimeAsync(400);
    expect(readiness()).toEqual([true]);
    await vi.advanceTimersByTimeAsync(200);
    expect(readiness()).toEqual([true, false]);
  });

  it("a failed report is logged and the next one still goes", async () => {
    bridge.answer("zoom_mcp_ready", [fail("The editor window is gone."), ok(null)]);
    await started();
    window.dispatchEvent(new Event("pagehide"));
    await vi.advanceTimersByTimeAsync(10);
    expect(readiness()).toEqual([true, false]);
    expect(logged()).toEqual([
      { level: "warn", category: "zoom.editor.mcp", message: "Could not report MCP bridge readiness", data: { ready: true, error: "The editor window is gone." } },
    ]);
  });

  it("is never reported when the page unmounts before the subscription stands, and requests go unanswered", async () => {
    stop = startMcpBridge(context());
    stop();
    stop = null;
    await vi.advanceTimersByTimeAsync(10);
    expect(readiness()).toEqual([false]);
    await call({ requestId: "r1", tool: "get_edit_state" });
    expect(answers()).toEqual([]);
  });

  it.each([
    ["page hide", () => window.dispatchEvent(new Event("pagehide"))],
    ["a close request", () => bridge.push("window-close-requested")],
  ])("is withdrawn on %s", async (_name, happen) => {
    await started();
    happen();
    await vi.advanceTimersByTimeAsync(10);
    expect(readiness()).toEqual([true, false]);
  });
});

describe("requests", () => {
  it.each([
    ["a number as request id", { requestId: 7, tool: "get_edit_state" }],
    ["no request id", { tool: "get_edit_state" }],
    ["an array", ["r1", "get_edit_state"]],
    ["null", null],
  ])("with %s are dropped with a log line and never answered", async (_name, payload) => {
    await started();
    await call(payload);
    expect(answers()).toEqual([]);
    expect(logged()).toEqual([{ level: "warn", category: "zoom.editor.mcp", message: "Dropped an MCP request with no request id", data: { payload } }]);
  });

  it("are answered with the result and a null error", async () => {
    await started();
    await call({ requestId: "r1", tool: "open_recording", recordingId: "rec_a", args: { recordingId: "rec_a" } });
    expect(answers()).toEqual([
      { requestId: "r1", result: { recordingId: "rec_a", mode: "trim", durationMs: 2000, keptDurationMs: 2000, hasRealEvents: false }, error: null },
    ]);
    expect(logged()).toEqual([]);
  });

  const blank = "recording_id must be a non-empty recording id. Omit it entirely to act on the take the editor already has open.";
  it.each([
    [{ recordingId: "" }, blank],
    [{ recordingId: "   " }, blank],
    [{ recordingId: 12 }, blank],
    [{ recordingId: "rec_a", args: ["x"] }, "The tool arguments must be an object."],
    [{ args: "x" }, "The tool arguments must be an object."],
    [{ tool: 5 }, 'The Quillo editor has no tool named "". Routed tools: apply_auto_zooms, export, get_click_events, get_edit_state, open_recording, publish, render_preview_frame, set_cut_ranges, set_effects, set_zoom_blocks.'],
  ])("%j fails with its text, unlogged", async (fields, text) => {
    await started();
    await call({ requestId: "r2", tool: "get_edit_state", ...fields });
    expect(answers()).toEqual([{ requestId: "r2", result: null, error: text }]);
    expect(logged()).toEqual([]);
  });

  it.each([
    [{ recordingId: null, args: null }],
    [{}],
  ])("%j acts on the open take with no arguments", async (fields) => {
    await started();
    await call({ requestId: "r3", tool: "get_click_events", ...fields });
    // The open take has no input: the tool itself ran and refused.
    expect(answers()[0]!.error).toMatch(/^Recording rec_a has no recorded input events/);
  });

  it("a fault of the editor is answered with its message and logged", async () => {
    await started(
      context(async () => {
        throw new Error("WebGL is not available in this window.");
      }),
    );
    await call({ requestId: "r4", tool: "render_preview_frame", recordingId: null, args: { timeMs: 0 } });
    expect(answers()).toEqual([{ requestId: "r4", result: null, error: "WebGL is not available in this window." }]);
    expect(logged()).toEqual([
      { level: "warn", category: "zoom.editor.mcp", message: "An MCP tool call failed", data: { tool: "render_preview_frame", error: "WebGL is not available in this window." } },
    ]);
  });

  it("an answer that cannot be delivered is logged and not sent again", async () => {
    bridge.answer("zoom_mcp_respond", fail("The request is unknown."));
    await started();
    await call({ requestId: "r5", tool: "open_recording" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(answers()).toHaveLength(1);
    expect(logged()).toEqual([
      { level: "warn", category: "zoom.editor.mcp", message: "Could not deliver an MCP tool result", data: { requestId: "r5", error: "The request is unknown." } },
    ]);
  });

  it("run side by side: a slow call does not hold a quick one up", async () => {
    let finish: (v: string) => void = () => {};
    await started(context(() => new Promise<string>((resolve) => (finish = resolve))));
    await call({ requestId: "slow", tool: "render_preview_frame", args: { timeMs: 1 } });
    await call({ requestId: "quick", tool: "open_recording" });
    expect(answers().map((a) => a.requestId)).toEqual(["quick"]);
    finish("AAAA");
    await vi.advanceTimersByTimeAsync(10);
    expect(answers().map((a) => a.requestId)).toEqual(["quick", "slow"]);
    expect(answers()[1]).toEqual({ requestId: "slow", result: { recordingId: "rec_a", timeMs: 1, pngBase64: "AAAA" }, error: null });
  });
});
