// A floating window draws only its own surface. Where no compositing manager blends windows, a
// clear pixel would show black, so the desktop program cuts the window to the outline its page
// draws and fills it opaque with the page's colour. The page reports that outline: the rounded
// rectangles of its elements marked data-window-outline, and the first one's background colour.
import { useLayoutEffect } from "react";
import { invoke } from "../shell/bridge";

export interface OutlineShape {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
}
export interface OutlineFill {
  red: number;
  green: number;
  blue: number;
}
export interface WindowOutline {
  shapes: OutlineShape[];
  fill: OutlineFill;
}

export const OUTLINE_ATTRIBUTE = "data-window-outline";
const FALLBACK_FILL: OutlineFill = { red: 0, green: 0, blue: 0 };

// "rgb(1, 2, 3)" / "rgba(1, 2, 3, 0.5)" / "rgb(1 2 3 / 50%)"; other forms go through a canvas,
// which resolves every colour the engine knows (oklch, color-mix, ...).
export function colourToRgb(colour: string): OutlineFill | null {
  const known = resolvedColours.get(colour);
  if (known !== undefined) return known;
  const rgb = resolveColour(colour);
  if (resolvedColours.size > 64) resolvedColours.clear();
  resolvedColours.set(colour, rgb);
  return rgb;
}

// A page measures at every render (the recording overlay's clock: four times a second).
const resolvedColours = new Map<string, OutlineFill | null>();

function resolveColour(colour: string): OutlineFill | null {
  const m = /^rgba?\(\s*([\d.]+)[\s,]+([\d.]+)[\s,]+([\d.]+)/i.exec(colour.trim());
  if (m) return { red: Math.round(Number(m[1])), green: Math.round(Number(m[2])), blue: Math.round(Number(m[3])) };
  try {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = 1;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    if (!ctx) return null;
    ctx.fillStyle = colour;
    ctx.fillRect(0, 0, 1, 1);
    const d = ctx.getImageData(0, 0, 1, 1).data;
    return d[3] ? { red: d[0] ?? 0, green: d[1] ?? 0, blue: d[2] ?? 0 } : null;
  } catch {
    return null;
  }
}

export function measureOutline(root: ParentNode = document): WindowOutline {
  const elements = Array.from(root.querySelectorAll<HTMLElement>(`[${OUTLINE_ATTRIBUTE}]`));
  const shapes: OutlineShape[] = [];
  let fill: OutlineFill | null = null;
  for (const el of elements) {
    const r = el.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) continue;
    const style = getComputedStyle(el);
    // A fully round element says "infinitely" round; the window takes it as half its side.
    const radius = Math.min(Number.parseFloat(style.borderTopLeftRadius) || 0, r.width / 2, r.height / 2);
    shapes.push({ x: r.left, y: r.top, width: r.width, height: r.height, radius });
    fill ??= colourToRgb(style.backgroundColor);
  }
  return { shapes, fill: fill ?? FALLBACK_FILL };
}

let lastSent = "";

// Sends the outline when it changed since the last send of this page.
export async function reportOutline(outline: WindowOutline): Promise<void> {
  const key = JSON.stringify(outline);
  if (key === lastSent) return;
  lastSent = key;
  try {
    await invoke("shell:window.set_outline", { shapes: outline.shapes, fill: outline.fill });
  } catch {
    // An older shell without the operation: the window keeps its see-through look.
    lastSent = "";
  }
}

export function resetReportedOutline(): void {
  lastSent = "";
}

// Measures after every render, window resize, finished animation and change of the page's
// elements (menus and tooltips open in portals, outside the render of the page's root), at most
// once per frame. A timer stands in for the frame where none comes: a window that shows nothing
// yet (its outline not reported) is fully obscured, and the engine gives such a page no frames.
export function useWindowOutline(): void {
  useLayoutEffect(() => {
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const run = () => {
      if (frame) cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
      frame = 0;
      timer = undefined;
      void reportOutline(measureOutline());
    };
    const schedule = () => {
      if (frame) return;
      frame = requestAnimationFrame(run);
      timer = setTimeout(run, 50);
    };
    schedule();
    // Entering cards move and scale: the outline is where they come to rest.
    const events = ["resize", "animationend", "transitionend"] as const;
    for (const name of events) window.addEventListener(name, schedule, true);
    const observer = typeof MutationObserver === "undefined" ? null : new MutationObserver(schedule);
    observer?.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["style", "class", "data-state"] });
    return () => {
      observer?.disconnect();
      for (const name of events) window.removeEventListener(name, schedule, true);
      if (frame) cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  });
}
