// The editor's ways out of an edit: "Share" (publish as a cloud recording), "Save MP4…" and
// "Save GIF…", with their progress and outcome notices, cancellation, the ready panel's
// "Copy link" and "Open recording", and the analytics events. One render runs at a time.
import type { NoticeAction, PageNotices } from "../../components/pageNotices";
import type { ShareProperties } from "../../lib/analytics";
import { friendlyErrorText } from "../MainApp/friendlyErrorText";
import type { CutRange, EffectSettings, ZoomBlock } from "./editDocument";
import { webLink, type ExportFormat } from "./editorAutomation";
import { EXPORT_CANCELLED, type ExportOptions, type ExportProgress, type ExportResult, type TakeRenderer } from "./renderTypes";
import type { LoadedTake } from "./takeLoader";
import { publishEdit, type PublishCommands, type PublishProgress, type PublishResult } from "./zoomPublish";

export const NO_WEB_ORIGIN_NOTICE = "Quillo web URL is not available yet. Try again in a moment.";
export const EXPORT_FAILED = "Export failed.";
export const UPLOAD_FAILED_DESCRIPTION = "The render finished but the upload failed.";
export const NOT_MADE_PUBLIC = "Recording was not made public.";
const SHARE_UPLOAD: ShareProperties = { media_type: "recording", operation: "upload", source: "editor" };
const SHARE_PUBLIC: ShareProperties = { media_type: "recording", operation: "make_public", source: "editor" };

export type ShareState = { kind: "idle" } | { kind: "publishing"; progress: PublishProgress } | { kind: "ready"; recordingId: string };
export type RenderBusy = "publishing" | "exporting" | null;

// An analytics sender bound to the identity of the moment an action started.
export interface FlowCapture {
  (event: string, properties?: Record<string, unknown>): Promise<boolean>;
  isCurrent(): boolean;
}

export interface FlowAnalytics {
  begin(): FlowCapture;
  shareCreated(id: string, properties: ShareProperties, capture: FlowCapture): Promise<void>;
  productionActivated(capture: FlowCapture): Promise<void>;
}

export interface SaveCommands {
  chooseDestination(recordingId: string, format: ExportFormat): Promise<string | null>;
  saveExport(token: string, exportPath: string): Promise<string>;
  reveal(path: string): Promise<void>;
}

export interface FlowDeps {
  renderer: TakeRenderer;
  publish: PublishCommands;
  save: SaveCommands;
  setRecordingVisibility(request: { accessKey: string | null; apiBaseUrl: string; isPublic: boolean; recordingId: string }): Promise<unknown>;
  notices: PageNotices;
  newNoticeId(prefix: string): string;
  analytics: FlowAnalytics;
  // Null when the page cannot write the clipboard.
  clipboard(): { writeText(text: string): Promise<void> } | null;
  openInBrowser(url: string): void;
  accessKey(): string | null;
}

// What the flows read from and tell the editor.
export interface FlowHost {
  take(): LoadedTake | null;
  edits(): { effects: EffectSettings; segments: readonly ZoomBlock[]; cuts: readonly CutRange[] };
  webOrigin(): string | null;
  pausePreview(): void;
  setBusy(busy: RenderBusy): void;
  setShareState(state: ShareState): void;
  setCopyingLink(copying: boolean): void;
}

export function withPercent(message: string, fraction: number | null): string {
  return fraction === null ? message : `${message} (${Math.round(fraction * 100)}%)`;
}

// The loading notice's title while publishing, from the publish progress and the render's own.
export function publishNoticeTitle(publish: PublishProgress, render: ExportProgress | null): string {
  if (publish.phase === "rendering" && render?.phase === "encoding") return withPercent(render.message, render.fraction);
  if (publish.phase === "uploading") return withPercent(publish.message, publish.fraction);
  return publish.message ? withPercent(publish.message, publish.fraction) : "Rendering…";
}

// The loading notice's title while saving; null keeps the current one.
export function saveNoticeTitle(render: ExportProgress): string | null {
  if (render.phase === "probing" || render.phase === "encoding" || render.phase === "finalizing") return withPercent(render.message, render.fraction);
  return null;
}

function fileName(path: string): string {
  return path.split("/").filter(Boolean).at(-1) ?? path;
}

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") return (error as { message: string }).message;
  return "";
}

function friendly(text: string | null | undefined, fallback = EXPORT_FAILED): string {
  return friendlyErrorText(text?.trim() ? text : fallback);
}

function swallow(work: Promise<unknown>): void {
  work.catch(() => undefined);
}

export class RenderFlows {
  private busy: RenderBusy = null;
  private controller: AbortController | null = null;
  private copying = false;
  private readyId: string | null = null;

  constructor(
    private readonly deps: FlowDeps,
    private readonly host: FlowHost,
  ) {}

  get rendering(): boolean {
    return this.busy !== null;
  }

  // Stops a running render or publish at its next check.
  abort(): void {
    this.controller?.abort();
  }

  private begin(busy: Exclude<RenderBusy, null>): AbortController {
    this.busy = busy;
    this.controller = new AbortController();
    this.host.setBusy(busy);
    return this.controller;
  }

  private end(): void {
    this.busy = null;
    this.controller = null;
    this.host.setBusy(null);
  }

  private renderOptions(): Omit<ExportOptions, "signal" | "onProgress"> {
    const e = this.host.edits();
    // The whole kept range renders: no cap on the source time.
    return { effects: e.effects, segments: e.segments, cutRangesMs: e.cuts, fps: 60, outputWidth: null };
  }

  private cancelAction(controller: AbortController): NoticeAction {
    return { label: "Cancel", onClick: () => controller.abort() };
  }

  async share(): Promise<PublishResult | undefined> {
    const take = this.host.take();
    if (!take || this.busy) return undefined;
    const origin = this.host.webOrigin();
    const { notices } = this.deps;
    if (origin === null || origin.trim() === "") {
      notices.error(this.deps.newNoticeId("zoom-share"), NO_WEB_ORIGIN_NOTICE);
      return undefined;
    }
    this.host.pausePreview();
    const controller = this.begin("publishing");
    const id = this.deps.newNoticeId("zoom-share");
    const cancel = this.cancelAction(controller);
    notices.loading(id, "Rendering…", { action: cancel, progress: null });
    this.readyId = null;
    this.host.setShareState({ kind: "publishing", progress: { phase: "rendering", message: "Rendering…", fraction: 0 } });
    const capture = this.deps.analytics.begin();
    let render: ExportProgress | null = null;
    try {
      const result = await publishEdit(take, this.deps.renderer, this.deps.publish, {
        render: this.renderOptions(),
        apiBaseUrl: origin,
        accessKey: this.deps.accessKey(),
        signal: controller.signal,
        onRenderProgress: (p) => (render = p),
        onProgress: (p) => {
          if (p.phase === "done" || p.phase === "aborted" || p.phase === "error") return;
          this.host.setShareState({ kind: "publishing", progress: p });
          notices.loading(id, publishNoticeTitle(p, render), { action: cancel, progress: p.fraction });
        },
      });
      const rendered = result.localMp4Path !== null && result.localMp4Bytes !== null;
      if (rendered) {
        swallow(capture("export_completed", { format: "mp4", destination: "upload", duration_seconds: result.durationSec, size_bytes: result.localMp4Bytes }));
      } else if (!result.aborted) {
        swallow(capture("export_failed", { format: "mp4", destination: "upload", stage: "render" }));
      }
      if (result.ok && result.recordingId) {
        swallow(this.deps.analytics.shareCreated(result.recordingId, SHARE_UPLOAD, capture));
        this.readyId = result.recordingId;
        this.host.setShareState({ kind: "ready", recordingId: result.recordingId });
        notices.success(id, "Recording ready");
      } else if (result.aborted) {
        this.host.setShareState({ kind: "idle" });
        notices.success(id, "Export cancelled");
      } else {
        if (rendered) swallow(capture("share_failed", { ...SHARE_UPLOAD }));
        this.host.setShareState({ kind: "idle" });
        notices.error(id, friendly(result.error), {
          description: rendered ? UPLOAD_FAILED_DESCRIPTION : undefined,
          action: { label: "Save local copy", onClick: () => this.saveLocalCopy(id) },
        });
      }
      return result;
    } catch {
      this.host.setShareState({ kind: "idle" });
      notices.error(id, EXPORT_FAILED);
      return undefined;
    } finally {
      this.end();
    }
  }

  private saveLocalCopy(noticeId: string): void {
    if (this.busy) return;
    this.deps.notices.dismiss(noticeId);
    void this.save("mp4", true);
  }

  async save(format: ExportFormat, chooseDestination: boolean): Promise<ExportResult | undefined> {
    const take = this.host.take();
    if (!take || this.busy) return undefined;
    const { notices } = this.deps;
    this.host.pausePreview();
    const controller = this.begin("exporting");
    const capture = this.deps.analytics.begin();
    const id = this.deps.newNoticeId("zoom-save");
    try {
      let token: string | null = null;
      if (chooseDestination) {
        try {
          token = await this.deps.save.chooseDestination(take.recording.id, format);
        } catch (error) {
          notices.error(id, friendly(errorText(error)));
          return undefined;
        }
        if (token === null) return undefined;
      }
      const cancel = this.cancelAction(controller);
      notices.loading(id, "Preparing export…", { action: cancel, progress: null });
      let result: ExportResult;
      try {
        const options: ExportOptions = {
          ...this.renderOptions(),
          signal: controller.signal,
          onProgress: (p) => {
            const title = saveNoticeTitle(p);
            if (title !== null) notices.loading(id, title, { action: cancel, progress: p.fraction });
          },
        };
        result = format === "gif" ? await this.deps.renderer.renderGif(take, options) : await this.deps.renderer.renderMp4(take, options);
      } catch {
        notices.error(id, EXPORT_FAILED);
        return undefined;
      }
      if (!result.ok || result.path === null) {
        if (controller.signal.aborted || result.error === EXPORT_CANCELLED) {
          notices.success(id, "Export cancelled");
        } else {
          swallow(capture("export_failed", { format, destination: "local", stage: "render" }));
          notices.error(id, friendly(result.error));
        }
        return result;
      }
      let path = result.path;
      if (token !== null) {
        try {
          path = await this.deps.save.saveExport(token, result.path);
        } catch (error) {
          swallow(capture("export_failed", { format, destination: "local", stage: "save" }));
          const text = errorText(error);
          notices.error(id, friendly(text));
          return { ...result, ok: false, error: text.trim() ? text : EXPORT_FAILED };
        }
      }
      swallow(capture("export_completed", { format, destination: "local", duration_seconds: result.durationSec, size_bytes: result.bytes }));
      swallow(this.deps.analytics.productionActivated(capture));
      const title = format === "gif" ? "GIF saved" : "Video saved";
      if (token !== null) {
        const saved = path;
        notices.success(id, title, { description: fileName(saved), action: { label: "Show in folder", onClick: () => void this.reveal(saved) } });
      } else {
        notices.success(id, title, { description: path });
      }
      return { ...result, path };
    } finally {
      this.end();
    }
  }

  private async reveal(path: string): Promise<void> {
    try {
      await this.deps.save.reveal(path);
    } catch (error) {
      this.deps.notices.error(this.deps.newNoticeId("zoom-save"), friendly(errorText(error)));
    }
  }

  openRecording(): void {
    const origin = this.host.webOrigin();
    if (!this.readyId || !origin) return;
    this.deps.openInBrowser(webLink(origin, "recordings", this.readyId));
  }

  async copyLink(): Promise<void> {
    const recordingId = this.readyId;
    const origin = this.host.webOrigin();
    if (this.copying || !recordingId || !origin) return;
    this.copying = true;
    this.host.setCopyingLink(true);
    const capture = this.deps.analytics.begin();
    const id = this.deps.newNoticeId("zoom-link");
    const { notices } = this.deps;
    try {
      try {
        const answer = await this.deps.setRecordingVisibility({ accessKey: this.deps.accessKey(), apiBaseUrl: origin, isPublic: true, recordingId });
        if ((answer as { isPublic?: unknown } | null)?.isPublic !== true) throw new Error(NOT_MADE_PUBLIC);
      } catch (error) {
        swallow(capture("share_failed", { ...SHARE_PUBLIC }));
        notices.error(id, friendly(errorText(error)));
        return;
      }
      swallow(this.deps.analytics.shareCreated(recordingId, SHARE_PUBLIC, capture));
      const link = webLink(origin, "share", recordingId);
      const clipboard = this.deps.clipboard();
      let copied = false;
      if (clipboard) {
        try {
          await clipboard.writeText(link);
          copied = true;
        } catch {
          // Published all the same; only the copy is missing.
        }
      }
      notices.success(id, copied ? "Link copied" : "Recording published");
      swallow(this.deps.analytics.productionActivated(capture));
    } finally {
      this.copying = false;
      this.host.setCopyingLink(false);
    }
  }
}
