// The recorder bar: source choices, start, stop or cancel, status and time, close. A small
// floating surface on a transparent window at the chosen screen edge.
import { useEffect, useMemo, useRef, useSyncExternalStore, type ReactNode } from "react";
import { ChevronDown, Circle, Mic, MicOff, Square, Video, VideoOff, Volume2, VolumeX, X, ZoomIn } from "lucide-react";
import { IconButton, Menu, MenuCheckboxItem, MenuContent, MenuLabel, MenuTrigger, Tooltip, cn, floatingBar } from "../../components";
import { useDesktopContext } from "../../shell";
import { isVerticalBar } from "../../lib/recorderSettings";
import { TOOLTIP_SIDE_ROOM, menuSide, useBarPosition, useBarWindowFit } from "../../lib/useBarPosition";
import { formatRecordingTime, pointerOnly } from "../../lib/recordingUi";
import { useWindowOutline } from "../../lib/windowOutline";
import { RecorderController, derive, type CaptureDevice, type DeviceMenu, type RecorderView } from "./recorderController";
import { useRecorderDrag } from "./useRecorderDrag";

const LABELS: Record<RecorderView["status"], string> = {
  idle: "Ready to record",
  checking: "Checking access…",
  spawning: "Opening recorder…",
  startingCapture: "Starting…",
  recording: "Recording",
  paused: "Paused",
  stopping: "Stopping…",
  finalizing: "Finalizing…",
  uploading: "Uploading…",
  uploadPending: "Upload pending",
  completed: "Recording ready",
  failed: "Recording failed",
};

type Dot = "neutral" | "pulse" | "warning" | "recording" | "success" | "destructive";
const DOTS: Record<RecorderView["status"], Dot> = {
  idle: "neutral",
  checking: "pulse",
  spawning: "pulse",
  startingCapture: "pulse",
  recording: "recording",
  paused: "warning",
  stopping: "pulse",
  finalizing: "pulse",
  uploading: "pulse",
  uploadPending: "warning",
  completed: "success",
  failed: "destructive",
};
const DOT_CLASS: Record<Dot, string> = {
  neutral: "bg-muted-foreground/60",
  pulse: "bg-warning animate-pulse",
  warning: "bg-warning",
  recording: "bg-recording shadow-[0_0_0_3px] shadow-recording/25",
  success: "bg-success",
  destructive: "bg-destructive",
};

export function statusLabel(view: Pick<RecorderView, "status" | "seconds">): string {
  if (view.status === "recording" || view.status === "paused") return `${LABELS[view.status]} ${formatRecordingTime(view.seconds)}`;
  return LABELS[view.status];
}

export const SIGN_IN_TO_RECORD = "Sign in to record";

function StatusBlock({ view, vertical }: { view: RecorderView; vertical: boolean }) {
  const signInFirst = !view.signedIn && view.status === "idle" && view.error === null;
  if (view.status === "idle" && view.error === null && !signInFirst) return null;
  const label = signInFirst ? SIGN_IN_TO_RECORD : statusLabel(view);
  // The reason shows in the bar itself: a tooltip has no room in the bar's small window.
  const details = view.error && !vertical && view.error.details !== "" ? view.error.details : null;
  return (
    <Tooltip content={view.error ? view.error.details : label}>
      <div
        role="status"
        aria-live="polite"
        data-status={view.status}
        className={cn(
          "flex min-w-0 items-center gap-2 rounded-lg px-2 text-sm font-medium tabular-nums",
          vertical ? "w-full justify-center py-1.5 text-xs" : "h-9",
          view.error ? "text-destructive" : "text-popover-foreground",
        )}
      >
        <span aria-hidden="true" className={cn("size-2 shrink-0 rounded-full", DOT_CLASS[view.error ? "destructive" : DOTS[view.status]])} />
        <span className={cn("truncate", vertical ? "max-w-16 whitespace-normal text-center" : details ? "max-w-[24rem]" : "max-w-44")}>
          {view.error ? view.error.summary : label}
          {details ? <span className="font-normal">{`: ${details}`}</span> : null}
        </span>
      </div>
    </Tooltip>
  );
}

interface SourceProps {
  name: string;
  menu?: DeviceMenu;
  on: boolean;
  iconOn: ReactNode;
  iconOff: ReactNode;
  disabled: boolean;
  onToggle: (on: boolean) => void;
  view: RecorderView;
  controller: RecorderController;
  devices?: CaptureDevice[];
  chosen?: string | null;
  onChoose?: (deviceId: string) => void;
  side: "top" | "right" | "bottom" | "left";
  vertical: boolean;
  title?: string;
}

function SourceControl({ name, menu, on, iconOn, iconOff, disabled, onToggle, view, controller, devices, chosen, onChoose, side, vertical, title }: SourceProps) {
  const toggleLabel = `${on ? "Disable" : "Enable"} ${name}`;
  const heading = name.charAt(0).toUpperCase() + name.slice(1);
  const marked = devices && devices.some((d) => d.deviceId === chosen) ? chosen : (devices?.[0]?.deviceId ?? null);
  return (
    <div className={cn("flex items-center rounded-lg", vertical ? "flex-col" : "flex-row", on && "bg-accent/70")}>
      <IconButton
        label={title ?? toggleLabel}
        aria-label={toggleLabel}
        icon={on ? iconOn : iconOff}
        pressed={on}
        disabled={disabled}
        onClick={() => onToggle(!on)}
        tooltipSide={side}
        className={cn(!on && "text-muted-foreground")}
      />
      {menu ? (
        <Menu open={view.openMenu === menu} onOpenChange={(open) => controller.setOpenMenu(open ? menu : null)} modal={false}>
          <MenuTrigger asChild disabled={disabled}>
            <button
              type="button"
              aria-label={`Choose ${name}`}
              disabled={disabled}
              className={cn(
                "inline-flex items-center justify-center rounded-md text-muted-foreground transition-colors hover:bg-accent hover:text-accent-foreground",
                "focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none disabled:pointer-events-none disabled:opacity-50",
                vertical ? "h-5 w-9" : "h-9 w-5",
              )}
            >
              <ChevronDown aria-hidden="true" className={cn("size-3.5", vertical && "-rotate-90", side === "top" && !vertical && "rotate-180")} />
            </button>
          </MenuTrigger>
          <MenuContent side={side} className="max-w-[22rem]">
            <div data-drag-block="">
              <MenuLabel>{heading}</MenuLabel>
              {view.devices.loading ? (
                <p className="px-2 py-1.5 text-sm text-muted-foreground">Loading devices…</p>
              ) : view.devices.error ? (
                <p role="alert" className="px-2 py-1.5 text-sm text-destructive">
                  {view.devices.error}
                </p>
              ) : !devices || devices.length === 0 ? (
                <p className="px-2 py-1.5 text-sm text-muted-foreground">No devices found</p>
              ) : (
                devices.map((d) => (
                  <MenuCheckboxItem key={d.deviceId} checked={d.deviceId === marked} onCheckedChange={() => onChoose?.(d.deviceId)}>
                    <span className="truncate">{d.label}</span>
                  </MenuCheckboxItem>
                ))
              )}
            </div>
          </MenuContent>
        </Menu>
      ) : null}
    </div>
  );
}

export default function RecorderApp() {
  const controller = useMemo(() => new RecorderController(), []);
  const view = useSyncExternalStore(controller.subscribe, controller.getView);
  const context = useDesktopContext();
  controller.setDeps({ webUrl: () => context.webUrl });
  const barPosition = useBarPosition();
  const vertical = isVerticalBar(barPosition);
  const side = menuSide(barPosition);
  const barRef = useRef<HTMLDivElement>(null);
  useBarWindowFit(barRef, { enabled: vertical, extraWidth: view.openMenu !== null ? 240 : TOOLTIP_SIDE_ROOM });
  const drag = useRecorderDrag();
  useWindowOutline();

  useEffect(() => controller.start(), [controller]);

  const flags = derive(view);
  const { settings } = view;
  const disabled = flags.busy;
  const stopLabel = flags.canCancel ? "Cancel recording" : "Stop recording";
  const stopButton = pointerOnly(() => void controller.stopOrCancel());
  const sources = { view, controller, side, vertical, disabled };

  return (
    <div data-app="RecorderApp" className={cn("fixed inset-0 flex p-3 font-sans select-none", vertical ? "items-center" : "justify-center", EDGE_ALIGN[barPosition])}>
      <div
        ref={barRef}
        role="toolbar"
        aria-label="Recorder"
        aria-orientation={vertical ? "vertical" : "horizontal"}
        data-bar-position={barPosition}
        data-status={view.status}
        data-window-outline=""
        className={cn(
          floatingBar,
          "pointer-events-auto",
          vertical ? "w-fit flex-col" : "h-fit flex-row",
        )}
        {...drag}
      >
        <SourceControl
          {...sources}
          name="Camera"
          menu="camera"
          on={settings.includeCamera}
          iconOn={<Video aria-hidden="true" />}
          iconOff={<VideoOff aria-hidden="true" />}
          onToggle={(on) => controller.updateSettings({ includeCamera: on })}
          devices={view.devices.videoInputs}
          chosen={settings.cameraDeviceId}
          onChoose={(id) => controller.chooseCamera(id)}
        />
        <SourceControl
          {...sources}
          name="Microphone"
          menu="microphone"
          on={settings.microphone !== null}
          iconOn={<Mic aria-hidden="true" />}
          iconOff={<MicOff aria-hidden="true" />}
          onToggle={(on) => controller.toggleMicrophone(on)}
          devices={view.devices.audioInputs}
          chosen={settings.microphone}
          onChoose={(id) => void controller.chooseMicrophone(id)}
        />
        <SourceControl
          {...sources}
          name="system audio"
          on={settings.includeSystemAudio}
          iconOn={<Volume2 aria-hidden="true" />}
          iconOff={<VolumeX aria-hidden="true" />}
          onToggle={(on) => controller.updateSettings({ includeSystemAudio: on })}
        />
        <SourceControl
          {...sources}
          name="zoom mode"
          title="Zoom mode"
          on={settings.zoomMode}
          iconOn={<ZoomIn aria-hidden="true" />}
          iconOff={<ZoomIn aria-hidden="true" />}
          onToggle={(on) => controller.updateSettings({ zoomMode: on })}
        />
        <span aria-hidden="true" className={cn("shrink-0 bg-border", vertical ? "my-0.5 h-px w-6" : "mx-0.5 h-6 w-px")} />
        <StatusBlock view={view} vertical={vertical} />
        <IconButton
          label={view.signedIn ? "Start recording" : SIGN_IN_TO_RECORD}
          icon={<Circle aria-hidden="true" className="fill-current" />}
          variant="ghost"
          disabled={!flags.canStart}
          onClick={() => void controller.startRecording()}
          tooltipSide={side}
          className="text-recording hover:text-recording"
        />
        <IconButton
          label={stopLabel}
          icon={flags.canCancel ? <X aria-hidden="true" /> : <Square aria-hidden="true" className="fill-current" />}
          variant="ghost"
          tabIndex={-1}
          disabled={!flags.canCancel && !flags.canStop}
          busy={view.controlInFlight}
          tooltipSide={side}
          {...stopButton}
        />
        <IconButton
          label="Close recorder"
          icon={<X aria-hidden="true" />}
          variant="ghost"
          size="sm"
          disabled={flags.busy}
          onClick={() => controller.close()}
          tooltipSide={side}
          className="text-muted-foreground"
        />
      </div>
    </div>
  );
}

const EDGE_ALIGN: Record<string, string> = {
  top: "items-start",
  bottom: "items-end",
  left: "justify-start",
  right: "justify-end",
};
