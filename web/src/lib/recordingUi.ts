// What every recorder page shows the same way: the captured time, and buttons that a key press
// never triggers (stop, pause, restart and discard act on pointer clicks only).
import type { KeyboardEvent, MouseEvent } from "react";

// Minutes are not carried into hours: 4500 s read 75:00.
export function formatRecordingTime(seconds: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(seconds) ? seconds : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

const SWALLOWED_KEYS = new Set(["Enter", " ", "Spacebar", "Escape"]);

// A click the keyboard produced has a detail count of 0.
export function isPointerActivation(event: { detail: number }): boolean {
  return event.detail > 0;
}

export function swallowActivationKey(event: KeyboardEvent<HTMLElement>): void {
  if (!SWALLOWED_KEYS.has(event.key)) return;
  event.preventDefault();
  event.stopPropagation();
}

export interface PointerOnlyProps {
  onClick: (event: MouseEvent<HTMLButtonElement>) => void;
  onKeyDown: (event: KeyboardEvent<HTMLButtonElement>) => void;
}

export function pointerOnly(action: () => void): PointerOnlyProps {
  return {
    onClick(event) {
      if (!isPointerActivation(event)) {
        event.preventDefault();
        return;
      }
      action();
    },
    onKeyDown: swallowActivationKey,
  };
}
