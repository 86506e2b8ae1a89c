// The main window's two cloud lists and their item actions. A list is active while the user is
// signed in, its page is shown and its library switch is on "Uploaded"; a change of reference,
// web address or sign-in empties both.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { dismissToast as dismiss, toast } from "../../../components";
import { commands, events } from "../../../shell/generated/commands";
import { CommandError, unwrapCommand } from "../../../shell/errors";
import { listenUntilCleanup } from "../../../shell/events";
import { recordDebugLog } from "../../../lib/debugLog";
import { createOutcomeCapture, reportShareCreated, type ShareProperties } from "../../../lib/analytics";
import { storedKeyProblem } from "../../../lib/credentials";
import { friendlyErrorText } from "../friendlyErrorText";
import type { SignInSnapshot } from "../signInState";
import { createCloudList, PAGE_SIZE, type CloudList, type ListState } from "./cloudList";
import {
  recordingThumbnail,
  sameRecording,
  sameScreenshot,
  screenshotPreview,
  type DesktopRecording,
  type DesktopScreenshot,
} from "./records";

export type LibraryChoice = "local" | "uploaded";

// The text of a failed action: the command's own, else the action's sentence.
export function actionFailureText(error: unknown, fallback: string): string {
  let text: string | null = null;
  if (error instanceof CommandError) {
    const d = error.detail;
    text = typeof d === "string" ? d : d && typeof d === "object" && typeof (d as { message?: unknown }).message === "string" ? (d as { message: string }).message : null;
  } else if (error instanceof Error) text = error.message;
  else if (typeof error === "string") text = error;
  return text && text.trim() !== "" ? friendlyErrorText(text) : fallback;
}

export const notifyError = (title: string) => toast({ title, tone: "error", durationMs: Infinity });

interface Auth {
  accessKey: string;
  apiBaseUrl: string;
}

export interface CloudLibraries {
  recordings: CloudList<DesktopRecording>;
  screenshots: CloudList<DesktopScreenshot>;
  recordingsState: ListState<DesktopRecording>;
  screenshotsState: ListState<DesktopScreenshot>;
  localTakeIds: ReadonlySet<string>;
  savingRecordingIds: ReadonlySet<string>;
  renameRecording(item: DesktopRecording, title: string | null): Promise<boolean>;
  setRecordingVisibility(item: DesktopRecording, isPublic: boolean): Promise<boolean>;
  deleteRecording(item: DesktopRecording): Promise<boolean>;
  saveRecordingVideo(item: DesktopRecording): Promise<void>;
  setScreenshotVisibility(item: DesktopScreenshot, isPublic: boolean): Promise<boolean>;
  deleteScreenshot(item: DesktopScreenshot): Promise<boolean>;
  // The stored reference and web address for a command, or null after telling the user.
  authFor(signInMessage: string): Auth | null;
  resetAll(): void;
}

export function useCloudLibraries({
  auth,
  webUrl,
  page,
  recordingsChoice,
  screenshotsChoice,
}: {
  auth: SignInSnapshot;
  webUrl: string;
  page: string;
  recordingsChoice: LibraryChoice;
  screenshotsChoice: LibraryChoice;
}): CloudLibraries {
  const authRef = useRef({ accessKey: auth.accessKey, webUrl });
  authRef.current = { accessKey: auth.accessKey, webUrl };
  const keyProblem = useCallback(() => {
    const key = authRef.current.accessKey;
    return key === "" ? "Sign in again to continue." : storedKeyProblem(key);
  }, []);

  const lists = useMemo(() => {
    const request = (cursor: string | null, limit: number) => ({
      accessKey: authRef.current.accessKey,
      apiBaseUrl: authRef.current.webUrl,
      cursor,
      limit,
    });
    const recordings = createCloudList<DesktopRecording>({
      label: "Recordings request",
      idOf: (r) => r.recordingId,
      same: sameRecording,
      linkOf: (r) => recordingThumbnail(r, authRef.current.webUrl),
      withLink: (r, fresh) => ({ ...r, thumbnailUrl: fresh.thumbnailUrl, state: fresh.state }),
      keyProblem,
      fetchPage: async (cursor, limit) => {
        const result = (await unwrapCommand(commands.listRecordings(request(cursor, limit)))) as unknown as {
          recordings: DesktopRecording[];
          nextCursor: string | null;
        };
        return { items: result.recordings, nextCursor: result.nextCursor };
      },
    });
    const screenshots = createCloudList<DesktopScreenshot>({
      label: "Screenshots request",
      idOf: (s) => s.screenshotId,
      same: sameScreenshot,
      linkOf: (s) => screenshotPreview(s, authRef.current.webUrl),
      withLink: (s, fresh) => ({ ...s, previewUrl: fresh.previewUrl, uploadedAt: fresh.uploadedAt, updatedAt: fresh.updatedAt, state: fresh.state }),
      keyProblem,
      fetchPage: async (cursor, limit) => {
        const result = (await unwrapCommand(commands.listScreenshots(request(cursor, limit)))) as unknown as {
          screenshots: DesktopScreenshot[];
          nextCursor: string | null;
        };
        return { items: result.screenshots, nextCursor: result.nextCursor };
      },
    });
    return { recordings, screenshots };
  }, [keyProblem]);
  const { recordings, screenshots } = lists;
  const recordingsState = useSyncExternalStore(recordings.subscribe, recordings.getSnapshot);
  const screenshotsState = useSyncExternalStore(screenshots.subscribe, screenshots.getSnapshot);

  const signedIn = auth.user !== null;
  const listKey = `${auth.accessKey}\n${webUrl}\n${PAGE_SIZE}\n${signedIn}`;
  const lastKey = useRef(listKey);
  useEffect(() => {
    if (lastKey.current === listKey) return;
    lastKey.current = listKey;
    recordings.reset();
    screenshots.reset();
  }, [listKey, recordings, screenshots]);

  const recordingsActive = signedIn && page === "recordings" && recordingsChoice === "uploaded";
  const screenshotsActive = signedIn && page === "screenshots" && screenshotsChoice === "uploaded";
  useEffect(() => {
    if (!recordingsActive) return;
    recordings.activate(listKey);
    return () => recordings.deactivate();
  }, [recordingsActive, listKey, recordings]);
  useEffect(() => {
    if (!screenshotsActive) return;
    screenshots.activate(listKey);
    return () => screenshots.deactivate();
  }, [screenshotsActive, listKey, screenshots]);
  useEffect(() => {
    const refresh = () => {
      recordings.scheduleRefresh();
      screenshots.scheduleRefresh();
    };
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    return () => {
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
    };
  }, [recordings, screenshots]);

  // The takes whose editing data is on this computer.
  const [localTakeIds, setLocalTakeIds] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    if (!signedIn) return;
    let live = true;
    const ask = () =>
      unwrapCommand(commands.zoomLocalRecordingIds()).then(
        (ids) => live && setLocalTakeIds(new Set(Array.isArray(ids) ? ids : [])),
        (error: unknown) => recordDebugLog("warn", "library.local-takes", "Could not list local takes", { error: String(error) }),
      );
    void ask();
    window.addEventListener("focus", ask);
    const stop = listenUntilCleanup(() =>
      events.recordingStatus.listen(({ payload }) => {
        const kind = (payload as { kind?: unknown } | null)?.kind;
        if (kind === "stopped" || kind === "finalized") void ask();
      }),
    );
    return () => {
      live = false;
      window.removeEventListener("focus", ask);
      stop();
    };
  }, [signedIn]);

  const authFor = useCallback(
    (signInMessage: string): Auth | null => {
      const problem = auth.hasUsableStoredAccessKey ? null : (storedKeyProblem(authRef.current.accessKey) ?? signInMessage);
      if (problem !== null) {
        notifyError(problem);
        return null;
      }
      return { accessKey: authRef.current.accessKey, apiBaseUrl: authRef.current.webUrl };
    },
    [auth.hasUsableStoredAccessKey],
  );

  const share = (id: string, media: ShareProperties["media_type"], wasPublic: boolean, result: "ok" | "failed") => {
    if (wasPublic) return;
    const properties: ShareProperties = { media_type: media, operation: "make_public", source: "library" };
    const capture = createOutcomeCapture();
    if (result === "ok") void reportShareCreated(`${media}:${id}`, properties, capture);
    else void capture("share_failed", { ...properties }).catch(() => undefined);
  };

  const [savingRecordingIds, setSaving] = useState<ReadonlySet<string>>(new Set());
  const saving = useRef(new Set<string>());

  const deleteItem = async <T,>(
    list: CloudList<T>,
    id: string,
    texts: { signIn: string; notDeleted: string; failed: string },
    call: (a: Auth) => Promise<unknown>,
  ): Promise<boolean> => {
    const a = authFor(texts.signIn);
    if (!a) return false;
    list.setDeleting(id, true);
    try {
      const result = (await call(a)) as { deleted?: unknown } | null;
      if (result?.deleted === true) {
        list.removeItem(id);
        return true;
      }
      notifyError(texts.notDeleted);
      return false;
    } catch (error) {
      notifyError(actionFailureText(error, texts.failed));
      return false;
    } finally {
      list.setDeleting(id, false);
    }
  };

  // Share or make private; the card takes the answered visibility.
  const changeVisibility = async <T extends { isPublic: boolean }>(
    list: CloudList<T>,
    id: string,
    media: ShareProperties["media_type"],
    wasPublic: boolean,
    isPublic: boolean,
    call: (a: Auth) => Promise<unknown>,
  ): Promise<boolean> => {
    const a = authFor("Sign in again to update sharing.");
    if (!a) return false;
    try {
      const result = (await call(a)) as { isPublic?: unknown } | null;
      const now = result?.isPublic === true;
      list.patchItem(id, (item) => ({ ...item, isPublic: now }));
      if (now) share(id, media, wasPublic, "ok");
      return true;
    } catch (error) {
      if (isPublic) share(id, media, wasPublic, "failed");
      notifyError(actionFailureText(error, `Could not update ${media} sharing.`));
      return false;
    }
  };

  return {
    recordings,
    screenshots,
    recordingsState,
    screenshotsState,
    localTakeIds,
    savingRecordingIds,
    authFor,
    resetAll() {
      recordings.reset();
      screenshots.reset();
    },
    async renameRecording(item, title) {
      const a = authFor("Sign in again to rename recordings.");
      if (!a) return false;
      try {
        const result = (await unwrapCommand(commands.renameRecording({ ...a, recordingId: item.recordingId, title }))) as { title?: unknown } | null;
        const next = typeof result?.title === "string" ? result.title : null;
        recordings.patchItem(item.recordingId, (r) => ({ ...r, title: next }));
        toast({ title: "Recording renamed", tone: "success" });
        return true;
      } catch (error) {
        notifyError(actionFailureText(error, "Could not rename recording."));
        return false;
      }
    },
    setRecordingVisibility: (item, isPublic) =>
      changeVisibility(recordings, item.recordingId, "recording", item.isPublic, isPublic, (a) =>
        unwrapCommand(commands.setRecordingVisibility({ ...a, isPublic, recordingId: item.recordingId })),
      ),
    deleteRecording: (item) =>
      deleteItem(
        recordings,
        item.recordingId,
        { signIn: "Sign in again to delete recordings.", notDeleted: "Recording was not deleted.", failed: "Could not delete recording." },
        (a) => unwrapCommand(commands.deleteRecording({ ...a, recordingId: item.recordingId })),
      ),
    async saveRecordingVideo(item) {
      if (saving.current.has(item.recordingId)) return;
      const a = authFor("Sign in again to save videos.");
      if (!a) return;
      saving.current.add(item.recordingId);
      setSaving(new Set(saving.current));
      const notice = toast({ title: "Saving video", tone: "info", durationMs: Infinity });
      try {
        const result = (await unwrapCommand(commands.saveRecordingVideo({ ...a, recordingId: item.recordingId }))) as {
          kind?: unknown;
          path?: unknown;
          message?: unknown;
        } | null;
        dismiss(notice);
        if (result?.kind === "saved") toast({ title: "Video saved", description: String(result.path ?? ""), tone: "success" });
        else if (result?.kind === "failed") notifyError(actionFailureText(String(result.message ?? ""), "Could not save the recording video."));
      } catch (error) {
        dismiss(notice);
        notifyError(actionFailureText(error, "Could not save the recording video."));
      } finally {
        saving.current.delete(item.recordingId);
        setSaving(new Set(saving.current));
      }
    },
    setScreenshotVisibility: (item, isPublic) =>
      changeVisibility(screenshots, item.screenshotId, "screenshot", item.isPublic, isPublic, (a) =>
        unwrapCommand(commands.setScreenshotVisibility({ ...a, isPublic, screenshotId: item.screenshotId })),
      ),
    deleteScreenshot: (item) =>
      deleteItem(
        screenshots,
        item.screenshotId,
        { signIn: "Sign in again to delete screenshots.", notDeleted: "Screenshot was not deleted.", failed: "Could not delete screenshot." },
        (a) => unwrapCommand(commands.deleteScreenshot({ ...a, screenshotId: item.screenshotId })),
      ),
  };
}
