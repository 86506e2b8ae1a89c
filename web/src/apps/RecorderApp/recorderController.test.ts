import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import * as crash from "../../shell/crashReporting";
import { fail, fakeBridge, ok, type FakeAnswer, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { pendingDebugLogEntries, resetDebugLogForTests } from "../../lib/debugLog";
import { CREDENTIAL_REFERENCE_KEY } from "../../lib/credentials";
import { RECORDER_SETTINGS_KEY, readRecorderSettings } from "../../lib/recorderSettings";
import type { RecordingSnapshot } from "../../lib/recordingStatus";
import { MIC_PERMISSION_LIMIT_MS, RecorderController, derive, orderDevices } from "./recorderController";
import { checkRecordingPageUrl } from "./recordingPageUrl";
import { recordingSnapshot, SNAPSHOT_RECORDING_ID } from "../../testing/recordingSnapshot";

const CLIENT = "11111111-2222-4333-8444-555555555555";
const REFERENCE = `native-v1:${"ab".repeat(32)}`;
const REC = SNAPSHOT_RECORDING_ID;

const snap = (patch: Partial<RecordingSnapshot> = {}) => recordingSnapshot({ clientRequestId: CLIENT, ...patch });

let bridge: FakeBridgeHandle;
let stop: () => void = () => undefined;
let opened: string[] = [];

beforeEach(() => {
  vi.spyOn(crash, "forwardDebugLogEntry").mockImplementation(() => undefined);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
  opened = [];
  // Signed in unless a test signs out.
  localStorage.setItem(CREDENTIAL_REFERENCE_KEY, REFERENCE);
});

afterEach(() => {
  stop();
  stop = () => undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
  resetDebugLogForTests();
  localStorage.clear();
});

const settle = async (rounds = 6) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
};

function started(answers: Record<string, FakeAnswer | FakeAnswer[]> = {}, delays: Record<string, number> = {}): RecorderController {
  bridge = fakeBridge(
    { get_recording_status: ok(null), list_capture_devices: ok({ audioInputs: [], videoInputs: [] }), "shell:window.is_visible": ok(true), ...answers },
    { fallback: ok(null), delays },
  );
  const controller = new RecorderController({ randomId: () => CLIENT, openUrl: async (url) => void opened.push(url) });
  stop = controller.start();
  return controller;
}

const statusCalls = () => bridge.callsOf("get_recording_status").length;
const commandsSent = () => bridge.calls.map((c) => c.command).filter((c) => !c.startsWith("shell:") && c !== "get_recording_status" && c !== "append_debug_logs");

describe("recorder start", () => {
  it("checks access, starts with the stored choices and follows the snapshots of its own attempt", async () => {
    localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify({ includeCamera: true, cameraDeviceId: "cam-1", microphone: "mic-1", includeSystemAudio: false }));
    const c = started({
      list_capture_devices: ok({ audioInputs: [{ deviceId: "mic-1", label: "USB mic", isDefault: true }], videoInputs: [{ deviceId: "cam-1", label: "Cam" }] }),
      check_access: ok({}),
      start_recording: ok({ recordingId: REC }),
    });
    await settle();
    const statuses: string[] = [];
    c.store.subscribe(() => statuses.push(c.view.status));
    bridge.answer("get_recording_status", ok(snap({ status: "starting", camera: true })));
    await c.startRecording();
    await settle();
    expect(bridge.callsOf("check_access")[0]!.args).toEqual({ request: { accessKey: REFERENCE, apiBaseUrl: "https://quillo.app" } });
    expect(bridge.callsOf("start_recording")[0]!.args).toEqual({
      request: { accessKey: REFERENCE, apiBaseUrl: "https://quillo.app", camera: true, cameraDeviceId: "cam-1", clientRequestId: CLIENT, microphone: "mic-1", systemAudio: false, zoomMode: false },
    });
    expect([...new Set(statuses)]).toEqual(["checking", "spawning", "startingCapture"]);
    expect(derive(c.view)).toMatchObject({ canCancel: true, canStart: false, recordingWithCamera: true });
    // The bounds were hidden before the start, and nothing was sent before that.
    expect(commandsSent().indexOf("hide_capture_bounds_window")).toBeLessThan(commandsSent().indexOf("check_access"));

    bridge.answer("get_recording_status", ok(snap({ status: "recording", camera: true, captureElapsedMs: 65_400 })));
    await c.refreshStatus();
    expect(c.view).toMatchObject({ status: "recording", seconds: 65 });
    expect(bridge.callsOf("show_recording_overlay_window").length).toBeGreaterThan(0);
  });

  it.each([
    ["a key with control characters", { key: "abc\u0001def" }, {}, "Desktop key cannot contain whitespace or control characters."],
    ["a key that is too long", { key: "k".repeat(257) }, {}, "Desktop key must be 256 characters or fewer."],
    ["an access check that fails with a text", {}, { check_access: fail("Desktop sign-in has ended. Sign in again.") }, "Desktop sign-in has ended. Sign in again."],
    ["an access check answered without text", {}, { check_access: fail(null) }, "Quillo desktop could not complete that action."],
    ["a start answered with an empty text", {}, { check_access: ok({}), start_recording: fail("") }, "Recording failed."],
  ])("%s fails the start with its text and brings the bar back", async (_name, key, answers, details) => {
    const c = started(answers);
    if ("key" in key) (c as unknown as { keyCopy: string }).keyCopy = key.key;
    await settle();
    await c.startRecording();
    expect(c.view).toMatchObject({ status: "failed", error: { summary: "Could not start", details } });
    expect(bridge.callsOf("show_recorder_window").length).toBeGreaterThan(0);
    expect(derive(c.view).canStart).toBe(true);
    // The reason is in the debug log as well.
    expect(pendingDebugLogEntries().filter((e) => e.category === "recording.start").map((e) => [e.message, JSON.parse(String(e.data))])).toEqual([
      ["Recording start failed", { error: details }],
    ]);
  });

  it("signed out, a press asks for a sign-in in the main window instead of trying; a sign-in elsewhere lets the next press start", async () => {
    localStorage.removeItem(CREDENTIAL_REFERENCE_KEY);
    const c = started({ check_access: ok({}), start_recording: ok({ recordingId: REC }) });
    await settle();
    expect(c.view.signedIn).toBe(false);
    await c.startRecording();
    await settle();
    expect(bridge.callsOf("check_access")).toHaveLength(0);
    expect(bridge.callsOf("show_main_window")).toHaveLength(1);
    expect(c.view).toMatchObject({ status: "idle", error: null });
    expect(pendingDebugLogEntries().map((e) => e.message)).toContain("Recording start needs a sign-in");

    localStorage.setItem(CREDENTIAL_REFERENCE_KEY, REFERENCE);
    window.dispatchEvent(new StorageEvent("storage", { key: CREDENTIAL_REFERENCE_KEY }));
    expect(c.view.signedIn).toBe(true);
    await c.startRecording();
    expect(bridge.callsOf("check_access")[0]!.args).toEqual({ request: { accessKey: REFERENCE, apiBaseUrl: "https://quillo.app" } });
  });

  it("does nothing when hiding the capture bounds fails, and the next press hides again", async () => {
    const c = started({ hide_capture_bounds_window: fail("Could not hide Quillo capture bounds window.") });
    await settle();
    const hides = bridge.callsOf("hide_capture_bounds_window").length;
    await c.startRecording();
    await c.startRecording();
    expect(c.view.status).toBe("idle");
    expect(bridge.callsOf("check_access")).toHaveLength(0);
    expect(bridge.callsOf("hide_capture_bounds_window").length).toBe(hides + 2);
  });

  it("a cancel while the start is waiting goes out with the client id, and again with the recording id", async () => {
    const c = started({ check_access: ok({}), start_recording: ok({ recordingId: REC }) }, { start_recording: 1000 });
    await settle();
    const starting = c.startRecording();
    await settle();
    expect(c.view.status).toBe("spawning");
    await c.stopOrCancel();
    await starting;
    expect(bridge.callsOf("cancel_recording").map((x) => x.args)).toEqual([{ recordingId: CLIENT }, { recordingId: REC }]);
  });

  it("in checking neither stop nor cancel nor close is possible", async () => {
    // The answer is held long enough that a loaded machine still sees the checking state.
    const c = started({ check_access: ok({}) }, { check_access: 1000 });
    await settle();
    const starting = c.startRecording();
    await settle();
    expect(c.view.status).toBe("checking");
    expect(derive(c.view)).toMatchObject({ canStop: false, canCancel: false, busy: true });
    await c.stopOrCancel();
    c.close();
    expect(bridge.callsOf("cancel_recording")).toHaveLength(0);
    expect(bridge.callsOf("hide_recorder_window")).toHaveLength(0);
    await starting;
  });
});

describe("recorder snapshots", () => {
  it("a page opened after an earlier recording finished stays idle, and takes over one that runs", async () => {
    const c = started({ get_recording_status: ok(snap({ status: "finalized", pid: null })) });
    await settle();
    expect(c.view.status).toBe("idle");
    expect(opened).toEqual([]);
    bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status: "paused", captureElapsedMs: 4_500_000 })));
    await c.refreshStatus();
    expect(c.view).toMatchObject({ status: "paused", seconds: 4500 });
  });

  it.each([
    ["a stop had been requested", { stopRequested: true, error: "Capture ended." }, { summary: "Could not finish", details: "Capture ended." }],
    ["no stop had been requested", { error: null }, { summary: "Could not record", details: "Recording failed." }],
  ])("a failed recording when %s", async (_name, patch, error) => {
    const c = started({ get_recording_status: ok(snap({ clientRequestId: null, status: "recording" })) });
    await settle();
    bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status: "failed", ...patch })));
    await c.refreshStatus();
    expect(c.view).toMatchObject({ status: "failed", error });
  });

  it("canceled ends the attempt in idle", async () => {
    const c = started({ get_recording_status: ok(snap({ clientRequestId: null, status: "recording", captureElapsedMs: 3000 })) });
    await settle();
    bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status: "canceled" })));
    await c.refreshStatus();
    expect(c.view).toMatchObject({ status: "idle", seconds: 0, error: null });
  });

  it("a non-zoom recording opens its web page once and hides the bar once", async () => {
    const c = started({ get_recording_status: ok(snap({ clientRequestId: null, status: "recording" })) });
    await settle();
    for (const status of ["stopped", "uploading", "finalized"] as const) {
      bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status, recordingPageUrl: ` https://quillo.app/share/${REC} ` })));
      await c.refreshStatus();
    }
    await settle();
    expect(opened).toEqual([`https://quillo.app/share/${REC}`]);
    expect(bridge.callsOf("hide_recorder_window")).toHaveLength(1);
    expect(c.view.status).toBe("completed");
  });

  it("a zoom recording without video does not open the editor; a later finalized snapshot opens it once", async () => {
    const c = started({
      get_recording_status: ok(snap({ clientRequestId: null, status: "recording", zoomMode: true })),
      zoom_list_recordings: [ok([{ id: REC, hasVideoInit: true, videoSegmentCount: 0 }]), ok([{ id: REC, hasVideoInit: true, videoSegmentCount: 2 }])],
    });
    await settle();
    bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status: "finalized", zoomMode: true, pid: 9 })));
    await c.refreshStatus();
    await settle();
    expect(bridge.callsOf("open_zoom_editor")).toHaveLength(0);
    expect(pendingDebugLogEntries().some((e) => e.message === "Zoom recording files not ready; skipping editor open")).toBe(true);
    bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status: "finalized", zoomMode: true, pid: null })));
    await c.refreshStatus();
    await c.refreshStatus();
    await settle();
    expect(bridge.callsOf("open_zoom_editor").map((x) => x.args)).toEqual([{ recordingId: REC }]);
    expect(opened).toEqual([]);
  });

  it("a failed recording whose capture program exited opens the editor when the take has video", async () => {
    const c = started({
      get_recording_status: ok(snap({ clientRequestId: null, status: "recording" })),
      zoom_list_recordings: ok([{ id: REC, hasVideoInit: true, videoSegmentCount: 1 }]),
    });
    await settle();
    bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status: "failed", pid: null })));
    await c.refreshStatus();
    await settle();
    expect(bridge.callsOf("open_zoom_editor")).toHaveLength(1);
  });

  it("a stop that fails shows its text with the fallback and re-reads the status", async () => {
    const c = started({ get_recording_status: ok(snap({ clientRequestId: null })), stop_recording: fail({ message: "" }) });
    await settle();
    const before = statusCalls();
    await c.stopOrCancel();
    expect(bridge.callsOf("stop_recording")[0]!.args).toEqual({ recordingId: REC });
    expect(c.view).toMatchObject({ error: { summary: "Could not stop", details: "Recording control failed. Try again." }, controlInFlight: false });
    expect(statusCalls()).toBeGreaterThan(before);
  });
});

describe("recording page URL", () => {
  it.each([
    ["not a URL", "recordings/x", "Recording page URL was not a valid URL."],
    ["another scheme", "ftp://quillo.app/recordings/x", "Recording page URL must be an HTTP(S) URL."],
    ["another origin", "https://evil.example/recordings/x", "Recording page URL did not match the active Quillo web app."],
    ["plain http on the same host", "http://quillo.app/recordings/x", "Recording page URL did not match the active Quillo web app."],
    ["another path", "https://quillo.app/settings", "Recording page URL did not point to a Quillo recording page."],
    ["a path that only looks alike", "https://quillo.app/recordingsx/1", "Recording page URL did not point to a Quillo recording page."],
  ])("%s is refused", (_name, url, error) => {
    expect(checkRecordingPageUrl(url, "https://quillo.app")).toEqual({ ok: false, error });
  });

  it("a refused URL opens nothing and is logged", async () => {
    const c = started({ get_recording_status: ok(snap({ clientRequestId: null })) });
    await settle();
    bridge.answer("get_recording_status", ok(snap({ clientRequestId: null, status: "stopped", recordingPageUrl: "https://evil.example/share/x" })));
    await c.refreshStatus();
    await settle();
    expect(opened).toEqual([]);
    const entry = pendingDebugLogEntries().find((e) => e.category === "recording.session.page-open");
    expect(entry?.message).toBe("Recording page URL did not match the active Quillo web app.");
  });
});

describe("recorder devices and microphone", () => {
  const MIC_LIST = { audioInputs: [{ deviceId: "m", label: "Mic" }], videoInputs: [] };

  it("orders the default microphone first and marks defaults", () => {
    expect(
      orderDevices({
        audioInputs: [
          { deviceId: "a", label: "Built-in", isDefault: false },
          { deviceId: "b", label: "USB", isDefault: true },
        ],
        videoInputs: [
          { deviceId: "v1", label: "Cam", isDefault: false },
          { deviceId: "v2", label: "Other", isDefault: true },
        ],
      }),
    ).toEqual({
      audioInputs: [
        { deviceId: "b", label: "USB (Default)" },
        { deviceId: "a", label: "Built-in" },
      ],
      videoInputs: [
        { deviceId: "v1", label: "Cam" },
        { deviceId: "v2", label: "Other (Default)" },
      ],
    });
  });

  it("a listing failure empties the lists; a missing camera and microphone choice are corrected", async () => {
    localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify({ cameraDeviceId: "gone", microphone: "gone" }));
    const c = started({
      list_capture_devices: [fail(null), ok({ audioInputs: [{ deviceId: "m", label: "Mic" }], videoInputs: [{ deviceId: "v", label: "Cam" }] })],
    });
    await settle();
    expect(c.view.devices).toEqual({ audioInputs: [], videoInputs: [], error: "Quillo desktop could not complete that action.", loading: false });
    expect(readRecorderSettings().microphone).toBe("gone");
    await c.refreshDevices();
    expect(readRecorderSettings()).toMatchObject({ cameraDeviceId: "v", microphone: null });
    // A success pauses listing for 5 s.
    await c.refreshDevices();
    expect(bridge.callsOf("list_capture_devices")).toHaveLength(2);
  });

  it.each([
    ["granted", [ok({ microphone: "granted" })], "m", 0],
    ["denied opens the privacy pane", [ok({ microphone: "denied" })], null, 1],
    ["a failing check", [fail("Could not read permissions.")], null, 0],
  ])("choosing a microphone when the permission is %s", async (_name, permissions, kept, panes) => {
    const c = started({ get_capture_permissions: permissions, list_capture_devices: ok(MIC_LIST) });
    await settle();
    await c.chooseMicrophone("m");
    expect(readRecorderSettings().microphone).toBe(kept);
    expect(bridge.callsOf("open_privacy_settings").map((x) => x.args)).toEqual(panes ? [{ pane: "microphone" }] : []);
  });

  it("a permission stuck at notDetermined for 60 s clears the microphone", async () => {
    vi.useFakeTimers();
    const c = started({ get_capture_permissions: ok({ microphone: "notDetermined" }), list_capture_devices: ok(MIC_LIST) });
    await vi.advanceTimersByTimeAsync(10);
    const choosing = c.chooseMicrophone("m");
    await vi.advanceTimersByTimeAsync(30_000);
    expect(readRecorderSettings().microphone).toBe("m");
    await vi.advanceTimersByTimeAsync(MIC_PERMISSION_LIMIT_MS);
    await choosing;
    expect(readRecorderSettings().microphone).toBeNull();
    expect(bridge.callsOf("request_microphone_access")).toHaveLength(1);
    expect(bridge.callsOf("get_capture_permissions").length).toBeGreaterThan(200);
  });
});
