// The recorder bar's edge in this window (from the store, then from every settings event), the
// side the device menus open on, and the fitting of a floating window to its bar.
import { useEffect, useRef, useState, type RefObject } from "react";
import { invoke } from "../shell/bridge";
import { listenUntilCleanup } from "../shell/events";
import { listenRecorderSettings, readRecorderSettings, type BarPosition } from "./recorderSettings";

export function useBarPosition(): BarPosition {
  const [position, setPosition] = useState<BarPosition>(() => readRecorderSettings().barPosition);
  useEffect(() => listenUntilCleanup(() => listenRecorderSettings((settings) => setPosition(settings.barPosition))), []);
  return position;
}

const OPPOSITE: Record<BarPosition, BarPosition> = { top: "bottom", bottom: "top", left: "right", right: "left" };

export function menuSide(position: BarPosition): BarPosition {
  return OPPOSITE[position];
}

export const FIT_MARGIN = 24;
// A horizontal bar's window is this much taller on the side its tooltips open to (the desktop
// program sizes the recorder bar's window alike).
export const TOOLTIP_ROOM = 26;
// A vertical bar's window is this much wider on the side its tooltips open to (beside the bar).
export const TOOLTIP_SIDE_ROOM = 160;

export interface FitOptions {
  enabled: boolean;
  extraWidth?: number;
  extraHeight?: number;
}

export function fitSize(box: { width: number; height: number }, extraWidth = 0, extraHeight = 0): { width: number; height: number } {
  return { width: Math.ceil(box.width) + FIT_MARGIN + extraWidth, height: Math.ceil(box.height) + FIT_MARGIN + extraHeight };
}

// Sends only changed sizes, at most once per animation frame.
export function useBarWindowFit(ref: RefObject<HTMLElement | null>, { enabled, extraWidth = 0, extraHeight = 0 }: FitOptions): void {
  const last = useRef<{ width: number; height: number } | null>(null);
  useEffect(() => {
    const element = ref.current;
    if (!enabled || !element) return;
    let frame: number | null = null;
    const measure = () => {
      frame = null;
      const size = fitSize(element.getBoundingClientRect(), extraWidth, extraHeight);
      const prev = last.current;
      if (prev && prev.width === size.width && prev.height === size.height && window.innerWidth === size.width && window.innerHeight === size.height) return;
      last.current = size;
      invoke("fit_recorder_bar_window", size).catch((error: unknown) => console.warn("Failed to fit recorder bar window", error));
    };
    const schedule = () => {
      if (frame === null) frame = requestAnimationFrame(measure);
    };
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    observer?.observe(element);
    window.addEventListener("resize", schedule);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", schedule);
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [ref, enabled, extraWidth, extraHeight]);
}
