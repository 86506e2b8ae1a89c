// The onboarding view's permission checks and requests: a check joins one that runs, the view
// polls every 2 s after a check while something it shows is missing, and a request waits 1 s for
// the system to settle before it checks again. Nothing lands after the view closed.
import { createSnapshotStore } from "../../../lib/snapshotStore";
import { commands } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import { recordDebugLog } from "../../../lib/debugLog";
import { errorTextOf } from "../friendlyErrorText";
import { withAnalyticsFunnel } from "../../../lib/analytics";
import type { CapturePermissions as ReportedPermissions } from "../../../lib/analyticsFunnel";

export type MediaStatus = "granted" | "denied" | "notDetermined" | "restricted";

export interface CapturePermissions extends ReportedPermissions {
  camera: MediaStatus;
  microphone: MediaStatus;
}

// Anything unknown reads as not yet asked, so the view offers to ask.
export function parsePermissions(value: unknown): CapturePermissions {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const media = (x: unknown): MediaStatus =>
    x === "granted" || x === "denied" || x === "restricted" || x === "notDetermined" ? x : "notDetermined";
  return { screenRecording: v.screenRecording === true, camera: media(v.camera), microphone: media(v.microphone) };
}

// Each check's statuses go to the funnel in the background.
export function reportPermissions(permissions: CapturePermissions): void {
  withAnalyticsFunnel((f) => f.reportPermissionResults(permissions));
}

export const POLL_MS = 2_000;
export const SETTLE_MS = 1_000;

export type PermissionName = "screenRecording" | "camera";

export interface PermissionsSnapshot {
  permissions: CapturePermissions | null;
  error: string | null;
  busy: PermissionName | null;
}

export interface PermissionsModel {
  getSnapshot(): PermissionsSnapshot;
  subscribe(listener: () => void): () => void;
  open(): void;
  close(): void;
  check(): Promise<void>;
  request(permission: PermissionName): Promise<void>;
  openSettings(pane: PermissionName): Promise<void>;
}

const allShownGranted = (p: CapturePermissions | null) => !!p && p.screenRecording && p.camera === "granted";

export function createPermissionsModel(): PermissionsModel {
  const store = createSnapshotStore<PermissionsSnapshot>({ permissions: null, error: null, busy: null });
  let openNow = false;
  let generation = 0;
  let running: Promise<void> | null = null;
  let pollTimer: ReturnType<typeof setTimeout> | null = null;
  const set = store.set;
  const clearPoll = () => {
    if (pollTimer !== null) clearTimeout(pollTimer);
    pollTimer = null;
  };

  const check = (): Promise<void> => {
    if (running) return running;
    const gen = generation;
    running = (async () => {
      try {
        const value = await unwrapCommand(commands.getCapturePermissions());
        if (gen !== generation) return;
        const permissions = parsePermissions(value);
        set({ permissions, error: null });
        reportPermissions(permissions);
      } catch (error) {
        if (gen !== generation) return;
        recordDebugLog("error", "onboarding.permissions", "Permission check failed", { error: String(error) });
        set({ error: errorTextOf(error) ?? String(error) });
      } finally {
        running = null;
        if (gen === generation && openNow && !allShownGranted(store.get().permissions)) {
          clearPoll();
          pollTimer = setTimeout(() => {
            pollTimer = null;
            void check();
          }, POLL_MS);
        }
      }
    })();
    return running;
  };

  return {
    getSnapshot: store.get,
    subscribe: store.subscribe,
    open() {
      if (openNow) return;
      openNow = true;
      generation += 1;
      running = null;
      void check();
    },
    close() {
      openNow = false;
      generation += 1;
      clearPoll();
    },
    check,
    async request(permission) {
      if (store.get().busy !== null) return;
      const gen = generation;
      recordDebugLog("info", "onboarding.permissions", "Requesting permission", { permission });
      set({ busy: permission, error: null });
      try {
        if (permission === "screenRecording") await unwrapCommand(commands.requestScreenRecordingAccess());
        else await unwrapCommand(commands.requestCameraAccess());
        await new Promise((r) => setTimeout(r, SETTLE_MS));
        if (gen === generation && openNow) await check();
      } catch (error) {
        recordDebugLog("error", "onboarding.permissions", "Permission request failed", { error: String(error), permission });
        if (gen === generation) set({ error: errorTextOf(error) ?? String(error) });
      } finally {
        set({ busy: null });
      }
    },
    async openSettings(pane) {
      recordDebugLog("info", "onboarding.permissions", "Opening System Settings", { pane });
      try {
        await unwrapCommand(commands.openPrivacySettings(pane));
      } catch (error) {
        recordDebugLog("error", "onboarding.permissions", "System Settings open failed", { error: String(error), pane });
        set({ error: errorTextOf(error) ?? String(error) });
      }
    },
  };
}
