// A take's edits: zoom blocks, cuts and effect settings, their edit.json form, how a saved
// document is read back and repaired, and the arithmetic that turns cuts into the output timeline.
// Times are milliseconds of source time from the take's first video frame; positions are
// fractions of the source frame.

export type ZoomBlockSource = "auto" | "manual";

export interface ZoomBlock {
  id: string;
  source: ZoomBlockSource;
  startMs: number;
  endMs: number;
  scale: number;
  cx: number;
  cy: number;
}

export interface CutRange {
  id: string;
  startMs: number;
  endMs: number;
}

export interface KeptSpan {
  startMs: number;
  endMs: number;
  outputStartMs: number;
}

export const OUTPUT_ASPECTS = ["source", "16:9", "1:1", "9:16"] as const;
export type OutputAspect = (typeof OUTPUT_ASPECTS)[number];

export const BACKGROUND_PRESET_IDS = ["midnight", "graphite", "ocean", "forest", "sunset", "mist", "white", "black"] as const;
export type BackgroundPresetId = (typeof BACKGROUND_PRESET_IDS)[number];

export interface EffectSettings {
  output: { aspect: OutputAspect };
  camera: { motionBlur: boolean };
  zoom: { auto: boolean; intensity: number };
  cursor: { size: number; hideWhenIdleMs: number };
  clicks: { ripple: boolean };
  background: { preset: BackgroundPresetId; padding: number; cornerRadius: number; shadow: number };
}

export function defaultEffectSettings(): EffectSettings {
  return {
    output: { aspect: "source" },
    camera: { motionBlur: true },
    zoom: { auto: true, intensity: 1 },
    cursor: { size: 1.6, hideWhenIdleMs: 2500 },
    clicks: { ripple: true },
    background: { preset: "midnight", padding: 0.08, cornerRadius: 18, shadow: 0.6 },
  };
}

export const EDIT_DOCUMENT_VERSION = 1;
export const PERSISTENCE_CATEGORY = "zoom.editor.persistence";

export const MIN_ZOOM_SCALE = 1;
export const MAX_ZOOM_SCALE = 4;

// Page-wide id counters: ids only need to be unique within one page's life.
let blockCounter = 0;
let cutCounter = 0;

export function newZoomBlockId(nowMs: number = Date.now()): string {
  blockCounter += 1;
  return `zs_${Math.floor(nowMs).toString(36)}_${blockCounter.toString(36)}`;
}

export function newCutId(): string {
  cutCounter += 1;
  return `cut-${cutCounter}`;
}

export function defaultManualScale(effects: EffectSettings): number {
  return 1 + Math.max(0, effects.zoom.intensity);
}

// ---- Serialising ----

export function serializeEditDocument(blocks: readonly ZoomBlock[], cuts: readonly CutRange[], effects: EffectSettings): string {
  // Built field by field so the key order is fixed whatever the in-memory objects carry.
  return JSON.stringify({
    version: EDIT_DOCUMENT_VERSION,
    zoomBlocks: blocks.map((b) => ({ id: b.id, source: b.source, startMs: b.startMs, endMs: b.endMs, scale: b.scale, cx: b.cx, cy: b.cy })),
    cuts: cuts.map((c) => ({ id: c.id, startMs: c.startMs, endMs: c.endMs })),
    effectSettings: {
      backgroundPreset: effects.background.preset,
      backgroundPadding: effects.background.padding,
      backgroundCornerRadius: effects.background.cornerRadius,
      backgroundShadow: effects.background.shadow,
      cursorSize: effects.cursor.size,
      clickRipples: effects.clicks.ripple,
      outputAspect: effects.output.aspect,
      motionBlur: effects.camera.motionBlur,
    },
  });
}

// ---- Cuts and kept spans ----

export function normalizeCuts(cuts: readonly CutRange[], durationMs: number): CutRange[] {
  if (!(durationMs > 0)) return [];
  const clamped = cuts
    .map((c) => ({ id: c.id, startMs: clamp(c.startMs, 0, durationMs), endMs: clamp(c.endMs, 0, durationMs) }))
    .filter((c) => c.endMs > c.startMs)
    .sort((a, b) => a.startMs - b.startMs);
  const merged: CutRange[] = [];
  for (const cut of clamped) {
    const last = merged[merged.length - 1];
    if (last && cut.startMs <= last.endMs) last.endMs = Math.max(last.endMs, cut.endMs);
    else merged.push({ ...cut });
  }
  return merged;
}

export function keptSpans(cuts: readonly CutRange[], durationMs: number): KeptSpan[] {
  const spans: KeptSpan[] = [];
  if (!(durationMs > 0)) return spans;
  let s = 0;
  let o = 0;
  for (const cut of normalizeCuts(cuts, durationMs)) {
    if (cut.startMs > s) {
      spans.push({ startMs: s, endMs: cut.startMs, outputStartMs: o });
      o += cut.startMs - s;
    }
    s = Math.max(s, cut.endMs);
  }
  if (s < durationMs) spans.push({ startMs: s, endMs: durationMs, outputStartMs: o });
  return spans;
}

export function keptDurationMs(spans: readonly KeptSpan[]): number {
  return spans.reduce((sum, s) => sum + (s.endMs - s.startMs), 0);
}

export function outputDurationMs(spans: readonly KeptSpan[]): number {
  const last = spans[spans.length - 1];
  return last ? last.outputStartMs + (last.endMs - last.startMs) : 0;
}

// First index in 0..n for which `after(i)` holds, given that it holds for a suffix.
export function firstIndexWhere(n: number, after: (i: number) => boolean): number {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (after(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The output time of a source time, or null when that time is cut or past the end.
export function outputPositionOf(spans: readonly KeptSpan[], sourceMs: number): number | null {
  const i = firstIndexWhere(spans.length, (k) => sourceMs < spans[k]!.endMs);
  const span = spans[i];
  if (!span || sourceMs < span.startMs) return null;
  return span.outputStartMs + (sourceMs - span.startMs);
}

export function spanIndexAtOutput(spans: readonly KeptSpan[], outputMs: number): number {
  if (spans.length === 0) return -1;
  const i = firstIndexWhere(spans.length, (k) => outputMs < spans[k]!.outputStartMs + (spans[k]!.endMs - spans[k]!.startMs));
  return Math.min(i, spans.length - 1);
}

export function sourceTimeOfOutput(spans: readonly KeptSpan[], outputMs: number): number {
  if (spans.length === 0) return outputMs;
  const span = spans[spanIndexAtOutput(spans, outputMs)]!;
  const length = span.endMs - span.startMs;
  if (outputMs >= span.outputStartMs + length) return span.endMs;
  return span.startMs + Math.max(0, outputMs - span.outputStartMs);
}

// ---- Reading a saved document ----

export interface PersistenceWarning {
  message: string;
  data: Record<string, unknown>;
}

// Why a saved document is neither shown nor overwritten.
export type UnusableReason = "unreadable" | "unknownVersion";

export type LoadedEditDocument =
  | { kind: "absent" }
  | { kind: "newer"; version: number }
  | { kind: "unusable"; reason: UnusableReason; error: string }
  | { kind: "present"; blocks: ZoomBlock[]; cuts: CutRange[]; effects: EffectSettings };

export interface EditDocumentReading {
  document: LoadedEditDocument;
  warnings: PersistenceWarning[];
}

// What the load command answered: the text, null for no document, or its failure.
export type EditDocumentAnswer = { ok: true; text: string | null } | { ok: false; error: string };

export const NEWER_DOCUMENT_NOTICE =
  "This take's saved edits were written by a newer version of Quillo, so they aren't shown here and autosaving is off for this take. Update Quillo to keep editing it.";
export const UNREADABLE_DOCUMENT_NOTICE =
  "Quillo couldn't read this take's saved edits, so they aren't shown here and autosaving is off for this take. The saved edits on disk are unaffected.";
export const UNKNOWN_VERSION_NOTICE =
  "This take's saved edits are in a format Quillo doesn't know, so they aren't shown here and autosaving is off for this take. The saved edits on disk are unaffected.";

// Autosave must not overwrite what could not be understood.
export function autosaveAllowed(document: LoadedEditDocument): boolean {
  return document.kind === "absent" || document.kind === "present";
}

export function loadNotice(document: LoadedEditDocument): string | null {
  if (document.kind === "newer") return NEWER_DOCUMENT_NOTICE;
  if (document.kind === "unusable") return document.reason === "unreadable" ? UNREADABLE_DOCUMENT_NOTICE : UNKNOWN_VERSION_NOTICE;
  return null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function clamp(value: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, value));
}

export function readEditDocument(answer: EditDocumentAnswer, takeId: string, durationMs: number): EditDocumentReading {
  const warnings: PersistenceWarning[] = [];
  const warn = (message: string, data: Record<string, unknown> = {}) => warnings.push({ message, data: { takeId, ...data } });
  const absent = (message: string, data?: Record<string, unknown>): EditDocumentReading => {
    warn(message, data);
    return { document: { kind: "absent" }, warnings };
  };

  if (!answer.ok) {
    warn("Could not read the saved edits for this take; opening on defaults", { error: answer.error });
    return { document: { kind: "unusable", reason: "unreadable", error: answer.error }, warnings };
  }
  if (answer.text === null) return { document: { kind: "absent" }, warnings };

  let parsed: unknown;
  try {
    parsed = JSON.parse(answer.text);
  } catch {
    return absent("Saved edits for this take are not valid JSON; opening on defaults");
  }
  if (!isObject(parsed)) return absent("Saved edits for this take are not an object; opening on defaults");
  const version = parsed.version;
  if (!finite(version)) return absent("Saved edits for this take have no usable version; opening on defaults");
  if (version > EDIT_DOCUMENT_VERSION) {
    warn("Saved edits for this take were written by a newer Quillo; not loading and not autosaving", { version, supportedVersion: EDIT_DOCUMENT_VERSION });
    return { document: { kind: "newer", version }, warnings };
  }
  if (version !== EDIT_DOCUMENT_VERSION) {
    warn("Saved edits for this take have an unknown version; opening on defaults", { version, supportedVersion: EDIT_DOCUMENT_VERSION });
    return { document: { kind: "unusable", reason: "unknownVersion", error: `version ${version}` }, warnings };
  }
  if (!Array.isArray(parsed.zoomBlocks) || !Array.isArray(parsed.cuts) || !isObject(parsed.effectSettings)) {
    return absent("Saved edits for this take are missing their edit lists; opening on defaults");
  }

  const blocks = repairZoomBlocks(parsed.zoomBlocks, durationMs, warn);
  const cuts = repairCuts(parsed.cuts, durationMs, warn);
  const effects = repairEffectSettings(parsed.effectSettings, warn);
  return { document: { kind: "present", blocks, cuts, effects }, warnings };
}

type Warn = (message: string, data?: Record<string, unknown>) => void;

function repairZoomBlocks(stored: unknown[], durationMs: number, warn: Warn): ZoomBlock[] {
  const readable: ZoomBlock[] = [];
  for (const entry of stored) {
    if (!isObject(entry) || typeof entry.id !== "string" || entry.id === "") continue;
    const { startMs, endMs: storedEnd, scale, cx, cy } = entry;
    if (!finite(startMs) || !finite(storedEnd) || !finite(scale) || !finite(cx) || !finite(cy)) continue;
    let endMs = storedEnd;
    if (Number.isFinite(durationMs) && durationMs > 0) endMs = Math.min(endMs, durationMs);
    if (startMs < 0 || endMs <= startMs) continue;
    if (scale < MIN_ZOOM_SCALE || scale > MAX_ZOOM_SCALE || cx < 0 || cx > 1 || cy < 0 || cy > 1) continue;
    readable.push({ id: entry.id, source: entry.source === "auto" ? "auto" : "manual", startMs, endMs, scale, cx, cy });
  }
  readable.sort((a, b) => a.startMs - b.startMs);
  const kept: ZoomBlock[] = [];
  for (const block of readable) {
    const last = kept[kept.length - 1];
    if (last && block.startMs < last.endMs) continue;
    kept.push(block);
  }
  if (kept.length !== stored.length) {
    warn("Dropped zoom blocks that are unreadable or outside this take's limits from its saved edits", { kept: kept.length, found: stored.length });
  }
  return kept;
}

function repairCuts(stored: unknown[], durationMs: number, warn: Warn): CutRange[] {
  const readable: CutRange[] = [];
  for (const entry of stored) {
    if (!isObject(entry) || !finite(entry.startMs) || !finite(entry.endMs)) continue;
    readable.push({ id: newCutId(), startMs: entry.startMs, endMs: entry.endMs });
  }
  if (readable.length !== stored.length) {
    warn("Dropped unreadable cuts from this take's saved edits", { kept: readable.length, found: stored.length });
  }
  return normalizeCuts(readable, durationMs);
}

function repairEffectSettings(stored: Record<string, unknown>, warn: Warn): EffectSettings {
  const effects = defaultEffectSettings();
  const clampedKeys: string[] = [];
  const number = (key: string, fallback: number, lo: number, hi: number): number => {
    const value = stored[key];
    if (!finite(value)) return fallback;
    if (value < lo || value > hi) {
      clampedKeys.push(key);
      return clamp(value, lo, hi);
    }
    return value;
  };
  const boolean = (key: string, fallback: boolean): boolean => (typeof stored[key] === "boolean" ? (stored[key] as boolean) : fallback);
  const oneOf = <T extends string>(key: string, values: readonly T[], fallback: T): T =>
    values.includes(stored[key] as T) ? (stored[key] as T) : fallback;

  effects.background.preset = oneOf("backgroundPreset", BACKGROUND_PRESET_IDS, effects.background.preset);
  effects.background.padding = number("backgroundPadding", effects.background.padding, 0, 0.25);
  effects.background.cornerRadius = number("backgroundCornerRadius", effects.background.cornerRadius, 0, 48);
  effects.background.shadow = number("backgroundShadow", effects.background.shadow, 0, 1);
  effects.cursor.size = number("cursorSize", effects.cursor.size, 0.8, 3);
  effects.clicks.ripple = boolean("clickRipples", effects.clicks.ripple);
  effects.output.aspect = oneOf("outputAspect", OUTPUT_ASPECTS, effects.output.aspect);
  effects.camera.motionBlur = boolean("motionBlur", effects.camera.motionBlur);
  if (clampedKeys.length > 0) warn("Clamped out-of-range effect settings from this take's saved edits", { keys: clampedKeys });
  return effects;
}
