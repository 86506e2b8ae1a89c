// The panel never takes the focus, so the page often gets no pointer events while the user's
// pointer rests over it; this poll asks the shell where the system pointer is and which card lies
// under it.
import type { Point } from "../../lib/captureGeometry";

export const POLL_MS = 150;
export const WINDOW_CHECK_MS = 1_000;
export const FAILURES_BEFORE_CLEAR = 3;

export interface HoverPollDeps {
  isVisible(): Promise<boolean>;
  scale(): Promise<number>;
  innerPosition(): Promise<Point>;
  cursorPosition(): Promise<Point>;
  pageSize(): { width: number; height: number };
  // The id of the card under a page point, or null.
  cardAt(x: number, y: number): string | null;
  now(): number;
  // The generation: an answer that arrives after it moved is dropped.
  serial(): number;
}

export interface HoverPollSink {
  windowHidden(hidden: boolean): void;
  // The card under the system pointer (null: none); the sink applies eligibility.
  cursorCard(id: string | null): void;
  // Both hover marks go (the window is hidden).
  clearHover(): void;
  // Only the poll's own mark goes (the pointer could not be read for a while).
  clearCursor(): void;
}

export interface HoverPoll {
  stop(): void;
}

export function startHoverPoll(deps: HoverPollDeps, sink: HoverPollSink): HoverPoll {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let visibilityAt: number | null = null;
  let geometry: { at: number; scale: number; origin: Point } | null = null;
  let failures = 0;

  const schedule = (ms: number) => {
    if (!stopped) timer = setTimeout(() => void pass(), ms);
  };

  async function pass(): Promise<void> {
    timer = null;
    try {
      if (visibilityAt === null || deps.now() - visibilityAt >= WINDOW_CHECK_MS) {
        const serial = deps.serial();
        const visible = await deps.isVisible();
        if (stopped) return;
        if (serial === deps.serial()) {
          visibilityAt = deps.now();
          sink.windowHidden(!visible);
          if (!visible) {
            sink.clearHover();
            geometry = null;
            failures = 0;
            schedule(WINDOW_CHECK_MS);
            return;
          }
        }
      }
      if (geometry === null || deps.now() - geometry.at >= WINDOW_CHECK_MS) {
        const [scale, inner] = await Promise.all([deps.scale(), deps.innerPosition()]);
        if (stopped) return;
        geometry = { at: deps.now(), scale, origin: { x: inner.x / scale, y: inner.y / scale } };
      }
      const cursor = await deps.cursorPosition();
      if (stopped) return;
      // Linux has no separate primary-display scale for the pointer: the window's serves both.
      const x = cursor.x / geometry.scale - geometry.origin.x;
      const y = cursor.y / geometry.scale - geometry.origin.y;
      const { width, height } = deps.pageSize();
      const inside = x >= 0 && y >= 0 && x <= width && y <= height;
      sink.cursorCard(inside ? deps.cardAt(x, y) : null);
      failures = 0;
    } catch {
      if (stopped) return;
      failures += 1;
      if (failures >= FAILURES_BEFORE_CLEAR) sink.clearCursor();
    }
    schedule(POLL_MS);
  }

  void pass();
  return {
    stop() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

// The card of the top-most element at a page point that lies inside a card.
export function cardIdAtPoint(x: number, y: number): string | null {
  for (const el of document.elementsFromPoint?.(x, y) ?? []) {
    const card = el.closest<HTMLElement>("[data-card-id]");
    if (card) return card.dataset.cardId ?? null;
  }
  return null;
}
