// The funnel reports: each once-per-install event is sent only when the desktop program answers
// that its record changed, so one window sends it once. Each runs in the background and logs a
// failure as "{event} failed".
import {
  applyAnalyticsStateOp,
  captureProductEvent,
  createOutcomeCapture,
  readAnalyticsState,
  reregisterCommonProperties,
  secondsBetween,
  secondsSinceOnboardingStarted,
  currentAnalyticsUser,
  type Intent,
  type OutcomeCapture,
} from "./analytics";
import { recordDebugLog } from "./debugLog";

export type OnboardingEntry = "fresh_install" | "signed_out" | "reopened";
export type SetupItem = "camera_enabled" | "default_output_set";
export type FirstValueType = "recording_previewed" | "screenshot_copied";
export type MediaPermission = "granted" | "denied" | "notDetermined" | "restricted" | string;

export interface CapturePermissions {
  screenRecording: boolean;
  camera: MediaPermission;
  microphone: MediaPermission;
}

const DAY_SECONDS = 86_400;

function background(event: string, work: () => Promise<unknown>): Promise<void> {
  return work().then(
    () => undefined,
    (error: unknown) => recordDebugLog("warn", "analytics", `${event} failed`, { error: error instanceof Error ? error.message : String(error) }),
  );
}

// The account's creation time comes from the same user record as the identity.
function accountCreatedAt(): string | null {
  return currentAnalyticsUser()?.createdAt ?? null;
}

export function reportWelcomeOnboarding(): Promise<void> {
  return background("onboarding_started", async () => {
    const state = await readAnalyticsState();
    const entry: OnboardingEntry = (state.stepsDone ?? []).includes("signed_in") ? "signed_out" : "fresh_install";
    const applied = await applyAnalyticsStateOp({ op: "markOnboardingStarted", entry, at: new Date().toISOString() });
    if (applied.changed) await captureProductEvent("onboarding_started", { entry });
  });
}

export function reportOnboardingStarted(entry: OnboardingEntry): Promise<void> {
  return background("onboarding_started", async () => {
    const applied = await applyAnalyticsStateOp({ op: "markOnboardingStarted", entry, at: new Date().toISOString() });
    if (applied.changed) await captureProductEvent("onboarding_started", { entry });
  });
}

export function reportIntentSelected(intent: Intent): Promise<void> {
  return background("onboarding_intent_selected", async () => {
    reregisterCommonProperties();
    await captureProductEvent("onboarding_intent_selected", { intent, team_mode: "unknown" });
  });
}

async function sendStep(step: string): Promise<void> {
  const seconds = await secondsSinceOnboardingStarted();
  await captureProductEvent("onboarding_step_completed", { seconds_elapsed: seconds, step });
}

export function reportOnboardingStep(step: string): Promise<void> {
  return background("onboarding_step_completed", () => sendStep(step));
}

export function reportOnboardingStepOnce(step: string): Promise<void> {
  return background("onboarding_step_completed", async () => {
    const applied = await applyAnalyticsStateOp({ op: "markStep", step });
    if (applied.changed) await sendStep(step);
  });
}

function mediaStatus(status: MediaPermission): string {
  if (status === "granted") return "granted";
  if (status === "notDetermined" || status === "not_determined") return "not_determined";
  return "denied";
}

export function reportPermissionResults(permissions: CapturePermissions): Promise<void> {
  return background("permission_result", async () => {
    const rows: Array<[string, string]> = [
      ["screen_recording", permissions.screenRecording ? "granted" : "denied"],
      ["camera", mediaStatus(permissions.camera)],
      ["microphone", mediaStatus(permissions.microphone)],
    ];
    for (const [permission, status] of rows) {
      const applied = await applyAnalyticsStateOp({ op: "setPermissionStatus", permission, status });
      if (applied.changed) await captureProductEvent("permission_result", { permission, status });
    }
  });
}

export function reportSetupItem(item: SetupItem): Promise<void> {
  return background("setup_item_completed", async () => {
    const applied = await applyAnalyticsStateOp({ op: "markSetupItem", item });
    if (applied.changed) await captureProductEvent("setup_item_completed", { item });
  });
}

async function firstValue(valueType: FirstValueType): Promise<void> {
  const capture = createOutcomeCapture();
  const createdAt = accountCreatedAt();
  const now = new Date().toISOString();
  const applied = await applyAnalyticsStateOp({ op: "markFirstValue", valueType, at: now });
  if (!applied.changed) return;
  const firstLaunch = applied.state.firstLaunchAt ?? now;
  const properties: Record<string, unknown> = { seconds_from_first_launch: secondsBetween(firstLaunch, now), value_type: valueType };
  if (createdAt !== null) properties.seconds_from_signup = secondsBetween(createdAt, now);
  await capture("first_value_completed", properties);
}

export function reportFirstValue(valueType: FirstValueType): Promise<void> {
  return background("first_value_completed", () => firstValue(valueType));
}

const CAPTURE_KINDS: Record<string, string> = { display: "fullscreen", region: "area", window: "window", scrolling: "scrolling" };

export function reportScreenshotCopied(artifact: { artifactId: string; captureKind?: unknown; byteSize?: unknown }): Promise<void> {
  return background("screenshot_copied", async () => {
    const capture = createOutcomeCapture();
    const applied = await applyAnalyticsStateOp({ op: "rememberArtifact", id: artifact.artifactId });
    if (!applied.changed) return;
    const kind = typeof artifact.captureKind === "string" ? (CAPTURE_KINDS[artifact.captureKind] ?? artifact.captureKind) : null;
    const sent = await capture("screenshot_copied", { capture_kind: kind, size_bytes: artifact.byteSize });
    if (sent) await firstValue("screenshot_copied");
  });
}

export function reportProductionActivated(capture: OutcomeCapture = createOutcomeCapture()): Promise<void> {
  return background("production_activated", async () => {
    if (!capture.isCurrent()) return;
    const createdAt = accountCreatedAt();
    const now = new Date().toISOString();
    const applied = await applyAnalyticsStateOp({ op: "markProductionActivated", at: now });
    if (!applied.changed) return;
    const firstLaunch = applied.state.firstLaunchAt ?? now;
    const properties: Record<string, unknown> = {
      activation_type: "export_or_share",
      days_from_first_launch: Math.floor(secondsBetween(firstLaunch, now) / DAY_SECONDS),
    };
    if (createdAt !== null) properties.days_from_signup = Math.floor(secondsBetween(createdAt, now) / DAY_SECONDS);
    await capture("production_activated", properties);
  });
}
