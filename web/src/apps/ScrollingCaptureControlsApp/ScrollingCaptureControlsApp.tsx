// The small panel beside a running scrolling capture: the stitched image so far (its newest part
// in view), its size, what the stitcher needs of the user, and Cancel and Done. The desktop
// program places the window; the page asks for the height its panel needs.
import { useEffect, useRef, useState } from "react";
import { TriangleAlert } from "lucide-react";
import { Button, cn } from "../../components";
import { commands } from "../../shell";
import { useScrollingCaptureSession, type ScrollingCaptureState } from "../../lib/scrollingCaptureSession";
import { useWindowOutline } from "../../lib/windowOutline";

// The window is the panel plus its 8-point inset on both sides.
export const PANEL_INSET = 16;
export const PREVIEW_HEIGHT = 144;

export function statusText(state: ScrollingCaptureState | undefined): string | null {
  if (state === "lost") return "Lost position. Scroll back.";
  if (state === "limit") return "Maximum length reached";
  return null;
}

export function sizeText(width: number, height: number): string {
  return width > 0 && height > 0 ? `${width} × ${height}` : "";
}

export default function ScrollingCaptureControlsApp() {
  const session = useScrollingCaptureSession();
  const [finishedId, setFinishedId] = useState<number | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const sessionId = session?.sessionId ?? null;
  useWindowOutline();

  useEffect(() => {
    const el = panel.current;
    if (sessionId === null || !el || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const height = Math.ceil(el.getBoundingClientRect().height + PANEL_INSET);
      void commands.fitScrollingCaptureControls(height).then(
        (r) => {
          if (r.status === "error") console.warn("Failed to fit the scrolling capture controls", r.error);
        },
        (error: unknown) => console.warn("Failed to fit the scrolling capture controls", error),
      );
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [sessionId]);

  const busy = session !== null && (session.state === "finishing" || finishedId === session.sessionId);
  const status = statusText(session?.state);
  const size = session ? sizeText(session.width, session.height) : "";

  const cancel = () => {
    if (!session) return;
    void commands.cancelScrollingCapture(session.sessionId).catch((error: unknown) =>
      console.warn("Failed to cancel the scrolling capture", error),
    );
  };
  const finish = () => {
    if (!session) return;
    setFinishedId(session.sessionId);
    void commands.finishScrollingCapture(session.sessionId).catch((error: unknown) =>
      console.warn("Failed to finish the scrolling capture", error),
    );
  };

  return (
    <div data-app="ScrollingCaptureControlsApp" className="fixed inset-0 p-2 font-sans select-none">
      <div
        ref={panel}
        data-testid="scrolling-controls-panel"
        data-state={session?.state ?? "none"}
        data-window-outline=""
        className={cn(
          "flex flex-col gap-2.5 rounded-2xl border border-border bg-popover/90 p-2.5 text-popover-foreground",
          "shadow-lg shadow-black/25 backdrop-blur-md",
        )}
      >
        <div
          className="relative overflow-hidden rounded-lg border border-border/60 bg-muted"
          style={{ height: PREVIEW_HEIGHT }}
        >
          {session?.preview ? (
            <img
              data-testid="scrolling-preview"
              src={session.preview}
              alt=""
              draggable={false}
              className="absolute inset-0 size-full object-cover object-bottom"
            />
          ) : (
            <div data-testid="scrolling-preview-placeholder" className="absolute inset-0 animate-pulse bg-muted-foreground/10" />
          )}
        </div>
        <div className="flex min-h-9 flex-col justify-center gap-0.5">
          <p data-testid="scrolling-size" className="h-4 text-xs leading-4 font-semibold tabular-nums">
            {size}
          </p>
          <p
            data-testid="scrolling-status"
            role="status"
            aria-live="polite"
            className={cn(
              "flex min-h-4 items-center gap-1 text-xs leading-4",
              status && "font-medium text-warning",
            )}
          >
            {status && <TriangleAlert aria-hidden="true" className="size-3.5 shrink-0" />}
            {status}
          </p>
        </div>
        <div className="flex gap-2">
          <Button variant="secondary" className="flex-1" disabled={!session || busy} onClick={cancel}>
            Cancel
          </Button>
          <Button className="flex-1" disabled={!session || session.width === 0} busy={busy} onClick={finish}>
            Done
          </Button>
        </div>
      </div>
    </div>
  );
}
