// What a floating page reads of its own window through the shell: monitors, position, scale,
// visibility and the system pointer.
import { invoke } from "../shell/bridge";
import { effectiveScale, type Point, type ShellMonitor } from "./captureGeometry";

export function readCurrentMonitor(): Promise<ShellMonitor | null> {
  return invoke<ShellMonitor | null>("shell:window.current_monitor");
}

export function readPrimaryMonitor(): Promise<ShellMonitor | null> {
  return invoke<ShellMonitor | null>("shell:window.primary_monitor");
}

export function readOuterPosition(): Promise<Point> {
  return invoke<Point>("shell:window.outer_position");
}

// The picker window covers exactly one monitor, so where the shell has no scale of the window
// itself that monitor's scale is the window's.
export async function readWindowScale(): Promise<number> {
  try {
    return effectiveScale(await invoke<number>("shell:window.scale_factor"));
  } catch {
    const monitor = await readCurrentMonitor();
    return effectiveScale(monitor?.scaleFactor);
  }
}

export function readInnerPosition(): Promise<Point> {
  return invoke<Point>("shell:window.inner_position");
}

// The window's own scale; where the shell has none, the page's device pixel ratio.
export async function readScaleOrPixelRatio(): Promise<number> {
  try {
    const s = await invoke<number>("shell:window.scale_factor");
    if (Number.isFinite(s) && s > 0) return s;
  } catch {
    // falls through to the page's ratio
  }
  return effectiveScale(window.devicePixelRatio);
}

export function readCursorPosition(): Promise<Point> {
  return invoke<Point>("shell:window.cursor_position");
}

export function readWindowVisible(): Promise<boolean> {
  return invoke<boolean>("shell:window.is_visible");
}

export function setWindowPosition(point: Point): Promise<unknown> {
  return invoke("shell:window.set_position", { x: point.x, y: point.y });
}
