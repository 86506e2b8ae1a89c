// "App links": whether local quillo:// links may capture and record. Only a stored true counts.
import { parseJsonRecord } from "../../lib/jsonRecord";
export const APP_CONTROL_SETTINGS_KEY = "quillo.app-control-settings.v1";

export interface AppControlSettings {
  allowDeepLinkControl: boolean;
}

export function parseAppControlSettings(text: string | null): AppControlSettings {
  return { allowDeepLinkControl: parseJsonRecord(text)?.allowDeepLinkControl === true };
}

export function readAppControlSettings(storage: Storage = localStorage): AppControlSettings {
  try {
    return parseAppControlSettings(storage.getItem(APP_CONTROL_SETTINGS_KEY));
  } catch {
    return { allowDeepLinkControl: false };
  }
}

// Merged over what is stored; a failed write leaves the choice in force for this page only.
export function writeAppControlSettings(patch: Partial<AppControlSettings>, storage: Storage = localStorage): void {
  try {
    const stored = parseJsonRecord(storage.getItem(APP_CONTROL_SETTINGS_KEY)) ?? {};
    storage.setItem(APP_CONTROL_SETTINGS_KEY, JSON.stringify({ ...stored, ...patch }));
  } catch {
    // see above
  }
}
