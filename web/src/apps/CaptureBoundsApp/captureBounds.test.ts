import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok } from "../../testing/fakeBridge";
import { pixelSizeLabel } from "../../lib/captureGeometry";
import { BoundsController, clampHole, targetHole, TARGET_UPDATED_EVENT } from "./captureBounds";

const MONITOR = { name: "HDMI-1", position: { x: 2000, y: 0 }, size: { width: 2080, height: 1440 }, scaleFactor: 2 };

beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => undefined));
afterEach(() => vi.restoreAllMocks());

describe("capture bounds hole", () => {
  it.each([
    ["a display target", { kind: "display", display_index: 0 }, MONITOR, null],
    ["a region on a scale-2 monitor", { kind: "region", x: 1100, y: 50, width: 400, height: 300 }, MONITOR, { x: 100, y: 50, width: 400, height: 300 }],
    ["a window without a monitor", { kind: "window", x: 10, y: 20, width: 30, height: 40, window_id: 5 }, null, { x: 10, y: 20, width: 30, height: 40 }],
    ["a scale that is not a positive number counts as 1", { kind: "region", x: 2100, y: 0, width: 10, height: 10 }, { ...MONITOR, scaleFactor: 0 }, { x: 100, y: 0, width: 10, height: 10 }],
  ])("%s", (_name, target, monitor, hole) => {
    expect(targetHole(target, monitor)).toEqual(hole);
  });

  it.each([
    ["inside", { x: 10, y: 10, width: 100, height: 50 }, { x: 10, y: 10, width: 100, height: 50 }],
    ["half off the monitor is clipped", { x: -50, y: 700, width: 100, height: 100 }, { x: 0, y: 700, width: 50, height: 20 }],
    ["entirely outside draws nothing", { x: 1100, y: 10, width: 10, height: 10 }, null],
    ["empty draws nothing", { x: 10, y: 10, width: 0, height: 10 }, null],
  ])("%s", (_name, hole, clamped) => {
    expect(clampHole(hole, 1040, 720)).toEqual(clamped);
  });

  it("a region of 400 by 300 points at scale 2 is labelled 800 × 600", () => {
    expect(pixelSizeLabel({ x: 0, y: 0, width: 400, height: 300 }, 2)).toBe("800 × 600");
  });
});

describe("capture bounds refresh", () => {
  it("a failed target read shows nothing, and after two update events the newest target shows", async () => {
    const bridge = fakeBridge(
      {
        "shell:window.current_monitor": ok(MONITOR),
        get_recording_capture_target: [
          fail("Recording capture target is unavailable."),
          ok({ kind: "region", x: 0, y: 0, width: 1, height: 1 }),
          ok({ kind: "region", x: 1050, y: 10, width: 400, height: 300 }),
        ],
      },
      { delays: {} },
    );
    const c = new BoundsController();
    const stop = c.start();
    await new Promise((r) => setTimeout(r, 5));
    expect(c.getView().hole).toBeNull();
    bridge.push(TARGET_UPDATED_EVENT);
    bridge.push(TARGET_UPDATED_EVENT);
    await new Promise((r) => setTimeout(r, 5));
    expect(c.getView().hole).toEqual({ x: 50, y: 10, width: 400, height: 300 });
    stop();
  });
});
