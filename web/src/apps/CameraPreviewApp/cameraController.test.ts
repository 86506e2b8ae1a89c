import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, ok, type FakeAnswer, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { RECORDER_SETTINGS_EVENT, RECORDER_SETTINGS_KEY, DEFAULT_RECORDER_SETTINGS } from "../../lib/recorderSettings";
import type { RecordingSnapshot } from "../../lib/recordingStatus";
import { recordingSnapshot } from "../../testing/recordingSnapshot";
import { CAMERA_VISIBLE_EVENT, CameraController } from "./cameraController";
import { cameraErrorLabel, matchCameraByLabel, openCamera, type CameraApi } from "./cameraStream";

interface FakeStream extends MediaStream {
  id: string;
  stopped: boolean;
}

// A web view camera interface with named cameras; opening one that is not there fails the way
// WebKit does.
function fakeCameras(cameras: { deviceId: string; label: string }[], failures: Record<string, string> = {}) {
  const opens: (string | null)[] = [];
  const streams: FakeStream[] = [];
  const api: CameraApi = {
    available: () => true,
    list: async () => cameras,
    async open(deviceId) {
      opens.push(deviceId);
      const key = deviceId ?? "any";
      if (failures[key]) throw Object.assign(new Error(`${failures[key]} for ${key}`), { name: failures[key] });
      const camera = deviceId === null ? cameras[0] : cameras.find((c) => c.deviceId === deviceId);
      if (!camera) throw Object.assign(new Error("Requested device not found"), { name: "NotFoundError" });
      const track = { stop: () => (stream.stopped = true), getSettings: () => ({ deviceId: camera.deviceId }) };
      const stream = { id: `${camera.deviceId}#${streams.length}`, stopped: false, getTracks: () => [track], getVideoTracks: () => [track] } as unknown as FakeStream;
      streams.push(stream);
      return stream;
    },
  };
  return { api, opens, streams };
}

let bridge: FakeBridgeHandle;
let stop: () => void = () => undefined;
beforeEach(() => vi.spyOn(console, "warn").mockImplementation(() => undefined));
afterEach(() => {
  stop();
  vi.restoreAllMocks();
  localStorage.clear();
});
const settle = async () => {
  for (let i = 0; i < 8; i++) await new Promise((r) => setTimeout(r, 0));
};

const NATIVE = ok({ videoInputs: [{ deviceId: "native-1", label: "HD  Webcam C920 (Default)" }], audioInputs: [] });

describe("camera matching", () => {
  it.each([
    ["a default suffix, other case and other white space", "HD  Webcam C920 (Default)", [{ deviceId: "w1", label: "Other" }, { deviceId: "w2", label: "hd webcam   c920" }], "w2"],
    ["an exact match before a containing one", "Cam", [{ deviceId: "w1", label: "Cam Pro" }, { deviceId: "w2", label: "cam" }], "w2"],
    ["a label that contains the other", "Integrated Camera", [{ deviceId: "w1", label: "Integrated Camera: Integrated C" }], "w1"],
    ["no match", "Cam", [{ deviceId: "w1", label: "Microscope" }], null],
  ])("%s", (_name, label, cameras, id) => {
    expect(matchCameraByLabel(label, cameras)?.deviceId ?? null).toBe(id);
  });

  it.each([
    ["NotAllowedError", "Camera access off"],
    ["SecurityError", "Camera access off"],
    ["NotReadableError", "Camera in use"],
    ["NotFoundError", "Camera not found"],
    ["OverconstrainedError", "Camera not found"],
    ["AbortError", "Camera unavailable"],
  ])("%s reads %s", (name, label) => {
    expect(cameraErrorLabel(Object.assign(new Error("x"), { name }))).toBe(label);
  });
});

describe("opening the chosen camera", () => {
  it.each([
    ["the web camera with the native label", { "native-1": NATIVE }, [], ["w2"]],
    ["a labelled camera that fails: any camera, the labelled one once more, then any camera again", { "native-1": NATIVE }, ["w2"], ["w2", null, "w2", null]],
    ["any camera when no device is chosen", {}, [], [null]],
  ])("%s", async (_name, answers, failing, opens) => {
    bridge = fakeBridge({ list_capture_devices: NATIVE, ...answers });
    const cams = fakeCameras([{ deviceId: "w1", label: "Other" }, { deviceId: "w2", label: "hd webcam c920" }], Object.fromEntries(failing.map((f) => [f, "NotReadableError"])));
    const device = opens[0] === null && failing.length === 0 ? null : "native-1";
    await openCamera(device, cams.api).catch(() => undefined);
    expect(cams.opens).toEqual(opens);
  });

  it("no camera at all fails with not found", async () => {
    bridge = fakeBridge({ list_capture_devices: ok({ videoInputs: [], audioInputs: [] }) });
    const cams = fakeCameras([]);
    await expect(openCamera(null, cams.api)).rejects.toMatchObject({ name: "NotFoundError" });
  });

  it("without a camera interface it says so", async () => {
    await expect(openCamera(null, { available: () => false, list: async () => [], open: async () => ({}) as MediaStream })).rejects.toThrow(
      "Camera preview is not available in this window.",
    );
  });
});

const snap = (patch: Partial<RecordingSnapshot>) => recordingSnapshot({ camera: true, cameraDeviceId: "w1", ...patch });

function started(answers: Record<string, FakeAnswer | FakeAnswer[]>, cameras = fakeCameras([{ deviceId: "w1", label: "One" }, { deviceId: "w2", label: "Two" }])) {
  bridge = fakeBridge({ get_recording_status: ok(null), list_capture_devices: ok({ videoInputs: [], audioInputs: [] }), "shell:window.is_visible": ok(true), ...answers });
  const c = new CameraController(cameras.api);
  stop = c.start();
  return { c, cameras };
}

describe("camera bubble", () => {
  it("a running recording's camera wins over a changed stored choice; after it the stored choice applies", async () => {
    localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify({ ...DEFAULT_RECORDER_SETTINGS, includeCamera: true, cameraDeviceId: "w1" }));
    const { c, cameras } = started({ get_recording_status: ok(snap({})) });
    await settle();
    expect(cameras.opens).toEqual(["w1"]);
    bridge.push(RECORDER_SETTINGS_EVENT, { ...DEFAULT_RECORDER_SETTINGS, includeCamera: true, cameraDeviceId: "w2" });
    await settle();
    expect(cameras.opens).toEqual(["w1"]);
    bridge.answer("get_recording_status", ok(snap({ status: "finalized" })));
    await c.refresh();
    await settle();
    expect(cameras.opens).toEqual(["w1", "w2"]);
    expect(cameras.streams.map((s) => s.stopped)).toEqual([true, false]);
    expect((c.view.stream as FakeStream).id).toBe("w2#1");
  });

  it("hiding the window stops the stream, and a failure shows its sign until the choice changes", async () => {
    localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify({ ...DEFAULT_RECORDER_SETTINGS, includeCamera: true, cameraDeviceId: null }));
    const cams = fakeCameras([{ deviceId: "w1", label: "One" }], { any: "NotAllowedError" });
    const { c } = started({}, cams);
    await settle();
    expect(c.view.error).toEqual({ label: "Camera access off", detail: "NotAllowedError for any" });
    bridge.push(CAMERA_VISIBLE_EVENT, false);
    await settle();
    expect(c.view).toMatchObject({ stream: null, error: null });
    bridge.push(CAMERA_VISIBLE_EVENT, true);
    bridge.push(RECORDER_SETTINGS_EVENT, { ...DEFAULT_RECORDER_SETTINGS, includeCamera: true, cameraDeviceId: "w1" });
    await settle();
    expect(c.view.error).toBeNull();
    expect((c.view.stream as FakeStream).id).toBe("w1#0");
    stop();
    expect(cams.streams[0]!.stopped).toBe(true);
  });
});
