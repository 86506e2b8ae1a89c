// The screenshot editor: one PNG marked up with arrows, boxes, ellipses, pen lines, text, blur
// and pixelate areas and a crop, with undo and redo, then copied or saved as a copy. The image
// stays at full resolution on a base canvas that is redrawn only when the document changes;
// whatever moves under the pointer is drawn on a view-sized layer above it.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import {
  ArrowUpRight,
  Check,
  Circle,
  Copy,
  Crop,
  Droplets,
  Grid3x3,
  Maximize,
  MousePointer2,
  PenLine,
  Redo2,
  Save,
  Square,
  Type,
  Undo2,
  ZoomIn,
  ZoomOut,
} from "lucide-react";
import { Button, Dialog, DialogContent, ErrorState, IconButton, Spinner, TooltipProvider, cn } from "../../components";
import { commands, unwrapCommand } from "../../shell";
import { failureText } from "../../shell/errors";
import { assetUrl } from "../../lib/assetUrl";
import { EDITOR_COLORS, EDITOR_TOOLS, LINE_WIDTHS, TEXT_SIZES, readEditorSettings, type EditorTool } from "../../lib/screenshotEditorSettings";
import {
  EXPORT_FAILED,
  EditorDrawError,
  REDACT_FAILED,
  RedactedPreview,
  drawBase,
  drawOverlay,
  exportPng,
  type Picture,
  measureText,
  previewScale,
} from "./canvasRender";
import { cropCursor, cropDrag, cropHitAt, cropRelease, type CropHit } from "./cropRules";
import {
  EMPTY_STATE,
  annotationBounds,
  clampPoint,
  colorHex,
  dragEnd,
  finishText,
  fullRect,
  handleAt,
  hitTest,
  isDrawingTool,
  isTooSmall,
  moveAnnotation,
  newAnnotation,
  removeAnnotation,
  replaceAnnotation,
  resizeAnnotation,
  restyle,
  textBoxCorner,
  textBoxSize,
  textFont,
  textSize,
  titleFromPath,
  TEXT_LINE_HEIGHT,
  visibleArea,
  type EditState,
  type Handle,
  type Point,
  type Rect,
  type ScreenshotAnnotation,
  type Style,
} from "./editDocument";
import { commit, redo, startHistory, undo, type History } from "./editHistory";
import { VIEW_MARGIN, ZOOM_STEP, fitZoom, isTypingTarget, keyAction, limitZoom, wheelZoomFactor } from "./editorInput";
import { destroyWindow, interceptClose } from "../../shell/windowClose";

const NO_FILE = "No screenshot was selected.";
const LOAD_FAILED = "Could not load the screenshot.";
const CONTROLS_FAILED = "Could not register editor window controls.";
const CLOSE_FAILED = "Could not close the editor.";

const TOOL_ICONS: Record<EditorTool, typeof MousePointer2> = {
  select: MousePointer2,
  arrow: ArrowUpRight,
  rectangle: Square,
  ellipse: Circle,
  blur: Droplets,
  pixelate: Grid3x3,
  pen: PenLine,
  text: Type,
  crop: Crop,
};

type Retry = "load" | "controls" | "copy" | "save" | "close";
type Failure = { text: string; retry: Retry };
type ExportKind = "copy" | "save";

type Interaction =
  | { kind: "draw"; mark: ScreenshotAnnotation }
  | { kind: "move"; original: ScreenshotAnnotation; mark: ScreenshotAnnotation; press: Point }
  | { kind: "resize"; original: ScreenshotAnnotation; mark: ScreenshotAnnotation; handle: Handle; bounds: Rect }
  | { kind: "crop"; hit: CropHit; before: Rect; press: Point; pointer: Point; rect: Rect };

interface TextEdit {
  mark: ScreenshotAnnotation;
  text: string;
}

const fileParam = () => new URLSearchParams(window.location.search).get("file");
const newId = () => (typeof crypto.randomUUID === "function" ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);
const stateJson = (s: EditState) => JSON.stringify(s);

// The redraws that follow a drag land in the next animation frame; this is how long they took.
export const FRAME_MEASURE = "quillo-editor-frame";
function measureFrame(start: number) {
  try {
    performance.measure(FRAME_MEASURE, { start, end: performance.now() });
    if (performance.getEntriesByName(FRAME_MEASURE).length > 600) performance.clearMeasures(FRAME_MEASURE);
  } catch {
    // A web view without measure options simply has no figures.
  }
}

export default function ScreenshotEditorApp() {
  const file = useMemo(fileParam, []);
  const settings = useMemo(() => readEditorSettings(), []);
  const [image, setImage] = useState<Picture | null>(null);
  const [loading, setLoading] = useState(file !== null);
  const [fatal, setFatal] = useState<Failure | null>(null);
  const [failure, setFailure] = useState<Failure | null>(null);
  const [history, setHistory] = useState<History>(() => startHistory(EMPTY_STATE));
  const [tool, setToolState] = useState<EditorTool>(settings.tool);
  const [style, setStyle] = useState<Style>({ color: settings.color, strokeWidth: settings.strokeWidth, fontSize: settings.fontSize });
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [textEdit, setTextEdit] = useState<TextEdit | null>(null);
  const [zoomChoice, setZoomChoice] = useState<number | null>(null);
  const [view, setView] = useState({ width: 0, height: 0 });
  const [lastCopied, setLastCopied] = useState<string | null>(null);
  const [lastSaved, setLastSaved] = useState<string | null>(null);
  const [exporting, setExporting] = useState<ExportKind | null>(null);
  const [discardOpen, setDiscardOpen] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [cursor, setCursor] = useState("default");
  const [loadSerial, setLoadSerial] = useState(0);
  const [controlsSerial, setControlsSerial] = useState(0);

  const present = history.present;
  const size = useMemo(() => (image ? { width: image.width, height: image.height } : { width: 1, height: 1 }), [image]);
  const cropping = tool === "crop";
  const shown = visibleArea(present, size, cropping);
  const fit = view.width > 0 ? fitZoom(view, shown) : 1;
  const zoom = zoomChoice ?? fit;
  const pixelRatio = window.devicePixelRatio || 1;
  const selected = present.annotations.find((a) => a.id === selectedId) ?? null;

  const scrollerRef = useRef<HTMLDivElement>(null);
  const clipRef = useRef<HTMLDivElement>(null);
  const baseRef = useRef<HTMLCanvasElement>(null);
  const overlayRef = useRef<HTMLCanvasElement>(null);
  const textRef = useRef<HTMLTextAreaElement>(null);
  const interaction = useRef<Interaction | null>(null);
  const preview = useRef<RedactedPreview | null>(null);
  const frame = useRef(0);
  const frameStart = useRef(0);
  const zoomAnchor = useRef<{ image: Point; screen: Point } | null>(null);
  const pinchStart = useRef<number | null>(null);

  // Everything event handlers read without waiting for a render.
  const live = useRef({ present, tool, style, selected, zoom, fit, shown, size, textEdit, exporting, discardOpen, image, failure, fatal });
  live.current = { present, tool, style, selected, zoom, fit, shown, size, textEdit, exporting, discardOpen, image, failure, fatal };

  // Loading.
  useEffect(() => {
    if (file === null) return;
    let gone = false;
    setLoading(true);
    setFatal(null);
    const img = new Image();
    img.crossOrigin = "anonymous";
    img.decoding = "async";
    img.onload = () => {
      if (gone) return;
      const picture = { source: img, width: img.naturalWidth, height: img.naturalHeight };
      preview.current = new RedactedPreview(picture);
      setImage(picture);
      setLoading(false);
    };
    img.onerror = () => {
      if (gone) return;
      setLoading(false);
      setFatal({ text: LOAD_FAILED, retry: "load" });
    };
    img.src = assetUrl(file);
    return () => {
      gone = true;
    };
  }, [file, loadSerial]);

  // The close request, the window's own and every other way in.
  const requestCloseRef = useRef<() => void>(() => undefined);
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    interceptClose(() => requestCloseRef.current()).then(
      (fn) => {
        if (gone) fn();
        else stop = fn;
        setFailure((f) => (f?.retry === "controls" ? null : f));
        setFatal((f) => (f?.retry === "controls" ? null : f));
      },
      () => {
        if (gone) return;
        const f = { text: CONTROLS_FAILED, retry: "controls" as const };
        if (live.current.image) setFailure(f);
        else setFatal((prev) => prev ?? f);
      },
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [controlsSerial]);

  // The view's size.
  useLayoutEffect(() => {
    const el = scrollerRef.current;
    if (!el) return;
    const read = () => setView({ width: el.clientWidth, height: el.clientHeight });
    read();
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [image]);

  // Layout of the shown area inside the scrolling content.
  const shownW = shown.width * zoom;
  const shownH = shown.height * zoom;
  const contentW = Math.max(view.width, shownW + 2 * VIEW_MARGIN);
  const contentH = Math.max(view.height, shownH + 2 * VIEW_MARGIN);
  const clipLeft = (contentW - shownW) / 2;
  const clipTop = (contentH - shownH) / 2;
  const layout = useRef({ clipLeft, clipTop });
  layout.current = { clipLeft, clipTop };

  const toImage = useCallback((clientX: number, clientY: number): Point => {
    const el = scrollerRef.current!;
    const r = el.getBoundingClientRect();
    const { zoom: z, shown: s } = live.current;
    return {
      x: (clientX - r.left + el.scrollLeft - layout.current.clipLeft) / z + s.x,
      y: (clientY - r.top + el.scrollTop - layout.current.clipTop) / z + s.y,
    };
  }, []);

  // The base layer, only when the document or the preview scale changes.
  const hiddenId = dragging && interaction.current && interaction.current.kind !== "crop" ? (interaction.current.kind === "draw" ? null : interaction.current.original.id) : (textEdit?.mark.id ?? null);
  const scale = image ? previewScale(zoom, pixelRatio, size) : 1;
  useEffect(() => {
    const canvas = baseRef.current;
    if (!canvas || !image || !preview.current) return;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    try {
      drawBase(ctx, image, present.annotations, preview.current, scale, measureText, hiddenId);
    } catch (e) {
      setFailure({ text: e instanceof EditorDrawError ? e.message : REDACT_FAILED, retry: "load" });
    }
  }, [image, present, scale, hiddenId]);

  // The layer above: the working mark, the selection and the crop frame.
  const paintOverlay = useCallback(() => {
    const canvas = overlayRef.current;
    const el = scrollerRef.current;
    if (!canvas || !el) return;
    const ctx = canvas.getContext("2d");
    if (!ctx) return;
    const L = live.current;
    const i = interaction.current;
    const working = i && i.kind !== "crop" ? i.mark : null;
    const crop = L.tool === "crop" ? (i?.kind === "crop" ? i.rect : (L.present.crop ?? fullRect(L.size))) : null;
    const sel = i && (i.kind === "move" || i.kind === "resize") ? i.mark : L.textEdit ? null : L.selected;
    drawOverlay(ctx, {
      originX: layout.current.clipLeft - el.scrollLeft - L.shown.x * L.zoom,
      originY: layout.current.clipTop - el.scrollTop - L.shown.y * L.zoom,
      zoom: L.zoom,
      pixelRatio,
      image: L.image ?? { source: canvas, ...L.size },
      previewScale: L.image ? previewScale(L.zoom, pixelRatio, L.size) : 1,
      working: i?.kind === "move" || i?.kind === "resize" ? i.mark : working,
      selected: i?.kind === "draw" ? null : sel,
      crop,
      measure: measureText,
    });
  }, [pixelRatio]);

  const requestPaint = useCallback(() => {
    if (frame.current) return;
    frameStart.current = performance.now();
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const start = performance.now();
      paintOverlay();
      measureFrame(start);
    });
  }, [paintOverlay]);

  useLayoutEffect(() => {
    const canvas = overlayRef.current;
    if (!canvas) return;
    canvas.width = Math.max(1, Math.round(view.width * pixelRatio));
    canvas.height = Math.max(1, Math.round(view.height * pixelRatio));
    paintOverlay();
  }, [view, pixelRatio, paintOverlay]);

  useLayoutEffect(() => {
    paintOverlay();
  }, [present, tool, selectedId, zoom, shown.x, shown.y, shown.width, shown.height, textEdit, paintOverlay, clipLeft, clipTop]);

  // A zoom keeps the image point under the pointer in place.
  useLayoutEffect(() => {
    const a = zoomAnchor.current;
    const el = scrollerRef.current;
    if (!a || !el) return;
    zoomAnchor.current = null;
    el.scrollLeft = clipLeft + (a.image.x - shown.x) * zoom - a.screen.x;
    el.scrollTop = clipTop + (a.image.y - shown.y) * zoom - a.screen.y;
  }, [zoom, clipLeft, clipTop, shown.x, shown.y]);

  const busy = () => interaction.current !== null || live.current.textEdit !== null;

  const setZoomTo = useCallback((next: number, at?: { clientX: number; clientY: number }) => {
    const el = scrollerRef.current;
    if (el) {
      const r = el.getBoundingClientRect();
      const screen = at ? { x: at.clientX - r.left, y: at.clientY - r.top } : { x: el.clientWidth / 2, y: el.clientHeight / 2 };
      zoomAnchor.current = { image: toImage(r.left + screen.x, r.top + screen.y), screen };
    }
    setZoomChoice(next);
  }, [toImage]);

  const zoomBy = (factor: number) => setZoomTo(limitZoom(zoom * factor, zoom));

  // Ctrl+wheel and pinch zoom, never during a drag.
  useEffect(() => {
    const el = scrollerRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!(e.ctrlKey || e.metaKey)) return;
      e.preventDefault();
      if (interaction.current) return;
      const L = live.current;
      setZoomTo(limitZoom(L.zoom * wheelZoomFactor(e.deltaY, e.deltaMode, el.clientHeight), L.fit), e);
    };
    type Gesture = Event & { scale: number; clientX?: number; clientY?: number };
    const onGestureStart = (e: Event) => {
      e.preventDefault();
      pinchStart.current = live.current.zoom;
    };
    const onGestureChange = (e: Event) => {
      const g = e as Gesture;
      e.preventDefault();
      if (interaction.current || pinchStart.current === null) return;
      const at = g.clientX !== undefined && g.clientY !== undefined ? { clientX: g.clientX, clientY: g.clientY } : undefined;
      setZoomTo(limitZoom(pinchStart.current * g.scale, live.current.fit), at);
    };
    const onGestureEnd = () => {
      pinchStart.current = null;
    };
    const onScroll = () => requestPaint();
    el.addEventListener("wheel", onWheel, { passive: false });
    el.addEventListener("gesturestart", onGestureStart);
    el.addEventListener("gesturechange", onGestureChange);
    el.addEventListener("gestureend", onGestureEnd);
    el.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      el.removeEventListener("wheel", onWheel);
      el.removeEventListener("gesturestart", onGestureStart);
      el.removeEventListener("gesturechange", onGestureChange);
      el.removeEventListener("gestureend", onGestureEnd);
      el.removeEventListener("scroll", onScroll);
    };
  }, [image, setZoomTo, requestPaint]);

  // Document changes.
  const commitState = useCallback((next: EditState) => setHistory((h) => commit(h, next)), []);

  const chooseTool = useCallback((t: EditorTool) => {
    setToolState(t);
    setSelectedId(null);
  }, []);

  // After a finished mark: with keepToolAfterDrawing off the tool becomes "select" and the mark
  // is selected.
  const afterMark = useCallback(
    (id: string | null) => {
      if (!settings.keepToolAfterDrawing) {
        setToolState("select");
        setSelectedId(id);
      } else if (live.current.tool === "select") {
        setSelectedId(id);
      } else {
        setSelectedId(null);
      }
    },
    [settings.keepToolAfterDrawing],
  );

  const openText = useCallback((mark: ScreenshotAnnotation) => {
    setTextEdit({ mark, text: mark.text });
    setSelectedId(null);
  }, []);

  const endText = useCallback(
    (cancel: boolean) => {
      const t = live.current.textEdit;
      if (!t) return;
      // The field's blur follows a press or Escape; it must not end the edit twice.
      live.current.textEdit = null;
      setTextEdit(null);
      if (cancel) return;
      const next = finishText(live.current.present, t.mark, t.text);
      commitState(next);
      const kept = t.text.trim() !== "";
      if (!settings.keepToolAfterDrawing && live.current.tool !== "select") setToolState("select");
      const nowSelect = live.current.tool === "select" || !settings.keepToolAfterDrawing;
      setSelectedId(nowSelect && kept ? t.mark.id : null);
    },
    [commitState, settings.keepToolAfterDrawing],
  );

  // Pointer input on the view.
  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !image) return;
    const L = live.current;
    if (L.textEdit) {
      e.preventDefault();
      endText(false);
      return;
    }
    const raw = toImage(e.clientX, e.clientY);
    const p = clampPoint(raw, L.shown);
    const z = L.zoom;
    if (L.tool === "crop") {
      const before = L.present.crop ?? fullRect(L.size);
      const hit = cropHitAt(L.present.crop, L.size, p, z);
      interaction.current = { kind: "crop", hit, before, press: p, pointer: p, rect: hit === "outside" ? { x: Math.round(p.x), y: Math.round(p.y), width: 0, height: 0 } : before };
    } else if (L.tool === "select") {
      const sel = L.selected;
      const handle = sel ? handleAt(sel, p, z, measureText) : null;
      if (sel && handle) {
        interaction.current = { kind: "resize", original: sel, mark: sel, handle, bounds: annotationBounds(sel, measureText) };
      } else {
        const hit = hitTest(L.present.annotations, p, z, measureText);
        setSelectedId(hit?.id ?? null);
        if (!hit) return;
        interaction.current = { kind: "move", original: hit, mark: hit, press: p };
      }
    } else if (L.tool === "text") {
      const corner = textBoxCorner(p, L.style.fontSize, L.shown);
      e.preventDefault();
      openText(newAnnotation(newId(), "text", L.style, corner));
      return;
    } else if (isDrawingTool(L.tool)) {
      setSelectedId(null);
      interaction.current = { kind: "draw", mark: newAnnotation(newId(), L.tool, L.style, p) };
    }
    e.currentTarget.setPointerCapture(e.pointerId);
    setDragging(true);
    requestPaint();
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const i = interaction.current;
    const L = live.current;
    if (!i) {
      if (L.tool === "crop" && image) setCursor(cropCursor(cropHitAt(L.present.crop, L.size, toImage(e.clientX, e.clientY), L.zoom)));
      return;
    }
    const raw = toImage(e.clientX, e.clientY);
    if (i.kind === "draw") {
      const end = dragEnd(i.mark.tool, i.mark.start, raw, e.shiftKey, L.shown);
      i.mark = i.mark.tool === "pen" ? { ...i.mark, end, points: [...i.mark.points, end] } : { ...i.mark, end };
    } else if (i.kind === "move") {
      i.mark = moveAnnotation(i.original, raw.x - i.press.x, raw.y - i.press.y, L.size, measureText);
    } else if (i.kind === "resize") {
      i.mark = resizeAnnotation(i.original, i.handle, clampPoint(raw, fullRect(L.size)), i.bounds);
    } else {
      i.pointer = raw;
      i.rect = cropDrag(i.hit, i.before, i.press, raw, L.size, L.zoom);
    }
    requestPaint();
  };

  const finishInteraction = (e: ReactPointerEvent<HTMLDivElement>, cancelled: boolean) => {
    const i = interaction.current;
    if (!i) return;
    interaction.current = null;
    setDragging(false);
    if (e.currentTarget.hasPointerCapture(e.pointerId)) e.currentTarget.releasePointerCapture(e.pointerId);
    const L = live.current;
    if (!cancelled) {
      if (i.kind === "draw") {
        if (!isTooSmall(i.mark, L.zoom)) {
          commitState(replaceAnnotation(L.present, i.mark));
          afterMark(i.mark.id);
        }
      } else if (i.kind === "move" || i.kind === "resize") {
        commitState(replaceAnnotation(L.present, i.mark));
        setSelectedId(i.mark.id);
      } else {
        const out = cropRelease(i.hit, i.rect, i.press, i.pointer, L.size, L.zoom);
        if (out) commitState({ ...L.present, crop: out.crop });
      }
    }
    requestPaint();
  };

  const onDoubleClick = (e: React.MouseEvent) => {
    const L = live.current;
    if (L.tool !== "select" || L.textEdit) return;
    const hit = hitTest(L.present.annotations, toImage(e.clientX, e.clientY), L.zoom, measureText);
    if (hit?.tool === "text") openText(hit);
  };

  // Style changes apply to the selected mark too.
  const changeStyle = (change: Partial<Style>) => {
    setStyle((s) => ({ ...s, ...change }));
    const sel = live.current.selected;
    if (sel) commitState(replaceAnnotation(live.current.present, restyle(sel, change)));
    if (live.current.textEdit) setTextEdit((t) => (t ? { ...t, mark: restyle(t.mark, change) } : t));
  };

  const deleteSelected = useCallback(() => {
    const sel = live.current.selected;
    if (!sel) return;
    commitState(removeAnnotation(live.current.present, sel.id));
    setSelectedId(null);
  }, [commitState]);

  const doUndo = useCallback(() => {
    setHistory((h) => undo(h));
    setSelectedId(null);
  }, []);
  const doRedo = useCallback(() => {
    setHistory((h) => redo(h));
    setSelectedId(null);
  }, []);

  // Exports.
  const runExport = useCallback(
    async (kind: ExportKind) => {
      const L = live.current;
      if (!L.image || L.exporting) return;
      const doc = L.present;
      setExporting(kind);
      setFailure(null);
      try {
        const png = await exportPng(L.image, doc, measureText);
        await unwrapCommand(commands.exportScreenshotEdit(png, kind === "save"));
        if (kind === "copy") setLastCopied(stateJson(doc));
        else setLastSaved(stateJson(doc));
      } catch (e) {
        setFailure({ text: failureText(e, EXPORT_FAILED), retry: kind });
      } finally {
        setExporting(null);
      }
    },
    [],
  );

  // Closing.
  const unsaved = () => {
    const L = live.current;
    if (interaction.current || L.textEdit) return true;
    const doc = L.present;
    if (doc.annotations.length === 0 && doc.crop === null) return false;
    const text = stateJson(doc);
    return text !== lastCopiedRef.current && text !== lastSavedRef.current;
  };
  const lastCopiedRef = useRef(lastCopied);
  lastCopiedRef.current = lastCopied;
  const lastSavedRef = useRef(lastSaved);
  lastSavedRef.current = lastSaved;

  const closeNow = useCallback(async () => {
    setDiscardOpen(false);
    try {
      await destroyWindow();
    } catch {
      const f = { text: CLOSE_FAILED, retry: "close" as const };
      if (live.current.image) setFailure(f);
      else setFatal(f);
    }
  }, []);

  const requestClose = () => {
    if (live.current.exporting) return;
    if (live.current.image && unsaved()) setDiscardOpen(true);
    else void closeNow();
  };
  requestCloseRef.current = requestClose;

  const retry = (f: Failure) => {
    setFailure(null);
    setFatal(null);
    if (f.retry === "load") setLoadSerial((n) => n + 1);
    else if (f.retry === "controls") {
      setFatal(null);
      setControlsSerial((n) => n + 1);
    } else if (f.retry === "close") void closeNow();
    else void runExport(f.retry);
  };

  // Keyboard.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const L = live.current;
      if (L.discardOpen || isTypingTarget(e.target)) return;
      const onButton = e.target instanceof HTMLButtonElement;
      const action = keyAction(e, { ready: L.image !== null && !busy(), cropping: L.tool === "crop", onButton });
      if (!action) return;
      e.preventDefault();
      switch (action.kind) {
        case "close":
          requestCloseRef.current();
          break;
        case "undo":
          doUndo();
          break;
        case "redo":
          doRedo();
          break;
        case "save":
          void runExport("save");
          break;
        case "copy":
          void runExport("copy");
          break;
        case "fit":
          setZoomChoice(null);
          break;
        case "finishCrop":
        case "escape":
          chooseTool("select");
          break;
        case "tool":
          chooseTool(action.tool);
          break;
        case "delete":
          deleteSelected();
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [chooseTool, deleteSelected, doRedo, doUndo, runExport]);

  useEffect(() => {
    if (textEdit) textRef.current?.focus({ preventScroll: true });
  }, [textEdit?.mark.id]); // eslint-disable-line react-hooks/exhaustive-deps

  // What the chrome shows.
  const shownStyle: Style = selected ? { color: selected.color, strokeWidth: selected.strokeWidth as Style["strokeWidth"], fontSize: selected.fontSize as Style["fontSize"] } : style;
  const presentJson = stateJson(present);
  const copiedNow = lastCopied === presentJson;
  const savedNow = lastSaved === presentJson;
  const title = file ? titleFromPath(file) : "";
  const canvasCursor = cropping ? cursor : tool === "select" ? "default" : tool === "text" ? "text" : "crosshair";

  if (file === null) {
    return (
      <Shell>
        <ErrorState className="flex-1" title={NO_FILE} action={<Button variant="outline" onClick={() => void closeNow()}>Close</Button>} />
      </Shell>
    );
  }

  if (!image) {
    return (
      <Shell>
        {fatal ? (
          <ErrorState
            className="flex-1"
            title={fatal.text}
            action={
              <>
                <Button variant="outline" onClick={requestClose}>
                  Close
                </Button>
                <Button onClick={() => retry(fatal)}>Retry</Button>
              </>
            }
          />
        ) : loading ? (
          <div className="flex flex-1 items-center justify-center">
            <Spinner label="Loading the screenshot" size="lg" />
          </div>
        ) : null}
      </Shell>
    );
  }

  const textLayout = textEdit ? textEditorBox(textEdit, shown, zoom) : null;
  // A failure from before the image showed moves to the footer once it shows.
  const footerFailure = failure ?? fatal;

  return (
    <TooltipProvider>
      <Shell>
        <header className="flex min-h-12 flex-wrap items-center gap-x-3 gap-y-1 border-b border-border bg-card px-3 py-1.5" aria-label="Editor tools">
          <div role="toolbar" aria-label="Tools" className="flex items-center gap-0.5">
            {EDITOR_TOOLS.map((t) => {
              const Icon = TOOL_ICONS[t.value];
              return (
                <IconButton
                  key={t.value}
                  size="sm"
                  label={t.label}
                  shortcut={t.key}
                  tooltipSide="bottom"
                  icon={<Icon />}
                  pressed={tool === t.value}
                  data-tool={t.value}
                  className={cn(tool === t.value && "bg-primary/15 text-primary hover:bg-primary/20 hover:text-primary")}
                  onClick={() => chooseTool(t.value)}
                />
              );
            })}
          </div>
          <Divider />
          {cropping ? (
            <div className="flex items-center gap-2">
              <span className="text-xs text-muted-foreground">Drag to choose the area to keep</span>
              <Button size="sm" variant="outline" disabled={present.crop === null} onClick={() => commitState({ ...present, crop: null })}>
                Reset
              </Button>
              <Button size="sm" onClick={() => chooseTool("select")}>
                Done
              </Button>
            </div>
          ) : (
            <>
              <div role="radiogroup" aria-label="Colour" className="flex items-center gap-1">
                {EDITOR_COLORS.map((c) => (
                  <button
                    key={c.value}
                    type="button"
                    role="radio"
                    aria-checked={shownStyle.color === c.value}
                    aria-label={c.label}
                    title={c.label}
                    onClick={() => changeStyle({ color: c.value })}
                    className={cn(
                      "size-5 rounded-full border border-black/15 shadow-xs outline-none transition-transform duration-100 hover:scale-110 dark:border-white/25",
                      "focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-card",
                      shownStyle.color === c.value && "ring-2 ring-foreground/70 ring-offset-2 ring-offset-card",
                    )}
                    style={{ background: c.hex }}
                  />
                ))}
              </div>
              <Divider />
              <Choice
                label="Line width"
                options={LINE_WIDTHS}
                value={shownStyle.strokeWidth}
                onChange={(v) => changeStyle({ strokeWidth: v as Style["strokeWidth"] })}
                glyph={(v) => <span className="block w-4 rounded-full bg-current" style={{ height: v / 2 + 0.5 }} />}
              />
              <Choice
                label="Text size"
                options={TEXT_SIZES}
                value={shownStyle.fontSize}
                onChange={(v) => changeStyle({ fontSize: v as Style["fontSize"] })}
                glyph={(v) => <span className="font-semibold leading-none" style={{ fontSize: 8 + v / 6 }}>A</span>}
              />
            </>
          )}
          <div className="ml-auto flex items-center gap-0.5">
            <IconButton size="sm" label="Undo" shortcut="Ctrl+Z" tooltipSide="bottom" icon={<Undo2 />} disabled={history.past.length === 0 || dragging} onClick={doUndo} />
            <IconButton size="sm" label="Redo" shortcut="Ctrl+Shift+Z" tooltipSide="bottom" icon={<Redo2 />} disabled={history.future.length === 0 || dragging} onClick={doRedo} />
          </div>
        </header>

        <div className="relative min-h-0 flex-1 bg-muted/60 dark:bg-black/25">
          <div ref={scrollerRef} className="absolute inset-0 overflow-auto" data-testid="editor-view">
            <div
              className="relative"
              style={{ width: contentW, height: contentH, cursor: canvasCursor, touchAction: "none" }}
              onPointerDown={onPointerDown}
              onPointerMove={onPointerMove}
              onPointerUp={(e) => finishInteraction(e, false)}
              onPointerCancel={(e) => finishInteraction(e, true)}
              onLostPointerCapture={(e) => finishInteraction(e, true)}
              onDoubleClick={onDoubleClick}
            >
              <div
                ref={clipRef}
                className="absolute overflow-hidden shadow-[0_1px_3px_rgba(0,0,0,0.25),0_8px_30px_rgba(0,0,0,0.12)]"
                style={{ left: clipLeft, top: clipTop, width: shownW, height: shownH }}
              >
                <canvas
                  ref={baseRef}
                  data-testid="editor-canvas"
                  width={size.width}
                  height={size.height}
                  className="absolute block max-w-none"
                  style={{ left: -shown.x * zoom, top: -shown.y * zoom, width: size.width * zoom, height: size.height * zoom }}
                />
                {textEdit && textLayout ? (
                  <textarea
                    ref={textRef}
                    aria-label="Text"
                    value={textEdit.text}
                    spellCheck={false}
                    wrap="off"
                    onChange={(e) => setTextEdit({ ...textEdit, text: e.target.value })}
                    onBlur={() => endText(false)}
                    onPointerDown={(e) => e.stopPropagation()}
                    onKeyDown={(e) => {
                      if (e.key === "Escape") {
                        e.preventDefault();
                        endText(true);
                      } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
                        e.preventDefault();
                        endText(false);
                      }
                    }}
                    className="absolute resize-none overflow-hidden border-0 bg-transparent p-0 outline-1 outline-offset-2 outline-[#3b82f6] outline-dashed"
                    style={{
                      ...textLayout,
                      font: textFont(textEdit.mark.fontSize * zoom),
                      lineHeight: TEXT_LINE_HEIGHT,
                      color: colorHex(textEdit.mark.color),
                      caretColor: colorHex(textEdit.mark.color),
                      whiteSpace: "pre",
                    }}
                  />
                ) : null}
              </div>
            </div>
          </div>
          <canvas ref={overlayRef} aria-hidden="true" className="pointer-events-none absolute top-0 left-0" style={{ width: view.width, height: view.height }} />
        </div>

        <footer className="flex min-h-11 flex-wrap items-center gap-x-3 gap-y-1 border-t border-border bg-card px-3 py-1.5 text-sm">
          <div className="flex min-w-0 items-baseline gap-2">
            {title ? <span className="truncate font-medium">{title}</span> : null}
            <span className="text-xs text-muted-foreground tabular-nums" data-testid="editor-size">
              {`${Math.round(shown.width)} × ${Math.round(shown.height)}`}
            </span>
          </div>
          <div className="flex items-center gap-0.5">
            <IconButton size="sm" label="Zoom out" icon={<ZoomOut />} onClick={() => zoomBy(1 / ZOOM_STEP)} disabled={zoom <= 0.05} />
            <span className="w-12 text-center text-xs tabular-nums text-muted-foreground" data-testid="editor-zoom">{`${Math.round(zoom * 100)}%`}</span>
            <IconButton size="sm" label="Zoom in" icon={<ZoomIn />} onClick={() => zoomBy(ZOOM_STEP)} disabled={zoom >= 4} />
            <IconButton size="sm" label="Zoom to fit" shortcut="Ctrl+0" icon={<Maximize />} onClick={() => setZoomChoice(null)} pressed={zoomChoice === null} />
          </div>
          {footerFailure ? (
            <div role="alert" className="flex min-w-0 items-center gap-2 text-destructive">
              <span className="truncate text-sm">{footerFailure.text}</span>
              <Button size="sm" variant="outline" onClick={() => retry(footerFailure)}>
                Retry
              </Button>
            </div>
          ) : null}
          <div className="ml-auto flex items-center gap-2">
            <Button size="sm" variant="outline" busy={exporting === "copy"} disabled={exporting === "save"} onClick={() => void runExport("copy")}>
              {copiedNow ? <Check /> : <Copy />}
              Copy image
            </Button>
            <Button size="sm" busy={exporting === "save"} disabled={exporting === "copy"} onClick={() => void runExport("save")}>
              {savedNow ? <Check /> : <Save />}
              Save copy
            </Button>
          </div>
        </footer>

        <Dialog open={discardOpen} onOpenChange={setDiscardOpen}>
          <DialogContent
            title="Discard edits?"
            hideClose
            footer={
              <>
                <Button variant="outline" onClick={() => setDiscardOpen(false)}>
                  Cancel
                </Button>
                <Button variant="destructive" onClick={() => void closeNow()}>
                  Discard
                </Button>
              </>
            }
          />
        </Dialog>
      </Shell>
    </TooltipProvider>
  );
}

function textEditorBox(t: TextEdit, shown: Rect, zoom: number) {
  const measured = textSize({ text: t.text, fontSize: t.mark.fontSize }, measureText);
  const box = textBoxSize(t.mark.start, measured, shown);
  return {
    left: (t.mark.start.x - shown.x) * zoom,
    top: (t.mark.start.y - shown.y) * zoom,
    width: box.width * zoom,
    height: box.height * zoom,
  };
}

function Shell({ children }: { children: React.ReactNode }) {
  return <main data-app="ScreenshotEditorApp" className="flex h-screen flex-col bg-background font-sans text-foreground select-none">{children}</main>;
}

function Divider() {
  return <span aria-hidden="true" className="h-5 w-px bg-border" />;
}

function Choice({
  label,
  options,
  value,
  onChange,
  glyph,
}: {
  label: string;
  options: ReadonlyArray<{ value: number; label: string }>;
  value: number;
  onChange: (v: number) => void;
  glyph: (v: number) => React.ReactNode;
}) {
  return (
    <div role="radiogroup" aria-label={label} className="flex items-center gap-0.5 rounded-lg bg-muted p-0.5">
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          role="radio"
          aria-checked={value === o.value}
          aria-label={o.label}
          title={`${label}: ${o.label}`}
          onClick={() => onChange(o.value)}
          className={cn(
            "inline-flex h-6 w-7 items-center justify-center rounded-md text-muted-foreground outline-none transition-colors hover:text-foreground",
            "focus-visible:ring-2 focus-visible:ring-ring",
            value === o.value && "bg-card text-foreground shadow-sm shadow-black/10",
          )}
        >
          {glyph(o.value)}
        </button>
      ))}
    </div>
  );
}
