// The recorder bar's edge, from the stored recorder settings and then from their update events.
import { useEffect, useState } from "react";
import { listen, listenUntilCleanup } from "../../shell";
import type { BarPosition } from "./pickerRules";

const SETTINGS_KEY = "quillo.recorder-settings";
export const RECORDER_SETTINGS_UPDATED = "quillo-recorder-settings-updated";

export function barPositionOf(settings: unknown): BarPosition {
  const v = typeof settings === "object" && settings !== null ? (settings as { barPosition?: unknown }).barPosition : undefined;
  return v === "top" || v === "right" || v === "left" ? v : "bottom";
}

export function storedBarPosition(): BarPosition {
  try {
    const raw = localStorage.getItem(SETTINGS_KEY);
    return raw === null ? "bottom" : barPositionOf(JSON.parse(raw));
  } catch {
    return "bottom";
  }
}

export function useBarPosition(): BarPosition {
  const [position, setPosition] = useState<BarPosition>(storedBarPosition);
  useEffect(
    () =>
      listenUntilCleanup((cancelled) =>
        listen<unknown>(RECORDER_SETTINGS_UPDATED, (e) => {
          if (!cancelled()) setPosition(barPositionOf(e.payload));
        }),
      ),
    [],
  );
  return position;
}
