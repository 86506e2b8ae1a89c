import { afterEach, describe, expect, it } from "vitest";
import { fakeBridge, ok } from "../testing/fakeBridge";
import { DEFAULT_RECORDER_SETTINGS, listenRecorderSettings, readRecorderSettings, RECORDER_SETTINGS_EVENT, RECORDER_SETTINGS_KEY, updateRecorderSettings, type RecorderSettings } from "./recorderSettings";

afterEach(() => localStorage.clear());

describe("recorder settings events", () => {
  const stored = { ...DEFAULT_RECORDER_SETTINGS, barPosition: "left" };
  it.each([
    ["the record the event carries", { ...DEFAULT_RECORDER_SETTINGS, barPosition: "top", includeCamera: true }, { ...DEFAULT_RECORDER_SETTINGS, barPosition: "top", includeCamera: true }],
    ["a carried record with an unknown edge falls back to the bottom", { barPosition: "middle" }, DEFAULT_RECORDER_SETTINGS],
    ["storage when the event carries nothing", null, stored],
    ["storage when the event carries a list", ["top"], stored],
  ])("%s", async (_name, payload, expected) => {
    localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify(stored));
    const bridge = fakeBridge();
    const heard: RecorderSettings[] = [];
    const stop = await listenRecorderSettings((s) => heard.push(s));
    bridge.push(RECORDER_SETTINGS_EVENT, payload);
    stop();
    expect(heard).toEqual([expected]);
  });
});

describe("recorder settings store", () => {
  it.each([
    ["no item", null, DEFAULT_RECORDER_SETTINGS],
    ["text that is not JSON", "{barPosition:", DEFAULT_RECORDER_SETTINGS],
    ["a JSON list", "[1,2]", DEFAULT_RECORDER_SETTINGS],
    [
      "wrong types field by field",
      JSON.stringify({ barPosition: "middle", cameraDeviceId: 7, includeCamera: null, includeSystemAudio: "no", microphone: 3, zoomMode: 1 }),
      DEFAULT_RECORDER_SETTINGS,
    ],
    [
      "a stored record",
      JSON.stringify({ barPosition: "left", cameraDeviceId: "c", includeCamera: true, includeSystemAudio: false, microphone: "m", zoomMode: true }),
      { barPosition: "left", cameraDeviceId: "c", includeCamera: true, includeSystemAudio: false, microphone: "m", zoomMode: true },
    ],
  ])("reads %s", (_name, text, expected) => {
    if (text !== null) localStorage.setItem(RECORDER_SETTINGS_KEY, text);
    expect(readRecorderSettings()).toEqual(expected);
  });

  it("an update lays the patch over a fresh read, writes it and sends it to the five windows and the native bar edge", async () => {
    const bridge = fakeBridge({ "shell:event.emit_to": ok(null), set_recorder_bar_position: ok(null) });
    localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify({ ...DEFAULT_RECORDER_SETTINGS, includeCamera: true }));
    const merged = updateRecorderSettings({ barPosition: "right" });
    expect(merged).toEqual({ ...DEFAULT_RECORDER_SETTINGS, includeCamera: true, barPosition: "right" });
    expect(JSON.parse(localStorage.getItem(RECORDER_SETTINGS_KEY)!)).toEqual(merged);
    await new Promise((r) => setTimeout(r, 5));
    expect(bridge.callsOf("shell:event.emit_to").map((c) => [c.args.target, c.args.event, c.args.payload])).toEqual(
      ["recorder", "recorder-camera", "recording-overlay", "capture-picker", "main"].map((t) => [t, RECORDER_SETTINGS_EVENT, merged]),
    );
    expect(bridge.callsOf("set_recorder_bar_position").map((c) => c.args)).toEqual([{ position: "right" }]);
  });
});
