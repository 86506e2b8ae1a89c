import { useRef, useState } from "react";
import { Upload } from "lucide-react";
import { Button, dismissToast, Spinner, toast } from "../../../components";
import { noticeId, pageNotices } from "../../../components/pageNotices";
import { commands, events } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import { listenUntilCleanup } from "../../../shell/events";
import { createOutcomeCapture, reportShareCreated, type ShareProperties } from "../../../lib/analytics";
import { actionFailureText } from "../library/useCloudLibraries";

const SHARE: ShareProperties = { media_type: "recording", operation: "upload", source: "video_upload" };

// While parts go up the notice counts them; the finish has no measure, so its bar runs unmeasured.
function showProgress(id: string, phase: "uploading" | "finishing", percent: number) {
  if (phase === "uploading") pageNotices.loading(id, `Uploading ${Math.round(percent)}%`, { progress: percent / 100 });
  else pageNotices.loading(id, "Finishing upload", { progress: null });
}

// "Upload video" in the Recordings header: picks a video, shows its progress in a notice, and
// keeps a failed finish waiting for "Retry processing" or "Dismiss".
export function VideoUploadControl({
  visible,
  disabled,
  auth,
  onUploaded,
}: {
  visible: boolean;
  disabled: boolean;
  auth: () => { accessKey: string; apiBaseUrl: string } | null;
  onUploaded: () => void;
}) {
  const running = useRef(false);
  const [uploading, setUploading] = useState(false);
  const [pending, setPending] = useState<string | null>(null);
  const pendingNotice = useRef<number | null>(null);

  const showPending = (recordingId: string, text: string) => {
    setPending(recordingId);
    pendingNotice.current = toast({
      title: text,
      tone: "error",
      durationMs: Infinity,
      description: (
        <span className="mt-1.5 flex gap-3">
          <button type="button" className="text-sm font-semibold text-primary hover:underline" onClick={() => void start(recordingId)}>
            Retry processing
          </button>
          <button
            type="button"
            className="text-sm font-semibold text-muted-foreground hover:text-foreground hover:underline"
            onClick={() => {
              if (pendingNotice.current !== null) dismissToast(pendingNotice.current);
              pendingNotice.current = null;
              setPending(null);
            }}
          >
            Dismiss
          </button>
        </span>
      ),
    });
  };

  async function start(recordingId: string | null) {
    if (running.current) return;
    const a = auth();
    if (!a) return;
    running.current = true;
    setUploading(true);
    if (pendingNotice.current !== null) dismissToast(pendingNotice.current);
    pendingNotice.current = null;
    const notice = noticeId("video-upload");
    showProgress(notice, recordingId === null ? "uploading" : "finishing", 0);
    const stop = listenUntilCleanup(() =>
      events.videoUploadProgress.listen(({ payload }) => {
        const p = (payload ?? {}) as { phase?: unknown; percent?: unknown };
        const percent = typeof p.percent === "number" && Number.isFinite(p.percent) ? Math.max(0, Math.min(100, p.percent)) : 0;
        showProgress(notice, p.phase === "uploading" ? "uploading" : "finishing", percent);
      }),
    );
    const capture = createOutcomeCapture();
    try {
      const result = (await unwrapCommand(commands.uploadVideo({ ...a, recordingId }))) as {
        kind?: unknown;
        recordingId?: unknown;
        message?: unknown;
      } | null;
      pageNotices.dismiss(notice);
      if (result?.kind === "uploaded") {
        setPending(null);
        toast({ title: "Video uploaded", description: "Processing for playback", tone: "success" });
        void reportShareCreated(String(result.recordingId ?? ""), SHARE, capture);
        onUploaded();
      } else if (result?.kind === "pending") {
        void capture("share_failed", { ...SHARE }).catch(() => undefined);
        showPending(String(result.recordingId ?? recordingId ?? ""), actionFailureText(String(result.message ?? ""), "The video upload failed."));
      } else {
        // Cancelled in the file chooser: nothing to say, but a waiting finish keeps waiting.
        if (recordingId !== null) setPending(recordingId);
      }
    } catch (error) {
      pageNotices.dismiss(notice);
      void capture("share_failed", { ...SHARE }).catch(() => undefined);
      const text = actionFailureText(error, "The video upload failed.");
      if (recordingId !== null) showPending(recordingId, text);
      else toast({ title: text, tone: "error", durationMs: Infinity });
    } finally {
      stop();
      running.current = false;
      setUploading(false);
    }
  }

  if (!visible) return null;
  return (
    <Button variant="outline" size="sm" aria-busy={uploading || undefined} disabled={disabled || uploading || pending !== null} onClick={() => void start(null)}>
      {uploading ? <Spinner size="sm" label="" /> : <Upload aria-hidden="true" />}
      Upload video
    </Button>
  );
}
