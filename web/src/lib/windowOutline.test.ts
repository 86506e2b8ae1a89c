import { afterEach, describe, expect, it } from "vitest";
import { fakeBridge, ok } from "../testing/fakeBridge";
import { colourToRgb, measureOutline, reportOutline, resetReportedOutline } from "./windowOutline";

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
