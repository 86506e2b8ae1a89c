// The first-run capture guide, as far as the picker needs it: a cancelled pick sends a guide that
// was waiting for a recording back to its start.
const GUIDE_KEY = "quillo.capture-guide";
const ZOOM_ONCE_KEY = "quillo.capture-guide.zoom-once";
export const CAPTURE_GUIDE_CHANGED = "quillo:capture-guide-changed";

export function resetCaptureGuide(): void {
  try {
    localStorage.removeItem(ZOOM_ONCE_KEY);
    const raw = localStorage.getItem(GUIDE_KEY);
    if (raw === null) return;
    const state = JSON.parse(raw) as unknown;
    if (typeof state !== "object" || state === null || (state as { status?: unknown }).status !== "recording") return;
    const next = { dismissed: (state as { dismissed?: unknown }).dismissed, status: "pending" };
    localStorage.setItem(GUIDE_KEY, JSON.stringify(next));
    window.dispatchEvent(new CustomEvent(CAPTURE_GUIDE_CHANGED, { detail: next }));
  } catch {
    // Unreadable or unavailable storage: the guide stays as it is.
  }
}
