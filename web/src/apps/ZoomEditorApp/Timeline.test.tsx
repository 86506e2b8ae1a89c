import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createSnapshotStore } from "../../lib/snapshotStore";
import { Timeline, type TimelineProps } from "./Timeline";
import type { LivePreview } from "./useEditorShell";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const LANE_PX = 600;
const DURATION_MS = 60_000;
let root: Root | null = null;
let host: HTMLElement | null = null;
let widthProp: PropertyDescriptor | undefined;

beforeEach(() => {
  // happy-dom lays nothing out: the lanes get a fixed width.
  widthProp = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "clientWidth");
  Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => LANE_PX });
});

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  if (widthProp) Object.defineProperty(HTMLElement.prototype, "clientWidth", widthProp);
});

const noop = () => {};

async function mountTimeline() {
  const live = createSnapshotStore<LivePreview>({ timeSec: 0, frameVersion: 0 });
  const props: TimelineProps = {
    mode: "zoom",
    durationMs: DURATION_MS,
    live,
    keptMs: DURATION_MS,
    blocks: [],
    cuts: [],
    selectedBlockId: null,
    selectedCutId: null,
    disabled: false,
    onScrub: noop,
    onSelectBlock: noop,
    onSelectCut: noop,
    onCommitBlock: noop,
    onCommitCut: noop,
    onCreateBlock: noop,
    onAddZoom: noop,
    onAddCut: noop,
    onDeleteCut: noop,
    onLiveBlocks: noop,
    onLiveCuts: noop,
  };
  let commits = 0;
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () =>
    root!.render(
      <Profiler id="timeline" onRender={() => void (commits += 1)}>
        <Timeline {...props} />
      </Profiler>,
    ),
  );
  const playhead = host.querySelector<HTMLElement>("[data-testid=playhead]")!;
  const ticks = () => [...host!.querySelectorAll("[data-testid=timeline-ruler] span")].map((s) => s.textContent);
  return {
    live,
    playhead,
    ticks,
    commits: () => commits,
    at: async (sec: number) => act(async () => live.set({ timeSec: sec })),
  };
}

describe("the timeline while the preview plays", () => {
  it("moves the playhead with the playing time without rendering the timeline again", async () => {
    const t = await mountTimeline();
    const before = t.commits();
    for (const [sec, px] of [[6, 60], [30, 300], [59.9, 599]] as const) {
      await t.at(sec);
      expect(t.playhead.hidden).toBe(false);
      expect(Number.parseFloat(t.playhead.style.left)).toBeCloseTo(px, 0);
    }
    expect(t.commits()).toBe(before);
  });

  it("scrolls a zoomed-in view once, when the playhead leaves it", async () => {
    const t = await mountTimeline();
    // The zoom slider at its end: the closest view, anchored at the playhead at the start.
    const slider = host!.querySelector<HTMLElement>("[role=slider][aria-label='Timeline zoom']")!;
    await act(async () => void slider.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true })));
    const zoomedTicks = t.ticks();
    expect(zoomedTicks.at(-1)).not.toBe("1:00");
    const commits = t.commits();
    // Inside the view: no render. Past its end: the view moves once and the playhead sits near
    // its left edge.
    await t.at(1);
    expect(t.commits()).toBe(commits);
    await t.at(40);
    expect(t.commits()).toBeGreaterThan(commits);
    expect(t.ticks()).not.toEqual(zoomedTicks);
    expect(t.playhead.hidden).toBe(false);
    expect(Number.parseFloat(t.playhead.style.left)).toBeCloseTo(LANE_PX * 0.05, 0);
  });
});
