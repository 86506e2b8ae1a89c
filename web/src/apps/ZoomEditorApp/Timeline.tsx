// The zoomable timeline: ruler, the zoom-block lane ("Zoom effects") or the cut lane ("Trim").
// Drags preview live through the shell and commit on release; everything else is a shell edit.
import { Fragment, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Plus, Scissors, Trash2, ZoomIn } from "lucide-react";
import { Button, cn, Slider } from "../../components";
import type { CutRange, ZoomBlock } from "./editDocument";
import {
  blockBounds,
  cutLabel,
  dragChanged,
  draggedSpan,
  formatMinutesSeconds,
  freeRoomAt,
  MIN_BLOCK_MS,
  MIN_CUT_MS,
  zoomBlockLabel,
  type DragMode,
  type EditorMode,
  type SpanDrag,
} from "./editOperations";
import {
  clampView,
  followPlayhead,
  maxZoom,
  pxAtTime,
  sliderForZoom,
  sliderView,
  labelLefts,
  ticks,
  timeAtPx,
  wheelView,
  zoomAround,
  type TimelineView,
} from "./timelineView";
import type { LivePreviewStore } from "./useEditorShell";

const MIN_SPAN_PX = 6;
const EDGE_PX = 8;
const LABEL_COLUMN_PX = 64;

export interface TimelineProps {
  mode: EditorMode;
  durationMs: number;
  // The preview's time; the playhead follows it without re-rendering the timeline.
  live: LivePreviewStore;
  keptMs: number;
  blocks: readonly ZoomBlock[];
  cuts: readonly CutRange[];
  selectedBlockId: string | null;
  selectedCutId: string | null;
  disabled: boolean;
  onScrub(ms: number): void;
  onSelectBlock(id: string | null): void;
  onSelectCut(id: string | null): void;
  onCommitBlock(id: string, startMs: number, endMs: number): void;
  onCommitCut(id: string, startMs: number, endMs: number): void;
  onCreateBlock(startMs: number, endMs: number): void;
  onAddZoom(atMs?: number): void;
  onAddCut(atMs?: number): void;
  onDeleteCut(): void;
  // A span being dragged, shown in the preview before it is committed (null when it ends).
  onLiveBlocks(blocks: readonly ZoomBlock[] | null): void;
  onLiveCuts(cuts: readonly CutRange[] | null): void;
}

type Interaction =
  | { kind: "scrub"; pointerId: number }
  | { kind: "drag"; lane: "zoom" | "cut"; drag: SpanDrag; lower: number; upper: number; min: number }
  | { kind: "draw"; pointerId: number; anchorMs: number; lower: number; upper: number };

function drawnRange(it: { anchorMs: number; lower: number; upper: number }, t: number): { startMs: number; endMs: number } {
  const a = Math.min(Math.max(it.anchorMs, it.lower), it.upper);
  const b = Math.min(Math.max(t, it.lower), it.upper);
  return { startMs: Math.min(a, b), endMs: Math.max(a, b) };
}

interface Live {
  id: string;
  startMs: number;
  endMs: number;
}

export function Timeline(props: TimelineProps) {
  const { mode, durationMs: D, live: preview, blocks, cuts, disabled } = props;
  const laneRef = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(0);
  const [views, setViews] = useState<Record<EditorMode, TimelineView>>({ zoom: { zoom: 1, startMs: 0 }, trim: { zoom: 1, startMs: 0 } });
  const view = clampView(views[mode], Math.max(1, D));
  const setView = useCallback((next: TimelineView | ((v: TimelineView) => TimelineView)) => {
    setViews((all) => ({ ...all, [mode]: typeof next === "function" ? next(all[mode]) : next }));
  }, [mode]);
  const interaction = useRef<Interaction | null>(null);
  const [live, setLive] = useState<Live | null>(null);
  const [drawing, setDrawing] = useState<{ startMs: number; endMs: number } | null>(null);
  const pinchStart = useRef<number | null>(null);
  const viewRef = useRef(view);
  viewRef.current = view;
  const playheadRef = useRef<HTMLDivElement>(null);
  const playheadMs = () => preview.get().timeSec * 1000;

  useLayoutEffect(() => {
    const el = laneRef.current;
    if (!el) return;
    const measure = () => setWidth(el.clientWidth);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const timeAt = useCallback(
    (clientX: number) => {
      const el = laneRef.current;
      if (!el || width <= 0) return 0;
      const x = clientX - el.getBoundingClientRect().left;
      return Math.min(D, Math.max(0, timeAtPx(view, D, width, x)));
    },
    [D, view, width],
  );
  const xOf = (t: number) => pxAtTime(view, D, width, t);

  // The playhead moves by its style alone; the view scrolls to follow it while nobody is pointing
  // at the timeline.
  const { zoom, startMs } = view;
  useLayoutEffect(() => {
    const follow = () => {
      const ms = preview.get().timeSec * 1000;
      if (!interaction.current && width > 0 && D > 0) {
        const v = viewRef.current;
        const next = followPlayhead(v, D, width, ms);
        if (next.startMs !== v.startMs || next.zoom !== v.zoom) {
          viewRef.current = next;
          setView(next);
          return;
        }
      }
      const el = playheadRef.current;
      if (!el) return;
      const x = pxAtTime({ zoom, startMs }, D, width, ms);
      el.style.left = `${x}px`;
      el.hidden = !(D > 0 && width > 0 && x >= 0 && x <= width);
    };
    follow();
    return preview.subscribe(follow);
  }, [preview, zoom, startMs, width, D, setView]);

  // Wheel and pinch need a non-passive listener to keep the page from zooming or scrolling.
  useEffect(() => {
    const el = laneRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (D <= 0 || width <= 0) return;
      const x = e.clientX - el.getBoundingClientRect().left;
      if (e.ctrlKey || e.metaKey || views[mode].zoom > 1) e.preventDefault();
      setView((v) => wheelView(clampView(v, D), D, width, { deltaX: e.deltaX, deltaY: e.deltaY, deltaMode: e.deltaMode, ctrlKey: e.ctrlKey, metaKey: e.metaKey, shiftKey: e.shiftKey, x }));
    };
    type Gesture = UIEvent & { scale: number; clientX: number };
    const onGestureStart = (e: Event) => {
      e.preventDefault();
      pinchStart.current = views[mode].zoom;
    };
    const onGestureChange = (e: Event) => {
      const g = e as Gesture;
      e.preventDefault();
      if (pinchStart.current === null) return;
      const x = g.clientX - el.getBoundingClientRect().left;
      const start = pinchStart.current;
      setView((v) => zoomAround(clampView(v, D), D, width, start * g.scale, x));
    };
    const onGestureEnd = () => (pinchStart.current = null);
    el.addEventListener("wheel", onWheel, { passive: false });
    el.addEventListener("gesturestart", onGestureStart);
    el.addEventListener("gesturechange", onGestureChange);
    el.addEventListener("gestureend", onGestureEnd);
    return () => {
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("gesturestart", onGestureStart);
      el.removeEventListener("gesturechange", onGestureChange);
      el.removeEventListener("gestureend", onGestureEnd);
    };
  }, [D, width, mode, views, setView]);

  const capture = (e: ReactPointerEvent) => {
    try {
      laneRef.current?.setPointerCapture(e.pointerId);
    } catch {
      // A pointer that is already gone cannot be captured; its events end the interaction anyway.
    }
  };

  const onRulerDown = (e: ReactPointerEvent) => {
    if (disabled || e.button !== 0) return;
    e.preventDefault();
    interaction.current = { kind: "scrub", pointerId: e.pointerId };
    capture(e);
    props.onScrub(timeAt(e.clientX));
  };

  const startDrag = (e: ReactPointerEvent<HTMLElement>, lane: "zoom" | "cut", span: { id: string; startMs: number; endMs: number }) => {
    if (disabled || e.button !== 0) return;
    e.stopPropagation();
    e.preventDefault();
    // Keys go to the timeline now, not to a slider focused before.
    e.currentTarget.focus({ preventScroll: true });
    const rect = e.currentTarget.getBoundingClientRect();
    const offset = e.clientX - rect.left;
    const edge = Math.min(EDGE_PX, rect.width / 3);
    const dragMode: DragMode = offset <= edge ? "resize-start" : offset >= rect.width - edge ? "resize-end" : "move";
    const bounds = lane === "zoom" ? blockBounds(blocks, span.id, D) : { lower: 0, upper: D };
    if (lane === "zoom") props.onSelectBlock(span.id);
    else props.onSelectCut(span.id);
    interaction.current = {
      kind: "drag",
      lane,
      drag: { id: span.id, mode: dragMode, pointerId: e.pointerId, anchorMs: timeAt(e.clientX), startMs: span.startMs, endMs: span.endMs },
      lower: bounds.lower,
      upper: bounds.upper,
      min: lane === "zoom" ? MIN_BLOCK_MS : MIN_CUT_MS,
    };
    capture(e);
  };

  const onLaneDown = (e: ReactPointerEvent, lane: "zoom" | "cut") => {
    if (disabled || e.button !== 0 || e.detail >= 2) return;
    e.preventDefault();
    laneRef.current?.focus({ preventScroll: true });
    if (lane === "cut") {
      props.onSelectCut(null);
      return;
    }
    props.onSelectBlock(null);
    const t = timeAt(e.clientX);
    const room = freeRoomAt(blocks, t, D);
    if (!room) return;
    interaction.current = { kind: "draw", pointerId: e.pointerId, anchorMs: t, lower: room.lower, upper: room.upper };
    capture(e);
  };

  const onLaneDoubleClick = (e: React.MouseEvent, lane: "zoom" | "cut") => {
    if (disabled) return;
    const t = timeAt(e.clientX);
    props.onScrub(t);
    if (lane === "zoom") props.onAddZoom(t);
    else props.onAddCut(t);
  };

  const onMove = (e: ReactPointerEvent) => {
    const it = interaction.current;
    if (!it) return;
    const t = timeAt(e.clientX);
    if (it.kind === "scrub") {
      if (e.pointerId === it.pointerId) props.onScrub(t);
    } else if (it.kind === "drag") {
      if (e.pointerId !== it.drag.pointerId) return;
      const next = draggedSpan(it.drag, t, it.lower, it.upper, it.min);
      const shown = { id: it.drag.id, ...next };
      setLive(shown);
      if (it.lane === "zoom") props.onLiveBlocks(blocks.map((b) => (b.id === shown.id ? { ...b, startMs: shown.startMs, endMs: shown.endMs } : b)));
      else props.onLiveCuts(cuts.map((c) => (c.id === shown.id ? { ...c, startMs: shown.startMs, endMs: shown.endMs } : c)));
    } else if (e.pointerId === it.pointerId) {
      setDrawing(drawnRange(it, t));
    }
  };

  const finish = (e: ReactPointerEvent, cancelled: boolean) => {
    const it = interaction.current;
    if (!it) return;
    const id = it.kind === "drag" ? it.drag.pointerId : it.pointerId;
    if (e.pointerId !== id) return;
    interaction.current = null;
    if (it.kind === "drag") {
      const result = draggedSpan(it.drag, timeAt(e.clientX), it.lower, it.upper, it.min);
      setLive(null);
      if (it.lane === "zoom") props.onLiveBlocks(null);
      else props.onLiveCuts(null);
      if (!cancelled && dragChanged(it.drag, result)) {
        if (it.lane === "zoom") props.onCommitBlock(it.drag.id, result.startMs, result.endMs);
        else props.onCommitCut(it.drag.id, result.startMs, result.endMs);
      }
    } else if (it.kind === "draw") {
      setDrawing(null);
      const shown = drawnRange(it, timeAt(e.clientX));
      if (!cancelled && shown.endMs - shown.startMs >= MIN_BLOCK_MS) props.onCreateBlock(shown.startMs, shown.endMs);
    }
  };

  const spanStyle = (startMs: number, endMs: number) => {
    const left = xOf(startMs);
    const w = Math.max(MIN_SPAN_PX, xOf(endMs) - left);
    return { left, width: w };
  };

  const shownBlocks = useMemo(
    () => blocks.map((b) => (live && live.id === b.id ? { ...b, startMs: live.startMs, endMs: live.endMs } : b)),
    [blocks, live],
  );
  const shownCuts = useMemo(() => cuts.map((c) => (live && live.id === c.id ? { ...c, startMs: live.startMs, endMs: live.endMs } : c)), [cuts, live]);
  const canZoom = maxZoom(D) > 1;
  const tickList = width > 0 && D > 0 ? ticks(view, D, width) : [];
  const labelAt = labelLefts(tickList.map((tk) => ({ x: xOf(tk.ms), label: tk.label })), width);

  const laneHandlers = {
    onPointerMove: onMove,
    onPointerUp: (e: ReactPointerEvent) => finish(e, false),
    onPointerCancel: (e: ReactPointerEvent) => finish(e, true),
    onLostPointerCapture: (e: ReactPointerEvent) => finish(e, true),
  };

  return (
    <section aria-label="Timeline" data-testid="timeline" data-mode={mode} className="flex flex-col gap-2 border-t border-border bg-card px-4 pt-3 pb-4">
      <div className="flex items-center gap-2">
        {mode === "zoom" ? (
          <Button variant="outline" size="sm" disabled={disabled} onClick={() => props.onAddZoom()}>
            <Plus aria-hidden="true" />
            Add zoom
          </Button>
        ) : (
          <>
            <Button variant="outline" size="sm" disabled={disabled} onClick={() => props.onAddCut()}>
              <Scissors aria-hidden="true" />
              Add cut
            </Button>
            {props.selectedCutId ? (
              <Button variant="ghost" size="sm" className="text-destructive hover:text-destructive" onClick={props.onDeleteCut}>
                <Trash2 aria-hidden="true" />
                Delete cut
              </Button>
            ) : null}
            {cuts.length > 0 ? (
              <span data-testid="cut-summary" className="text-xs tabular-nums text-muted-foreground">
                {formatMinutesSeconds(D)} → {formatMinutesSeconds(props.keptMs)} after cuts
              </span>
            ) : null}
          </>
        )}
        <div className="ml-auto flex w-44 items-center gap-2 text-muted-foreground">
          <ZoomIn aria-hidden="true" className="size-4 shrink-0" />
          <Slider
            aria-label="Timeline zoom"
            min={0}
            max={1}
            step={0.01}
            value={sliderForZoom(view.zoom, D)}
            disabled={disabled || !canZoom}
            onValueChange={(v) => setView((cur) => sliderView(clampView(cur, D), D, width, v, playheadMs()))}
          />
        </div>
      </div>
      <div className="flex">
        <div className="flex shrink-0 flex-col text-xs font-medium text-muted-foreground" style={{ width: LABEL_COLUMN_PX }}>
          <div className="h-6" />
          <div className="flex h-9 items-center">Clip</div>
          {mode === "zoom" ? <div className="flex h-9 items-center">Zoom</div> : null}
        </div>
        <div ref={laneRef} tabIndex={-1} data-testid="timeline-lanes" className="relative outline-none min-w-0 flex-1 touch-none overflow-hidden select-none" {...laneHandlers}>
          <div data-testid="timeline-ruler" className="relative h-6 cursor-ew-resize border-b border-border" onPointerDown={onRulerDown}>
            {tickList.map((tk, i) => (
              <Fragment key={tk.ms}>
                <div className="absolute top-0 h-1.5 w-px bg-border" style={{ left: xOf(tk.ms) }} />
                {labelAt[i] != null ? (
                  <span
                    data-testid="timeline-tick-label"
                    className="absolute top-1.5 text-[0.6875rem] leading-4 whitespace-nowrap tabular-nums text-muted-foreground"
                    style={{ left: labelAt[i]! }}
                  >
                    {tk.label}
                  </span>
                ) : null}
              </Fragment>
            ))}
          </div>
          {mode === "zoom" ? (
            <>
              <div className="relative h-9 py-1">
                {D > 0 ? (
                  <div className="absolute inset-y-1 flex items-center rounded-md bg-muted px-2 text-xs text-muted-foreground" style={spanStyle(0, D)}>
                    Recording
                  </div>
                ) : null}
              </div>
              <div
                data-testid="zoom-lane"
                className="relative h-9 cursor-crosshair py-1"
                onPointerDown={(e) => onLaneDown(e, "zoom")}
                onDoubleClick={(e) => onLaneDoubleClick(e, "zoom")}
              >
                {shownBlocks.map((b) => (
                  <div
                    key={b.id}
                    role="button"
                    tabIndex={-1}
                    data-testid="zoom-block"
                    data-block-id={b.id}
                    data-start-ms={Math.round(b.startMs)}
                    data-end-ms={Math.round(b.endMs)}
                    data-dragging={live?.id === b.id || undefined}
                    aria-pressed={props.selectedBlockId === b.id}
                    aria-label={zoomBlockLabel(b)}
                    onPointerDown={(e) => startDrag(e, "zoom", b)}
                    onDoubleClick={(e) => e.stopPropagation()}
                    className={cn(
                      "absolute inset-y-1 flex cursor-grab items-center overflow-hidden rounded-md border px-2 text-xs font-medium whitespace-nowrap",
                      "border-primary/50 bg-primary/15 text-foreground active:cursor-grabbing",
                      props.selectedBlockId === b.id && "border-primary bg-primary/30 ring-2 ring-primary/40",
                    )}
                    style={spanStyle(b.startMs, b.endMs)}
                  >
                    <span className="pointer-events-none absolute inset-y-1 left-0.5 w-1 rounded-full bg-primary/50" />
                    <span className="pointer-events-none truncate">{zoomBlockLabel(b)}</span>
                    <span className="pointer-events-none absolute inset-y-1 right-0.5 w-1 rounded-full bg-primary/50" />
                  </div>
                ))}
                {drawing ? (
                  <div data-testid="zoom-drawing" className="absolute inset-y-1 rounded-md border border-dashed border-primary bg-primary/10" style={spanStyle(drawing.startMs, drawing.endMs)} />
                ) : null}
              </div>
            </>
          ) : (
            <div data-testid="cut-lane" className="relative h-9 py-1" onPointerDown={(e) => onLaneDown(e, "cut")} onDoubleClick={(e) => onLaneDoubleClick(e, "cut")}>
              {D > 0 ? (
                <div className="pointer-events-none absolute inset-y-1 flex items-center justify-end rounded-md bg-muted px-2 text-xs text-muted-foreground" style={spanStyle(0, D)}>
                  Recording
                </div>
              ) : null}
              {shownCuts.map((c) => (
                <div
                  key={c.id}
                  role="button"
                  tabIndex={-1}
                  data-testid="cut"
                  data-cut-id={c.id}
                  data-start-ms={Math.round(c.startMs)}
                  data-end-ms={Math.round(c.endMs)}
                  data-dragging={live?.id === c.id || undefined}
                  aria-pressed={props.selectedCutId === c.id}
                  aria-label={cutLabel(c)}
                  onPointerDown={(e) => startDrag(e, "cut", c)}
                  onDoubleClick={(e) => e.stopPropagation()}
                  className={cn(
                    "absolute inset-y-1 flex cursor-grab items-center overflow-hidden rounded-md border px-2 text-xs font-medium whitespace-nowrap",
                    "border-destructive/60 bg-card bg-[repeating-linear-gradient(135deg,color-mix(in_oklab,var(--color-destructive)_14%,transparent)_0_5px,color-mix(in_oklab,var(--color-destructive)_26%,transparent)_5px_10px)] text-foreground",
                    props.selectedCutId === c.id && "border-destructive ring-2 ring-destructive/40",
                  )}
                  style={spanStyle(c.startMs, c.endMs)}
                >
                  <span className="pointer-events-none truncate">{cutLabel(c)}</span>
                </div>
              ))}
            </div>
          )}
          <div ref={playheadRef} data-testid="playhead" aria-hidden="true" className="pointer-events-none absolute top-0 bottom-0 w-0.5 -translate-x-1/2 bg-foreground">
            <div className="absolute -top-0.5 left-1/2 size-2.5 -translate-x-1/2 rotate-45 rounded-[2px] bg-foreground" />
          </div>
        </div>
      </div>
    </section>
  );
}
