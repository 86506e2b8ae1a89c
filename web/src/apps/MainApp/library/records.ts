// The cloud library's records as the cards read them: names, badges, durations, sizes and the
// links built from the web address.

export interface DesktopRecording {
  createdAt: string;
  isPublic: boolean;
  manifestSummary: { totalDuration: number } | null;
  finalizationProof: { durationSeconds: number } | null;
  modalJobStatus: string | null;
  recordingId: string;
  sourceVideo: { fileName: string } | null;
  state: string;
  thumbnailUrl: string | null;
  title: string | null;
  updatedAt: string;
  workflowStatus: string | null;
}

export interface DesktopScreenshot {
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

const pad = (n: number) => String(n).padStart(2, "0");

// "2026-12-17 18:05" in local time; the text itself when it is no date.
export function localDateTime(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function localTime(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : `${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

const base = (webUrl: string) => webUrl.replace(/\/+$/, "");

export function encodeSegment(text: string): string {
  return Array.from(new TextEncoder().encode(text), (b) => {
    const c = String.fromCharCode(b);
    return /[A-Za-z0-9\-._~]/.test(c) ? c : `%${b.toString(16).toUpperCase().padStart(2, "0")}`;
  }).join("");
}

export const shareLink = (webUrl: string, id: string) => `${base(webUrl)}/share/${encodeSegment(id)}`;

// ---- Recordings ----

export const defaultRecordingName = (r: Pick<DesktopRecording, "createdAt">) => `Recording ${localDateTime(r.createdAt)}`;

export function recordingName(r: DesktopRecording): string {
  return r.title?.trim() || r.sourceVideo?.fileName || defaultRecordingName(r);
}

const KNOWN_STATES = new Set(["created", "imported", "uploaded", "validation_failed", "finalizing", "finalized", "finalization_failed"]);
export const STALL_MS = 10 * 60 * 1000;

export type RecordingBadge = { kind: "ready" } | { kind: "error"; text: "Error" } | { kind: "processing"; text: string; hint: string | null };

export function recordingBadge(r: DesktopRecording, now: number = Date.now()): RecordingBadge {
  if (r.workflowStatus === "failed" || r.modalJobStatus === "failed") return { kind: "error", text: "Error" };
  if (!KNOWN_STATES.has(r.state)) {
    const words = r.state.split("_").filter(Boolean).map((w) => w.charAt(0).toUpperCase() + w.slice(1));
    return { kind: "processing", text: words.join(" "), hint: null };
  }
  if (r.state === "finalized") return { kind: "ready" };
  if (r.state === "validation_failed" || r.state === "finalization_failed") return { kind: "error", text: "Error" };
  const updated = new Date(r.updatedAt).getTime();
  const stalled = !Number.isNaN(updated) && now - updated >= STALL_MS;
  return { kind: "processing", text: "Processing", hint: stalled ? `No progress since ${localTime(r.updatedAt)}` : null };
}

export function recordingThumbnail(r: DesktopRecording, webUrl: string): string | null {
  if (r.state !== "finalized") return null;
  return r.thumbnailUrl ?? `${base(webUrl)}/api/recordings/${encodeSegment(r.recordingId)}/assets/thumbnail.jpg`;
}

export function formatDuration(seconds: number | null | undefined): string | null {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds) || seconds < 0) return null;
  const total = Math.round(seconds);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${pad(m)}:${pad(s)}` : `${m}:${pad(s)}`;
}

export const recordingDuration = (r: DesktopRecording) => formatDuration(r.finalizationProof?.durationSeconds ?? r.manifestSummary?.totalDuration);

export const recordingViewerLink = (webUrl: string, id: string) => `${base(webUrl)}/recordings/${encodeSegment(id)}`;

export function sameRecording(a: DesktopRecording, b: DesktopRecording): boolean {
  return (
    a.recordingId === b.recordingId &&
    a.isPublic === b.isPublic &&
    a.state === b.state &&
    a.title === b.title &&
    a.thumbnailUrl === b.thumbnailUrl &&
    a.updatedAt === b.updatedAt &&
    (a.manifestSummary?.totalDuration ?? null) === (b.manifestSummary?.totalDuration ?? null)
  );
}

// ---- Screenshots ----

export const screenshotName = (s: Pick<DesktopScreenshot, "createdAt">) => `Screenshot ${localDateTime(s.createdAt)}`;

export function formatBytes(bytes: number | null | undefined): string {
  if (bytes === null || bytes === undefined || !(bytes > 0)) return "—";
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

export function screenshotPreview(s: DesktopScreenshot, webUrl: string): string | null {
  if (s.state !== "uploaded") return null;
  if (s.previewUrl) return s.previewUrl;
  const version = s.uploadedAt ?? s.updatedAt ?? s.createdAt;
  return `${base(webUrl)}/api/screenshots/${encodeSegment(s.screenshotId)}/original?v=${encodeSegment(version)}`;
}

export const screenshotImageUrl = (webUrl: string, id: string) => `${base(webUrl)}/api/screenshots/${encodeSegment(id)}/original`;

export function sameScreenshot(a: DesktopScreenshot, b: DesktopScreenshot): boolean {
  return (
    a.screenshotId === b.screenshotId &&
    a.createdAt === b.createdAt &&
    a.localArtifactId === b.localArtifactId &&
    a.localFilePath === b.localFilePath &&
    a.originalBytes === b.originalBytes &&
    a.isPublic === b.isPublic &&
    a.previewUrl === b.previewUrl &&
    a.state === b.state &&
    a.updatedAt === b.updatedAt &&
    a.uploadedAt === b.uploadedAt
  );
}
