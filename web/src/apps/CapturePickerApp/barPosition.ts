// The recorder bar's edge, from the stored recorder settings and then from their update events.
import { useEffect, useState } from "react";
import { listenUntilCleanup } from "../../shell";
import { listenRecorderSettings, readRecorderSettings, type BarPosition } from "../../lib/recorderSettings";

export function useBarPosition(): BarPosition {
  const [position, setPosition] = useState<BarPosition>(() => readRecorderSettings().barPosition);
  useEffect(() => listenUntilCleanup(() => listenRecorderSettings((settings) => setPosition(settings.barPosition))), []);
  return position;
}
