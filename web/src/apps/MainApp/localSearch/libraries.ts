// The two local libraries: what differs between screenshots and recordings on this computer.
import { commands, events, unwrapCommand } from "../../../shell";
import type { LocalLibraryKind } from "./useLocalList";
import { recordingLibraryKey, screenshotLibraryKey, type LocalScreenshot, type LocalVideo } from "./searchStatus";

interface Answer {
  enabled?: boolean;
  total?: number;
  error?: string | null;
}

const list = <T>(value: unknown, member: string) => {
  const a = (value ?? {}) as Answer & Record<string, unknown>;
  const items = Array.isArray(a[member]) ? (a[member] as T[]) : [];
  return { enabled: a.enabled === true, items, total: typeof a.total === "number" ? a.total : items.length, error: a.error ?? null };
};

export const LOCAL_SCREENSHOTS: LocalLibraryKind<LocalScreenshot> = {
  kind: "screenshots",
  search: async (q, limit, offset) => list<LocalScreenshot>(await unwrapCommand(commands.searchLocalScreenshots(q, limit, offset)), "screenshots"),
  idOf: (s) => s.screenshotId,
  key: screenshotLibraryKey,
  progress: (s) => s.indexed,
  changes: (on) => events.screenshotArtifact.listen(on),
  category: "screenshots.local-search",
  failureMessage: "Local screenshot search failed",
  failureText: "Could not search screenshots on this computer.",
  eventsUnavailable: "Screenshot events unavailable",
};

export const LOCAL_RECORDINGS: LocalLibraryKind<LocalVideo> = {
  kind: "recordings",
  search: async (q, limit, offset) => list<LocalVideo>(await unwrapCommand(commands.searchLocalVideos(q, limit, offset)), "videos"),
  idOf: (v) => v.recordingId,
  key: recordingLibraryKey,
  progress: (s) => s.videos.indexedFrames,
  changes: (on) =>
    events.recordingStatus.listen(({ payload }) => {
      const kind = (payload as { kind?: unknown } | null)?.kind;
      if (kind === "stopped" || kind === "finalized") on();
    }),
  category: "recordings.local-search",
  failureMessage: "Local video search failed",
  failureText: "Could not search recordings on this computer.",
  eventsUnavailable: "Recording events unavailable",
};
