import { CircleAlert } from "lucide-react";
import { Card, CardContent, CardHeader, CardTitle, SegmentedControl, Switch } from "../../../components";
import type { BarPosition } from "../../../lib/recorderSettings";
import { useRecorderSettings } from "../recorderSettingsHooks";
import { OfflineSearchCard } from "../localSearch/OfflineSearchCard";

const EDGES: { value: BarPosition; label: string }[] = [
  { value: "top", label: "Top" },
  { value: "bottom", label: "Bottom" },
  { value: "left", label: "Left" },
  { value: "right", label: "Right" },
];

// The "Recordings" section of the settings: the same stored choices the recorder bar edits.
export function RecordingSettingsView({ errorSummary }: { errorSummary?: string | null }) {
  const [settings, patch] = useRecorderSettings();
  return (
    <div className="flex flex-col gap-4">
      {errorSummary ? (
        <div role="alert" className="flex gap-3 rounded-xl border border-destructive/40 bg-destructive/10 p-4">
          <CircleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-destructive" />
          <div className="flex min-w-0 flex-col gap-1">
            <p className="text-sm font-semibold">Recording settings couldn’t be applied</p>
            <p className="text-sm break-words text-muted-foreground">{errorSummary}</p>
          </div>
        </div>
      ) : null}
      <Card>
        <CardHeader>
          <CardTitle>Recorder bar position</CardTitle>
        </CardHeader>
        <CardContent>
          <SegmentedControl<BarPosition>
            aria-label="Recorder bar position"
            value={settings.barPosition}
            onValueChange={(barPosition) => patch({ barPosition })}
            options={EDGES}
          />
        </CardContent>
      </Card>
      <Card>
        <CardHeader>
          <CardTitle>Capture defaults</CardTitle>
        </CardHeader>
        <CardContent className="flex flex-col gap-4">
          <Switch label="System audio" checked={settings.includeSystemAudio} onCheckedChange={(includeSystemAudio) => patch({ includeSystemAudio })} />
          <Switch label="Camera" checked={settings.includeCamera} onCheckedChange={(includeCamera) => patch({ includeCamera })} />
        </CardContent>
      </Card>
      <OfflineSearchCard />
    </div>
  );
}
