// The recorder settings the pages share through web storage. An update is laid over a fresh read
// and written back, and the whole record goes to the windows that show recorder choices.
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
export const RECORDER_SETTINGS_TARGETS = ["recorder", "recorder-camera", "recording-overlay", "capture-picker", "main"] as const;
const EDGES: readonly BarPosition[] = ["top", "right", "bottom", "left"];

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
    barPosition: EDGES.includes(v.barPosition as BarPosition) ? (v.barPosition as BarPosition) : "bottom",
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

export function isVerticalBar(position: BarPosition): boolean {
  return position === "left" || position === "right";
}

export function sameRecorderSettings(a: RecorderSettings, b: RecorderSettings): boolean {
  return (Object.keys(DEFAULT_RECORDER_SETTINGS) as (keyof RecorderSettings)[]).every((k) => a[k] === b[k]);
}

export async function setNativeBarPosition(position: BarPosition): Promise<void> {
  try {
    await invoke("set_recorder_bar_position", { position });
  } catch (error) {
    console.warn("Failed to update recorder bar position", error);
  }
}

// The five windows and the native bar edge, all at once; no send waits for another.
export function broadcastRecorderSettings(settings: RecorderSettings): Promise<void> {
  const sends = RECORDER_SETTINGS_TARGETS.map((label) => emitTo(label, RECORDER_SETTINGS_EVENT, settings));
  return Promise.all([...sends, setNativeBarPosition(settings.barPosition)]).then(() => undefined);
}

// Writes the merged record and starts its broadcast without waiting for it.
export function updateRecorderSettings(patch: Partial<RecorderSettings>): RecorderSettings {
  const next = { ...readRecorderSettings(), ...patch };
  try {
    localStorage.setItem(RECORDER_SETTINGS_KEY, JSON.stringify(next));
  } catch (error) {
    console.warn("Failed to store recorder settings", error);
  }
  broadcastRecorderSettings(next).catch((error: unknown) => console.warn("Failed to broadcast recorder settings", error));
  return next;
}

// The event carries the whole record; one without it sends the listener to storage.
export function listenRecorderSettings(handler: (settings: RecorderSettings) => void): Promise<UnlistenFn> {
  return listen<unknown>(RECORDER_SETTINGS_EVENT, ({ payload }) =>
    handler(payload !== null && typeof payload === "object" && !Array.isArray(payload) ? parseRecorderSettings(JSON.stringify(payload)) : readRecorderSettings()),
  );
}
