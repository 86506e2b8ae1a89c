// The drawn crosshair and its size label. The controller moves them by style writes; React only
// mounts them, hidden until first placed.
const LINE = "absolute bg-black shadow-[0_0_0_1px_#fff]";

export function Crosshair({ crosshairRef, labelRef }: { crosshairRef: (e: HTMLDivElement | null) => void; labelRef: (e: HTMLDivElement | null) => void }) {
  return (
    <div
      ref={crosshairRef}
      aria-hidden="true"
      data-crosshair=""
      className="pointer-events-none absolute top-0 left-0 will-change-transform"
      style={{ visibility: "hidden" }}
    >
      <span className={LINE} style={{ left: -8, top: -0.5, width: 16, height: 1 }} />
      <span className={LINE} style={{ left: -0.5, top: -8, width: 1, height: 16 }} />
      <div
        ref={labelRef}
        data-size-label=""
        className="absolute rounded-md bg-black/70 px-1.5 py-0.5 text-[10px] leading-tight font-semibold whitespace-nowrap text-white tabular-nums shadow-sm"
        style={{ left: 10, top: 6, visibility: "hidden" }}
      />
    </div>
  );
}
