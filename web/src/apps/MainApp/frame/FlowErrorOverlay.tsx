import { TriangleAlert } from "lucide-react";
import { Button } from "../../../components";
import type { FlowErrorKind } from "../appControl";

export const FLOW_ERROR_TITLES: Record<FlowErrorKind, string> = {
  "capture-history": "Capture history couldn't open",
  recorder: "Recorder couldn't open",
  recording: "Recording failed",
  screenshot: "Screenshot couldn't be captured",
  "stop-recording": "Recording couldn't stop",
};

// Covers the page's content until the user tries again.
export function FlowErrorOverlay({
  title,
  message,
  busy,
  onRetry,
  actionLabel = "Try again",
}: {
  title: string;
  message: string;
  busy: boolean;
  onRetry: () => void;
  actionLabel?: string;
}) {
  return (
    <div className="absolute inset-0 z-30 flex items-center justify-center bg-background/80 p-6 backdrop-blur-sm">
      <div role="alertdialog" aria-labelledby="flow-error-title" className="flex w-full max-w-sm flex-col items-center gap-3 rounded-2xl border border-border bg-card p-6 text-center shadow-xl shadow-black/10">
        <div aria-hidden="true" className="flex size-11 items-center justify-center rounded-xl bg-destructive/10 text-destructive [&_svg]:size-5">
          <TriangleAlert />
        </div>
        <h2 id="flow-error-title" className="font-heading text-xl font-bold">
          {title}
        </h2>
        <p className="text-sm text-muted-foreground">{message}</p>
        <Button onClick={onRetry} disabled={busy} className="mt-1">
          {actionLabel}
        </Button>
      </div>
    </div>
  );
}
