// The recorder settings the pages share through web storage. A patch is merged and written back,
// and the whole record goes to the windows that show recorder choices.
import { parseJsonRecord } from "./jsonRecord";
import { emitTo, listen, type UnlistenFn } from "../shell/events";
import { invoke } from "../shell/bridge";

export type BarPosition = "top" | "right" | "bottom" | "left";

export interface RecorderSettings {
  barPosition: BarPosition;
  cameraDeviceId: string | null;
  includeCamera: boolean;
  includeSystemAudio: boolean;
  microphone: string | null;
  zoomMode: boolean;
}

export const RECORDER_SETTINGS_KEY = "quillo.recorder-settings";
export const RECORDER_SETTINGS_EVENT = "quillo-recorder-settings-updated";
const TARGETS = ["recorder", "recorder-camera", "recording-overlay", "capture-picker", "main"];

export const DEFAULT_RECORDER_SETTINGS: RecorderSettings = {
  barPosition: "bottom",
  cameraDeviceId: null,
  includeCamera: false,
  includeSystemAudio: true,
  microphone: null,
  zoomMode: false,
};

export function parseRecorderSettings(text: string | null): RecorderSettings {
  const v = parseJsonRecord(text) ?? {};
  const bool = (x: unknown, d: boolean) => (typeof x === "boolean" ? x : d);
  const textOrNull = (x: unknown) => (typeof x === "string" ? x : null);
  return {
    barPosition: ["top", "right", "bottom", "left"].includes(v.barPosition as string) ? (v.barPosition as BarPosition) : "bottom",
    cameraDeviceId: textOrNull(v.cameraDeviceId),
    includeCamera: bool(v.includeCamera, false),
    includeSystemAudio: bool(v.includeSystemAudio, true),
    microphone: textOrNull(v.microphone),
    zoomMode: bool(v.zoomMode, false),
  };
}

export function readRecorderSettings(): RecorderSettings {
  try {
    return parseRecorderSettings(localStorage.getItem(RECORDER_SETTINGS_KEY));
  } catch {
    return DEFAULT_RECORDER_SETTINGS;
  }
}

export async function patchRecorderSettings(patch: Partial<RecorderSettings>): Promise<RecorderSettings> {
  const next = { ...readRecorderSettings(), ...patch };
  localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify(next));
  await Promise.all(TARGETS.map((label) => emitTo(label, RECORDER_SETTINGS_EVENT, next).catch(() => undefined)));
  try {
    await invoke("set_recorder_bar_position", { position: next.barPosition });
  } catch {
    console.warn("Failed to update recorder bar position");
  }
  return next;
}

// The event carries the whole record; one without it sends the listener to storage.
export function listenRecorderSettings(handler: (settings: RecorderSettings) => void): Promise<UnlistenFn> {
  return listen<unknown>(RECORDER_SETTINGS_EVENT, ({ payload }) =>
    handler(payload !== null && typeof payload === "object" && !Array.isArray(payload) ? parseRecorderSettings(JSON.stringify(payload)) : readRecorderSettings()),
  );
}
