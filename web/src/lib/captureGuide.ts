// The guided first recording, shared by the windows' pages through web storage: the main window
// shows and watches it, the recorder starts the guided take in zoom mode and attaches its id, the
// recorder and the capture picker put it back when the user walks away. Each page caches what it
// read; writers that act on another window's change re-read first.
import { parseJsonRecord } from "./jsonRecord";

export type CaptureGuideStatus = "pending" | "recording" | "edit" | "completed" | "skipped";

export interface CaptureGuide {
  status: CaptureGuideStatus;
  startedAt?: string;
  recordingId?: string;
  dismissed?: boolean;
}

export const CAPTURE_GUIDE_KEY = "quillo.capture-guide";
export const ZOOM_ONCE_KEY = "quillo.capture-guide.zoom-once";
export const FIRST_RUN_KEY = "quillo.first-run-pending";

const STATUSES: ReadonlySet<string> = new Set(["pending", "recording", "edit", "completed", "skipped"]);

export function parseCaptureGuide(text: string | null): CaptureGuide | null {
  const v = parseJsonRecord(text);
  if (v === null) return null;
  if (typeof v.status !== "string" || !STATUSES.has(v.status)) return null;
  const guide: CaptureGuide = { status: v.status as CaptureGuideStatus };
  if (typeof v.startedAt === "string") guide.startedAt = v.startedAt;
  if (typeof v.recordingId === "string") guide.recordingId = v.recordingId;
  if (v.dismissed === true) guide.dismissed = true;
  return guide;
}

export function sameCaptureGuide(a: CaptureGuide | null, b: CaptureGuide | null): boolean {
  if (a === null || b === null) return a === b;
  return a.status === b.status && a.startedAt === b.startedAt && a.recordingId === b.recordingId && !!a.dismissed === !!b.dismissed;
}

export interface CaptureGuideStore {
  get(): CaptureGuide | null;
  subscribe(listener: () => void): () => void;
  refresh(): CaptureGuide | null;
  ensurePending(): void;
  startRecording(): void;
  attachRecordingId(id: string): void;
  markRecorded(id: string): void;
  setStatus(status: CaptureGuideStatus): void;
  dismiss(): void;
  resetRecordingStep(): void;
  setZoomOnce(): void;
  testZoomOnce(): boolean;
  removeZoomOnce(): void;
  setFirstRun(): void;
  consumeFirstRun(): boolean;
  removeFirstRun(): void;
}

function safe<T>(fn: () => T, fallback: T): T {
  try {
    return fn();
  } catch {
    return fallback;
  }
}

export function createCaptureGuideStore(storage: () => Storage = () => localStorage, now: () => Date = () => new Date()): CaptureGuideStore {
  let cached: CaptureGuide | null = null;
  let loaded = false;
  const listeners = new Set<() => void>();

  const read = () => parseCaptureGuide(safe(() => storage().getItem(CAPTURE_GUIDE_KEY), null));
  const notify = () => {
    for (const l of [...listeners]) l();
  };
  const write = (guide: CaptureGuide) => {
    cached = guide;
    loaded = true;
    safe(() => storage().setItem(CAPTURE_GUIDE_KEY, JSON.stringify(guide)), undefined);
    notify();
  };
  const get = () => {
    if (!loaded) {
      cached = read();
      loaded = true;
    }
    return cached;
  };
  const refresh = () => {
    const fresh = read();
    const before = get();
    if (!sameCaptureGuide(before, fresh)) {
      cached = fresh;
      notify();
    }
    return cached;
  };
  const flag = {
    set: (key: string) => safe(() => storage().setItem(key, "1"), undefined),
    has: (key: string) => safe(() => storage().getItem(key) !== null, false),
    remove: (key: string) => safe(() => storage().removeItem(key), undefined),
  };

  return {
    get,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    refresh,
    ensurePending() {
      if (refresh() === null) write({ status: "pending" });
    },
    startRecording() {
      write({ status: "recording", startedAt: now().toISOString() });
    },
    attachRecordingId(id) {
      const g = refresh();
      if (g?.status === "recording") write({ ...g, recordingId: id });
    },
    markRecorded(id) {
      const g = get();
      if (g?.status === "recording") write({ ...g, recordingId: id, status: "edit" });
    },
    setStatus(status) {
      const g = get();
      if (g && g.status !== status) write({ ...g, status });
    },
    dismiss() {
      const g = get();
      if (g) write({ ...g, dismissed: true });
    },
    resetRecordingStep() {
      flag.remove(ZOOM_ONCE_KEY);
      const g = refresh();
      if (g?.status === "recording") write(g.dismissed ? { status: "pending", dismissed: true } : { status: "pending" });
    },
    setZoomOnce: () => flag.set(ZOOM_ONCE_KEY),
    testZoomOnce: () => flag.has(ZOOM_ONCE_KEY),
    removeZoomOnce: () => flag.remove(ZOOM_ONCE_KEY),
    setFirstRun: () => flag.set(FIRST_RUN_KEY),
    consumeFirstRun() {
      const was = flag.has(FIRST_RUN_KEY);
      flag.remove(FIRST_RUN_KEY);
      return was;
    },
    removeFirstRun: () => flag.remove(FIRST_RUN_KEY),
  };
}

// This page's store.
export const captureGuide: CaptureGuideStore = createCaptureGuideStore();
