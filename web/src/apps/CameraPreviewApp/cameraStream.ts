// Opening the chosen camera in the web view. The native device list and the web view's list name
// the same camera with slightly different labels, so the choice is carried over by label, then by
// id, then by whatever camera opens.
import { invoke } from "../../shell";

export interface CameraApi {
  available(): boolean;
  list(): Promise<{ deviceId: string; label: string }[]>;
  open(deviceId: string | null): Promise<MediaStream>;
}

export const browserCameraApi: CameraApi = {
  available: () => typeof navigator !== "undefined" && typeof navigator.mediaDevices?.getUserMedia === "function",
  async list() {
    const devices = await navigator.mediaDevices.enumerateDevices();
    return devices.filter((d) => d.kind === "videoinput").map((d) => ({ deviceId: d.deviceId, label: d.label }));
  },
  open: (deviceId) => navigator.mediaDevices.getUserMedia({ audio: false, video: deviceId === null ? true : { deviceId: { exact: deviceId } } }),
};

export const NO_CAMERA_API = "Camera preview is not available in this window.";
export const PREVIEW_FAILED = "Camera preview failed.";

export function normalizeCameraLabel(label: string): string {
  return label
    .replace(/\s*\(default\)\s*$/i, "")
    .replace(/\s+/g, " ")
    .trim()
    .toLowerCase();
}

export function matchCameraByLabel<T extends { label: string }>(label: string, cameras: T[]): T | null {
  const want = normalizeCameraLabel(label);
  if (want === "") return null;
  const named = cameras.map((c) => ({ c, n: normalizeCameraLabel(c.label) })).filter((x) => x.n !== "");
  return named.find((x) => x.n === want)?.c ?? named.find((x) => x.n.includes(want) || want.includes(x.n))?.c ?? null;
}

export function stopStream(stream: MediaStream | null): void {
  for (const track of stream?.getTracks() ?? []) track.stop();
}

async function nativeLabel(deviceId: string | null): Promise<string | null> {
  if (deviceId === null) return null;
  try {
    const result = await invoke<{ videoInputs?: { deviceId?: unknown; label?: unknown }[] }>("list_capture_devices");
    const found = (result?.videoInputs ?? []).find((d) => d?.deviceId === deviceId);
    return typeof found?.label === "string" ? found.label : null;
  } catch {
    return null;
  }
}

function usesCamera(stream: MediaStream, deviceId: string): boolean {
  return stream.getVideoTracks().some((t) => t.getSettings?.().deviceId === deviceId);
}

export async function openCamera(deviceId: string | null, api: CameraApi = browserCameraApi): Promise<MediaStream> {
  if (!api.available()) throw new Error(NO_CAMERA_API);
  const label = await nativeLabel(deviceId);
  const fallback = async (): Promise<MediaStream> => {
    const any = await api.open(null);
    if (label === null) return any;
    const match = matchCameraByLabel(label, await api.list().catch(() => []));
    if (match === null || usesCamera(any, match.deviceId)) return any;
    stopStream(any);
    try {
      return await api.open(match.deviceId);
    } catch {
      return api.open(null);
    }
  };
  if (label !== null) {
    const match = matchCameraByLabel(label, await api.list().catch(() => []));
    if (match !== null) {
      try {
        return await api.open(match.deviceId);
      } catch {
        return fallback();
      }
    }
  }
  try {
    return await api.open(deviceId);
  } catch (error) {
    if (deviceId === null && label === null) throw error;
    return fallback();
  }
}

export function cameraErrorLabel(error: unknown): string {
  const name = (error as { name?: unknown } | null)?.name;
  if (name === "NotAllowedError" || name === "SecurityError") return "Camera access off";
  if (name === "NotReadableError") return "Camera in use";
  if (name === "NotFoundError" || name === "OverconstrainedError") return "Camera not found";
  return "Camera unavailable";
}

export function cameraErrorDetail(error: unknown): string {
  const message = (error as { message?: unknown } | null)?.message;
  return typeof message === "string" && message.trim() !== "" ? message : PREVIEW_FAILED;
}
