import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok, type FakeAnswer, type FakeBridgeHandle } from "../../testing/fakeBridge";
import type { RecordingSnapshot } from "../../lib/recordingStatus";
import { recordingSnapshot, SNAPSHOT_RECORDING_ID } from "../../testing/recordingSnapshot";
import { DISCARD_ARM_MS, OVERLAY_VISIBLE_EVENT, OverlayController } from "./overlayController";
import { pauseLabel, stopLabel, timeText } from "./RecordingOverlayApp";

const REC = SNAPSHOT_RECORDING_ID;
const snap = (patch: Partial<RecordingSnapshot> = {}) => recordingSnapshot({ captureElapsedMs: 61_000, ...patch });

let bridge: FakeBridgeHandle;
let stop: () => void = () => undefined;

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

// Fake timers hold the fake bridge's answers until time moves.
async function drive<T>(p: Promise<T>): Promise<T> {
  await vi.advanceTimersByTimeAsync(50);
  return p;
}

async function started(answers: Record<string, FakeAnswer | FakeAnswer[]>, delays: Record<string, number> = {}) {
  bridge = fakeBridge({ get_recording_status: ok(snap()), ...answers }, { fallback: ok(null), delays });
  const c = new OverlayController();
  stop = c.start();
  await vi.advanceTimersByTimeAsync(5);
  return c;
}

describe("recording overlay", () => {
  it("shows for recording and paused, hides once for finishing", async () => {
    const c = await started({});
    expect(c.view.shown).toBe(true);
    expect(timeText(c.view, 0)).toBe("1:01");
    bridge.answer("get_recording_status", ok(snap({ status: "paused" })));
    await drive(c.refresh());
    expect([timeText(c.view, 0), pauseLabel(c.view)]).toEqual(["Paused · 1:01", "Resume recording"]);
    bridge.answer("get_recording_status", ok(snap({ status: "finishing" })));
    await drive(c.refresh());
    await drive(c.refresh());
    await vi.advanceTimersByTimeAsync(3000);
    expect(c.view.shown).toBe(false);
    expect(stopLabel(c.view)).toBe("Stopping recording");
    expect(bridge.callsOf("hide_recording_overlay_window")).toHaveLength(1);
  });

  it.each([
    ["a second press within 3000 ms discards", DISCARD_ARM_MS - 1, 1],
    ["a second press 3001 ms later arms again", DISCARD_ARM_MS + 1, 0],
  ])("%s", async (_name, gap, discards) => {
    const c = await started({});
    c.pressDiscard();
    expect(c.view.discardArmedFor).toBe(REC);
    await vi.advanceTimersByTimeAsync(gap);
    c.pressDiscard();
    await vi.advanceTimersByTimeAsync(5);
    expect(bridge.callsOf("cancel_recording")).toHaveLength(discards);
    expect(c.view.discardArmedFor).toBe(discards ? null : REC);
  });

  it("a hidden window disarms the discard", async () => {
    const c = await started({});
    c.pressDiscard();
    bridge.push(OVERLAY_VISIBLE_EVENT, false);
    expect(c.view.discardArmedFor).toBeNull();
  });

  it("a pause press while a pause is in flight does nothing, and the button says so", async () => {
    const c = await started({ pause_recording: ok(null) }, { pause_recording: 100 });
    void c.run("pause");
    void c.run("pause");
    await vi.advanceTimersByTimeAsync(5);
    expect(pauseLabel(c.view)).toBe("Pausing recording");
    await vi.advanceTimersByTimeAsync(200);
    expect(bridge.callsOf("pause_recording")).toHaveLength(1);
    expect(c.view.action).toBeNull();
  });

  it.each([
    ["a restart whose cancel succeeded brings the recorder bar back", ok(null), 1, null],
    ["a restart whose cancel failed shows Failed", fail("Could not write stop file: busy"), 0, "Could not write stop file: busy"],
    ["a failure without text falls back", fail(null), 0, "Quillo desktop could not complete that action."],
  ])("%s", async (_name, cancel, shows, error) => {
    const c = await started({ cancel_recording: cancel });
    if (shows) bridge.answer("get_recording_status", ok(snap({ status: "canceled" })));
    await drive(c.run("restart"));
    expect(bridge.callsOf("cancel_recording").map((x) => x.args)).toEqual([{ recordingId: REC }]);
    expect(bridge.callsOf("show_recorder_window")).toHaveLength(shows);
    expect(c.view.error).toBe(error);
    if (error) expect(timeText(c.view, 0)).toBe("Failed");
  });

  it("a snapshot of another recording clears the error and a null one hides the bar", async () => {
    const c = await started({ stop_recording: fail("nope") });
    await drive(c.run("stop"));
    expect(c.view.error).toBe("nope");
    bridge.answer("get_recording_status", ok(snap({ recordingId: "rec_otherotherotherz" })));
    await drive(c.refresh());
    expect(c.view.error).toBeNull();
    bridge.answer("get_recording_status", ok(null));
    await drive(c.refresh());
    expect(c.view).toMatchObject({ snapshot: null, shown: false });
  });
});
