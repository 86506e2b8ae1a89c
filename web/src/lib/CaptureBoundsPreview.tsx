// The dimmed layer over a display with a clear hole and corner marks around a capture rectangle
// (window points), and an optional label in the hole's corner.
import type { ReactNode } from "react";
import { CaptureCornerMarks } from "./CaptureCornerMarks";
import type { Rect } from "./captureGeometry";

const PANE = "absolute bg-black/45";

export function CaptureBoundsPreview({ hole, label }: { hole: Rect; label?: ReactNode }) {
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
        <CaptureCornerMarks />
        {label}
      </div>
    </>
  );
}
