// The controls of a window that draws its own title bar: the window manager moves, resizes,
// minimises, maximises and closes it at the page's word.
import { invoke } from "./bridge";

export type ResizeDirection = "North" | "South" | "East" | "West" | "NorthEast" | "NorthWest" | "SouthEast" | "SouthWest";

// Only while the primary button is still held: the window follows the pointer until it is let go.
export function startDragging(): Promise<unknown> {
  return invoke("shell:window.start_dragging");
}

export function startResizeDragging(direction: ResizeDirection): Promise<unknown> {
  return invoke("shell:window.start_resize_dragging", { direction });
}

export function minimizeWindow(): Promise<unknown> {
  return invoke("shell:window.minimize");
}

export function toggleMaximizeWindow(): Promise<unknown> {
  return invoke("shell:window.toggle_maximize");
}

export async function windowIsMaximized(): Promise<boolean> {
  return (await invoke<boolean>("shell:window.is_maximized")) === true;
}

// The close button's request: the program decides (the main window only hides).
export function closeWindow(): Promise<unknown> {
  return invoke("shell:window.close");
}
