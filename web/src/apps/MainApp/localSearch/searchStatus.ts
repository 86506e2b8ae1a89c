// The offline search status as the pages read it, and the texts the views make of it.
export interface ModelStatus {
  ready: boolean;
  downloading: boolean;
  downloadedBytes: number;
  totalBytes: number;
  error: string | null;
  // False when the build carries no model pins (absent from older programs: configured).
  configured?: boolean;
}

export interface VideoCounts {
  recordings: number;
  indexedFrames: number;
  totalFrames: number;
  failedFrames: number;
  pendingFrames: number;
  pendingRecordings: number;
}

export interface SearchStatus {
  enabled: boolean;
  indexed: number;
  total: number;
  pending: number;
  failed: number;
  indexing: boolean;
  discovering: boolean;
  error: string | null;
  model: ModelStatus;
  videos: VideoCounts;
}

export interface LocalScreenshot {
  createdAt: string;
  isPublic: boolean;
  localArtifactId: string | null;
  localFilePath: string | null;
  originalBytes: number | null;
  previewUrl: string | null;
  screenshotId: string;
  state: string;
  updatedAt: string;
  uploadedAt: string | null;
}

export interface VideoMatch {
  timestampSeconds: number;
  thumbnailPath: string;
}

export interface LocalVideo {
  recordingId: string;
  title: string;
  createdAt: string;
  durationSeconds: number;
  thumbnailPath: string | null;
  matches: VideoMatch[];
}

export const isBusy = (s: SearchStatus) => s.enabled && (s.discovering || s.indexing || s.model.downloading);

export const screenshotLibraryKey = (s: SearchStatus) => [s.total, s.discovering, s.indexing, s.model.ready].join(":");
export const recordingLibraryKey = (s: SearchStatus) =>
  [s.videos.recordings, s.videos.pendingRecordings, s.videos.totalFrames, s.discovering, s.indexing, s.model.ready].join(":");

// Model sizes: KB (at least 1) below a MiB, whole MB below a GiB, else GB with two decimals.
export function modelBytes(bytes: number): string {
  if (bytes < 1_048_576) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  if (bytes < 1_073_741_824) return `${Math.round(bytes / 1_048_576)} MB`;
  return `${(bytes / 1_073_741_824).toFixed(2)} GB`;
}

// A screenshot's size: "—" unless positive, bytes below 1 KB, whole KB below 1 MB, else MB.
export function fileSize(bytes: number | null): string {
  if (bytes === null || !Number.isFinite(bytes) || bytes <= 0) return "—";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

const two = (n: number) => String(n).padStart(2, "0");

// "2026-12-17 09:05" in local time; the text itself when it is not a date.
export function localDate(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// "4:05", or "1:02:03" from an hour on.
export function clockTime(seconds: number): string {
  const s = Math.max(0, Math.round(Number.isFinite(seconds) ? seconds : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  return h > 0 ? `${h}:${two(m)}:${two(s % 60)}` : `${m}:${two(s % 60)}`;
}

export function failureSummary(s: SearchStatus): string | null {
  const parts: string[] = [];
  if (s.failed > 0) parts.push(`${s.failed} ${s.failed === 1 ? "screenshot" : "screenshots"}`);
  if (s.videos.failedFrames > 0) parts.push(`${s.videos.failedFrames} ${s.videos.failedFrames === 1 ? "video frame" : "video frames"}`);
  return parts.length ? `${parts.join(" and ")} couldn’t be indexed` : null;
}

const grouped = (n: number) => n.toLocaleString();

export function countRows(s: SearchStatus): { screenshots: string; recordings: string } {
  const screenshots = s.pending === 0 ? grouped(s.total) : `${grouped(s.indexed)} of ${grouped(s.total)}`;
  const parts: string[] = [];
  const v = s.videos;
  if (v.pendingFrames > 0) parts.push(`${grouped(v.indexedFrames)} of ${grouped(v.indexedFrames + v.pendingFrames)} frames`);
  if (v.pendingRecordings > 0) parts.push(`${grouped(v.pendingRecordings)} ${v.pendingRecordings === 1 ? "recording" : "recordings"} waiting to index`);
  return { screenshots, recordings: parts.length ? parts.join(" · ") : grouped(v.recordings) };
}

export type ProgressKind = "starting" | "model" | "discovering" | "indexing" | "counts" | "done";

export interface ProgressLine {
  kind: ProgressKind;
  text: string | null;
  detail: string | null;
  // 0 to 1, or none for no bar.
  fraction: number | null;
  counts: boolean;
}

export function progressLine(s: SearchStatus): ProgressLine {
  if (!s.enabled) return { kind: "starting", text: "Starting", detail: null, fraction: null, counts: false };
  const m = s.model;
  if (m.downloading) {
    const detail =
      m.downloadedBytes > 0 && m.totalBytes > 0
        ? `${modelBytes(m.downloadedBytes)} of ${modelBytes(m.totalBytes)}`
        : m.downloadedBytes > 0
          ? modelBytes(m.downloadedBytes)
          : null;
    return { kind: "model", text: "Preparing search model", detail, fraction: m.totalBytes > 0 ? m.downloadedBytes / m.totalBytes : null, counts: false };
  }
  if (s.discovering) return { kind: "discovering", text: "Finding screenshots and recordings", detail: null, fraction: null, counts: false };
  if (s.indexing) {
    const done = s.indexed + s.videos.indexedFrames;
    const waiting = s.pending + s.videos.pendingFrames;
    return { kind: "indexing", text: "Indexing", detail: null, fraction: done + waiting > 0 ? done / (done + waiting) : null, counts: true };
  }
  // A build without the model searches by text alone: its counts are text search's, and a model
  // that never comes leaves nothing outstanding.
  const modelAwaited = !m.ready && m.configured !== false;
  if (modelAwaited || s.pending > 0 || s.videos.pendingFrames > 0 || s.videos.pendingRecordings > 0 || s.error || failureSummary(s)) {
    return { kind: "counts", text: null, detail: null, fraction: null, counts: true };
  }
  return { kind: "done", text: "Up to date", detail: null, fraction: null, counts: true };
}

// What the card offers to retry: the model's problem (Retry) or, when idle, the index's.
export function problems(s: SearchStatus): { model: string | null; index: string | null } {
  const busy = s.discovering || s.indexing || s.model.downloading;
  // A build without a model has nothing to download, so nothing to retry.
  const model = busy || s.model.ready || s.model.configured === false ? null : (s.model.error ?? s.error ?? null);
  const index = s.error ?? failureSummary(s);
  return { model, index: busy ? null : index };
}

export const NOT_CONFIGURED_TEXT = "Offline search by meaning is not configured in this build. Text search still works.";

export const percent = (fraction: number) => Math.round(100 * Math.min(1, Math.max(0, fraction)));
