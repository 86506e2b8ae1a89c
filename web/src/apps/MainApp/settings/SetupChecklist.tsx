import { onWindowShown } from "../../../lib/windowShown";
import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { Check } from "lucide-react";
import { Button, Card, CardContent, CardHeader, CardTitle } from "../../../components";
import { commands } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import { recordDebugLog } from "../../../lib/debugLog";
import { dismissSetup, readIntentRecord, subscribeIntentRecord } from "../../../lib/analytics";
import { setupRows } from "./setupRows";
import { markSetupItem, useRecorderSettings } from "../recorderSettingsHooks";

interface Reading {
  setupItemsDone: string[];
  productionActivatedAt: string | null;
  folder: string | null;
}

async function readSetupState(): Promise<Reading> {
  const [state, settings] = await Promise.all([unwrapCommand(commands.analyticsStateRead()), unwrapCommand(commands.getScreenshotSettings())]);
  const s = (state ?? {}) as { setupItemsDone?: unknown; productionActivatedAt?: unknown };
  const f = (settings ?? {}) as { offlineFolder?: unknown };
  return {
    setupItemsDone: Array.isArray(s.setupItemsDone) ? s.setupItemsDone.filter((x): x is string => typeof x === "string") : [],
    productionActivatedAt: typeof s.productionActivatedAt === "string" ? s.productionActivatedAt : null,
    folder: typeof f.offlineFolder === "string" ? f.offlineFolder : null,
  };
}

// Choose a folder and tell whether the folder read back afterwards differs from the one shown.
export async function chooseFolderAndCompare(shown: string | null): Promise<{ folder: string | null; changed: boolean }> {
  await unwrapCommand(commands.chooseScreenshotFolder());
  const settings = (await unwrapCommand(commands.getScreenshotSettings())) as { offlineFolder?: unknown } | null;
  const folder = typeof settings?.offlineFolder === "string" ? settings.offlineFolder : null;
  const changed = folder !== shown;
  if (changed) markSetupItem("default_output_set");
  return { folder, changed };
}

export function SetupChecklist() {
  const intent = useSyncExternalStore(subscribeIntentRecord, readIntentRecord);
  const [reading, setReading] = useState<Reading | null>(null);
  const [folderChanged, setFolderChanged] = useState(false);
  const [choosing, setChoosing] = useState(false);
  const [recorder, patchRecorder] = useRecorderSettings();

  const read = useCallback(() => {
    readSetupState().then(setReading, (error: unknown) =>
      recordDebugLog("warn", "settings.setup", "Setup state read failed", { error: String(error) }),
    );
  }, []);
  useEffect(() => {
    read();
    return onWindowShown(read);
  }, [read]);

  if (!reading || intent.setupDismissed) return null;
  // A step the page cannot start (the first share or export) shows only once it is done.
  const rows = setupRows(intent.intent, {
    includeCamera: recorder.includeCamera,
    setupItemsDone: reading.setupItemsDone,
    folderChangedHere: folderChanged,
    productionActivatedAt: reading.productionActivatedAt,
  }).filter((r) => r.done || r.action !== null);
  if (rows.every((r) => r.done)) return null;

  const act = async (key: string) => {
    if (key === "camera") return void patchRecorder({ includeCamera: true });
    if (key !== "output") return;
    setChoosing(true);
    try {
      const { folder, changed } = await chooseFolderAndCompare(reading.folder);
      if (changed) setFolderChanged(true);
      setReading((r) => (r ? { ...r, folder } : r));
    } catch (error) {
      recordDebugLog("error", "settings.setup", "Screenshot folder choice failed", { error: String(error) });
    } finally {
      setChoosing(false);
    }
  };

  return (
    <Card>
      <CardHeader>
        <CardTitle>Setup</CardTitle>
      </CardHeader>
      <CardContent className="flex flex-col gap-1">
        <ul aria-label="Setup" className="flex flex-col divide-y divide-border">
          {rows.map((r) => (
            <li key={r.key} className="flex min-h-11 items-center justify-between gap-3 py-1.5">
              <span className="text-sm font-medium">{r.label}</span>
              {r.done ? (
                <span className="inline-flex items-center gap-1 rounded-full bg-success/15 px-2 py-0.5 text-xs font-medium text-success">
                  <Check aria-hidden="true" className="size-3" />
                  Done
                </span>
              ) : r.action ? (
                <Button size="sm" variant="outline" busy={r.key === "output" && choosing} onClick={() => void act(r.key)}>
                  {r.action}
                </Button>
              ) : null}
            </li>
          ))}
        </ul>
        <Button variant="ghost" size="sm" className="self-start px-0 text-muted-foreground hover:bg-transparent hover:underline" onClick={dismissSetup}>
          Dismiss
        </Button>
      </CardContent>
    </Card>
  );
}
