import { DRAG_ICON_MAX_PX } from "./stack";

// The size of the drag image: the longer side at most the limit, never enlarged, at least 1 px.
export function dragIconSize(width: number, height: number, limit = DRAG_ICON_MAX_PX): { width: number; height: number } {
  const scale = Math.min(1, limit / Math.max(width, height, 1));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

// The loaded preview as a PNG data address for the drag image; null when it cannot be drawn (the
// file path then stands in).
export function makeDragIcon(img: HTMLImageElement): string | null {
  try {
    if (!img.naturalWidth || !img.naturalHeight) return null;
    const size = dragIconSize(img.naturalWidth, img.naturalHeight);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext("2d");
    if (!ctx) return null;
    ctx.imageSmoothingQuality = "high";
    ctx.drawImage(img, 0, 0, size.width, size.height);
    const url = canvas.toDataURL("image/png");
    return url.startsWith("data:image/png") ? url : null;
  } catch {
    return null;
  }
}
