// Test doubles for the render flows: a renderer that answers scripted results, publishing
// commands that log their calls, and notices kept as a list.
import type { NoticeAction, PageNotices } from "../components/pageNotices";
import type { ExportOptions, ExportResult, TakeRenderer, ThumbnailResult } from "../apps/ZoomEditorApp/renderTypes";
import type { LoadedTake } from "../apps/ZoomEditorApp/takeLoader";
import type { PublishCommands, UploadPart } from "../apps/ZoomEditorApp/zoomPublish";

export const FAKE_TAKE = { recording: { id: "rec_1" } } as unknown as LoadedTake;

export function rendered(over: Partial<ExportResult> = {}): ExportResult {
  return {
    ok: true,
    path: "/data/Exports/rec_1-zoom-1.mp4",
    bytes: 4000,
    framesEncoded: 300,
    encodeWallClockSec: 2,
    encodeVsRealtime: 2.5,
    durationSec: 5,
    audioCodec: "aac",
    error: null,
    ...over,
  };
}

export function failedRender(error: string | null): ExportResult {
  return rendered({ ok: false, path: null, bytes: null, durationSec: null, audioCodec: null, error });
}

export interface FakeRenderer extends TakeRenderer {
  calls: { kind: "mp4" | "gif" | "thumbnail"; options: ExportOptions }[];
}

// Each render reports a probing and an encoding step, then answers the next scripted result (the
// last one repeats); with `holdUntilAbort` it keeps encoding until its signal is aborted.
export function fakeRenderer(results: ExportResult[] = [rendered()], thumbnail: () => Promise<ThumbnailResult> = async () => ({ path: "/data/Exports/rec_1-thumb-1.jpg", bytes: 120 }), holdUntilAbort = false): FakeRenderer {
  const calls: FakeRenderer["calls"] = [];
  let n = 0;
  const render = (kind: "mp4" | "gif") => async (_take: LoadedTake, options: ExportOptions) => {
    calls.push({ kind, options });
    options.onProgress?.({ phase: "probing", message: "Probing H.264 encoder…", fraction: null, framesEncoded: 0, totalFrames: 0 });
    options.onProgress?.({ phase: "encoding", message: "Encoding 30/60 frames…", fraction: 0.5, framesEncoded: 30, totalFrames: 60 });
    await Promise.resolve();
    const signal = options.signal;
    if (holdUntilAbort && signal && !signal.aborted) await new Promise((resolve) => signal.addEventListener("abort", resolve, { once: true }));
    const result = results[Math.min(n++, results.length - 1)]!;
    return options.signal?.aborted ? failedRender("Export cancelled.") : result;
  };
  return {
    calls,
    renderMp4: render("mp4"),
    renderGif: render("gif"),
    renderThumbnail: async (_take, options) => {
      calls.push({ kind: "thumbnail", options });
      return thumbnail();
    },
  };
}

export function equalParts(count: number, size: number): UploadPart[] {
  return Array.from({ length: count }, (_, i) => ({ number: i + 1, offset: i * size, bytes: size, url: `https://quillo.app/media/part-${i + 1}` }));
}

export interface FakePublish extends PublishCommands {
  log: string[];
  // Runs after each part upload, as (part number).
  afterPart?: (n: number) => void;
  failPart?: { number: number; error: string };
}

export function fakePublish(parts: UploadPart[] = equalParts(4, 1000)): FakePublish {
  const f: FakePublish = {
    log: [],
    createRecording: async (base, key) => {
      f.log.push(`create ${base} ${key}`);
      return { recordingId: "cloud_9" };
    },
    uploadPlan: async (_base, _key, id, mp4, thumb) => {
      f.log.push(`plan ${id} ${mp4} ${thumb}`);
      return { thumbnailUrl: "https://quillo.app/media/thumb", resultParts: parts };
    },
    putObject: async (path, url) => void f.log.push(`object ${path} ${url}`),
    putPart: async (path, url, offset, bytes) => {
      const number = parts.find((p) => p.url === url)?.number ?? 0;
      if (f.failPart?.number === number) throw new Error(f.failPart.error);
      f.log.push(`part ${number} ${path} ${offset} ${bytes}`);
      f.afterPart?.(number);
    },
    complete: async (_base, _key, id, mp4, thumb, duration, audio) => {
      f.log.push(`complete ${id} ${mp4} ${thumb} ${duration} ${audio}`);
      return { status: "processing" };
    },
  };
  return f;
}

export interface ShownNotice {
  id: string;
  kind: "loading" | "success" | "error";
  title: string;
  description?: string;
  action?: NoticeAction;
  progress?: number | null;
}

export interface FakeNotices extends PageNotices {
  // Every notice shown, in order.
  shown: ShownNotice[];
  dismissed: string[];
  last(): ShownNotice | undefined;
}

export function fakeNotices(): FakeNotices {
  const shown: ShownNotice[] = [];
  const dismissed: string[] = [];
  return {
    shown,
    dismissed,
    last: () => shown.at(-1),
    loading: (id, title, o = {}) => void shown.push({ id, kind: "loading", title, action: o.action, progress: o.progress }),
    success: (id, title, o = {}) => void shown.push({ id, kind: "success", title, description: o.description, action: o.action }),
    error: (id, title, o = {}) => void shown.push({ id, kind: "error", title, description: o.description, action: o.action }),
    dismiss: (id) => void dismissed.push(id),
  };
}
