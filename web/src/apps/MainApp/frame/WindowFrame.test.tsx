import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeBridge, ok, type FakeBridgeHandle } from "../../../testing/fakeBridge";
import { TooltipProvider } from "../../../components";
import { WindowFrame } from "./WindowFrame";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement | null = null;
let bridge: FakeBridgeHandle;

async function mount(maximized = false) {
  bridge = fakeBridge({
    "shell:window.is_maximized": ok(maximized),
    "shell:window.start_dragging": ok(),
    "shell:window.start_resize_dragging": ok(),
    "shell:window.toggle_maximize": ok(),
    "shell:window.minimize": ok(),
    "shell:window.close": ok(),
  });
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => {
    root!.render(
      <TooltipProvider>
        <WindowFrame>
          <p>content</p>
        </WindowFrame>
      </TooltipProvider>,
    );
  });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}

const bar = () => container!.querySelector("header")!;
const control = (name: string) => container!.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;

function pointer(target: Element, type: string, x: number, y: number, buttons: number) {
  const Ctor = (window.PointerEvent ?? window.MouseEvent) as typeof MouseEvent;
  target.dispatchEvent(new Ctor(type, { bubbles: true, button: 0, buttons, screenX: x, screenY: y }));
}

async function gesture(steps: [string, number, number, number][], on: () => Element = bar) {
  await act(async () => {
    for (const [type, x, y, buttons] of steps) pointer(on(), type, x, y, buttons);
    await new Promise((r) => setTimeout(r, 0));
  });
}

beforeEach(() => {
  document.body.innerHTML = "";
});

afterEach(() => {
  act(() => root?.unmount());
  root = null;
  container?.remove();
  container = null;
});

describe("the main window's title bar", () => {
  const cases: { name: string; steps: [string, number, number, number][]; on?: () => Element; drags: number }[] = [
    { name: "a press that travels moves the window once", steps: [["pointerdown", 100, 10, 1], ["pointermove", 104, 10, 1], ["pointermove", 140, 30, 1]], drags: 1 },
    { name: "a press that stays within the slop is a click", steps: [["pointerdown", 100, 10, 1], ["pointermove", 102, 11, 1], ["pointerup", 102, 11, 0]], drags: 0 },
    { name: "moving after the button was let go moves nothing", steps: [["pointerdown", 100, 10, 1], ["pointermove", 140, 30, 0]], drags: 0 },
    { name: "a press on a window control never drags", steps: [["pointerdown", 100, 10, 1], ["pointermove", 140, 30, 1]], on: () => control("Minimize"), drags: 0 },
  ];
  it.each(cases)("$name", async ({ steps, on, drags }) => {
    await mount();
    await gesture(steps, on);
    expect(bridge.callsOf("shell:window.start_dragging")).toHaveLength(drags);
  });

  it("maximises on a double click of the bar, not of its controls", async () => {
    await mount();
    await act(async () => {
      control("Close").dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
      bar().dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    expect(bridge.callsOf("shell:window.toggle_maximize")).toHaveLength(1);
  });

  it("carries the window controls, and the maximise control reads the window's state", async () => {
    await mount(true);
    expect(control("Maximize")).toBeNull();
    await act(async () => {
      control("Minimize").click();
      control("Restore").click();
      control("Close").click();
    });
    expect(["shell:window.minimize", "shell:window.toggle_maximize", "shell:window.close"].map((c) => bridge.callsOf(c).length)).toEqual([1, 1, 1]);
    // A maximised window has no edges to resize.
    expect(container!.querySelector("[data-resize-edge]")).toBeNull();
  });

  it("resizes from the edge that is pressed", async () => {
    await mount();
    const edge = container!.querySelector("[data-resize-edge='SouthEast']")!;
    await gesture([["pointerdown", 0, 0, 1]], () => edge);
    expect(bridge.callsOf("shell:window.start_resize_dragging").map((c) => c.args)).toEqual([{ direction: "SouthEast" }]);
  });
});
