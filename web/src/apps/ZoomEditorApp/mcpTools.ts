// The automation tools that the editor page carries out: finding the take a call acts on, each
// tool's argument checks, its effect on the editor and its result. Every check runs before
// anything is applied, so a refused call leaves the editor as it was.
import {
  BACKGROUND_PRESET_IDS,
  keptDurationMs,
  keptSpans,
  MAX_ZOOM_SCALE,
  MIN_ZOOM_SCALE,
  newCutId,
  newZoomBlockId,
  OUTPUT_ASPECTS,
  type BackgroundPresetId,
  type CutRange,
  type EffectSettings,
  type OutputAspect,
  type ZoomBlock,
} from "./editDocument";
import type { EditorOperations, EditorSnapshot, ExportFormat } from "./editorAutomation";
import type { LoadedTake } from "./takeLoader";
import { automaticZoomBlocks, clickList } from "./zoomEngine";

export const TAKE_WAIT_MS = 12_000;
export const TAKE_POLL_MS = 60;

// An expected failure of a tool call: its message is what the agent reads.
export class McpToolError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "McpToolError";
  }
}

export const ROUTED_TOOLS = [
  "open_recording",
  "get_edit_state",
  "get_click_events",
  "set_cut_ranges",
  "set_zoom_blocks",
  "apply_auto_zooms",
  "set_effects",
  "render_preview_frame",
  "export",
  "publish",
] as const;
export type RoutedTool = (typeof ROUTED_TOOLS)[number];

export const BLANK_RECORDING_ID = "recording_id must be a non-empty recording id. Omit it entirely to act on the take the editor already has open.";
export const ARGS_NOT_OBJECT = "The tool arguments must be an object.";
export const NO_TAKE_OPEN = "The Quillo editor has no take open. Pass a recording_id, or call open_recording first.";

export function unknownToolText(tool: string): string {
  return `The Quillo editor has no tool named "${tool}". Routed tools: ${[...ROUTED_TOOLS].sort().join(", ")}.`;
}

export function noRecordedInputText(id: string): string {
  return `Recording ${id} has no recorded input events — it was not captured in zoom mode, so it carries no clicks and its cursor is baked into the video.`;
}

export interface McpClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realClock: McpClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

// Renders one composited frame of the take with the given edit state; answers the PNG as base64.
export type PreviewRender = (take: LoadedTake, edits: { effects: EffectSettings; segments: readonly ZoomBlock[]; cuts: readonly CutRange[] }, timeMs: number) => Promise<string>;

export interface ToolContext {
  snapshot(): EditorSnapshot;
  operations(): EditorOperations;
  renderPreview: PreviewRender;
  clock: McpClock;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isRouted(tool: string): tool is RoutedTool {
  return (ROUTED_TOOLS as readonly string[]).includes(tool);
}

// ---- The take a call acts on ----

export async function resolveTake(wanted: string | null, ctx: ToolContext): Promise<EditorSnapshot & { recording: LoadedTake }> {
  const deadline = ctx.clock.now() + TAKE_WAIT_MS;
  const seconds = Math.round(TAKE_WAIT_MS / 1000);
  for (;;) {
    const s = ctx.snapshot();
    if (wanted !== null && s.selectedId !== wanted) {
      if (ctx.clock.now() >= deadline) throw new McpToolError(`The Quillo editor did not switch to ${wanted} within ${seconds}s.`);
      const answer = await ctx.operations().requestRecording(wanted);
      if (answer.kind === "refused") throw new McpToolError(answer.error);
      if (answer.kind === "superseded") await ctx.clock.sleep(TAKE_POLL_MS);
      continue;
    }
    if (s.selectedId === null) throw new McpToolError(NO_TAKE_OPEN);
    if (s.load && s.load.recordingId === s.selectedId) {
      if (s.load.kind === "failed") throw new McpToolError(`The Quillo editor could not load ${s.selectedId}: ${s.load.message ?? ""}`);
      if (s.recording && s.recording.recording.id === s.load.recordingId) return s as EditorSnapshot & { recording: LoadedTake };
    }
    if (ctx.clock.now() >= deadline) throw new McpToolError(`The Quillo editor did not finish loading ${s.selectedId} within ${seconds}s.`);
    await ctx.clock.sleep(TAKE_POLL_MS);
  }
}

// ---- Argument checks ----

function finiteNumber(value: unknown, name: string): number {
  if (typeof value !== "number" || !Number.isFinite(value)) throw new McpToolError(`${name} must be a finite number.`);
  return value;
}

function inRange(value: unknown, name: string, min: number, max: number): number {
  const n = finiteNumber(value, name);
  if (n < min || n > max) throw new McpToolError(`${name} must be between ${min} and ${max} (got ${n}).`);
  return n;
}

export function readCutRanges(value: unknown): CutRange[] {
  if (!Array.isArray(value)) throw new McpToolError("ranges must be an array.");
  return value.map((element, i) => {
    const name = `ranges[${i}]`;
    if (!isPlainObject(element)) throw new McpToolError(`${name} must be an object.`);
    const startMs = finiteNumber(element.start_ms, `${name}.start_ms`);
    const endMs = finiteNumber(element.end_ms, `${name}.end_ms`);
    return { id: newCutId(), startMs, endMs };
  });
}

export function readZoomBlocks(value: unknown, durationMs: number): ZoomBlock[] {
  if (!Array.isArray(value)) throw new McpToolError("blocks must be an array.");
  const d = Math.round(durationMs);
  const blocks = value.map((element, i): ZoomBlock => {
    const name = `blocks[${i}]`;
    if (!isPlainObject(element)) throw new McpToolError(`${name} must be an object.`);
    const startMs = finiteNumber(element.start_ms, `${name}.start_ms`);
    const endMs = finiteNumber(element.end_ms, `${name}.end_ms`);
    if (!(endMs > startMs)) throw new McpToolError(`${name}: end_ms (${endMs}) must be greater than start_ms (${startMs}).`);
    if (startMs < 0 || endMs > durationMs) throw new McpToolError(`${name}: [${startMs}, ${endMs}] falls outside this take's timeline (0-${d}ms).`);
    const scale = inRange(element.scale, `${name}.scale`, MIN_ZOOM_SCALE, MAX_ZOOM_SCALE);
    const cx = inRange(element.cx, `${name}.cx`, 0, 1);
    const cy = inRange(element.cy, `${name}.cy`, 0, 1);
    return { id: newZoomBlockId(), source: "manual", startMs, endMs, scale, cx, cy };
  });
  // Stable, so blocks with one start keep the order given.
  const sorted = blocks.slice().sort((a, b) => a.startMs - b.startMs);
  for (let i = 1; i < sorted.length; i++) {
    const [a, b] = [sorted[i - 1]!, sorted[i]!];
    if (b.startMs < a.endMs) throw new McpToolError(`Zoom blocks must not overlap: [${a.startMs}, ${a.endMs}] and [${b.startMs}, ${b.endMs}] do.`);
  }
  return sorted;
}

const NUMBER_EFFECTS = [
  ["backgroundPadding", "background_padding", 0, 0.25, (e: EffectSettings, v: number) => (e.background.padding = v)],
  ["backgroundCornerRadius", "background_corner_radius", 0, 48, (e: EffectSettings, v: number) => (e.background.cornerRadius = v)],
  ["backgroundShadow", "background_shadow", 0, 1, (e: EffectSettings, v: number) => (e.background.shadow = v)],
  ["cursorSize", "cursor_size", 0.8, 3, (e: EffectSettings, v: number) => (e.cursor.size = v)],
] as const;

function copyEffects(e: EffectSettings): EffectSettings {
  return {
    output: { ...e.output },
    camera: { ...e.camera },
    zoom: { ...e.zoom },
    cursor: { ...e.cursor },
    clicks: { ...e.clicks },
    background: { ...e.background },
  };
}

// The current settings with the patch applied; throws at the first bad key, in a fixed key order.
export function patchedEffects(current: EffectSettings, patch: unknown): EffectSettings {
  if (!isPlainObject(patch)) throw new McpToolError("patch must be an object.");
  const next = copyEffects(current);
  const has = (key: string) => Object.prototype.hasOwnProperty.call(patch, key) && patch[key] !== undefined;
  for (const [key, name, min, max, set] of NUMBER_EFFECTS) {
    if (has(key)) set(next, inRange(patch[key], name, min, max));
  }
  if (has("clicksRipple")) {
    if (typeof patch.clicksRipple !== "boolean") throw new McpToolError("clicks_ripple must be true or false.");
    next.clicks.ripple = patch.clicksRipple;
  }
  if (has("zoomIntensity")) next.zoom.intensity = inRange(patch.zoomIntensity, "zoom_intensity", 0, 1);
  if (has("outputAspect")) {
    if (!(OUTPUT_ASPECTS as readonly unknown[]).includes(patch.outputAspect)) throw new McpToolError(`output_aspect must be one of ${quotedList(OUTPUT_ASPECTS)}.`);
    next.output.aspect = patch.outputAspect as OutputAspect;
  }
  if (has("motionBlur")) {
    if (typeof patch.motionBlur !== "boolean") throw new McpToolError("motion_blur must be true or false.");
    next.camera.motionBlur = patch.motionBlur;
  }
  if (has("backgroundPreset")) {
    if (!(BACKGROUND_PRESET_IDS as readonly unknown[]).includes(patch.backgroundPreset)) {
      throw new McpToolError(`background_preset must be one of ${quotedList(BACKGROUND_PRESET_IDS)}.`);
    }
    next.background.preset = patch.backgroundPreset as BackgroundPresetId;
  }
  return next;
}

function quotedList(values: readonly string[]): string {
  return values.map((v) => `"${v}"`).join(", ");
}

export function readExportFormat(value: unknown): ExportFormat {
  if (value === undefined || value === null) return "mp4";
  if (value === "mp4" || value === "gif") return value;
  throw new McpToolError(`format must be "mp4" or "gif", not ${JSON.stringify(value)}.`);
}

// ---- Result shapes ----

export function effectsRecord(e: EffectSettings) {
  return {
    outputAspect: e.output.aspect,
    motionBlur: e.camera.motionBlur,
    backgroundPreset: e.background.preset,
    backgroundPadding: e.background.padding,
    backgroundCornerRadius: e.background.cornerRadius,
    backgroundShadow: e.background.shadow,
    cursorSize: e.cursor.size,
    clicksRipple: e.clicks.ripple,
    zoomIntensity: e.zoom.intensity,
  };
}

const cutRecord = (c: CutRange) => ({ start_ms: c.startMs, end_ms: c.endMs });
const blockRecord = (b: ZoomBlock) => ({ start_ms: b.startMs, end_ms: b.endMs, scale: b.scale, cx: b.cx, cy: b.cy });

function clicksOf(take: LoadedTake) {
  return clickList(take.events).map((c) => ({ tMs: c.t, x: c.x, y: c.y }));
}

function requireRecordedInput(take: LoadedTake, id: string): void {
  if (!take.events.hasRecordedInput) throw new McpToolError(noRecordedInputText(id));
}

// ---- Running a tool ----

export async function runTool(tool: string, wanted: string | null, args: Record<string, unknown>, ctx: ToolContext): Promise<unknown> {
  if (!isRouted(tool)) throw new McpToolError(unknownToolText(tool));
  const s = await resolveTake(wanted, ctx);
  const take = s.recording;
  const recordingId = s.selectedId!;
  const durationMs = take.geometry.durationSec * 1000;
  const kept = (cuts: readonly CutRange[]) => keptDurationMs(keptSpans(cuts, durationMs));
  const ops = () => ctx.operations();

  switch (tool) {
    case "open_recording":
      return { recordingId, mode: s.mode, durationMs, keptDurationMs: kept(s.cuts), hasRealEvents: take.events.hasRecordedInput };
    case "get_edit_state": {
      let clicks: { count: number; firstMs: number | null; lastMs: number | null } | null = null;
      if (take.events.hasRecordedInput) {
        const list = clickList(take.events);
        clicks = { count: list.length, firstMs: list[0]?.t ?? null, lastMs: list[list.length - 1]?.t ?? null };
      }
      return {
        recordingId,
        mode: s.mode,
        durationMs,
        keptDurationMs: kept(s.cuts),
        cutRanges: s.cuts.map(cutRecord),
        zoomBlocks: s.segments.map(blockRecord),
        effects: effectsRecord(s.effects),
        hasRealEvents: take.events.hasRecordedInput,
        clicks,
      };
    }
    case "get_click_events":
      requireRecordedInput(take, recordingId);
      return { recordingId, clicks: clicksOf(take) };
    case "set_cut_ranges": {
      const applied = ops().commitCuts(readCutRanges(args.ranges));
      return { recordingId, durationMs, cutRanges: applied.map(cutRecord), keptDurationMs: kept(applied) };
    }
    case "set_zoom_blocks": {
      const applied = ops().commitSegments(readZoomBlocks(args.blocks, durationMs));
      return { recordingId, zoomBlocks: applied.map(blockRecord) };
    }
    case "apply_auto_zooms": {
      requireRecordedInput(take, recordingId);
      const applied = ops().commitSegments(automaticZoomBlocks(clickList(take.events), s.effects.zoom.intensity));
      return { recordingId, zoomBlocks: applied.map(blockRecord) };
    }
    case "set_effects": {
      const next = patchedEffects(s.effects, args.patch);
      ops().applyEffects(next);
      return { recordingId, effects: effectsRecord(next) };
    }
    case "render_preview_frame": {
      const timeMs = finiteNumber(args.timeMs, "timeMs");
      if (timeMs < 0 || timeMs > durationMs) throw new McpToolError(`timeMs ${timeMs} is outside this take's timeline (0-${Math.round(durationMs)}ms).`);
      const pngBase64 = await ctx.renderPreview(take, { effects: s.effects, segments: s.segments, cuts: s.cuts }, timeMs);
      return { recordingId, timeMs, pngBase64 };
    }
    case "export": {
      const answer = await ops().exportLocal(readExportFormat(args.format));
      if (!answer.ok) throw new McpToolError(answer.error);
      return { recordingId, path: answer.path, bytes: answer.bytes, durationSec: answer.durationSec };
    }
    case "publish": {
      const answer = await ops().publish();
      if (!answer.ok) throw new McpToolError(answer.error);
      return { recordingId: answer.recordingId, url: answer.url, takeId: recordingId };
    }
  }
}
