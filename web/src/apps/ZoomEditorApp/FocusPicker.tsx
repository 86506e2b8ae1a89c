// "Focus": the decoded source frame, the part a block's zoom shows, and its centre to drag.
import { useEffect, useRef, type KeyboardEvent, type PointerEvent } from "react";
import { cn, focusRing } from "../../components";
import type { OutputAspect } from "./editDocument";
import { clampCentre, viewSize } from "./zoomEngine";

export interface FocusPickerProps {
  cx: number;
  cy: number;
  scale: number;
  sourceAspect: number;
  outputAspect: OutputAspect;
  frameVersion: number;
  drawFrame(canvas: HTMLCanvasElement): void;
  onChange(cx: number, cy: number): void;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function FocusPicker({ cx, cy, scale, sourceAspect, outputAspect, frameVersion, drawFrame, onChange }: FocusPickerProps) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const dragging = useRef<number | null>(null);

  useEffect(() => {
    if (canvasRef.current) drawFrame(canvasRef.current);
  }, [frameVersion, drawFrame]);

  const view = viewSize(outputAspect, sourceAspect);
  const s = Math.max(1, scale);
  const w = view.w / s;
  const h = view.h / s;
  const x = clampCentre(cx, s, view.w);
  const y = clampCentre(cy, s, view.h);

  const setFromPointer = (e: PointerEvent<HTMLDivElement>) => {
    const r = e.currentTarget.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return;
    onChange(clamp01((e.clientX - r.left) / r.width), clamp01((e.clientY - r.top) / r.height));
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const step = e.shiftKey ? 0.05 : 0.01;
    const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
    const m = moves[e.key];
    if (!m) return;
    e.preventDefault();
    onChange(clamp01(cx + m[0]), clamp01(cy + m[1]));
  };

  return (
    <div className="flex flex-col gap-1.5">
      <span className="text-sm font-medium">Focus</span>
      <div
        role="slider"
        tabIndex={0}
        aria-label="Focus"
        aria-valuetext={`${Math.round(cx * 100)}%, ${Math.round(cy * 100)}%`}
        data-testid="focus-picker"
        className={cn("relative w-full cursor-crosshair touch-none overflow-hidden rounded-lg border border-border bg-black select-none", focusRing)}
        style={{ aspectRatio: String(sourceAspect) }}
        onKeyDown={onKeyDown}
        onPointerDown={(e) => {
          if (e.button !== 0) return;
          dragging.current = e.pointerId;
          e.currentTarget.setPointerCapture(e.pointerId);
          setFromPointer(e);
        }}
        onPointerMove={(e) => dragging.current === e.pointerId && setFromPointer(e)}
        onPointerUp={() => (dragging.current = null)}
        onPointerCancel={() => (dragging.current = null)}
      >
        <canvas ref={canvasRef} aria-hidden="true" className="absolute inset-0 size-full" />
        <div
          aria-hidden="true"
          className="pointer-events-none absolute rounded-sm border border-white/90 shadow-[0_0_0_9999px_rgba(0,0,0,0.55)]"
          style={{ left: `${(x - w / 2) * 100}%`, top: `${(y - h / 2) * 100}%`, width: `${w * 100}%`, height: `${h * 100}%` }}
        />
        <div
          aria-hidden="true"
          className="pointer-events-none absolute size-3 -translate-x-1/2 -translate-y-1/2 rounded-full border-2 border-white bg-primary shadow"
          style={{ left: `${x * 100}%`, top: `${y * 100}%` }}
        />
      </div>
    </div>
  );
}
