import { useSyncExternalStore } from "react";
import { Button, cn } from "../../../components";
import { captureGuide } from "../../../lib/captureGuide";
import { commands } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import { recordDebugLog } from "../../../lib/debugLog";
import { withAnalyticsFunnel } from "../../../lib/analytics";

const TEXTS = {
  pending: { title: "Record ten seconds", description: "Click around, then stop." },
  recording: { title: "Record ten seconds", description: "Stop from the recording bar." },
  edit: { title: "Your recording is in the editor", description: "Export to finish." },
} as const;

const dashed = "rounded-xl border border-dashed border-primary/45 bg-primary/[0.04]";

export function CaptureGuideCard({ busy, onStartRecording }: { busy: boolean; onStartRecording: () => void }) {
  const guide = useSyncExternalStore(captureGuide.subscribe, captureGuide.get);
  if (!guide || guide.dismissed || guide.status === "skipped") return null;
  const skip = () => {
    captureGuide.removeZoomOnce();
    captureGuide.setStatus("skipped");
    withAnalyticsFunnel((f) => f.reportOnboardingStep("guide_skipped"));
  };
  if (guide.status === "completed") {
    return (
      <div className={cn(dashed, "flex items-center justify-between gap-3 px-4 py-2.5")} aria-label="Capture guide">
        <span className="text-sm font-medium">Done</span>
        <Button size="sm" variant="ghost" onClick={() => captureGuide.dismiss()}>
          Close
        </Button>
      </div>
    );
  }
  const text = TEXTS[guide.status];
  const start = () => {
    captureGuide.setZoomOnce();
    captureGuide.startRecording();
    withAnalyticsFunnel((f) => f.reportOnboardingStep("guide_started"));
    onStartRecording();
  };
  const openEditor = async () => {
    try {
      await unwrapCommand(commands.openZoomEditor(guide.recordingId ?? null));
    } catch (error) {
      recordDebugLog("warn", "capture.guide", "Could not open the editor", { error: String(error), recordingId: guide.recordingId });
    }
  };
  return (
    <section aria-label="Capture guide" className={cn(dashed, "flex flex-wrap items-center justify-between gap-3 p-4")}>
      <div className="flex min-w-0 flex-col gap-0.5">
        <h2 className="font-heading text-lg leading-tight font-bold">{text.title}</h2>
        <p className="text-sm text-muted-foreground">{text.description}</p>
      </div>
      <div className="flex gap-2">
        {guide.status === "pending" ? (
          <Button size="sm" disabled={busy} onClick={start}>
            Start recording
          </Button>
        ) : null}
        {guide.status === "edit" && guide.recordingId ? (
          <Button size="sm" onClick={() => void openEditor()}>
            Open editor
          </Button>
        ) : null}
        <Button size="sm" variant="ghost" onClick={skip}>
          Skip
        </Button>
      </div>
    </section>
  );
}
