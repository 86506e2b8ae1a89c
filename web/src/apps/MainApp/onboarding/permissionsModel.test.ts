import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fail, ok } from "../../../testing/fakeBridge";
import { createPermissionsModel } from "./permissionsModel";

const denied = { screenRecording: false, camera: "denied", microphone: "granted" };
const granted = { screenRecording: true, camera: "granted", microphone: "granted" };

async function flush(ms = 0) {
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
  if (ms) await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("permission checks", () => {
  it("polls while something is missing and stops once both are granted", async () => {
    const bridge = fakeBridge({ get_capture_permissions: [ok(denied), ok(denied), ok(granted)] });
    const model = createPermissionsModel();
    model.open();
    await flush();
    expect(model.getSnapshot().permissions?.screenRecording).toBe(false);
    await flush(2_000);
    await flush(2_000);
    expect(model.getSnapshot().permissions).toEqual(granted);
    const checks = bridge.callsOf("get_capture_permissions").length;
    await flush(10_000);
    expect(bridge.callsOf("get_capture_permissions").length).toBe(checks);
    // Each check records the three statuses in the funnel (its chunk loads on first use).
    // Checks that ran before it loaded report side by side, so only the set is fixed.
    await vi.waitFor(() => expect(bridge.callsOf("analytics_state_apply").length).toBeGreaterThanOrEqual(9));
    const ops = bridge.callsOf("analytics_state_apply").map((c) => c.args.op);
    expect(ops.filter((o) => (o as { status: string }).status === "denied")).toHaveLength(4);
    expect(ops).toEqual(expect.arrayContaining([
      { op: "setPermissionStatus", permission: "screen_recording", status: "denied" },
      { op: "setPermissionStatus", permission: "camera", status: "denied" },
      { op: "setPermissionStatus", permission: "microphone", status: "granted" },
    ]));
  });

  it("a request waits for the system to settle, checks again, and shows a failure", async () => {
    const bridge = fakeBridge({
      get_capture_permissions: [ok(denied), ok(granted)],
      request_screen_recording_access: ok(true),
      request_camera_access: fail("Camera request failed"),
    });
    const model = createPermissionsModel();
    model.open();
    await flush();
    void model.request("screenRecording");
    void model.request("camera"); // one request at a time
    await flush(1_000);
    expect(bridge.callsOf("request_camera_access")).toEqual([]);
    expect(model.getSnapshot().permissions?.screenRecording).toBe(true);
    void model.request("camera");
    await flush();
    expect(model.getSnapshot().error).toBe("Camera request failed");
  });

  it("drops results that arrive after the view closed", async () => {
    fakeBridge({ get_capture_permissions: ok(granted) }, { delays: { get_capture_permissions: 500 } });
    const model = createPermissionsModel();
    model.open();
    await flush();
    model.close();
    await flush(1_000);
    expect(model.getSnapshot().permissions).toBeNull();
  });
});
