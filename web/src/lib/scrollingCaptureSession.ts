// The running scrolling capture as both of its pages follow it: the snapshot from
// get_scrolling_capture_session, then "scrolling-capture-updated" merged in by revision. Only the
// newest load's answer counts, an older revision changes nothing, and an event of another session
// loads the snapshot again instead of mixing the two.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { commands, events, listenerGroup } from "../shell";
import type { Rect } from "./captureGeometry";
import { createSnapshotStore } from "./snapshotStore";

export type ScrollingCaptureState = "tracking" | "lost" | "limit" | "finishing";

export interface ScrollingCaptureUpdate {
  sessionId: number;
  revision: number;
  width: number;
  height: number;
  state: ScrollingCaptureState;
  preview: string | null;
}

export interface ScrollingCaptureSnapshot extends ScrollingCaptureUpdate {
  region: Rect;
}

const STATES: readonly string[] = ["tracking", "lost", "limit", "finishing"];
const count = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;
const finiteOr0 = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);

export function readUpdate(value: unknown): ScrollingCaptureUpdate | null {
  const v = value as Partial<Record<keyof ScrollingCaptureUpdate, unknown>> | null;
  if (!v || typeof v !== "object") return null;
  if (!count(v.sessionId) || !count(v.revision) || !count(v.width) || !count(v.height)) return null;
  if (typeof v.state !== "string" || !STATES.includes(v.state)) return null;
  const preview = typeof v.preview === "string" && v.preview.length > 0 ? v.preview : null;
  return {
    sessionId: v.sessionId,
    revision: v.revision,
    width: v.width,
    height: v.height,
    state: v.state as ScrollingCaptureState,
    preview,
  };
}

export function readSnapshot(value: unknown): ScrollingCaptureSnapshot | null {
  const update = readUpdate(value);
  if (!update) return null;
  const r = (value as { region?: Partial<Record<keyof Rect, unknown>> | null }).region ?? {};
  return { ...update, region: { x: finiteOr0(r.x), y: finiteOr0(r.y), width: finiteOr0(r.width), height: finiteOr0(r.height) } };
}

// An event of the held session at its revision or later; a null preview keeps the last one.
export function mergeUpdate(held: ScrollingCaptureSnapshot, update: ScrollingCaptureUpdate): ScrollingCaptureSnapshot {
  if (update.sessionId !== held.sessionId || update.revision < held.revision) return held;
  return {
    ...held,
    revision: update.revision,
    width: update.width,
    height: update.height,
    state: update.state,
    preview: update.preview ?? held.preview,
  };
}

export class ScrollingSessionController {
  readonly store = createSnapshotStore<{ session: ScrollingCaptureSnapshot | null }>({ session: null });
  private currentId: number | null = null;
  private loads = 0;

  subscribe = (listener: () => void) => this.store.subscribe(listener);
  getView = () => this.store.get();

  start(): () => void {
    const listeners = listenerGroup();
    listeners.add(
      events.scrollingCaptureUpdated.listen(({ payload }) => this.onUpdate(payload)),
      "Scrolling capture events are unavailable",
    );
    void this.load();
    return () => {
      this.loads++;
      listeners.stop();
    };
  }

  async load(): Promise<void> {
    const mine = ++this.loads;
    let answer: unknown;
    try {
      answer = await commands.getScrollingCaptureSession();
    } catch (error) {
      if (mine === this.loads) console.warn("Failed to read the scrolling capture session", error);
      return;
    }
    if (mine !== this.loads) return;
    const session = readSnapshot(answer);
    this.currentId = session?.sessionId ?? null;
    this.store.set({ session });
  }

  onUpdate(payload: unknown): void {
    const update = readUpdate(payload);
    if (!update) return;
    if (update.sessionId !== this.currentId) {
      void this.load();
      return;
    }
    const held = this.store.get().session;
    if (!held) return;
    const next = mergeUpdate(held, update);
    if (next !== held) this.store.set({ session: next });
  }
}

export function useScrollingCaptureSession(): ScrollingCaptureSnapshot | null {
  const controller = useMemo(() => new ScrollingSessionController(), []);
  useEffect(() => controller.start(), [controller]);
  return useSyncExternalStore(controller.subscribe, controller.getView).session;
}
