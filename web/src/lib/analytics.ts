// The page's product-analytics entry points. The client itself is not wired yet: starting it only
// records that it runs, so events are dropped until a real client lands behind these calls.
import { commands } from "../shell/generated/commands";
import type { AnalyticsStateApplied, AnalyticsStateOp } from "../shell/generated/commands";
import { unwrapCommandResult } from "../shell/errors";
import { listen } from "../shell/events";
import { recordDebugLog } from "./debugLog";

export const ANALYTICS_IDENTITY_CHANGED = "quillo-analytics-identity-changed";

let clientStarted = false;
let outcomeObservationStarted = false;

export function startAnalyticsClient(): void {
  if (clientStarted) return;
  clientStarted = true;
}

export function analyticsClientRunning(): boolean {
  return clientStarted;
}

export async function applyAnalyticsStateOp(op: AnalyticsStateOp): Promise<AnalyticsStateApplied> {
  return unwrapCommandResult(commands.analyticsStateApply(op));
}

// Reads the desktop context once now and again whenever the identity changes; stops listening
// when the page goes away for good.
export async function startAnalyticsIdentitySync(): Promise<void> {
  const context = await commands.getDesktopContext();
  if (context === null || typeof context !== "object") throw new Error("The desktop context could not be read.");
  const stop = await listen(ANALYTICS_IDENTITY_CHANGED, () => {
    void commands.getDesktopContext().catch((error: unknown) => {
      recordDebugLog("warn", "analytics", "Analytics identity sync failed", { error: String(error) });
    });
  });
  window.addEventListener("pagehide", (e) => {
    if (!e.persisted) stop();
  });
}

export function startProductOutcomeObservation(): void {
  if (outcomeObservationStarted) return;
  outcomeObservationStarted = true;
}

export function resetAnalyticsForTests(): void {
  clientStarted = false;
  outcomeObservationStarted = false;
}

// Product-analytics events go to the client once one is wired; until then they are dropped,
// and tests watch them through a sink.
export type ProductEventSink = (name: string, properties: Record<string, unknown>) => void | Promise<void>;
let productEventSink: ProductEventSink | null = null;

export function setProductEventSink(sink: ProductEventSink | null): void {
  productEventSink = sink;
}

export function trackProductEvent(name: string, properties: Record<string, unknown> = {}): void {
  if (!productEventSink) return;
  try {
    void Promise.resolve(productEventSink(name, properties)).catch((error: unknown) => {
      recordDebugLog("warn", "analytics", `${name} failed`, { error: String(error) });
    });
  } catch (error) {
    recordDebugLog("warn", "analytics", `${name} failed`, { error: String(error) });
  }
}
