// The camera bubble: a round, mirrored picture of the chosen camera that the user drags anywhere.
import { useEffect, useMemo, useRef, useSyncExternalStore } from "react";
import { VideoOff } from "lucide-react";
import { Spinner, Tooltip } from "../../components";
import { useWindowDrag } from "../../lib/useWindowDrag";
import { useWindowOutline } from "../../lib/windowOutline";
import { CameraController } from "./cameraController";

export const BUBBLE_SIZE = 144;

export default function CameraPreviewApp() {
  const controller = useMemo(() => new CameraController(), []);
  const view = useSyncExternalStore(controller.subscribe, controller.getView);
  const video = useRef<HTMLVideoElement>(null);
  const drag = useWindowDrag({ threshold: 0, startError: "Failed to start camera preview drag", moveError: "Failed to move camera preview" });
  useEffect(() => controller.start(), [controller]);
  useWindowOutline();
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    v.srcObject = view.stream;
    if (view.stream) v.play().catch(() => undefined);
  }, [view.stream]);

  const content = view.error ? (
    <Tooltip content={view.error.detail}>
      <div role="alert" aria-label={view.error.label} className="flex size-full flex-col items-center justify-center gap-1.5 px-4 text-center">
        <VideoOff aria-hidden="true" className="size-6 text-muted-foreground" />
        <span className="text-xs leading-tight font-medium">{view.error.label}</span>
      </div>
    </Tooltip>
  ) : view.opening ? (
    <div className="flex size-full flex-col items-center justify-center gap-1.5">
      <Spinner label="" size="md" className="text-muted-foreground" />
      <span className="text-xs font-medium">Starting camera</span>
    </div>
  ) : null;

  return (
    <div data-app="CameraPreviewApp" className="fixed inset-0 flex items-center justify-center font-sans select-none">
      <Tooltip content="Camera preview">
        <div
          data-camera-state={view.error ? "error" : view.opening ? "opening" : view.stream ? "live" : "off"}
          data-window-outline=""
          className="relative cursor-grab overflow-hidden rounded-full border-2 border-white/80 bg-popover text-popover-foreground shadow-lg shadow-black/35 active:cursor-grabbing"
          style={{ width: BUBBLE_SIZE, height: BUBBLE_SIZE, touchAction: "none" }}
          {...drag}
        >
          <video
            ref={video}
            aria-label="Camera preview"
            muted
            playsInline
            autoPlay
            className="absolute inset-0 size-full object-cover"
            style={{ transform: "scaleX(-1)", visibility: view.stream && !view.error ? "visible" : "hidden" }}
          />
          {content ? <div className="absolute inset-0">{content}</div> : null}
        </div>
      </Tooltip>
    </div>
  );
}
