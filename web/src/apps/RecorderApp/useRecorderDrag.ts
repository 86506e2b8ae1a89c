// Dragging the recorder bar by its surface; controls and the device menus keep their pointer.
import type { PointerEvent } from "react";
import { invoke } from "../../shell";
import { useWindowDrag, type WindowDragHandlers } from "../../lib/useWindowDrag";

const INTERACTIVE = 'button, a, input, select, textarea, [role="button"], [role="menuitem"], [role="option"], [data-drag-block]';

export function isDragStartTarget(target: EventTarget | null): boolean {
  return !(target instanceof Element) || target.closest(INTERACTIVE) === null;
}

export function useRecorderDrag(): WindowDragHandlers {
  return useWindowDrag({
    threshold: 3,
    canStart: (event: PointerEvent<HTMLElement>) => isDragStartTarget(event.target),
    onMoved: () => {
      invoke("mark_recorder_window_manually_positioned").catch((error: unknown) => console.warn("Failed to mark recorder window manually positioned", error));
    },
    startError: "Failed to start recorder manual drag",
    moveError: "Failed to move recorder window",
  });
}
