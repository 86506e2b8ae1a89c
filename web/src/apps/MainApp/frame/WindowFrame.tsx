import { useEffect, useRef, useState, type MouseEvent, type PointerEvent, type ReactNode } from "react";
import { Copy, Minus, Square, X } from "lucide-react";
import { IconButton } from "../../../components";
import {
  closeWindow,
  minimizeWindow,
  startDragging,
  startResizeDragging,
  toggleMaximizeWindow,
  windowIsMaximized,
  type ResizeDirection,
} from "../../../shell/windowControls";
import { UpdateBadge } from "../views/Update";

// A press on the bar becomes a move once the pointer has travelled this far; a press that stays
// put is a click (and two make a double click, which maximises).
const DRAG_SLOP = 3;

// Where a press inside the bar lands on one of its own controls.
function onControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("button, a, input, [role='button'], [data-no-drag]") !== null;
}

function useMaximized(): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    let live = true;
    const read = () => {
      windowIsMaximized().then(
        (m) => live && setMaximized(m),
        () => undefined,
      );
    };
    read();
    window.addEventListener("resize", read);
    return () => {
      live = false;
      window.removeEventListener("resize", read);
    };
  }, []);
  return maximized;
}

const EDGES: { direction: ResizeDirection; className: string }[] = [
  { direction: "North", className: "inset-x-2 top-0 h-1 cursor-n-resize" },
  { direction: "South", className: "inset-x-2 bottom-0 h-1 cursor-s-resize" },
  { direction: "West", className: "inset-y-2 left-0 w-1 cursor-w-resize" },
  { direction: "East", className: "inset-y-2 right-0 w-1 cursor-e-resize" },
  { direction: "NorthWest", className: "left-0 top-0 size-2 cursor-nw-resize" },
  { direction: "NorthEast", className: "right-0 top-0 size-2 cursor-ne-resize" },
  { direction: "SouthWest", className: "bottom-0 left-0 size-2 cursor-sw-resize" },
  { direction: "SouthEast", className: "bottom-0 right-0 size-2 cursor-se-resize" },
];

// The window's one title bar (the window manager draws none): it moves the window, maximises it
// on a double click and carries the desktop's window controls; the window's edges resize it.
export function WindowFrame({ children }: { children: ReactNode }) {
  const maximized = useMaximized();
  const press = useRef<{ x: number; y: number } | null>(null);

  const onPointerDown = (e: PointerEvent<HTMLElement>) => {
    press.current = e.button === 0 && !onControl(e.target) ? { x: e.screenX, y: e.screenY } : null;
  };
  const onPointerMove = (e: PointerEvent<HTMLElement>) => {
    const from = press.current;
    if (!from) return;
    if ((e.buttons & 1) === 0) {
      press.current = null;
      return;
    }
    if (Math.abs(e.screenX - from.x) < DRAG_SLOP && Math.abs(e.screenY - from.y) < DRAG_SLOP) return;
    press.current = null;
    startDragging().catch(() => undefined);
  };
  const onDoubleClick = (e: MouseEvent<HTMLElement>) => {
    if (onControl(e.target)) return;
    toggleMaximizeWindow().catch(() => undefined);
  };

  return (
    <main data-app="MainApp" className="relative flex h-screen flex-col bg-background text-foreground">
      <header
        data-drag-region=""
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={() => (press.current = null)}
        onDoubleClick={onDoubleClick}
        className="grid h-10 shrink-0 grid-cols-[1fr_auto_1fr] items-center border-b border-border bg-sidebar/60 pl-3 pr-1.5 select-none"
      >
        <div />
        <span className="text-[13px] font-semibold tracking-tight max-[520px]:hidden">Quillo</span>
        <div className="flex items-center justify-end gap-1">
          <UpdateBadge />
          <div role="group" aria-label="Window controls" className="ml-1 flex items-center gap-0.5">
            <IconButton size="sm" label="Minimize" tooltipSide="bottom" icon={<Minus />} onClick={() => minimizeWindow().catch(() => undefined)} />
            <IconButton
              size="sm"
              label={maximized ? "Restore" : "Maximize"}
              tooltipSide="bottom"
              icon={maximized ? <Copy className="-scale-x-100" /> : <Square className="!size-3" />}
              onClick={() => toggleMaximizeWindow().catch(() => undefined)}
            />
            <IconButton
              size="sm"
              label="Close"
              tooltipSide="bottom"
              icon={<X />}
              className="hover:bg-destructive hover:text-white"
              onClick={() => closeWindow().catch(() => undefined)}
            />
          </div>
        </div>
      </header>
      <div className="relative min-h-0 flex-1">{children}</div>
      {!maximized &&
        EDGES.map(({ direction, className }) => (
          <div
            key={direction}
            aria-hidden="true"
            data-resize-edge={direction}
            className={`absolute z-50 ${className}`}
            onPointerDown={(e) => {
              if (e.button === 0) startResizeDragging(direction).catch(() => undefined);
            }}
          />
        ))}
    </main>
  );
}

export function LoadingView() {
  return (
    <div role="status" aria-label="Loading Quillo" className="flex h-full flex-col items-center justify-center gap-3 text-sm text-muted-foreground">
      <div aria-hidden="true" className="size-10 animate-pulse rounded-xl bg-muted" />
      <span>Opening Quillo…</span>
    </div>
  );
}
