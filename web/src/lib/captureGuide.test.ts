import { describe, expect, it } from "vitest";
import { createCaptureGuideStore, parseCaptureGuide, ZOOM_ONCE_KEY, CAPTURE_GUIDE_KEY } from "./captureGuide";

function memory(): Storage {
  const m = new Map<string, string>();
  return {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => void m.set(k, String(v)),
    removeItem: (k) => void m.delete(k),
    clear: () => m.clear(),
    key: () => null,
    get length() {
      return m.size;
    },
  };
}

describe("capture guide record", () => {
  it.each([
    [null, null],
    ["not json", null],
    ['"pending"', null],
    ['{"status":"done"}', null],
    ['{"status":"edit","recordingId":7,"startedAt":"2026-01-01T00:00:00Z","dismissed":"true"}', { status: "edit", startedAt: "2026-01-01T00:00:00Z" }],
    ['{"status":"completed","dismissed":true}', { status: "completed", dismissed: true }],
  ])("%s reads as %j", (text, guide) => {
    expect(parseCaptureGuide(text)).toEqual(guide);
  });

  it("resetting the recording step keeps only the dismissal and clears the zoom-once flag", () => {
    const s = memory();
    const store = createCaptureGuideStore(() => s);
    s.setItem(CAPTURE_GUIDE_KEY, JSON.stringify({ status: "recording", startedAt: "x", recordingId: "rec_a", dismissed: true }));
    store.setZoomOnce();
    store.resetRecordingStep();
    expect(JSON.parse(s.getItem(CAPTURE_GUIDE_KEY)!)).toEqual({ status: "pending", dismissed: true });
    expect(s.getItem(ZOOM_ONCE_KEY)).toBeNull();
  });

  it("attaching an id re-reads what another window wrote; marking recorded needs the recording step", () => {
    const s = memory();
    const store = createCaptureGuideStore(() => s);
    store.ensurePending();
    store.markRecorded("rec_x");
    expect(store.get()).toEqual({ status: "pending" });
    // The recorder window started the guided take meanwhile.
    s.setItem(CAPTURE_GUIDE_KEY, JSON.stringify({ status: "recording", startedAt: "2026-01-01T00:00:00.000Z" }));
    store.attachRecordingId("rec_b");
    store.markRecorded("rec_b");
    expect(store.get()).toEqual({ status: "edit", startedAt: "2026-01-01T00:00:00.000Z", recordingId: "rec_b" });
  });

  it("consuming the first-run flag reports it once", () => {
    const store = createCaptureGuideStore(memory);
    const s = memory();
    const shared = createCaptureGuideStore(() => s);
    expect(store.consumeFirstRun()).toBe(false);
    shared.setFirstRun();
    expect([shared.consumeFirstRun(), shared.consumeFirstRun()]).toEqual([true, false]);
  });
});
