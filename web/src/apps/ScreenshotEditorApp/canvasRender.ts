// Drawing the document on 2D canvases: marks, redactions (the cached preview copy on screen, full
// resolution for the export) and the exported PNG.
import {
  annotationBounds,
  colorHex,
  handlePoints,
  isRedaction,
  TEXT_LINE_HEIGHT,
  textFont,
  textLines,
  type EditState,
  type MeasureText,
  type Point,
  type Rect,
  type ScreenshotAnnotation,
  type Size,
} from "./editDocument";
import { CROP_HANDLES, cropHandlePoint } from "./cropRules";
import { redactTable, redactionArea, redactionReadRect } from "./redaction";

export type Ctx2D = CanvasRenderingContext2D;

// The loaded screenshot with its own size (an image element's width is its layout width).
export interface Picture {
  source: CanvasImageSource;
  width: number;
  height: number;
}

export class EditorDrawError extends Error {}

export const MEASURE_FAILED = "Could not measure text.";
export const REDACT_FAILED = "Could not redact the image.";
export const CREATE_FAILED = "Could not create the image.";
export const CROP_FAILED = "Could not crop the image.";
export const READ_FAILED = "Could not read the image.";
export const EXPORT_FAILED = "Could not export the image.";

let measureCtx: Ctx2D | null = null;

// Text widths in the text font, through one shared canvas.
export const measureText: MeasureText = (line, fontSize) => {
  measureCtx ??= document.createElement("canvas").getContext("2d");
  if (!measureCtx) throw new EditorDrawError(MEASURE_FAILED);
  measureCtx.font = textFont(fontSize);
  return measureCtx.measureText(line).width;
};

export function drawMark(ctx: Ctx2D, a: ScreenshotAnnotation): void {
  const color = colorHex(a.color);
  ctx.save();
  ctx.strokeStyle = color;
  ctx.fillStyle = color;
  ctx.lineWidth = a.strokeWidth;
  ctx.lineCap = "round";
  ctx.lineJoin = "round";
  switch (a.tool) {
    case "text": {
      ctx.font = textFont(a.fontSize);
      ctx.textBaseline = "top";
      textLines(a.text).forEach((line, i) => ctx.fillText(line, a.start.x, a.start.y + i * a.fontSize * TEXT_LINE_HEIGHT));
      break;
    }
    case "rectangle":
      ctx.strokeRect(Math.min(a.start.x, a.end.x), Math.min(a.start.y, a.end.y), Math.abs(a.end.x - a.start.x), Math.abs(a.end.y - a.start.y));
      break;
    case "ellipse":
      ctx.beginPath();
      ctx.ellipse((a.start.x + a.end.x) / 2, (a.start.y + a.end.y) / 2, Math.abs(a.end.x - a.start.x) / 2, Math.abs(a.end.y - a.start.y) / 2, 0, 0, Math.PI * 2);
      ctx.stroke();
      break;
    case "arrow": {
      const dx = a.end.x - a.start.x;
      const dy = a.end.y - a.start.y;
      const length = Math.hypot(dx, dy);
      ctx.beginPath();
      ctx.moveTo(a.start.x, a.start.y);
      ctx.lineTo(a.end.x, a.end.y);
      ctx.stroke();
      if (length > 0) {
        const side = Math.min(length / 2, 4 * a.strokeWidth);
        const angle = Math.atan2(dy, dx);
        ctx.beginPath();
        ctx.moveTo(a.end.x, a.end.y);
        ctx.lineTo(a.end.x - side * Math.cos(angle - Math.PI / 6), a.end.y - side * Math.sin(angle - Math.PI / 6));
        ctx.lineTo(a.end.x - side * Math.cos(angle + Math.PI / 6), a.end.y - side * Math.sin(angle + Math.PI / 6));
        ctx.closePath();
        ctx.fill();
        ctx.stroke();
      }
      break;
    }
    case "pen": {
      if (a.points.length <= 1) {
        const p = a.points[0] ?? a.start;
        ctx.beginPath();
        ctx.arc(p.x, p.y, a.strokeWidth / 2, 0, Math.PI * 2);
        ctx.fill();
      } else {
        ctx.beginPath();
        ctx.moveTo(a.points[0]!.x, a.points[0]!.y);
        for (let i = 1; i < a.points.length; i++) ctx.lineTo(a.points[i]!.x, a.points[i]!.y);
        ctx.stroke();
      }
      break;
    }
    default:
      break;
  }
  ctx.restore();
}

// Applies one redaction to a canvas that shows the image at `scale`.
export function redactOnCanvas(ctx: Ctx2D, a: ScreenshotAnnotation, image: Size, scale: number, measure: MeasureText): void {
  if (a.tool !== "blur" && a.tool !== "pixelate") return;
  const picture = { width: ctx.canvas.width, height: ctx.canvas.height };
  const area = redactionArea(annotationBounds(a, measure), image, scale, picture);
  if (!area) return;
  const read = redactionReadRect(a.tool, area, image, scale, picture);
  let table: ImageData;
  try {
    table = ctx.getImageData(read.x, read.y, read.width, read.height);
  } catch {
    throw new EditorDrawError(READ_FAILED);
  }
  redactTable(a.tool, table, read, area, image, scale);
  ctx.putImageData(table, read.x, read.y, area.x - read.x, area.y - read.y, area.width, area.height);
}

function context(canvas: HTMLCanvasElement | OffscreenCanvas, failure: string): Ctx2D {
  const ctx = canvas.getContext("2d", { willReadFrequently: true }) as Ctx2D | null;
  if (!ctx) throw new EditorDrawError(failure);
  return ctx;
}

const redactionKey = (list: readonly ScreenshotAnnotation[]) =>
  JSON.stringify(list.filter(isRedaction).map((a) => [a.tool, a.start, a.end]));

// The redacted copy of the image at the preview scale, rebuilt only when the scale or a
// redaction's tool, start or end changes.
export class RedactedPreview {
  private key = "";
  private canvas: HTMLCanvasElement | null = null;
  scale = 1;

  constructor(private readonly image: Picture) {}

  get(list: readonly ScreenshotAnnotation[], scale: number, measure: MeasureText): HTMLCanvasElement {
    const key = `${scale}|${redactionKey(list)}`;
    if (this.canvas && key === this.key) return this.canvas;
    const image = { width: this.image.width, height: this.image.height };
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.round(image.width * scale));
    canvas.height = Math.max(1, Math.round(image.height * scale));
    const ctx = context(canvas, REDACT_FAILED);
    ctx.drawImage(this.image.source, 0, 0, canvas.width, canvas.height);
    for (const a of list) if (isRedaction(a)) redactOnCanvas(ctx, a, image, scale, measure);
    this.canvas = canvas;
    this.key = key;
    this.scale = scale;
    return canvas;
  }
}

export const previewScale = (zoom: number, pixelRatio: number, image: Size) =>
  Math.min(1, zoom * pixelRatio, 2048 / Math.max(image.width, image.height));

// The base layer at the image's own size: the image, the redactions from the preview copy, then
// the other marks. `hidden` is a mark drawn elsewhere (dragged or typed into).
export function drawBase(
  ctx: Ctx2D,
  image: Picture,
  list: readonly ScreenshotAnnotation[],
  preview: RedactedPreview,
  scale: number,
  measure: MeasureText,
  hidden: string | null = null,
): void {
  const size = { width: image.width, height: image.height };
  ctx.clearRect(0, 0, size.width, size.height);
  ctx.drawImage(image.source, 0, 0);
  const shown = list.filter((a) => a.id !== hidden);
  if (shown.some(isRedaction)) {
    const copy = preview.get(shown, scale, measure);
    const copySize = { width: copy.width, height: copy.height };
    for (const a of shown) {
      if (!isRedaction(a)) continue;
      const bounds = annotationBounds(a, measure);
      const to = redactionArea(bounds, size, 1, size);
      const from = redactionArea(bounds, size, scale, copySize);
      if (to && from) ctx.drawImage(copy, from.x, from.y, from.width, from.height, to.x, to.y, to.width, to.height);
    }
  }
  for (const a of shown) if (!isRedaction(a)) drawMark(ctx, a);
}

function cropTo(r: Rect, size: Size): Rect | null {
  const x = Math.max(0, Math.round(r.x));
  const y = Math.max(0, Math.round(r.y));
  const right = Math.min(size.width, Math.round(r.x + r.width));
  const bottom = Math.min(size.height, Math.round(r.y + r.height));
  return right > x && bottom > y ? { x, y, width: right - x, height: bottom - y } : null;
}

function blobToBase64(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = String(reader.result ?? "");
      resolve(text.slice(text.indexOf(",") + 1));
    };
    reader.onerror = () => reject(new EditorDrawError(READ_FAILED));
    reader.readAsDataURL(blob);
  });
}

// The full-size export: the image, every redaction at scale 1, the other marks, cut to the crop,
// as the Base64 text of a PNG.
export async function exportPng(image: Picture, state: EditState, measure: MeasureText): Promise<string> {
  const size = { width: image.width, height: image.height };
  const canvas = document.createElement("canvas");
  canvas.width = size.width;
  canvas.height = size.height;
  const ctx = context(canvas, CREATE_FAILED);
  ctx.drawImage(image.source, 0, 0);
  for (const a of state.annotations) if (isRedaction(a)) redactOnCanvas(ctx, a, size, 1, measure);
  for (const a of state.annotations) if (!isRedaction(a)) drawMark(ctx, a);
  let out: HTMLCanvasElement = canvas;
  if (state.crop) {
    const r = cropTo(state.crop, size);
    if (!r) throw new EditorDrawError(CROP_FAILED);
    out = document.createElement("canvas");
    out.width = r.width;
    out.height = r.height;
    const octx = out.getContext("2d");
    if (!octx) throw new EditorDrawError(CROP_FAILED);
    octx.drawImage(canvas, r.x, r.y, r.width, r.height, 0, 0, r.width, r.height);
  }
  const blob = await new Promise<Blob | null>((resolve) => out.toBlob(resolve, "image/png"));
  if (!blob) throw new EditorDrawError(CREATE_FAILED);
  return blobToBase64(blob);
}

let workingCanvas: HTMLCanvasElement | null = null;

// A redaction being dragged, redacted from the image alone at the preview scale and drawn on a
// layer whose transform is in image pixels.
export function drawWorkingRedaction(ctx: Ctx2D, image: Picture, a: ScreenshotAnnotation, scale: number, measure: MeasureText): void {
  if (a.tool !== "blur" && a.tool !== "pixelate") return;
  const size = { width: image.width, height: image.height };
  const picture = { width: Math.max(1, Math.round(size.width * scale)), height: Math.max(1, Math.round(size.height * scale)) };
  const area = redactionArea(annotationBounds(a, measure), size, scale, picture);
  if (!area) return;
  const read = redactionReadRect(a.tool, area, size, scale, picture);
  workingCanvas ??= document.createElement("canvas");
  const c = workingCanvas;
  if (c.width < read.width || c.height < read.height) {
    c.width = Math.max(c.width, read.width);
    c.height = Math.max(c.height, read.height);
  }
  const wctx = context(c, REDACT_FAILED);
  wctx.clearRect(0, 0, read.width, read.height);
  wctx.drawImage(image.source, read.x / scale, read.y / scale, read.width / scale, read.height / scale, 0, 0, read.width, read.height);
  const table = wctx.getImageData(0, 0, read.width, read.height);
  redactTable(a.tool, table, read, area, size, scale);
  wctx.putImageData(table, 0, 0);
  ctx.drawImage(c, area.x - read.x, area.y - read.y, area.width, area.height, area.x / scale, area.y / scale, area.width / scale, area.height / scale);
}

export interface OverlayScene {
  // Screen position (CSS pixels in the overlay) of image point (0, 0), and the zoom.
  originX: number;
  originY: number;
  zoom: number;
  pixelRatio: number;
  image: Picture;
  // The scale of the redaction preview.
  previewScale: number;
  // The mark being drawn, moved or resized.
  working: ScreenshotAnnotation | null;
  selected: ScreenshotAnnotation | null;
  // The crop rectangle while the crop tool is active (the whole image for none).
  crop: Rect | null;
  measure: MeasureText;
}

const SELECTION_BLUE = "#3b82f6";

// The layer over the view: the working mark, the selection outline with its handles, and the
// crop frame. Sizes given in screen pixels are divided by the zoom.
export function drawOverlay(ctx: Ctx2D, s: OverlayScene): void {
  const { zoom: z } = s;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
  ctx.setTransform(s.pixelRatio * z, 0, 0, s.pixelRatio * z, s.pixelRatio * s.originX, s.pixelRatio * s.originY);
  if (s.crop) {
    const r = s.crop;
    ctx.fillStyle = "rgba(0, 0, 0, 0.55)";
    ctx.beginPath();
    ctx.rect(0, 0, s.image.width, s.image.height);
    ctx.rect(r.x, r.y + r.height, r.width, -r.height);
    ctx.fill("evenodd");
    ctx.strokeStyle = "#ffffff";
    ctx.lineWidth = 1.5 / z;
    ctx.strokeRect(r.x, r.y, r.width, r.height);
    drawHandles(ctx, CROP_HANDLES.map((h) => cropHandlePoint(r, h)), 8 / z, "rgba(0, 0, 0, 0.5)", z);
    return;
  }
  const w = s.working;
  if (w) {
    if (isRedaction(w)) {
      // Redacted as it goes, with a thin outline while the drag lasts.
      drawWorkingRedaction(ctx, s.image, w, s.previewScale, s.measure);
      dashedOutline(ctx, annotationBounds(w, s.measure), z);
    } else {
      drawMark(ctx, w);
    }
  }
  const sel = s.selected;
  if (sel) {
    dashedOutline(ctx, annotationBounds(sel, s.measure), z);
    drawHandles(ctx, handlePoints(sel, s.measure).map(([, p]) => p), 7 / z, SELECTION_BLUE, z);
  }
}

function dashedOutline(ctx: Ctx2D, b: Rect, z: number): void {
  ctx.strokeStyle = SELECTION_BLUE;
  ctx.lineWidth = 1.5 / z;
  ctx.setLineDash([4 / z, 3 / z]);
  ctx.strokeRect(b.x, b.y, b.width, b.height);
  ctx.setLineDash([]);
}

// White square handles of side h centred on the points, with a thin outline.
function drawHandles(ctx: Ctx2D, points: readonly Point[], h: number, outline: string, z: number): void {
  ctx.fillStyle = "#ffffff";
  ctx.strokeStyle = outline;
  ctx.lineWidth = 1 / z;
  for (const p of points) {
    ctx.fillRect(p.x - h / 2, p.y - h / 2, h, h);
    ctx.strokeRect(p.x - h / 2, p.y - h / 2, h, h);
  }
}
