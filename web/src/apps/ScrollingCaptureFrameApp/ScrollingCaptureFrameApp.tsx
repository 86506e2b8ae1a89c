// The click-through frame over the display during a scrolling capture: everything outside the
// captured area darkened, corner and edge marks along it, no label.
import { useEffect, useState } from "react";
import { monitorLogicalRect, toLocalRect, type Rect, type ShellMonitor } from "../../lib/captureGeometry";
import { CaptureBoundsPreview } from "../../lib/CaptureBoundsPreview";
import { useScrollingCaptureSession } from "../../lib/scrollingCaptureSession";
import { readCurrentMonitor } from "../../lib/shellWindow";

// The session's region in window points, from the monitor the window covers (none: the window's
// own size at the origin).
export function frameRect(region: Rect, monitor: ShellMonitor | null): Rect {
  return toLocalRect(region, monitorLogicalRect(monitor));
}

export default function ScrollingCaptureFrameApp() {
  const session = useScrollingCaptureSession();
  const sessionId = session?.sessionId ?? null;
  const [monitor, setMonitor] = useState<{ sessionId: number; monitor: ShellMonitor | null } | null>(null);

  useEffect(() => {
    if (sessionId === null) return;
    let current = true;
    readCurrentMonitor().then(
      (m) => {
        if (current) setMonitor({ sessionId, monitor: m });
      },
      (error: unknown) => {
        if (current) console.warn("Failed to read the scrolling capture display", error);
      },
    );
    return () => {
      current = false;
    };
  }, [sessionId]);

  const known = session !== null && monitor !== null && monitor.sessionId === session.sessionId;
  return (
    <div
      data-app="ScrollingCaptureFrameApp"
      data-frame={known ? "shown" : "none"}
      aria-hidden="true"
      className="pointer-events-none fixed inset-0 select-none"
    >
      {known && <CaptureBoundsPreview hole={frameRect(session.region, monitor.monitor)} marksOutside />}
    </div>
  );
}
