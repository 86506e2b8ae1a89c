// A dimmed layer over the display with a clear hole and corner marks around the chosen region or
// window, shown while the recorder bar waits for a start.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { Maximize2 } from "lucide-react";
import { CaptureBoundsPreview } from "../../lib/CaptureBoundsPreview";
import { pixelSizeLabel } from "../../lib/captureGeometry";
import { useWindowSize } from "../../lib/useWindowSize";
import { BoundsController, clampHole } from "./captureBounds";

export default function CaptureBoundsApp() {
  const controller = useMemo(() => new BoundsController(), []);
  const { hole: target } = useSyncExternalStore(controller.subscribe, controller.getView);
  const size = useWindowSize();
  useEffect(() => controller.start(), [controller]);
  const hole = clampHole(target, size.width, size.height);
  if (hole === null) return <div data-app="CaptureBoundsApp" data-capture-bounds="none" className="pointer-events-none fixed inset-0" />;
  const label = pixelSizeLabel(hole, window.devicePixelRatio || 1);
  return (
    <div data-app="CaptureBoundsApp" data-capture-bounds="hole" aria-hidden="true" className="pointer-events-none fixed inset-0 font-sans select-none">
      <CaptureBoundsPreview
        hole={hole}
        label={
          <span
            data-testid="bounds-size"
            className="absolute bottom-2 left-2 inline-flex items-center gap-1.5 rounded-lg bg-black/70 px-2 py-1 text-xs font-semibold text-white tabular-nums shadow-md shadow-black/30"
          >
            <Maximize2 aria-hidden="true" className="size-3.5 text-white/70" />
            {label}
          </span>
        }
      />
    </div>
  );
}
