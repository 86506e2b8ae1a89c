// The editor's edit operations on zoom blocks and cuts, the texts the shell shows for a take and
// for times, and the notice line's merge rule. Pure functions: the shell holds the state.
import {
  defaultManualScale,
  newCutId,
  newZoomBlockId,
  normalizeCuts,
  type CutRange,
  type EffectSettings,
  type ZoomBlock,
} from "./editDocument";
import type { ZoomRecording } from "./takeLoader";

export const MIN_BLOCK_MS = 300;
export const MIN_CUT_MS = 150;
export const ADDED_BLOCK_MS = 1_500;
export const ADDED_CUT_MS = 2_000;

export type EditorMode = "zoom" | "trim";

// ---- Zoom blocks ----

export function sortBlocks(blocks: readonly ZoomBlock[]): ZoomBlock[] {
  return blocks.slice().sort((a, b) => a.startMs - b.startMs);
}

export type BlockChange = Partial<Pick<ZoomBlock, "startMs" | "endMs" | "scale" | "cx" | "cy">>;

// A moved or resized block, or an inspector change: the block becomes the user's own.
export function mergeBlockChange(blocks: readonly ZoomBlock[], id: string, change: BlockChange): ZoomBlock[] {
  return sortBlocks(blocks.map((b) => (b.id === id ? { ...b, ...change, source: "manual" } : b)));
}

export function removeBlock(blocks: readonly ZoomBlock[], id: string): ZoomBlock[] {
  return blocks.filter((b) => b.id !== id);
}

// Where a block may go: from the previous block's end to the next block's start.
export function blockBounds(blocks: readonly ZoomBlock[], id: string, durationMs: number): { lower: number; upper: number } {
  const sorted = sortBlocks(blocks);
  const i = sorted.findIndex((b) => b.id === id);
  return {
    lower: i > 0 ? sorted[i - 1]!.endMs : 0,
    upper: i >= 0 && i < sorted.length - 1 ? sorted[i + 1]!.startMs : durationMs,
  };
}

// The free room around a time that lies outside every block, for drawing a new block there.
export function freeRoomAt(blocks: readonly ZoomBlock[], t: number, durationMs: number): { lower: number; upper: number } | null {
  let lower = 0;
  let upper = durationMs;
  for (const b of blocks) {
    if (t >= b.startMs && t <= b.endMs) return null;
    if (b.endMs <= t) lower = Math.max(lower, b.endMs);
    if (b.startMs >= t) upper = Math.min(upper, b.startMs);
  }
  return { lower, upper };
}

export function manualBlock(startMs: number, endMs: number, effects: EffectSettings): ZoomBlock {
  return { id: newZoomBlockId(), source: "manual", startMs, endMs, scale: defaultManualScale(effects), cx: 0.5, cy: 0.5 };
}

// "Add zoom": after every block that holds the playhead, up to 1.5 s or the next block.
export function zoomBlockAtPlayhead(blocks: readonly ZoomBlock[], playheadMs: number, durationMs: number, effects: EffectSettings): ZoomBlock | null {
  const sorted = sortBlocks(blocks);
  let start = Math.min(Math.max(playheadMs, 0), Math.max(0, durationMs - MIN_BLOCK_MS));
  for (let moved = true; moved; ) {
    moved = false;
    for (const b of sorted) {
      if (start >= b.startMs && start < b.endMs) {
        start = b.endMs;
        moved = true;
      }
    }
  }
  const next = sorted.find((b) => b.startMs >= start);
  const end = Math.min(start + ADDED_BLOCK_MS, next ? next.startMs : durationMs, durationMs);
  if (end - start < MIN_BLOCK_MS) return null;
  return manualBlock(start, end, effects);
}

// ---- Cuts ----

export interface CommittedCuts {
  cuts: CutRange[];
  selectedCutId: string | null;
}

export function commitCutList(cuts: readonly CutRange[], durationMs: number, selectedCutId: string | null): CommittedCuts {
  const normalized = normalizeCuts(cuts, durationMs);
  return { cuts: normalized, selectedCutId: selectedCutId !== null && normalized.some((c) => c.id === selectedCutId) ? selectedCutId : null };
}

// "Add cut": the 2 s before the playhead's end point, clamped into the take; the merged cut that
// holds the new one becomes selected.
export function addCutAtPlayhead(cuts: readonly CutRange[], playheadMs: number, durationMs: number): CommittedCuts | null {
  const end = Math.min(durationMs, playheadMs + ADDED_CUT_MS);
  const start = Math.max(0, Math.min(playheadMs, end - ADDED_CUT_MS));
  if (end - start < MIN_CUT_MS) return null;
  const added: CutRange = { id: newCutId(), startMs: start, endMs: end };
  const normalized = normalizeCuts([...cuts, added], durationMs);
  const holder = normalized.find((c) => c.startMs <= start && c.endMs >= end) ?? null;
  return { cuts: normalized, selectedCutId: holder?.id ?? null };
}

// ---- Span drags (blocks and cuts alike) ----

export type DragMode = "move" | "resize-start" | "resize-end";

export interface SpanDrag {
  id: string;
  mode: DragMode;
  pointerId: number;
  anchorMs: number;
  startMs: number;
  endMs: number;
}

// The span's place for the pointer at `pointerMs`: moves keep the length inside the bounds,
// resizes keep the minimum length.
export function draggedSpan(drag: SpanDrag, pointerMs: number, lower: number, upper: number, minLength: number): { startMs: number; endMs: number } {
  const delta = pointerMs - drag.anchorMs;
  const length = drag.endMs - drag.startMs;
  if (drag.mode === "move") {
    const start = Math.min(Math.max(drag.startMs + delta, lower), Math.max(lower, upper - length));
    return { startMs: start, endMs: start + length };
  }
  if (drag.mode === "resize-start") {
    return { startMs: Math.min(Math.max(drag.startMs + delta, lower), drag.endMs - minLength), endMs: drag.endMs };
  }
  return { startMs: drag.startMs, endMs: Math.max(Math.min(drag.endMs + delta, upper), drag.startMs + minLength) };
}

// A drag commits only when it changed the span to the millisecond.
export function dragChanged(drag: SpanDrag, result: { startMs: number; endMs: number }): boolean {
  return Math.round(result.startMs) !== Math.round(drag.startMs) || Math.round(result.endMs) !== Math.round(drag.endMs);
}

// ---- Texts ----

const pad2 = (n: number) => String(n).padStart(2, "0");

// Transport and inspector times: minutes, two-digit seconds and tenths (1:05.3).
export function formatTenths(ms: number): string {
  const tenths = Math.round(Math.max(0, ms) / 100);
  const minutes = Math.floor(tenths / 600);
  const rest = tenths - minutes * 600;
  return `${minutes}:${pad2(Math.floor(rest / 10))}.${rest % 10}`;
}

// The cut summary's times: minutes and two-digit seconds.
export function formatMinutesSeconds(ms: number): string {
  const seconds = Math.round(Math.max(0, ms) / 1000);
  return `${Math.floor(seconds / 60)}:${pad2(seconds % 60)}`;
}

export function takeLabel(recording: Pick<ZoomRecording, "modifiedMs">, durationMs?: number): string {
  const d = new Date(recording.modifiedMs);
  const base = `Recording ${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
  return durationMs === undefined ? base : `${base} · ${formatMinutesSeconds(durationMs)}`;
}

export function isEditable(recording: Pick<ZoomRecording, "hasVideoInit" | "videoSegmentCount">): boolean {
  return recording.hasVideoInit && recording.videoSegmentCount > 0;
}

export function zoomBlockLabel(block: ZoomBlock): string {
  return `Zoom ${block.scale.toFixed(1)}×`;
}

export function cutLabel(cut: CutRange): string {
  return `Cut ${((cut.endMs - cut.startMs) / 1000).toFixed(1)}s`;
}

export function blockSummary(block: ZoomBlock): string {
  return `${formatTenths(block.startMs)}–${formatTenths(block.endMs)} · ${((block.endMs - block.startMs) / 1000).toFixed(1)} s`;
}

// ---- Notice line ----

export interface EditorNotice {
  kind: "info" | "data-loss";
  message: string;
}

// A data-loss notice is never pushed aside by an info notice; the info is added to it instead.
export function mergeNotice(current: EditorNotice | null, incoming: EditorNotice | null): EditorNotice | null {
  if (incoming === null) return null;
  if (incoming.kind === "data-loss" || current === null || current.kind !== "data-loss") return incoming;
  if (current.message.includes(incoming.message)) return current;
  return { kind: "data-loss", message: `${current.message} ${incoming.message}` };
}

// ---- Keyboard ----

const EDITING_ROLES = new Set(["combobox", "listbox", "option", "slider", "switch", "textbox"]);

// Delete and Backspace belong to the control that has focus when it takes text or a value.
export function keyBelongsToControl(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  const tag = target.tagName.toLowerCase();
  if (tag === "input" || tag === "select" || tag === "textarea") return true;
  if ((target as HTMLElement).isContentEditable) return true;
  const role = target.getAttribute("role");
  return role !== null && EDITING_ROLES.has(role);
}
