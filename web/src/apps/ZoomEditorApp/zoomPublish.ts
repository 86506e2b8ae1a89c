// Publishing an edit as a new cloud recording: render the MP4 and its thumbnail into the export
// folder, create the recording, upload both through the signed URLs of its plan, one part at a
// time, and mark it complete. Never throws; cancelling stops at the next check.
import { EXPORT_CANCELLED, type ExportOptions, type ExportProgress, type TakeRenderer } from "./renderTypes";
import type { LoadedTake } from "./takeLoader";

export type PublishPhase = "rendering" | "thumbnail" | "creating" | "uploading" | "finalizing" | "done" | "aborted" | "error";

export interface PublishProgress {
  phase: PublishPhase;
  message: string;
  fraction: number | null;
}

export interface PublishResult {
  ok: boolean;
  recordingId: string | null;
  localMp4Path: string | null;
  localMp4Bytes: number | null;
  durationSec: number | null;
  aborted: boolean;
  error: string | null;
}

export interface UploadPart {
  number: number;
  offset: number;
  bytes: number;
  url: string;
}

// The publishing commands, each answering its value or throwing its error text.
export interface PublishCommands {
  createRecording(apiBaseUrl: string, accessKey: string | null): Promise<{ recordingId: string }>;
  uploadPlan(apiBaseUrl: string, accessKey: string | null, recordingId: string, mp4Bytes: number, thumbnailBytes: number): Promise<{ thumbnailUrl: string; resultParts: UploadPart[] }>;
  putObject(localPath: string, url: string): Promise<void>;
  putPart(localPath: string, url: string, offset: number, bytes: number): Promise<void>;
  complete(apiBaseUrl: string, accessKey: string | null, recordingId: string, mp4Bytes: number, thumbnailBytes: number, durationSec: number, audioCodec: string | null): Promise<unknown>;
}

export interface PublishOptions {
  render: Omit<ExportOptions, "signal" | "onProgress">;
  apiBaseUrl: string;
  accessKey: string | null;
  signal: AbortSignal;
  onProgress?: (progress: PublishProgress) => void;
  // The render's own progress, for the notice text.
  onRenderProgress?: (progress: ExportProgress) => void;
}

export const RENDER_FAILED_TEXT = "Render failed.";

function abortError(): Error {
  const error = new Error("aborted");
  error.name = "AbortError";
  return error;
}

function isAbortError(error: unknown): boolean {
  return error instanceof Error && error.name === "AbortError";
}

export async function publishEdit(take: LoadedTake, renderer: TakeRenderer, commands: PublishCommands, options: PublishOptions): Promise<PublishResult> {
  const { signal, apiBaseUrl, accessKey } = options;
  const report = (phase: PublishPhase, message: string, fraction: number | null) => options.onProgress?.({ phase, message, fraction });
  const check = () => {
    if (signal.aborted) throw abortError();
  };
  const result: PublishResult = { ok: false, recordingId: null, localMp4Path: null, localMp4Bytes: null, durationSec: null, aborted: false, error: null };
  try {
    report("rendering", "Rendering…", 0);
    const mp4 = await renderer.renderMp4(take, {
      ...options.render,
      signal,
      onProgress: (p) => {
        options.onRenderProgress?.(p);
        if (p.phase === "encoding") report("rendering", p.message, p.fraction);
      },
    });
    result.durationSec = mp4.durationSec;
    if (mp4.ok && mp4.path !== null && mp4.bytes !== null) {
      result.localMp4Path = mp4.path;
      result.localMp4Bytes = mp4.bytes;
    } else {
      result.aborted = mp4.error === EXPORT_CANCELLED || signal.aborted;
      result.error = mp4.error?.trim() ? mp4.error : RENDER_FAILED_TEXT;
      report(result.aborted ? "aborted" : "error", result.error, null);
      return result;
    }
    const mp4Path = mp4.path;
    const mp4Bytes = mp4.bytes;

    check();
    report("thumbnail", "Rendering thumbnail…", null);
    const thumbnail = await renderer.renderThumbnail(take, { ...options.render, signal });

    check();
    report("creating", "Creating recording…", null);
    const created = await commands.createRecording(apiBaseUrl, accessKey);
    result.recordingId = created.recordingId;
    check();

    const plan = await commands.uploadPlan(apiBaseUrl, accessKey, created.recordingId, mp4Bytes, thumbnail.bytes);
    check();

    report("uploading", "Uploading thumbnail…", null);
    await commands.putObject(thumbnail.path, plan.thumbnailUrl);

    report("uploading", "Uploading video…", 0);
    let sent = 0;
    for (const part of plan.resultParts) {
      check();
      await commands.putPart(mp4Path, part.url, part.offset, part.bytes);
      sent += part.bytes;
      report("uploading", "Uploading video…", mp4Bytes > 0 ? sent / mp4Bytes : 1);
    }

    check();
    report("finalizing", "Finalizing…", null);
    check();
    await commands.complete(apiBaseUrl, accessKey, created.recordingId, mp4Bytes, thumbnail.bytes, mp4.durationSec ?? 0, mp4.audioCodec);
    check();

    result.ok = true;
    report("done", "Recording ready.", 1);
    return result;
  } catch (error) {
    result.aborted = isAbortError(error) || signal.aborted;
    result.error = result.aborted ? EXPORT_CANCELLED : error instanceof Error ? error.message : String(error);
    report(result.aborted ? "aborted" : "error", result.error, null);
    return result;
  }
}
