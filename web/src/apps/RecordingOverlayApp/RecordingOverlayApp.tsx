// The bar shown while a recording runs: stop, pause or resume, restart, discard and the time.
// Every button acts on pointer clicks only, so a stray key press never ends a take.
import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { Pause, Play, RotateCcw, Square, Trash2 } from "lucide-react";
import { IconButton, Spinner, Tooltip, cn, floatingBar } from "../../components";
import { isVerticalBar, type BarPosition } from "../../lib/recorderSettings";
import { capturedSeconds } from "../../lib/recordingStatus";
import { formatRecordingTime, pointerOnly } from "../../lib/recordingUi";
import { TOOLTIP_ROOM, TOOLTIP_SIDE_ROOM, menuSide, useBarPosition, useBarWindowFit } from "../../lib/useBarPosition";
import { useWindowOutline } from "../../lib/windowOutline";
import { OverlayController, controlsEnabled, type OverlayView } from "./overlayController";

export function stopLabel(view: OverlayView): string {
  if (view.action === "discard") return "Discarding recording";
  if (view.action === "restart") return "Restarting recording";
  if (view.action === "stop" || view.snapshot?.status === "finishing") return "Stopping recording";
  return "Stop recording";
}

export function pauseLabel(view: OverlayView): string {
  if (view.action === "pause") return "Pausing recording";
  if (view.action === "resume") return "Resuming recording";
  return view.snapshot?.status === "paused" ? "Resume recording" : "Pause recording";
}

export function timeText(view: OverlayView, nowMs: number): string {
  if (view.error !== null) return "Failed";
  const time = view.snapshot ? formatRecordingTime(capturedSeconds(view.snapshot, nowMs)) : "0:00";
  return view.snapshot?.status === "paused" ? `Paused · ${time}` : time;
}

// Redraws the running time between status reads.
function useNow(active: boolean): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    const t = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(t);
  }, [active]);
  return now;
}

export default function RecordingOverlayApp() {
  const controller = useMemo(() => new OverlayController(), []);
  const view = useSyncExternalStore(controller.subscribe, controller.getView);
  const barPosition = useBarPosition();
  const vertical = isVerticalBar(barPosition);
  const side = menuSide(barPosition);
  const barRef = useRef<HTMLDivElement>(null);
  useBarWindowFit(barRef, { enabled: view.shown, extraWidth: vertical ? TOOLTIP_SIDE_ROOM : 0, extraHeight: vertical ? 0 : TOOLTIP_ROOM });
  useEffect(() => controller.start(), [controller]);
  useWindowOutline();
  const now = useNow(view.shown && view.snapshot?.status === "recording");

  if (!view.shown) return null;
  const enabled = controlsEnabled(view);
  const paused = view.snapshot?.status === "paused";
  const spinning = view.action !== null || view.snapshot?.status === "finishing";
  const armed = view.discardArmedFor !== null && view.discardArmedFor === view.snapshot?.recordingId;
  const time = timeText(view, now);

  return (
    <div data-app="RecordingOverlayApp" className={cn("fixed inset-0 flex p-3 font-sans select-none", BAR_ALIGN[barPosition])}>
      <div
        ref={barRef}
        role="toolbar"
        aria-label="Recording"
        aria-orientation={vertical ? "vertical" : "horizontal"}
        data-bar-position={barPosition}
        data-status={view.snapshot?.status ?? "none"}
        data-window-outline=""
        className={cn(
          floatingBar,
          vertical ? "w-fit flex-col" : "h-fit flex-row",
        )}
      >
        <IconButton
          label={stopLabel(view)}
          icon={spinning ? <Spinner label="" size="sm" /> : <Square aria-hidden="true" className="fill-current" />}
          variant="ghost"
          tabIndex={-1}
          disabled={!enabled}
          tooltipSide={side}
          className="text-recording hover:text-recording"
          {...pointerOnly(() => void controller.run("stop"))}
        />
        <Tooltip content={view.error ?? time} side={side}>
          <div
            role={view.error ? "alert" : "timer"}
            aria-label={view.error ? view.error : time}
            className={cn(
              "flex items-center justify-center gap-1.5 px-2 text-sm font-semibold tabular-nums",
              vertical ? "min-w-12 flex-col py-1 text-xs" : "h-9 min-w-14",
              view.error ? "text-destructive" : paused ? "text-warning" : "text-popover-foreground",
            )}
          >
            {!view.error ? <span aria-hidden="true" className={cn("size-2 rounded-full", paused ? "bg-warning" : "bg-recording animate-pulse")} /> : null}
            <span className={cn(vertical ? "text-center" : "whitespace-nowrap")}>{time}</span>
          </div>
        </Tooltip>
        <span aria-hidden="true" className={cn("shrink-0 bg-border", vertical ? "my-0.5 h-px w-6" : "mx-0.5 h-6 w-px")} />
        <IconButton
          label={pauseLabel(view)}
          icon={paused ? <Play aria-hidden="true" /> : <Pause aria-hidden="true" />}
          variant="ghost"
          disabled={!enabled}
          busy={view.action === "pause" || view.action === "resume"}
          tooltipSide={side}
          {...pointerOnly(() => void controller.run(paused ? "resume" : "pause"))}
        />
        <IconButton
          label="Restart recording"
          icon={<RotateCcw aria-hidden="true" />}
          variant="ghost"
          disabled={!enabled}
          tooltipSide={side}
          {...pointerOnly(() => void controller.run("restart"))}
        />
        <IconButton
          label={armed ? "Discard recording?" : "Discard recording"}
          icon={<Trash2 aria-hidden="true" />}
          variant={armed ? "destructive" : "ghost"}
          disabled={!enabled}
          tooltipSide={side}
          className={cn(!armed && "text-muted-foreground hover:text-destructive")}
          {...pointerOnly(() => controller.pressDiscard())}
        />
        {armed ? (
          <span role="status" className={cn("pr-1.5 text-xs font-medium text-destructive", vertical && "pr-0 text-center")}>
            Discard recording?
          </span>
        ) : null}
      </div>
    </div>
  );
}

// The bar keeps to its edge: the room for its tooltips lies on the inner side.
const BAR_ALIGN: Record<BarPosition, string> = {
  top: "justify-center items-start",
  bottom: "justify-center items-end",
  left: "items-center justify-start",
  right: "items-center justify-end",
};
