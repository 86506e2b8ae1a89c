// Moving a frameless floating window by dragging its surface: the window goes to where it started
// plus the pointer's screen movement times the window's scale, in whole physical pixels.
import { useMemo, useRef, type PointerEvent } from "react";
import { readOuterPosition, readWindowScale, setWindowPosition } from "./shellWindow";
import type { Point } from "./captureGeometry";

export interface WindowDragOptions {
  // Movement (in physical pixels) before the window moves at all.
  threshold: number;
  canStart?: (event: PointerEvent<HTMLElement>) => boolean;
  // Once per drag, at the first move past the threshold.
  onMoved?: () => void;
  startError: string;
  moveError: string;
}

export interface WindowDragHandlers {
  onPointerDown: (event: PointerEvent<HTMLElement>) => void;
  onPointerMove: (event: PointerEvent<HTMLElement>) => void;
  onPointerUp: (event: PointerEvent<HTMLElement>) => void;
  onPointerCancel: (event: PointerEvent<HTMLElement>) => void;
  onLostPointerCapture: () => void;
}

interface Drag {
  pointerId: number;
  screen: Point;
  origin: Point | null;
  scale: number;
  moved: boolean;
  element: HTMLElement;
}

export function useWindowDrag(options: WindowDragOptions): WindowDragHandlers {
  const opts = useRef(options);
  opts.current = options;
  const drag = useRef<Drag | null>(null);
  return useMemo(() => {
    const end = () => {
      const d = drag.current;
      drag.current = null;
      if (d && d.element.hasPointerCapture?.(d.pointerId)) d.element.releasePointerCapture(d.pointerId);
    };
    return {
      onPointerDown(event) {
        if (event.button !== 0 || drag.current !== null) return;
        if (opts.current.canStart && !opts.current.canStart(event)) return;
        const d: Drag = { pointerId: event.pointerId, screen: { x: event.screenX, y: event.screenY }, origin: null, scale: 1, moved: false, element: event.currentTarget };
        drag.current = d;
        event.currentTarget.setPointerCapture?.(event.pointerId);
        Promise.all([readOuterPosition(), readWindowScale()]).then(
          ([origin, scale]) => {
            if (drag.current !== d) return;
            d.origin = origin;
            d.scale = scale;
          },
          (error: unknown) => {
            console.warn(opts.current.startError, error);
            if (drag.current === d) end();
          },
        );
      },
      onPointerMove(event) {
        const d = drag.current;
        if (!d || d.origin === null || event.pointerId !== d.pointerId) return;
        const dx = (event.screenX - d.screen.x) * d.scale;
        const dy = (event.screenY - d.screen.y) * d.scale;
        if (!d.moved) {
          if (Math.hypot(dx, dy) < opts.current.threshold) return;
          d.moved = true;
          opts.current.onMoved?.();
        }
        setWindowPosition({ x: Math.round(d.origin.x + dx), y: Math.round(d.origin.y + dy) }).catch((error: unknown) => {
          console.warn(opts.current.moveError, error);
          if (drag.current === d) end();
        });
      },
      onPointerUp: end,
      onPointerCancel: end,
      onLostPointerCapture: () => {
        drag.current = null;
      },
    };
  }, []);
}
