// Where the hole of the capture-bounds layer goes: the chosen region or window, relative to the
// monitor the layer covers, clipped to the layer.
import { invoke, listen, listenerGroup } from "../../shell";
import { monitorLogicalRect, toLocalRect, type Rect, type ShellMonitor } from "../../lib/captureGeometry";
import { readCurrentMonitor } from "../../lib/shellWindow";
import { createSnapshotStore } from "../../lib/snapshotStore";

export const BOUNDS_VISIBLE_EVENT = "quillo-capture-bounds-window-visible";
export const TARGET_UPDATED_EVENT = "quillo-recorder-capture-target-updated";

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

// A region or window target in global points relative to the monitor; a display target, or any
// other record, gives no hole.
export function targetHole(target: unknown, monitor: ShellMonitor | null): Rect | null {
  const t = target as { kind?: unknown; x?: unknown; y?: unknown; width?: unknown; height?: unknown } | null;
  if (!t || (t.kind !== "region" && t.kind !== "window")) return null;
  if (!finite(t.x) || !finite(t.y) || !finite(t.width) || !finite(t.height)) return null;
  return toLocalRect({ x: t.x, y: t.y, width: t.width, height: t.height }, monitorLogicalRect(monitor));
}

export function clampHole(hole: Rect | null, width: number, height: number): Rect | null {
  if (hole === null) return null;
  const x = Math.max(0, hole.x);
  const y = Math.max(0, hole.y);
  const right = Math.min(width, hole.x + hole.width);
  const bottom = Math.min(height, hole.y + hole.height);
  if (right <= x || bottom <= y) return null;
  return { x, y, width: right - x, height: bottom - y };
}

export class BoundsController {
  readonly store = createSnapshotStore<{ hole: Rect | null }>({ hole: null });
  private sequence = 0;

  subscribe = (listener: () => void) => this.store.subscribe(listener);
  getView = () => this.store.get();

  start(): () => void {
    const listeners = listenerGroup();
    listeners.add(
      listen<unknown>(BOUNDS_VISIBLE_EVENT, ({ payload }) => {
        if (payload === true) void this.refresh();
      }),
      "Capture bounds window events are unavailable",
    );
    listeners.add(
      listen(TARGET_UPDATED_EVENT, () => void this.refresh()),
      "Capture target update events are unavailable",
    );
    void this.refresh();
    return () => {
      this.sequence++;
      listeners.stop();
    };
  }

  // Both reads start at once; an answer that is no longer the newest is dropped.
  async refresh(): Promise<void> {
    const seq = ++this.sequence;
    const monitor = readCurrentMonitor().then(
      (m) => ({ ok: true as const, m }),
      (error: unknown) => ({ ok: false as const, error }),
    );
    const target = invoke<unknown>("get_recording_capture_target").then(
      (t) => ({ ok: true as const, t }),
      (error: unknown) => ({ ok: false as const, error }),
    );
    const [m, t] = await Promise.all([monitor, target]);
    if (seq !== this.sequence) return;
    if (!t.ok) {
      console.warn("Failed to read recording capture target for bounds", t.error);
      this.store.set({ hole: null });
      return;
    }
    if (!m.ok) {
      console.warn("Failed to read capture bounds", m.error);
      this.store.set({ hole: null });
      return;
    }
    this.store.set({ hole: targetHole(t.t, m.m) });
  }
}
