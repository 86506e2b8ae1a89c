import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as crash from "../../shell/crashReporting";
import { fail, fakeBridge, ok, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { pendingDebugLogEntries, resetDebugLogForTests } from "../../lib/debugLog";
import { PickerController, releaseCapture, VISIBLE_EVENT } from "./pickerController";

const recording = { sessionId: 5, purpose: "recording", initialMode: "region", hideObstructingWindows: true, scrolling: false };
const screenshot = { ...recording, purpose: "screenshot", screenshotRegionFlowId: 9 };

let bridge: FakeBridgeHandle;
let stop: () => void = () => undefined;

beforeEach(() => {
  vi.spyOn(crash, "forwardDebugLogEntry").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  stop();
  vi.restoreAllMocks();
  resetDebugLogForTests();
});

const settle = () => new Promise((r) => setTimeout(r, 0));

async function started(answers: Parameters<typeof fakeBridge>[0]): Promise<PickerController> {
  bridge = fakeBridge({ hide_capture_picker_window_quietly: ok(null), "shell:event.emit_to": ok(null), ...answers });
  const controller = new PickerController();
  stop = controller.start();
  bridge.push(VISIBLE_EVENT, true);
  await settle();
  await settle();
  return controller;
}

const pickerEntries = () =>
  pendingDebugLogEntries()
    .filter((e) => e.category === "capture.picker")
    .map((e) => ({ level: e.level, message: e.message, data: e.data === null ? null : JSON.parse(e.data) }));

const escape = () => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", cancelable: true }));

// What the page root's pointer handlers read of a React event.
function pointer(root: HTMLElement, x: number, y: number, timeStamp = 0) {
  return { button: 0, pointerId: 1, clientX: x, clientY: y, timeStamp, target: root, currentTarget: root } as unknown as React.PointerEvent<HTMLElement>;
}

describe("picker controller", () => {
  it.each([
    ["an error answer", fail("Capture picker session state is unavailable.")],
    ["the command missing", undefined],
  ])("a session load that fails with %s stays empty and Escape still dismisses the picker", async (_name, answer) => {
    const controller = await started(answer ? { get_capture_picker_session: answer } : {});
    expect(controller.getView().session).toBeNull();
    escape();
    await settle();
    expect(bridge.callsOf("hide_capture_picker_window_quietly")).toHaveLength(1);
    expect(pickerEntries().map((e) => [e.level, e.message])).toEqual([
      ["error", "Capture picker session load failed"],
      ["info", "Escape dismissed picker before its session loaded"],
    ]);
    expect(pickerEntries()[0]!.data.error).toBe(answer ? "Capture picker session state is unavailable." : "command get_capture_picker_session not found");
  });

  it("Escape in a recording session names the mode it cancelled in", async () => {
    await started({ get_capture_picker_session: ok({ ...recording, initialMode: "window" }) });
    escape();
    expect(pickerEntries()).toEqual([{ level: "info", message: "Escape cancelled recording picker", data: { mode: "window" } }]);
  });

  it("a release that finishes a screenshot notes when the finish left the page, once per flow", async () => {
    const controller = await started({ get_capture_picker_session: ok(screenshot), finish_screenshot_picker_selection: ok(null) });
    const root = document.createElement("div");
    document.body.appendChild(root);
    const releasedAt = performance.now();
    controller.onRootPointerDown(pointer(root, 10, 10));
    controller.onRootPointerUp(pointer(root, 60, 40, releasedAt));
    controller.onKeyDown(new KeyboardEvent("keydown", { key: "Enter" }));
    expect(bridge.callsOf("finish_screenshot_picker_selection")).toHaveLength(1);
    const [sent] = pickerEntries();
    expect(sent).toMatchObject({ level: "info", message: "Capture selection finish sent", data: { purpose: "screenshot", target: { kind: "region", width: 50, height: 30 } } });
    expect(sent!.data.releaseToSendMs).toBeGreaterThanOrEqual(0);
    expect(typeof sent!.data.sentAtMs).toBe("number");
    root.remove();
  });

  it("a failed recording finish is logged with its purpose and lets the user try again", async () => {
    const controller = await started({
      get_capture_picker_session: ok(recording),
      finish_capture_picker_selection: [fail("Capture region is too small."), ok(null)],
    });
    controller.fullScreen();
    controller.confirm();
    await settle();
    expect(controller.getView()).toMatchObject({ error: "Capture region is too small.", busy: false });
    expect(controller.getView().selection).not.toBeNull();
    expect(pickerEntries().at(-1)).toMatchObject({ level: "error", message: "Capture selection finish failed", data: { message: "Capture region is too small.", purpose: "recording" } });
    controller.confirm();
    await settle();
    expect(bridge.callsOf("finish_capture_picker_selection")).toHaveLength(2);
    expect(controller.getView().session).toBeNull();
  });

  it.each([
    ["NotFoundError", false],
    ["InvalidStateError", false],
    ["InvalidPointerId", false],
    ["SyntaxError", true],
  ])("releasing a capture that fails with %s throws: %s", (name, throws) => {
    const element = document.createElement("div");
    document.body.appendChild(element);
    element.releasePointerCapture = () => {
      throw new DOMException("release", name);
    };
    if (throws) expect(() => releaseCapture(element, 1)).toThrow("release");
    else expect(() => releaseCapture(element, 1)).not.toThrow();
    element.remove();
    expect(() => releaseCapture(element, 1)).not.toThrow();
  });
});
