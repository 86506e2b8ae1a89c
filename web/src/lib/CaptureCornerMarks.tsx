import type { CSSProperties } from "react";

// Brackets and edge ticks of a capture rectangle: black, with a white glow so that they read on
// light and dark content alike.
const glow: CSSProperties = { filter: "drop-shadow(0 0 1px #fff) drop-shadow(0 0 1.5px #fff)" };
const LINE = "2px solid #000";

const corners: CSSProperties[] = [
  { top: 0, left: 0, borderTop: LINE, borderLeft: LINE, borderTopLeftRadius: 5 },
  { top: 0, right: 0, borderTop: LINE, borderRight: LINE, borderTopRightRadius: 5 },
  { bottom: 0, right: 0, borderBottom: LINE, borderRight: LINE, borderBottomRightRadius: 5 },
  { bottom: 0, left: 0, borderBottom: LINE, borderLeft: LINE, borderBottomLeftRadius: 5 },
];

const ticks: CSSProperties[] = [
  { top: 0, left: "50%", width: 20, height: 2, marginLeft: -10 },
  { bottom: 0, left: "50%", width: 20, height: 2, marginLeft: -10 },
  { left: 0, top: "50%", width: 2, height: 20, marginTop: -10 },
  { right: 0, top: "50%", width: 2, height: 20, marginTop: -10 },
];

export function CaptureCornerMarks() {
  return (
    <div aria-hidden="true" data-capture-corner-marks="" className="pointer-events-none absolute inset-0" style={glow}>
      {corners.map((style, i) => (
        <span key={`c${i}`} className="absolute" style={{ width: 16, height: 16, ...style }} />
      ))}
      {ticks.map((style, i) => (
        <span key={`t${i}`} className="absolute bg-black" style={style} />
      ))}
    </div>
  );
}
