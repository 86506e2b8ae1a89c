// Zoom arithmetic and the keyboard map of the editor.
import { EDITOR_TOOLS, type EditorTool } from "../../lib/screenshotEditorSettings";
import { clamp, type Size } from "./editDocument";

export const VIEW_MARGIN = 32;
export const ZOOM_STEP = 1.25;
export const MAX_ZOOM = 4;
export const MIN_ZOOM = 0.05;

export function fitZoom(view: Size, shown: Size): number {
  return Math.max(0.01, Math.min(1, (view.width - 2 * VIEW_MARGIN) / shown.width, (view.height - 2 * VIEW_MARGIN) / shown.height));
}

// A zoom request held to 5 % .. 400 %, where `floor` (the current zoom for the buttons, the fit
// zoom for the wheel and pinch) lowers the 5 % when it is already below it.
export function limitZoom(requested: number, floor: number): number {
  return Math.min(MAX_ZOOM, Math.max(Math.min(MIN_ZOOM, floor), requested));
}

// The factor of one wheel step with Ctrl held: lines count 16 pixels, pages the view's height.
export function wheelZoomFactor(deltaY: number, deltaMode: number, viewHeight: number): number {
  const px = deltaMode === 1 ? deltaY * 16 : deltaMode === 2 ? deltaY * viewHeight : deltaY;
  return Math.exp(-0.01 * clamp(px, -30, 30));
}

export type KeyAction =
  | { kind: "close" }
  | { kind: "undo" }
  | { kind: "redo" }
  | { kind: "save" }
  | { kind: "copy" }
  | { kind: "fit" }
  | { kind: "finishCrop" }
  | { kind: "tool"; tool: EditorTool }
  | { kind: "delete" }
  | { kind: "escape" };

export interface KeyContext {
  // The image is shown and no drawing, move, resize, crop drag or text edit is under way.
  ready: boolean;
  cropping: boolean;
  // The focus is on a button (Enter presses it then).
  onButton: boolean;
}

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export function keyAction(e: KeyPress, ctx: KeyContext): KeyAction | null {
  const command = e.ctrlKey || e.metaKey;
  const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (command && key === "w") return { kind: "close" };
  if (!ctx.ready) return null;
  if (command) {
    if (key === "z") return e.shiftKey ? { kind: "redo" } : { kind: "undo" };
    if (key === "s") return { kind: "save" };
    if (key === "c") return { kind: "copy" };
    if (key === "0") return { kind: "fit" };
    return null;
  }
  if (e.key === "Enter" && ctx.cropping && !ctx.onButton && !e.altKey && !e.shiftKey) return { kind: "finishCrop" };
  if (!e.altKey && key.length === 1) {
    const tool = EDITOR_TOOLS.find((t) => t.key.toLowerCase() === key);
    if (tool) return { kind: "tool", tool: tool.value };
  }
  if (e.key === "Delete" || e.key === "Backspace") return { kind: "delete" };
  if (e.key === "Escape") return { kind: "escape" };
  return null;
}

// Keys typed into a field are the field's.
export function isTypingTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  const tag = target.tagName;
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable;
}
