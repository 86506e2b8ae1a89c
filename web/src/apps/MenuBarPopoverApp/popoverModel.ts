// What the tray popover decides without the page: who is signed in, how a settings patch merges,
// when the account may be checked again, and the texts of a failed action.
import { CREDENTIAL_REFERENCE_KEY, isCredentialReference } from "../../lib/credentials";
import { COMMAND_ERROR_FALLBACK } from "../../shell/errors";

export type PopoverTab = "record" | "capture" | "settings";

export const BUSY = {
  openQuillo: "Open Quillo",
  startRecording: "Start recording",
  area: "Area screenshot",
  extractText: "Extract text screenshot",
  fullScreen: "Full screen screenshot",
  scrolling: "Scrolling screenshot",
  chooseFolder: "Choose screenshot folder",
  quit: "Quit Quillo",
} as const;
export type BusyLabel = (typeof BUSY)[keyof typeof BUSY];

export const SCREENSHOT_FAILED = "Screenshot failed.";
export const SETTINGS_LOAD_FAILED = "Settings couldn't load.";
export const HIDE_AFTER_BLUR_MS = 120;
export const ACCESS_CHECK_INTERVAL_MS = 60_000;
export const AUTO_HIDE_CHOICES = [5, 10, 20, 30, 60] as const;
export type AutoHideSeconds = (typeof AUTO_HIDE_CHOICES)[number];

export interface DefaultActions {
  copyImage?: boolean;
  saveOffline?: boolean;
  upload?: boolean;
}

// The part of the screenshot settings the popover shows; the rest travels along untouched.
export interface ScreenshotSettings {
  includeWatermark?: boolean;
  defaultActions?: DefaultActions;
  offlineFolder?: string | null;
  autoHideSeconds?: number;
  [key: string]: unknown;
}

export type ScreenshotSettingsPatch =
  | { includeWatermark: boolean }
  | { defaultActions: { copyImage: boolean } | { saveOffline: boolean } | { upload: boolean } }
  | { autoHideSeconds: AutoHideSeconds };

export interface ShortcutEntry {
  registered: boolean;
  label: string;
}
export interface ShortcutStatus {
  recording?: ShortcutEntry;
  fullScreen?: ShortcutEntry;
  region?: ShortcutEntry;
  scrolling?: ShortcutEntry;
}

// The desktop key check: not empty, at most 256 characters, no white space or control characters.
function passesDesktopKeyCheck(key: string): boolean {
  return key.length > 0 && key.length <= 256 && !/[\s\p{Cc}]/u.test(key);
}

// The stored credential reference with white space removed; empty unless it is a reference.
export function storedKey(storage: Pick<Storage, "getItem"> = localStorage): string {
  let text: string | null = null;
  try {
    text = storage.getItem(CREDENTIAL_REFERENCE_KEY);
  } catch {
    return "";
  }
  if (text === null || !isCredentialReference(text)) return "";
  return text.replace(/\s+/g, "");
}

export function isSignedIn(key: string): boolean {
  return passesDesktopKeyCheck(key);
}

export function mergeScreenshotPatch(settings: ScreenshotSettings | null, patch: ScreenshotSettingsPatch): ScreenshotSettings | null {
  if (!settings) return settings;
  const next: ScreenshotSettings = { ...settings };
  if ("includeWatermark" in patch) next.includeWatermark = patch.includeWatermark;
  if ("autoHideSeconds" in patch) next.autoHideSeconds = patch.autoHideSeconds;
  if ("defaultActions" in patch) next.defaultActions = { ...(settings.defaultActions ?? {}), ...patch.defaultActions };
  return next;
}

export function actionErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return COMMAND_ERROR_FALLBACK;
}

export function shortcutHint(entry: ShortcutEntry | undefined): string | undefined {
  return entry?.registered && entry.label ? entry.label : undefined;
}

// One time for every mount of the page: a popover opened again soon after does not check again.
let lastAccessCheckAt = 0;

// Whether the account may be checked now; when it may, the time is noted (with or without a key).
export function takeAccessCheckTurn(now: number): boolean {
  if (now - lastAccessCheckAt < ACCESS_CHECK_INTERVAL_MS) return false;
  lastAccessCheckAt = now;
  return true;
}

export function resetAccessCheckTurnForTests(): void {
  lastAccessCheckAt = 0;
}
