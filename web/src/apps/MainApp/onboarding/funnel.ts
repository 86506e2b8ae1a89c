// The onboarding funnel: analytics-state records and the product events they trigger.
import { applyAnalyticsStateOp, trackProductEvent } from "../../../lib/analytics";
import { commands } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import { recordDebugLog } from "../../../lib/debugLog";

export interface CapturePermissions {
  screenRecording: boolean;
  camera: MediaStatus;
  microphone: MediaStatus;
}
export type MediaStatus = "granted" | "denied" | "notDetermined" | "restricted";

function warn(event: string, error: unknown) {
  recordDebugLog("warn", "analytics", `${event} failed`, { error: String(error) });
}

function changed(applied: unknown): boolean {
  return !!applied && typeof applied === "object" && (applied as { changed?: unknown }).changed === true;
}

export function parsePermissions(value: unknown): CapturePermissions {
  const v = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const media = (x: unknown): MediaStatus =>
    x === "granted" || x === "denied" || x === "restricted" || x === "notDetermined" ? x : "notDetermined";
  return { screenRecording: v.screenRecording === true, camera: media(v.camera), microphone: media(v.microphone) };
}

function mediaFunnelStatus(s: MediaStatus): string {
  if (s === "granted") return "granted";
  if (s === "notDetermined") return "not_determined";
  return "denied";
}

// Fire and forget: never disturbs the view.
export function recordPermissionStatuses(p: CapturePermissions): void {
  const rows: Array<[string, string]> = [
    ["screen_recording", p.screenRecording ? "granted" : "denied"],
    ["camera", mediaFunnelStatus(p.camera)],
    ["microphone", mediaFunnelStatus(p.microphone)],
  ];
  for (const [permission, status] of rows) {
    applyAnalyticsStateOp({ op: "setPermissionStatus", permission, status }).then(
      (applied) => {
        if (changed(applied)) trackProductEvent("permission_result", { permission, status });
      },
      (error: unknown) => warn("permission_result", error),
    );
  }
}

export function markOnboardingStarted(entry: "signed_out" | "fresh_install" | "reopened"): void {
  applyAnalyticsStateOp({ op: "markOnboardingStarted", entry, at: new Date().toISOString() }).then(
    (applied) => {
      if (changed(applied)) trackProductEvent("onboarding_started", { entry });
    },
    (error: unknown) => warn("onboarding_started", error),
  );
}

// The signed-out entry: "signed_out" once a sign-in was recorded before, else "fresh_install".
export async function markSignedOutEntry(): Promise<void> {
  try {
    const state = (await unwrapCommand(commands.analyticsStateRead())) as { stepsDone?: unknown } | null;
    const steps = Array.isArray(state?.stepsDone) ? state.stepsDone : [];
    markOnboardingStarted(steps.includes("signed_in") ? "signed_out" : "fresh_install");
  } catch (error) {
    warn("onboarding_started", error);
  }
}

export function secondsSince(startedAt: unknown, now: number = Date.now()): number {
  if (typeof startedAt !== "string") return 0;
  const t = Date.parse(startedAt);
  if (Number.isNaN(t) || Number.isNaN(now)) return 0;
  return Math.max(0, Math.round((now - t) / 1000));
}

// "onboarding_step_completed" with the seconds since the recorded onboarding start.
export function sendOnboardingStep(step: string): void {
  unwrapCommand(commands.analyticsStateRead()).then(
    (state) => {
      const startedAt = state && typeof state === "object" ? (state as { onboardingStartedAt?: unknown }).onboardingStartedAt : null;
      trackProductEvent("onboarding_step_completed", { seconds_elapsed: secondsSince(startedAt), step });
    },
    () => trackProductEvent("onboarding_step_completed", { seconds_elapsed: 0, step }),
  );
}
