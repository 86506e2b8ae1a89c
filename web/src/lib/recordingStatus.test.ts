import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, ok } from "../testing/fakeBridge";
import { capturedSeconds, createStatusFollower, RECORDING_STATUS_EVENT } from "./recordingStatus";
import { formatRecordingTime, pointerOnly } from "./recordingUi";

afterEach(() => vi.useRealTimers());

describe("status follower", () => {
  it("two events during one request cause exactly one further request, and unmount stops the polling", async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge({ get_recording_status: ok(null) }, { delays: { get_recording_status: 100 } });
    const seen: unknown[] = [];
    const follower = createStatusFollower((s) => seen.push(s));
    follower.start();
    await vi.advanceTimersByTimeAsync(10);
    // The mount read and the read once the subscription stood coalesce into two requests at most.
    const afterMount = bridge.callsOf("get_recording_status").length;
    await vi.advanceTimersByTimeAsync(300);
    const base = bridge.callsOf("get_recording_status").length;
    expect(afterMount).toBe(1);
    void follower.refresh();
    await vi.advanceTimersByTimeAsync(10);
    bridge.push(RECORDING_STATUS_EVENT, { status: "recording" });
    bridge.push(RECORDING_STATUS_EVENT, { status: "recording" });
    await vi.advanceTimersByTimeAsync(250);
    expect(bridge.callsOf("get_recording_status").length).toBe(base + 2);
    follower.dispose();
    const disposedAt = bridge.callsOf("get_recording_status").length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf("get_recording_status").length).toBe(disposedAt);
  });
});

describe("status follower of a hidden page", () => {
  const snapshot = (recordingId: string, status: string) => ({ recordingId, status });
  let visibility: DocumentVisibilityState = "hidden";
  const show = (state: DocumentVisibilityState) => {
    visibility = state;
    document.dispatchEvent(new Event("visibilitychange"));
  };

  // Reads per second over each stretch of a hidden tray program's pages: none while nothing
  // records, one a second while a recording goes on and shortly after, and as soon as it is shown.
  it("reads once a second only while shown or while its recording goes on", async () => {
    vi.useFakeTimers();
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    show("hidden");
    const bridge = fakeBridge({ get_recording_status: ok(null) });
    const follower = createStatusFollower(() => undefined);
    follower.start();
    const readsOver = async (act: () => void, ms: number) => {
      const before = bridge.callsOf("get_recording_status").length;
      act();
      await vi.advanceTimersByTimeAsync(ms);
      return bridge.callsOf("get_recording_status").length - before;
    };
    await vi.advanceTimersByTimeAsync(10);
    const steps: [string, () => void, number, number][] = [
      ["idle and hidden", () => undefined, 30_000, 0],
      ["a recording starts (its event)", () => {
        bridge.answer("get_recording_status", ok(snapshot("rec_a", "recording")));
        bridge.push(RECORDING_STATUS_EVENT, { status: "recording" });
      }, 5_500, 6],
      ["it ends: followed a little longer", () => bridge.answer("get_recording_status", ok(snapshot("rec_a", "finalized"))), 30_000, 11],
      ["an event still reads", () => bridge.push(RECORDING_STATUS_EVENT, { status: "finalized" }), 5_000, 1],
      ["shown", () => show("visible"), 5_500, 6],
      ["hidden again", () => show("hidden"), 30_000, 0],
    ];
    for (const [what, act, ms, reads] of steps) expect(await readsOver(act, ms), what).toBe(reads);
    follower.dispose();
    expect(await readsOver(() => show("visible"), 5_000), "disposed").toBe(0);
    vi.restoreAllMocks();
  });
});

describe("captured time", () => {
  it.each([
    [0, null, 1000, "0:00"],
    [65_000, null, 1000, "1:05"],
    [4_500_000, null, 1000, "75:00"],
    [2_000, 10_000, 13_500, "0:05"],
    // A start in the future adds nothing.
    [2_000, 20_000, 13_500, "0:02"],
  ])("elapsed %i ms, started %s, now %i reads %s", (elapsed, startedAt, now, text) => {
    expect(formatRecordingTime(capturedSeconds({ captureElapsedMs: elapsed, captureStartedAtUnixMs: startedAt }, now))).toBe(text);
  });
});

describe("pointer-only buttons", () => {
  it.each([
    ["a pointer click", { detail: 1 }, 1],
    ["a keyboard click", { detail: 0 }, 0],
  ])("%s", (_name, click, runs) => {
    const action = vi.fn();
    const prevent = vi.fn();
    pointerOnly(action).onClick({ ...click, preventDefault: prevent } as never);
    expect(action).toHaveBeenCalledTimes(runs);
    expect(prevent).toHaveBeenCalledTimes(1 - runs);
  });

  it.each(["Enter", " ", "Escape"])("the key %j is swallowed", (key) => {
    const prevent = vi.fn();
    const stopPropagation = vi.fn();
    pointerOnly(() => undefined).onKeyDown({ key, preventDefault: prevent, stopPropagation } as never);
    expect([prevent.mock.calls.length, stopPropagation.mock.calls.length]).toEqual([1, 1]);
  });
});
