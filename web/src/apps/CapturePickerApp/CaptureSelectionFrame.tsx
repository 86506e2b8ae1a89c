import type { CSSProperties, PointerEvent as ReactPointerEvent, SyntheticEvent } from "react";
import { Check, Maximize2, X } from "lucide-react";
import { IconButton, Tooltip, cn } from "../../components";
import { CaptureCornerMarks } from "../../lib/CaptureCornerMarks";
import type { Rect } from "../../lib/captureGeometry";
import { RESIZE_HANDLES, RESIZE_MINIMUM, TOOLBAR_HEIGHT, type ResizeHandle, type ToolbarPlacement } from "./pickerRules";

type PointerHandler = (e: ReactPointerEvent<HTMLElement>) => void;

export interface CaptureSelectionFrameProps {
  rect: Rect;
  variant: "region" | "window";
  label: string;
  secondaryLabel?: string;
  screenshot: boolean;
  adjusting: boolean;
  busy: boolean;
  toolbar?: ToolbarPlacement | null;
  onConfirm?: () => void;
  onCancel?: () => void;
  onMovePointerDown?: PointerHandler;
  onResizePointerDown?: (e: ReactPointerEvent<HTMLElement>, handle: ResizeHandle) => void;
  onPointerMove?: PointerHandler;
  onPointerUp?: PointerHandler;
  onPointerCancel?: PointerHandler;
  onLostPointerCapture?: PointerHandler;
}

const HANDLE_CURSOR: Record<ResizeHandle, string> = {
  nw: "nwse-resize",
  n: "ns-resize",
  ne: "nesw-resize",
  e: "ew-resize",
  se: "nwse-resize",
  s: "ns-resize",
  sw: "nesw-resize",
  w: "ew-resize",
};

// Each handle's box, centred on its edge or corner: pills on the edges, dots on the corners.
function handleStyle(handle: ResizeHandle): CSSProperties {
  const corner = handle.length === 2;
  const width = corner ? 10 : handle === "n" || handle === "s" ? 20 : 6;
  const height = corner ? 10 : handle === "n" || handle === "s" ? 6 : 20;
  const x = handle.includes("w") ? "0%" : handle.includes("e") ? "100%" : "50%";
  const y = handle.includes("n") ? "0%" : handle.includes("s") ? "100%" : "50%";
  return { left: x, top: y, width, height, marginLeft: -width / 2, marginTop: -height / 2, cursor: HANDLE_CURSOR[handle] };
}

const stop = (e: SyntheticEvent) => e.stopPropagation();

export function CaptureSelectionFrame(props: CaptureSelectionFrameProps) {
  const { rect, variant, screenshot, adjusting, busy, toolbar } = props;
  const interactive =
    variant === "region" &&
    rect.width >= RESIZE_MINIMUM &&
    rect.height >= RESIZE_MINIMUM &&
    !!props.onConfirm &&
    !!props.onCancel &&
    !!props.onMovePointerDown &&
    !!props.onResizePointerDown &&
    !!props.onPointerMove &&
    !!props.onPointerUp &&
    !!props.onPointerCancel &&
    !!props.onLostPointerCapture;
  const box: CSSProperties = { left: rect.x, top: rect.y, width: rect.width, height: rect.height };
  return (
    <>
      <div
        data-capture-frame={variant}
        aria-hidden={interactive ? undefined : true}
        className={cn(
          "absolute",
          interactive ? "pointer-events-auto cursor-crosshair group-data-[drawing]:pointer-events-none" : "pointer-events-none",
          screenshot
            ? "border border-black shadow-[0_0_0_1px_#fff]"
            : "shadow-[0_0_0_100000px_rgb(0_0_0/0.45)]",
        )}
        style={box}
        onPointerDown={interactive ? props.onMovePointerDown : undefined}
        onPointerMove={interactive ? props.onPointerMove : undefined}
        onPointerUp={interactive ? props.onPointerUp : undefined}
        onPointerCancel={interactive ? props.onPointerCancel : undefined}
        onLostPointerCapture={interactive ? props.onLostPointerCapture : undefined}
      >
        {screenshot ? null : <CaptureCornerMarks />}
        {variant === "window" ? (
          <div className="absolute inset-0 flex items-center justify-center p-2">
            <div
              className="rounded-xl border border-border bg-popover/90 px-4 py-2.5 text-center text-popover-foreground shadow-lg shadow-black/30 backdrop-blur-md"
              style={{ maxWidth: "min(22rem, calc(100% - 2rem))" }}
            >
              <div className="truncate text-sm font-semibold">{props.label}</div>
              {props.secondaryLabel ? <div className="mt-0.5 truncate text-xs text-muted-foreground">{props.secondaryLabel}</div> : null}
            </div>
          </div>
        ) : null}
        {interactive
          ? RESIZE_HANDLES.map((handle) => (
              <button
                key={handle}
                type="button"
                tabIndex={-1}
                aria-label={`Resize ${handle}`}
                data-handle={handle}
                className={cn(
                  "absolute rounded-full bg-white shadow-[0_0_0_1px_rgb(0_0_0/0.55),0_1px_3px_rgb(0_0_0/0.45)]",
                  "group-data-[drawing]:pointer-events-none",
                  "before:absolute before:-inset-2 before:content-['']",
                )}
                style={handleStyle(handle)}
                onPointerDown={(e) => props.onResizePointerDown!(e, handle)}
              />
            ))
          : null}
      </div>
      {interactive && !adjusting && toolbar ? (
        <div
          role="toolbar"
          aria-label="Selection"
          className="pointer-events-auto absolute flex items-center justify-between gap-2 rounded-2xl border border-border bg-popover/90 py-1.5 pr-1.5 pl-1.5 text-popover-foreground shadow-xl shadow-black/40 backdrop-blur-md"
          style={{ left: toolbar.left, top: toolbar.top, width: toolbar.width, height: TOOLBAR_HEIGHT, transform: "translateX(-50%)", cursor: "default" }}
          onPointerDown={stop}
          onClick={stop}
        >
          <span className="inline-flex min-w-0 items-center gap-1.5 rounded-lg bg-muted px-2.5 py-1.5 text-xs font-semibold tabular-nums">
            <Maximize2 aria-hidden="true" className="size-3.5 shrink-0 text-muted-foreground" />
            <span className="truncate" data-testid="selection-size">
              {props.label}
            </span>
          </span>
          <span className="flex items-center gap-1">
            <CancelSelectionButton busy={busy} onCancel={props.onCancel!} />
            <IconButton
              label="Use selected area"
              icon={<Check />}
              size="md"
              variant="primary"
              busy={busy}
              onClick={props.onConfirm}
            />
          </span>
        </div>
      ) : null}
    </>
  );
}

// The cancel button of the bars: its name says what it does, its tooltip is short.
export function CancelSelectionButton({ busy, onCancel, className }: { busy: boolean; onCancel: () => void; className?: string }) {
  return (
    <Tooltip content="Cancel">
      <IconButton
        label="Cancel capture selection"
        tooltip={false}
        icon={<X />}
        size="md"
        variant="ghost"
        className={className}
        disabled={busy}
        onClick={onCancel}
      />
    </Tooltip>
  );
}
