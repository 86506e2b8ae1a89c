import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, ok } from "../../testing/fakeBridge";
import { resetAnalyticsForTests } from "../../lib/analytics";
import { reportScreenshotArtifact } from "./productOutcomes";

const changed = ok({ changed: true, state: { firstLaunchAt: "2026-12-01T00:00:00.000Z" } });

beforeEach(() => {
  localStorage.clear();
  resetAnalyticsForTests();
});
afterEach(() => resetAnalyticsForTests());

// The funnel chunk loads on first use; wait until the expected records have been asked for.
async function opsAfter(payloads: unknown[], count: number): Promise<string[]> {
  const bridge = fakeBridge({ analytics_state_apply: changed });
  for (const p of payloads) reportScreenshotArtifact(p);
  const ops = () => bridge.callsOf("analytics_state_apply").map((c) => {
    const op = c.args.op as { op: string; id?: string; valueType?: string };
    return [op.op, op.id ?? op.valueType].filter(Boolean).join(" ");
  });
  await vi.waitFor(() => expect(ops().length).toBeGreaterThanOrEqual(count));
  await new Promise((r) => setTimeout(r, 0));
  return ops();
}

describe("screenshot artifact events", () => {
  it.each([
    ["a copied image is remembered, then the first value", [{ artifactId: "a1", actions: { copiedImage: true } }], ["rememberArtifact a1", "markFirstValue screenshot_copied"]],
    [
      "a finished upload is a share, then an activation",
      [{ artifactId: "a2", uploadState: { state: "uploading" } }, { artifactId: "a2", uploadState: { state: "uploaded" } }],
      ["rememberArtifact share:upload:screenshot:a2", "markProductionActivated"],
    ],
  ] as const)("%s", async (_name, payloads, expected) => {
    expect(await opsAfter([...payloads], expected.length)).toEqual(expected);
  });

  it.each([
    ["no artifact id", { actions: { copiedImage: true } }],
    ["not copied and not uploaded", { artifactId: "a3", actions: { copiedImage: false }, uploadState: { state: "idle" } }],
    ["no payload", null],
  ])("%s reports nothing", async (_name, payload) => {
    const bridge = fakeBridge({ analytics_state_apply: changed });
    reportScreenshotArtifact(payload);
    // A report that would be made is made after the chunk loads; load it here so nothing is still on its way.
    await import("../../lib/analyticsFunnel");
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.callsOf("analytics_state_apply")).toEqual([]);
  });
});
