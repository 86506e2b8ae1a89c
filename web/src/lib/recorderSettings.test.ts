import { afterEach, describe, expect, it } from "vitest";
import { fakeBridge } from "../testing/fakeBridge";
import { DEFAULT_RECORDER_SETTINGS, listenRecorderSettings, RECORDER_SETTINGS_EVENT, RECORDER_SETTINGS_KEY, type RecorderSettings } from "./recorderSettings";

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
