import { useCallback, useEffect, useRef, useState } from "react";
import { withAnalyticsFunnel } from "../../lib/analytics";
import type { SetupItem } from "../../lib/analyticsFunnel";
import { recordDebugLog } from "../../lib/debugLog";
import {
  broadcastRecorderSettings,
  listenRecorderSettings,
  readRecorderSettings,
  sameRecorderSettings,
  updateRecorderSettings,
  type RecorderSettings,
} from "../../lib/recorderSettings";
import { listenUntilCleanup } from "../../shell/events";

export function markSetupItem(item: SetupItem): void {
  withAnalyticsFunnel((f) => f.reportSetupItem(item));
}

// The recorder settings as the main window shows and changes them. The window's own copy (sync)
// is broadcast once when the window opens and again whenever it changes, so the other windows
// catch up with a store they may have missed.
export function useRecorderSettings({ sync = false }: { sync?: boolean } = {}): [RecorderSettings, (patch: Partial<RecorderSettings>) => void] {
  const [settings, setSettings] = useState(readRecorderSettings);
  const current = useRef(settings);
  current.current = settings;
  useEffect(
    () =>
      listenUntilCleanup(() =>
        listenRecorderSettings((next) => {
          if (sameRecorderSettings(next, current.current)) return;
          if (sync) recordDebugLog("info", "recording.settings", "Recorder settings updated event", { settings: next });
          setSettings(next);
        }),
      ),
    [sync],
  );
  useEffect(() => {
    if (!sync) return;
    recordDebugLog("debug", "recording.settings", "Syncing recorder settings", { settings });
    broadcastRecorderSettings(settings).catch((error: unknown) =>
      recordDebugLog("warn", "recording.settings", "Recorder settings sync failed", { error: String(error) }),
    );
  }, [sync, settings]);
  const patch = useCallback((p: Partial<RecorderSettings>) => {
    recordDebugLog("info", "recording.settings.ui", "Recorder settings changed", { patch: p });
    if (p.includeCamera === true) markSetupItem("camera_enabled");
    setSettings(updateRecorderSettings(p));
  }, []);
  return [settings, patch];
}
