import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, ok, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { flushTimers, renderPage, unmountPage } from "../../testing/renderPage";
import { frameRect } from "../ScrollingCaptureFrameApp/ScrollingCaptureFrameApp";
import ScrollingCaptureControlsApp from "./ScrollingCaptureControlsApp";

const REGION = { x: 1600, y: 40, width: 600, height: 400 };
const session = (over: Record<string, unknown> = {}) => ({
  sessionId: 5,
  revision: 0,
  region: REGION,
  width: 0,
  height: 0,
  state: "tracking",
  preview: null,
  ...over,
});

let container: HTMLElement;
let bridge: FakeBridgeHandle;

async function mount(snapshot: unknown) {
  bridge = fakeBridge({
    get_scrolling_capture_session: ok(snapshot),
    finish_scrolling_capture: ok(null),
    cancel_scrolling_capture: ok(null),
    fit_scrolling_capture_controls: ok(null),
  });
  container = await renderPage(<ScrollingCaptureControlsApp />);
}
const push = async (payload: Record<string, unknown>) => {
  await act(async () => bridge.push("scrolling-capture-updated", { ...session(), ...payload, region: undefined }));
  await flushTimers();
};
const button = (name: string) => [...container.querySelectorAll("button")].find((b) => b.textContent?.trim() === name)!;
const text = (id: string) => container.querySelector(`[data-testid=${id}]`)?.textContent ?? "";

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  unmountPage();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("scrolling capture controls", () => {
  it("without a session both buttons are disabled and the size line is empty", async () => {
    await mount(null);
    expect(button("Cancel").disabled).toBe(true);
    expect(button("Done").disabled).toBe(true);
    expect(text("scrolling-size")).toBe("");
    expect(container.querySelector("[data-testid=scrolling-preview-placeholder]")).not.toBeNull();
  });

  it("Done waits for a width, and once pressed Cancel is off and Done busy before finishing arrives", async () => {
    await mount(session());
    expect(button("Done").disabled).toBe(true);
    expect(button("Cancel").disabled).toBe(false);
    await push({ revision: 1, width: 600, height: 1200, preview: "data:image/jpeg;base64,AAAA" });
    expect(text("scrolling-size")).toBe("600 × 1200");
    expect(container.querySelector<HTMLImageElement>("[data-testid=scrolling-preview]")!.src).toContain("AAAA");

    await act(async () => button("Done").click());
    expect(bridge.callsOf("finish_scrolling_capture").map((c) => c.args)).toEqual([{ sessionId: 5 }]);
    expect(button("Cancel").disabled).toBe(true);
    expect(button("Done").getAttribute("aria-busy")).toBe("true");
  });

  it.each([
    ["lost", "Lost position. Scroll back.", false],
    ["limit", "Maximum length reached", false],
    ["tracking", "", false],
    ["finishing", "", true],
  ])("state %s shows %j", async (state, status, busy) => {
    await mount(session({ width: 600, height: 700, state }));
    expect(text("scrolling-status")).toBe(status);
    expect(button("Done").disabled).toBe(busy);
    expect(button("Cancel").disabled).toBe(busy);
  });

  it("Cancel names its session", async () => {
    await mount(session({ width: 600, height: 400 }));
    await act(async () => button("Cancel").click());
    expect(bridge.callsOf("cancel_scrolling_capture").map((c) => c.args)).toEqual([{ sessionId: 5 }]);
  });
});

describe("scrolling capture frame", () => {
  it.each([
    ["scale 2 at 2880 pixels: 160 points from the left edge", { position: { x: 2880, y: 0 }, size: { width: 5120, height: 2880 }, scaleFactor: 2 }, { x: 160, y: 40, width: 600, height: 400 }],
    ["a scale that is not a number counts as 1", { position: { x: 1440, y: 0 }, size: { width: 100, height: 100 }, scaleFactor: Number.NaN }, { x: 160, y: 40, width: 600, height: 400 }],
    ["no monitor: the window's own origin", null, REGION],
  ])("%s", (_name, monitor, rect) => {
    expect(frameRect(REGION, monitor)).toEqual(rect);
  });
});
