// "App links": whether local quillo:// links may capture and record. Only a stored true counts.
export const APP_CONTROL_SETTINGS_KEY = "quillo.app-control-settings.v1";

export interface AppControlSettings {
  allowDeepLinkControl: boolean;
}

export function parseAppControlSettings(text: string | null): AppControlSettings {
  if (text === null) return { allowDeepLinkControl: false };
  try {
    const v: unknown = JSON.parse(text);
    if (v && typeof v === "object" && !Array.isArray(v)) {
      return { allowDeepLinkControl: (v as Record<string, unknown>).allowDeepLinkControl === true };
    }
  } catch {
    // unreadable: the default
  }
  return { allowDeepLinkControl: false };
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
    let stored: Record<string, unknown> = {};
    try {
      const v: unknown = JSON.parse(storage.getItem(APP_CONTROL_SETTINGS_KEY) ?? "{}");
      if (v && typeof v === "object" && !Array.isArray(v)) stored = v as Record<string, unknown>;
    } catch {
      stored = {};
    }
    storage.setItem(APP_CONTROL_SETTINGS_KEY, JSON.stringify({ ...stored, ...patch }));
  } catch {
    // see above
  }
}
