import { act, createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, ok } from "../testing/fakeBridge";
import { colourToRgb, measureOutline, reportOutline, resetReportedOutline, useWindowOutline } from "./windowOutline";

function outlined(rect: { x: number; y: number; width: number; height: number }, style: string): HTMLElement {
  const el = document.createElement("div");
  el.setAttribute("data-window-outline", "");
  el.setAttribute("style", style);
  el.getBoundingClientRect = () =>
    ({ left: rect.x, top: rect.y, x: rect.x, y: rect.y, width: rect.width, height: rect.height, right: rect.x + rect.width, bottom: rect.y + rect.height }) as DOMRect;
  document.body.appendChild(el);
  return el;
}

afterEach(() => {
  document.body.innerHTML = "";
  resetReportedOutline();
});

describe("colourToRgb", () => {
  it.each([
    ["rgb(250, 249, 243)", { red: 250, green: 249, blue: 243 }],
    ["rgba(33, 36, 31, 0.95)", { red: 33, green: 36, blue: 31 }],
    ["rgb(30 33 29 / 95%)", { red: 30, green: 33, blue: 29 }],
  ])("%s", (colour, rgb) => {
    expect(colourToRgb(colour)).toEqual(rgb);
  });
});

describe("measureOutline", () => {
  it("gives every outlined element with its corner radius and the first one's colour", () => {
    outlined({ x: 8, y: 8, width: 160, height: 160 }, "border-radius: 12px; background-color: rgb(30, 33, 29)");
    outlined({ x: 8, y: 178, width: 160, height: 160 }, "border-radius: 12px; background-color: rgb(1, 2, 3)");
    expect(measureOutline()).toEqual({
      shapes: [
        { x: 8, y: 8, width: 160, height: 160, radius: 12 },
        { x: 8, y: 178, width: 160, height: 160, radius: 12 },
      ],
      fill: { red: 30, green: 33, blue: 29 },
    });
  });

  it.each([
    ["a fully round bubble", "3.35544e+07px", { width: 144, height: 144 }, 72],
    ["a huge radius on a flat bar", "3.40282e+38px", { width: 360, height: 54 }, 27],
    ["a radius that fits", "16px", { width: 360, height: 54 }, 16],
  ])("takes %s's radius as at most half its shorter side", (_name, radius, size, expected) => {
    const el = outlined({ x: 8, y: 8, ...size }, "background-color: rgb(30, 33, 29)");
    // The engine's own words for the radius, which happy-dom's style does not compute.
    const real = window.getComputedStyle;
    const spy = vi.spyOn(window, "getComputedStyle").mockImplementation((e: Element) => {
      const style = real(e);
      return e === el ? ({ ...style, backgroundColor: style.backgroundColor, borderTopLeftRadius: radius } as CSSStyleDeclaration) : style;
    });
    try {
      expect(measureOutline().shapes).toEqual([{ x: 8, y: 8, ...size, radius: expected }]);
    } finally {
      spy.mockRestore();
    }
  });

  it("leaves out elements that are not laid out and falls back to black without a colour", () => {
    outlined({ x: 0, y: 0, width: 0, height: 40 }, "background-color: rgb(9, 9, 9)");
    expect(measureOutline()).toEqual({ shapes: [], fill: { red: 0, green: 0, blue: 0 } });
  });
});

describe("reportOutline", () => {
  it("sends an outline once and again only when it changes", async () => {
    const bridge = fakeBridge({ "shell:window.set_outline": ok(null) });
    const one = { shapes: [{ x: 0, y: 0, width: 360, height: 472, radius: 16 }], fill: { red: 1, green: 2, blue: 3 } };
    await reportOutline(one);
    await reportOutline({ ...one, shapes: [...one.shapes] });
    await reportOutline({ ...one, fill: { red: 4, green: 5, blue: 6 } });
    expect(bridge.callsOf("shell:window.set_outline").map((c) => c.args)).toEqual([
      { shapes: one.shapes, fill: one.fill },
      { shapes: one.shapes, fill: { red: 4, green: 5, blue: 6 } },
    ]);
  });
});

describe("useWindowOutline", () => {
  it("reports again when a menu or tooltip opens outside the page's own render", async () => {
    const bridge = fakeBridge({ "shell:window.set_outline": ok(null) });
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    function Bar() {
      useWindowOutline();
      return createElement("div");
    }
    outlined({ x: 12, y: 12, width: 336, height: 54 }, "border-radius: 16px; background-color: rgb(30, 33, 29)");
    await act(async () => root.render(createElement(Bar)));
    await vi.waitFor(() => expect(bridge.callsOf("shell:window.set_outline")).toHaveLength(1));
    // A portal appends its content to the body; the page's component does not render again.
    outlined({ x: 40, y: 80, width: 120, height: 28 }, "border-radius: 6px; background-color: rgb(250, 249, 243)");
    await vi.waitFor(() => expect(bridge.callsOf("shell:window.set_outline")).toHaveLength(2));
    expect(bridge.callsOf("shell:window.set_outline")[1]?.args).toEqual({
      shapes: [
        { x: 12, y: 12, width: 336, height: 54, radius: 16 },
        { x: 40, y: 80, width: 120, height: 28, radius: 6 },
      ],
      fill: { red: 30, green: 33, blue: 29 },
    });
    act(() => root.unmount());
  });

  it("reports although the page gets no animation frames (its window shows nothing yet)", async () => {
    const bridge = fakeBridge({ "shell:window.set_outline": ok(null) });
    const frames = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    const host = document.createElement("div");
    document.body.appendChild(host);
    const root = createRoot(host);
    function Bubble() {
      useWindowOutline();
      return createElement("div");
    }
    outlined({ x: 8, y: 8, width: 144, height: 144 }, "border-radius: 72px; background-color: rgb(30, 33, 29)");
    try {
      await act(async () => root.render(createElement(Bubble)));
      await vi.waitFor(() =>
        expect(bridge.callsOf("shell:window.set_outline").map((c) => c.args)).toEqual([
          { shapes: [{ x: 8, y: 8, width: 144, height: 144, radius: 72 }], fill: { red: 30, green: 33, blue: 29 } },
        ]),
      );
    } finally {
      act(() => root.unmount());
      frames.mockRestore();
    }
  });
});
