// The capture picker: a transparent page over one display that turns pointer and keys into a
// capture target (a region, the whole display or a window).
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { CircleAlert, MousePointer2 } from "lucide-react";
import { candidateLocalFrame, pixelSizeLabel } from "../../lib/captureGeometry";
import { useWindowSize } from "../../lib/useWindowSize";
import { useWindowOutline } from "../../lib/windowOutline";
import { CaptureModeBar } from "./CaptureModeBar";
import { CaptureSelectionFrame } from "./CaptureSelectionFrame";
import { Crosshair } from "./Crosshair";
import { useBarPosition } from "../../lib/useBarPosition";
import { PickerController } from "./pickerController";
import { meetsMinimum, minimumSelectionSize, purposeOf, toolbarPlacement } from "./pickerRules";


export default function CapturePickerApp() {
  const controller = useMemo(() => new PickerController(), []);
  const view = useSyncExternalStore(controller.subscribe, controller.getView);
  const barPosition = useBarPosition();
  const windowSize = useWindowSize();
  // Without a compositing manager the still of the screen lies under the page; when there is
  // none (the still failed) the window shows whole, as the page covers it.
  useWindowOutline();

  useEffect(() => {
    document.documentElement.classList.add("recorder-window");
    return controller.start();
  }, [controller]);
  useEffect(() => controller.followCursor(), [controller, view.session, view.mode]);

  const { session, mode, selection, hovered, error, busy, adjusting } = view;
  const screenshot = session !== null && purposeOf(session) === "screenshot";
  const recording = session !== null && !screenshot;
  const minimum = session ? minimumSelectionSize(session) : 1;
  const ratio = window.devicePixelRatio || 1;
  const showSelection = session !== null && mode === "region" && selection !== null && selection.width > 0 && selection.height > 0;
  const hoveredFrame = session !== null && mode === "window" && hovered !== null && view.monitor !== null ? candidateLocalFrame(hovered, view.monitor) : null;
  const transparent = session === null || screenshot || showSelection || hoveredFrame !== null;
  const showModeBar = recording && !(mode === "region" && meetsMinimum(selection, minimum));
  const title = typeof hovered?.title === "string" ? hovered.title.trim() : "";

  return (
    <div
      data-window-outline=""
      role="application"
      aria-label="Choose capture area"
      tabIndex={-1}
      data-purpose={session ? purposeOf(session) : "none"}
      data-mode={mode}
      data-busy={busy || undefined}
      className="group dark fixed inset-0 overflow-hidden font-sans outline-none select-none"
      style={{
        background: transparent ? "transparent" : "rgba(0, 0, 0, 0.45)",
        // Our crosshair stands in for the cursor while a region is chosen; with nothing loaded
        // (a failed load, say) the arrow stays so the user still sees where the pointer is.
        cursor: session !== null && mode === "region" ? "none" : "default",
        colorScheme: "dark",
      }}
      onPointerDown={controller.onRootPointerDown}
      onPointerMove={controller.onRootPointerMove}
      onPointerUp={controller.onRootPointerUp}
      onPointerCancel={controller.onPointerCancel}
      onLostPointerCapture={controller.onLostPointerCapture}
      onClick={controller.onRootClick}
    >
      {showModeBar ? (
        <CaptureModeBar
          mode={mode}
          position={barPosition}
          busy={busy}
          onModeChange={controller.changeMode}
          onFullScreen={controller.fullScreen}
          onCancel={controller.cancelButton}
        />
      ) : null}
      {showSelection ? (
        recording ? (
          <CaptureSelectionFrame
            rect={selection}
            variant="region"
            label={pixelSizeLabel(selection, ratio)}
            screenshot={false}
            adjusting={adjusting}
            busy={busy}
            toolbar={adjusting ? null : toolbarPlacement(selection, windowSize.width, windowSize.height)}
            onConfirm={controller.confirm}
            onCancel={controller.cancelButton}
            onMovePointerDown={(e) => controller.onFramePointerDown(e, null)}
            onResizePointerDown={controller.onFramePointerDown}
            onPointerMove={controller.onFramePointerMove}
            onPointerUp={controller.onFramePointerUp}
            onPointerCancel={controller.onPointerCancel}
            onLostPointerCapture={controller.onLostPointerCapture}
          />
        ) : (
          <CaptureSelectionFrame rect={selection} variant="region" label={pixelSizeLabel(selection, ratio)} screenshot adjusting={adjusting} busy={busy} />
        )
      ) : null}
      {session !== null && mode === "window" ? (
        hoveredFrame !== null ? (
          <CaptureSelectionFrame
            rect={hoveredFrame}
            variant="window"
            label={hovered?.ownerName ?? ""}
            secondaryLabel={title || undefined}
            screenshot={false}
            adjusting={false}
            busy={busy}
          />
        ) : (
          <div className="pointer-events-none absolute inset-0 flex items-center justify-center">
            <div className="flex items-center gap-2 rounded-xl border border-border bg-popover/90 px-4 py-2.5 text-sm font-medium text-popover-foreground shadow-lg shadow-black/30 backdrop-blur-md">
              <MousePointer2 aria-hidden="true" className="size-4 text-muted-foreground" />
              Point to a window
            </div>
          </div>
        )
      ) : null}
      {error !== null ? (
        <div
          role="alert"
          className="pointer-events-none absolute left-1/2 flex -translate-x-1/2 items-start gap-2.5 rounded-xl border border-destructive/40 bg-popover/95 px-4 py-3 text-sm text-popover-foreground shadow-xl shadow-black/40"
          style={{ bottom: 112, width: "min(36rem, calc(100% - 2rem))" }}
        >
          <CircleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-destructive" />
          <span className="min-w-0">{error}</span>
        </div>
      ) : null}
      {mode === "region" ? <Crosshair crosshairRef={controller.attachCrosshair} labelRef={controller.attachSizeLabel} /> : null}
    </div>
  );
}
