// The main window's watchers of the guided recording: whether the take it started was recorded
// (or ended without a take), whether a first export or share has happened, and the check at
// start-up for a take that finished while the page was not running.
import { onWindowShown } from "../../../lib/windowShown";
import { commands, events } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import type { UnlistenFn } from "../../../shell/events";
import { recordDebugLog } from "../../../lib/debugLog";
import type { CaptureGuide, CaptureGuideStore } from "../../../lib/captureGuide";
import { withAnalyticsFunnel } from "../../../lib/analytics";

export const WATCH_INTERVAL_MS = 1_000;

interface StatusRecord {
  recordingId?: unknown;
  status?: unknown;
  zoomMode?: unknown;
  startedAtUnixMs?: unknown;
  pid?: unknown;
}
interface TakeRecord {
  id?: unknown;
  hasVideoInit?: unknown;
  videoSegmentCount?: unknown;
  modifiedMs?: unknown;
}

export type GuideDecision = { kind: "ended" } | { kind: "recorded"; id: string } | null;

const usableTake = (t: TakeRecord) => t.hasVideoInit === true && typeof t.videoSegmentCount === "number" && t.videoSegmentCount > 0;

// One look at the guided recording; null when nothing can be decided yet.
export async function checkGuidedRecording(guide: CaptureGuide): Promise<GuideDecision> {
  const startedMs = Date.parse(guide.startedAt ?? "");
  try {
    const status = (await unwrapCommand(commands.getRecordingStatus(guide.recordingId ?? null))) as StatusRecord | null;
    if (!status || status.zoomMode !== true) return null;
    if (typeof status.startedAtUnixMs !== "number" || status.startedAtUnixMs < startedMs) return null;
    if (status.status === "canceled" || status.status === "failed") return { kind: "ended" };
    if (status.status !== "finalized" || (status.pid !== null && status.pid !== undefined)) return null;
    const takes = (await unwrapCommand(commands.zoomListRecordings())) as TakeRecord[];
    const take = (Array.isArray(takes) ? takes : []).find((t) => t.id === status.recordingId);
    if (!take || !usableTake(take) || typeof take.id !== "string") return null;
    return { kind: "recorded", id: take.id };
  } catch (error) {
    recordDebugLog("warn", "capture.guide", "Guided recording read failed", { error: String(error) });
    return null;
  }
}

// Watches while started and the guide is "recording"; stop() ends it.
export function watchGuidedRecording(store: CaptureGuideStore): () => void {
  let stopped = false;
  let running = false;
  let unlisten: UnlistenFn | null = null;
  const run = async () => {
    const guide = store.get();
    if (running || stopped || guide?.status !== "recording" || !guide.startedAt) return;
    running = true;
    try {
      const decision = await checkGuidedRecording(guide);
      if (stopped) return;
      store.refresh();
      if (decision?.kind === "ended") store.resetRecordingStep();
      else if (decision?.kind === "recorded") {
        store.markRecorded(decision.id);
        withAnalyticsFunnel((f) => f.reportOnboardingStep("guide_recorded"));
      }
    } finally {
      running = false;
    }
  };
  const timer = setInterval(() => void run(), WATCH_INTERVAL_MS);
  events.recordingStatus
    .listen(() => void run())
    .then(
      (fn) => {
        if (stopped) fn();
        else unlisten = fn;
      },
      (error: unknown) => recordDebugLog("warn", "capture.guide", "Recording status events are unavailable", { error: String(error) }),
    );
  void run();
  return () => {
    stopped = true;
    clearInterval(timer);
    unlisten?.();
  };
}

// While the guide is "edit": the first export or share anywhere completes it.
export function watchFirstActivation(store: CaptureGuideStore): () => void {
  let stopped = false;
  let reading = false;
  const read = async () => {
    if (reading || stopped) return;
    reading = true;
    try {
      const state = (await unwrapCommand(commands.analyticsStateRead())) as { productionActivatedAt?: unknown } | null;
      if (!stopped && state?.productionActivatedAt && store.get()?.status === "edit") {
        store.setStatus("completed");
        withAnalyticsFunnel((f) => f.reportOnboardingStep("guide_completed"));
      }
    } catch (error) {
      recordDebugLog("warn", "capture.guide", "Activation read failed", { error: String(error) });
    } finally {
      reading = false;
    }
  };
  const stopShown = onWindowShown(() => void read());
  void read();
  return () => {
    stopped = true;
    stopShown();
  };
}

// Once when the page starts: a guided take that finished while no main page ran.
export async function reconcileGuideAtStartup(store: CaptureGuideStore): Promise<void> {
  const guide = store.refresh();
  if (guide?.status !== "recording") return;
  const startedMs = Date.parse(guide.startedAt ?? "");
  if (!guide.startedAt || Number.isNaN(startedMs)) {
    store.resetRecordingStep();
    return;
  }
  let status: StatusRecord | null = null;
  try {
    status = (await unwrapCommand(commands.getRecordingStatus(guide.recordingId ?? null))) as StatusRecord | null;
  } catch (error) {
    recordDebugLog("warn", "capture.guide", "Recording status read failed", { error: String(error) });
  }
  if (status && typeof status.startedAtUnixMs === "number" && status.startedAtUnixMs >= startedMs) return;
  let takes: TakeRecord[] = [];
  try {
    const list = await unwrapCommand(commands.zoomListRecordings());
    takes = (Array.isArray(list) ? (list as TakeRecord[]) : []).filter(usableTake);
  } catch (error) {
    recordDebugLog("warn", "capture.guide", "Local recording list read failed", { error: String(error) });
  }
  let take: TakeRecord | undefined;
  if (guide.recordingId) take = takes.find((t) => t.id === guide.recordingId);
  else {
    for (const t of takes) {
      if (typeof t.modifiedMs !== "number" || t.modifiedMs < startedMs) continue;
      if (!take || t.modifiedMs > (take.modifiedMs as number)) take = t;
    }
  }
  if (!take || typeof take.id !== "string") {
    store.resetRecordingStep();
    return;
  }
  store.markRecorded(take.id);
  withAnalyticsFunnel((f) => f.reportOnboardingStep("guide_recorded"));
}
