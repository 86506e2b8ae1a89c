// The dimmed layer over a display with a clear hole and corner marks around a capture rectangle
// (window points), and an optional label in the hole's corner.
import type { ReactNode } from "react";
import { CaptureCornerMarks } from "./CaptureCornerMarks";
import type { Rect } from "./captureGeometry";

const PANE = "absolute bg-black/45";

// Room for the marks' 2 px lines and their glow when they stand outside the hole.
export const OUTSIDE_MARKS_MARGIN = 6;

// `marksOutside`: the marks are drawn around the hole instead of along its inner edge, for a frame
// that stays on screen while the area is captured (the screen is read as shown, our frame included).
export function CaptureBoundsPreview({ hole, label, marksOutside = false }: { hole: Rect; label?: ReactNode; marksOutside?: boolean }) {
  const right = hole.x + hole.width;
  const bottom = hole.y + hole.height;
  return (
    <>
      <div className={PANE} style={{ left: 0, top: 0, width: "100%", height: Math.max(0, hole.y) }} />
      <div className={PANE} style={{ left: 0, top: bottom, width: "100%", bottom: 0 }} />
      <div className={PANE} style={{ left: 0, top: hole.y, width: Math.max(0, hole.x), height: hole.height }} />
      <div className={PANE} style={{ left: right, top: hole.y, right: 0, height: hole.height }} />
      <div
        data-capture-hole=""
        className="absolute"
        style={{ left: hole.x, top: hole.y, width: hole.width, height: hole.height }}
      >
        {marksOutside ? (
          <div className="absolute" style={{ inset: -OUTSIDE_MARKS_MARGIN }}>
            <CaptureCornerMarks />
          </div>
        ) : (
          <CaptureCornerMarks />
        )}
        {label}
      </div>
    </>
  );
}
