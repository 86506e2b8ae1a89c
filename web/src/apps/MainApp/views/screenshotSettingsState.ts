// The screenshot settings as the view holds them: loaded together with the shortcut status,
// changed by patches that show at once and are then replaced by what the desktop stored.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands, unwrapCommand } from "../../../shell";
import { errorMessage } from "../../../shell/errors";
import { recordDebugLog } from "../../../lib/debugLog";
import { withAnalyticsFunnel } from "../../../lib/analytics";

export interface ShortcutSettings {
  enabled?: boolean;
  fullScreen?: string;
  region?: string;
  scrolling?: string;
  recording?: string;
}
export interface ScreenshotSettings {
  autoHideSeconds?: number;
  defaultActions?: { copyImage?: boolean; saveOffline?: boolean; upload?: boolean };
  filenameTemplate?: string;
  includeWatermark?: boolean;
  offlineFolder?: string | null;
  offlineSearchEnabled?: boolean;
  shortcuts?: ShortcutSettings;
}
export type SettingsPatch = Omit<ScreenshotSettings, "defaultActions" | "shortcuts"> & {
  defaultActions?: ScreenshotSettings["defaultActions"];
  shortcuts?: ShortcutSettings;
};

export type ShortcutName = "fullScreen" | "region" | "scrolling" | "recording";
export interface ShortcutRegistration {
  label: string;
  registered: boolean;
  error: string | null;
}
export type ShortcutStatus = Partial<Record<ShortcutName, ShortcutRegistration>>;

export const LOAD_FAILED_FALLBACK = "Quillo couldn’t read your screenshot preferences. Try again.";

// Present fields replace the shown ones; the nested records change field by field.
export function applySettingsPatch(settings: ScreenshotSettings, patch: SettingsPatch): ScreenshotSettings {
  const next: ScreenshotSettings = { ...settings, ...patch };
  if (patch.defaultActions) next.defaultActions = { ...settings.defaultActions, ...patch.defaultActions };
  if (patch.shortcuts) next.shortcuts = { ...settings.shortcuts, ...patch.shortcuts };
  return next;
}

const log = (level: "info" | "warn" | "error", message: string, data?: unknown) => recordDebugLog(level, "screenshot.settings", message, data);

async function readStatus(): Promise<ShortcutStatus | null> {
  try {
    return (await commands.getScreenshotShortcutStatus()) as ShortcutStatus | null;
  } catch {
    return null;
  }
}

export interface SettingsError {
  kind: "load" | "save";
  text: string;
}

export function useScreenshotSettings() {
  const [settings, setSettings] = useState<ScreenshotSettings | null>(null);
  const [status, setStatus] = useState<ShortcutStatus | null>(null);
  const [loading, setLoading] = useState(true);
  const [choosingFolder, setChoosingFolder] = useState(false);
  const [error, setError] = useState<SettingsError | null>(null);
  const updates = useRef(0);
  const choosing = useRef(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      const [next, nextStatus] = await Promise.all([unwrapCommand(commands.getScreenshotSettings()), readStatus()]);
      if (!live.current) return;
      setSettings(next as ScreenshotSettings);
      setStatus(nextStatus);
      setError(null);
    } catch (e) {
      if (!live.current) return;
      log("error", "Screenshot settings load failed", { error: errorMessage(e, "") });
      setError({ kind: "load", text: errorMessage(e, LOAD_FAILED_FALLBACK) || LOAD_FAILED_FALLBACK });
    } finally {
      if (live.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  const save = useCallback(async (patch: SettingsPatch) => {
    const n = ++updates.current;
    setSettings((s) => (s ? applySettingsPatch(s, patch) : s));
    setError(null);
    log("info", "Updating screenshot settings", { fields: Object.keys(patch) });
    try {
      const next = await unwrapCommand(commands.updateScreenshotSettings(patch as never));
      // Reading the status registers changed shortcuts.
      const nextStatus = await readStatus();
      if (!live.current || n !== updates.current) return;
      setSettings(next as ScreenshotSettings);
      setStatus(nextStatus);
    } catch (e) {
      if (!live.current) return;
      const text = errorMessage(e, "");
      log("error", "Screenshot settings update failed", { error: text });
      setError({ kind: "save", text });
      if (n !== updates.current) return;
      try {
        const stored = await unwrapCommand(commands.getScreenshotSettings());
        if (live.current && n === updates.current) setSettings(stored as ScreenshotSettings);
      } catch (again) {
        log("error", "Screenshot settings reload failed", { error: errorMessage(again, "") });
      }
    }
  }, []);

  const chooseFolder = useCallback(async () => {
    if (choosing.current) return;
    choosing.current = true;
    setChoosingFolder(true);
    const before = settings?.offlineFolder ?? null;
    try {
      await unwrapCommand(commands.chooseScreenshotFolder());
      const next = (await unwrapCommand(commands.getScreenshotSettings())) as ScreenshotSettings;
      if ((next.offlineFolder ?? null) !== before) withAnalyticsFunnel((f) => f.reportSetupItem("default_output_set"));
      if (live.current) setSettings(next);
    } catch (e) {
      if (!live.current) return;
      log("error", "Screenshot folder choice failed", { error: errorMessage(e, "") });
      setError({ kind: "save", text: errorMessage(e, "") });
    } finally {
      choosing.current = false;
      if (live.current) setChoosingFolder(false);
    }
  }, [settings?.offlineFolder]);

  return { settings, status, loading, choosingFolder, error, load, save, chooseFolder };
}
