import { useCallback, useEffect, useState } from "react";
import { withAnalyticsFunnel } from "../../lib/analytics";
import type { SetupItem } from "../../lib/analyticsFunnel";
import { recordDebugLog } from "../../lib/debugLog";
import { listenRecorderSettings, patchRecorderSettings, readRecorderSettings, type RecorderSettings } from "../../lib/recorderSettings";
import { listenUntilCleanup } from "../../shell/events";

export function markSetupItem(item: SetupItem): void {
  withAnalyticsFunnel((f) => f.reportSetupItem(item));
}

// The recorder settings as the main window shows and changes them.
export function useRecorderSettings(): [RecorderSettings, (patch: Partial<RecorderSettings>) => void] {
  const [settings, setSettings] = useState(readRecorderSettings);
  useEffect(() => listenUntilCleanup(() => listenRecorderSettings(setSettings)), []);
  const patch = useCallback((p: Partial<RecorderSettings>) => {
    recordDebugLog("info", "recording.settings.ui", "Recorder settings changed", { patch: p });
    if (p.includeCamera === true) markSetupItem("camera_enabled");
    setSettings((s) => ({ ...s, ...p }));
    void patchRecorderSettings(p).then(setSettings, () => undefined);
  }, []);
  return [settings, patch];
}
