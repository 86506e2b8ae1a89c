import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fail, ok } from "../../../testing/fakeBridge";
import { CAPTURE_GUIDE_KEY, createCaptureGuideStore } from "../../../lib/captureGuide";
import { reconcileGuideAtStartup, watchGuidedRecording } from "./guideWatchers";

const STARTED = "2026-03-01T10:00:00.000Z";
const S = Date.parse(STARTED);

function guideStore(record: object) {
  localStorage.clear();
  localStorage.setItem(CAPTURE_GUIDE_KEY, JSON.stringify(record));
  return createCaptureGuideStore();
}

async function flush(ms = 0) {
  for (let i = 0; i < 30; i++) await vi.advanceTimersByTimeAsync(1);
  if (ms) await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 30; i++) await vi.advanceTimersByTimeAsync(1);
}

const status = (patch: object) => ({ recordingId: "rec_g", status: "recording", zoomMode: true, startedAtUnixMs: S + 500, pid: 42, ...patch });
const take = { id: "rec_g", hasVideoInit: true, videoSegmentCount: 3, modifiedMs: S + 9_000 };

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("watching the guided recording", () => {
  it("moves to edit once the zoom take is finalized and its files exist", async () => {
    const store = guideStore({ status: "recording", startedAt: STARTED });
    const bridge = fakeBridge({
      get_recording_status: [ok(status({})), ok(status({ status: "finalized", pid: null }))],
      zoom_list_recordings: ok([{ ...take, id: "rec_other" }, take]),
    });
    const stop = watchGuidedRecording(store);
    await flush();
    expect(store.get()?.status).toBe("recording");
    await flush(1_000);
    stop();
    expect(store.get()).toEqual({ status: "edit", startedAt: STARTED, recordingId: "rec_g" });
    expect(bridge.callsOf("get_recording_status")[0]?.args).toEqual({ recordingId: null });
  });

  it.each<[string, object, object[] | null, string]>([
    ["a cancelled take goes back to pending", status({ status: "canceled" }), null, "pending"],
    ["a take without zoom mode decides nothing", status({ status: "finalized", pid: null, zoomMode: false }), [take], "recording"],
    ["an older recording decides nothing", status({ status: "finalized", pid: null, startedAtUnixMs: S - 1 }), [take], "recording"],
    ["a running capture process decides nothing", status({ status: "finalized" }), [take], "recording"],
    ["a take without segments decides nothing", status({ status: "finalized", pid: null }), [{ ...take, videoSegmentCount: 0 }], "recording"],
  ])("%s", async (_name, answer, takes, after) => {
    const store = guideStore({ status: "recording", startedAt: STARTED });
    fakeBridge({ get_recording_status: ok(answer), zoom_list_recordings: takes ? ok(takes) : fail("no list") });
    const stop = watchGuidedRecording(store);
    await flush();
    stop();
    expect(store.get()?.status).toBe(after);
  });
});

describe("start-up reconciliation", () => {
  it.each<[string, object, object, string, string | undefined]>([
    ["finds the attached take by id", { recordingId: "rec_g" }, ok(null), "edit", "rec_g"],
    ["without an id takes the newest usable take after the start", {}, fail("Recording process state is unavailable."), "edit", "rec_new"],
    ["leaves a recording that is still under way to the watcher", {}, ok(status({})), "recording", undefined],
  ])("%s", async (_name, extra, statusAnswer, after, id) => {
    const store = guideStore({ status: "recording", startedAt: STARTED, ...extra });
    fakeBridge({
      get_recording_status: statusAnswer as never,
      zoom_list_recordings: ok([
        take,
        { id: "rec_new", hasVideoInit: true, videoSegmentCount: 1, modifiedMs: S + 20_000 },
        { id: "rec_empty", hasVideoInit: false, videoSegmentCount: 0, modifiedMs: S + 30_000 },
        { id: "rec_before", hasVideoInit: true, videoSegmentCount: 2, modifiedMs: S - 1 },
      ]),
    });
    const done = reconcileGuideAtStartup(store);
    await flush();
    await done;
    expect(store.get()?.status).toBe(after);
    expect(store.get()?.recordingId).toBe(id);
  });

  it("a guide without a readable start goes back to pending", async () => {
    const store = guideStore({ status: "recording", startedAt: "yesterday" });
    fakeBridge({});
    await reconcileGuideAtStartup(store);
    expect(store.get()).toEqual({ status: "pending" });
  });
});
