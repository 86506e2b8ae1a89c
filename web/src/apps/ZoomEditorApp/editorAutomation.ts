// What the editor offers its automation bridge: taking a request for a take, and local exports
// and publishes answered as records with the texts the agent reads.
import type { EffectSettings, ZoomBlock, CutRange } from "./editDocument";
import type { EditorMode } from "./editOperations";
import type { ExportResult } from "./renderTypes";
import type { LoadedTake } from "./takeLoader";
import type { PublishResult } from "./zoomPublish";

export const SWITCH_BLOCKED_HINT = "Finish or cancel the current render before switching takes.";
export const TAKE_RENDER_BUSY = `busy: a render is in flight in the Quillo editor, which owns the take it is rendering. ${SWITCH_BLOCKED_HINT}`;
export const RENDER_BUSY = "busy: a render is already running in the Quillo editor.";
export const RENDER_FAILED = "The render failed.";
export const RENDER_DECLINED = "The Quillo editor declined the render — no take is loaded, or a render was already running.";
export const PUBLISH_NO_ORIGIN = "Quillo's web URL is not available yet, so a publish has nowhere to address. Try again in a moment.";
export const PUBLISH_CANCELLED = "The publish was cancelled in the Quillo editor.";
export const PUBLISH_FAILED = "The publish failed.";
export const PUBLISH_DECLINED = "The Quillo editor declined the publish — no take is loaded, or a render was already running.";

export function takeUnavailableText(id: string): string {
  return `Recording ${id} is not available for editing on this device — its editing data is not here.`;
}

// How the shell answered a request for a take.
export type TakeRequestAnswer = "selected" | "current" | "busy" | "missing" | "stale";

export type TakeRequestResult = { kind: "selected" } | { kind: "refused"; error: string } | { kind: "superseded" };

export function takeRequestResult(answer: TakeRequestAnswer, id: string): TakeRequestResult {
  switch (answer) {
    case "selected":
    case "current":
      return { kind: "selected" };
    case "busy":
      return { kind: "refused", error: TAKE_RENDER_BUSY };
    case "missing":
      return { kind: "refused", error: takeUnavailableText(id) };
    case "stale":
      return { kind: "superseded" };
  }
}

export type ExportFormat = "mp4" | "gif";

export type { ExportResult } from "./renderTypes";
export type { PublishResult } from "./zoomPublish";

export type LocalExportAnswer = { ok: true; path: string; bytes: number; durationSec: number } | { ok: false; error: string };
export type PublishAnswer = { ok: true; recordingId: string; url: string } | { ok: false; error: string };

export interface RenderActions {
  rendering(): boolean;
  // Nothing when the editor refuses (no take loaded, a render running, no renderer).
  save(format: ExportFormat): Promise<ExportResult | undefined>;
  share(): Promise<PublishResult | undefined>;
  webOrigin(): string | null;
}

// A link into the product's web pages: "recordings" (the recording's page) or "share".
export function webLink(origin: string, route: "recordings" | "share", recordingId: string): string {
  return `${origin.trim().replace(/\/+$/, "")}/${route}/${encodeURIComponent(recordingId)}`;
}

export async function exportLocally(actions: RenderActions, format: ExportFormat): Promise<LocalExportAnswer> {
  if (actions.rendering()) return { ok: false, error: RENDER_BUSY };
  const result = await actions.save(format);
  if (!result) return { ok: false, error: RENDER_DECLINED };
  if (!result.ok || result.path === null) return { ok: false, error: result.error?.trim() ? result.error : RENDER_FAILED };
  return { ok: true, path: result.path, bytes: result.bytes ?? 0, durationSec: result.durationSec ?? 0 };
}

export async function publishTake(actions: RenderActions): Promise<PublishAnswer> {
  if (actions.rendering()) return { ok: false, error: RENDER_BUSY };
  const origin = actions.webOrigin();
  if (origin === null || origin.trim() === "") return { ok: false, error: PUBLISH_NO_ORIGIN };
  const result = await actions.share();
  if (!result) return { ok: false, error: PUBLISH_DECLINED };
  if (result.ok && result.recordingId) return { ok: true, recordingId: result.recordingId, url: webLink(origin, "recordings", result.recordingId) };
  if (result.aborted) return { ok: false, error: PUBLISH_CANCELLED };
  return { ok: false, error: result.error?.trim() ? result.error : PUBLISH_FAILED };
}

// The editor's state as the bridge reads it, afresh at every step.
export interface EditorSnapshot {
  selectedId: string | null;
  load: { kind: "live" | "failed"; recordingId: string; message?: string } | null;
  mode: EditorMode;
  recording: LoadedTake | null;
  effects: EffectSettings;
  segments: ZoomBlock[];
  cuts: CutRange[];
}

export interface EditorOperations {
  requestRecording(id: string): Promise<TakeRequestResult>;
  commitSegments(blocks: ZoomBlock[]): ZoomBlock[];
  commitCuts(cuts: CutRange[]): CutRange[];
  applyEffects(effects: EffectSettings): void;
  exportLocal(format: ExportFormat): Promise<LocalExportAnswer>;
  publish(): Promise<PublishAnswer>;
}
