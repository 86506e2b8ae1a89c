import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok } from "../testing/fakeBridge";
import { mergeUpdate, readSnapshot, ScrollingSessionController, type ScrollingCaptureSnapshot } from "./scrollingCaptureSession";

const REGION = { x: 1600, y: 40, width: 600, height: 400 };
const snapshot = (over: Partial<ScrollingCaptureSnapshot> = {}): ScrollingCaptureSnapshot => ({
  sessionId: 3,
  revision: 2,
  region: REGION,
  width: 600,
  height: 800,
  state: "tracking",
  preview: "data:image/jpeg;base64,AAAA",
  ...over,
});
const update = (over: Record<string, unknown> = {}) => ({
  sessionId: 3,
  revision: 3,
  width: 600,
  height: 900,
  state: "tracking",
  preview: "data:image/jpeg;base64,BBBB",
  ...over,
});
const settle = () => new Promise((r) => setTimeout(r, 5));

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => undefined));
afterEach(() => vi.restoreAllMocks());

describe("merging an update into the held session", () => {
  it.each([
    ["a newer revision replaces size, state and preview", update(), { revision: 3, height: 900, preview: "data:image/jpeg;base64,BBBB" }],
    ["the same revision is taken too", update({ revision: 2, height: 850, preview: null }), { revision: 2, height: 850 }],
    ["an older revision changes nothing", update({ revision: 1, height: 100 }), {}],
    ["a null preview keeps the last image", update({ preview: null, state: "lost" }), { revision: 3, height: 900, state: "lost" }],
    ["another session's update changes nothing", update({ sessionId: 4 }), {}],
  ])("%s", (_name, event, changed) => {
    const held = snapshot();
    const read = readSnapshot({ ...event, region: REGION })!;
    expect(mergeUpdate(held, read)).toEqual({ ...held, ...changed });
  });

  it.each([
    ["an unknown state", { state: "paused" }],
    ["a negative height", { height: -1 }],
    ["no session id", { sessionId: undefined }],
  ])("a record with %s is not a session", (_name, over) => {
    expect(readSnapshot({ ...update(), region: REGION, ...over })).toBeNull();
  });
});

describe("following the session", () => {
  it("out-of-order revisions are ignored and a new session id loads the snapshot again", async () => {
    const bridge = fakeBridge({
      get_scrolling_capture_session: [ok(snapshot()), ok(snapshot({ sessionId: 4, revision: 0, width: 0, height: 0, preview: null }))],
    });
    const c = new ScrollingSessionController();
    const stop = c.start();
    await settle();
    expect(c.getView().session).toEqual(snapshot());

    bridge.push("scrolling-capture-updated", update({ revision: 5, height: 1200 }));
    bridge.push("scrolling-capture-updated", update({ revision: 4, height: 1000 }));
    expect(c.getView().session).toMatchObject({ revision: 5, height: 1200 });

    // The next session's first event: fetched, not merged into the old one.
    bridge.push("scrolling-capture-updated", update({ sessionId: 4, revision: 1, height: 500 }));
    await settle();
    expect(c.getView().session).toEqual(snapshot({ sessionId: 4, revision: 0, width: 0, height: 0, preview: null }));
    expect(bridge.callsOf("get_scrolling_capture_session")).toHaveLength(2);
    stop();
  });

  it("only the newest load's answer counts, and a failed load changes nothing", async () => {
    const bridge = fakeBridge(
      {
        get_scrolling_capture_session: [ok(snapshot({ sessionId: 7 })), ok(snapshot({ sessionId: 8 })), fail("boom")],
      },
      { delays: { get_scrolling_capture_session: [30, 1, 1] } },
    );
    const c = new ScrollingSessionController();
    const stop = c.start();
    void c.load();
    await new Promise((r) => setTimeout(r, 50));
    expect(c.getView().session?.sessionId).toBe(8);
    await c.load();
    expect(c.getView().session?.sessionId).toBe(8);
    expect(console.warn).toHaveBeenCalledWith("Failed to read the scrolling capture session", expect.anything());
    expect(bridge.callsOf("get_scrolling_capture_session")).toHaveLength(3);
    stop();
  });
});
