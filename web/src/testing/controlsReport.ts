// Built into the end-to-end variant of the pages only: the capture picker, the recorder bar and the
// recording overlay tell the test what they show whenever it changes (the toolbar's status, the
// timer's text, each button's state and centre and the open tooltip's box in window pixels), so that a test can press the
// buttons where WebKitGTK drew them and follow a recording on the pages themselves. The recorder
// bar also notes when a click on its start button reached the page, and the overlay the moment of
// the capture program's "recording" lifecycle line, for the record-click benchmark. The main window
// and the zoom editor report their buttons and open menu entries too, and the editor its timeline:
// where the lanes are, its blocks and cuts with their times and boxes, its open notices and
// whether its ready panel shows (to follow a publish).
import { invoke } from "../shell/bridge";
import { currentWindowLabel } from "../shell/windowLabel";
import { reportChanges } from "./reportChanges";

const WINDOWS = new Set(["capture-picker", "recorder", "recording-overlay", "main", "zoom-editor"]);

type Box = [number, number, number, number];

function boxOf(e: Element, scale: number): Box {
  const r = e.getBoundingClientRect();
  return [r.x, r.y, r.width, r.height].map((v) => Math.round(v * scale)) as Box;
}

// The zoom editor as the test drives it: its state, the lanes in window pixels and the spans on them.
function describeEditor(scale: number): Record<string, unknown> | null {
  const main = document.querySelector<HTMLElement>("main[data-app=ZoomEditorApp]");
  if (!main) return null;
  const lane = (id: string) => {
    const e = main.querySelector(`[data-testid=${id}]`);
    return e ? boxOf(e, scale) : null;
  };
  const spans = (id: string) =>
    [...main.querySelectorAll<HTMLElement>(`[data-testid=${id}]`)].map((e) => ({
      id: e.dataset.blockId ?? e.dataset.cutId ?? null,
      startMs: Number(e.dataset.startMs),
      endMs: Number(e.dataset.endMs),
      selected: e.getAttribute("aria-pressed") === "true",
      // Still under the pointer: shown, not yet committed.
      dragging: e.dataset.dragging === "true",
      box: boxOf(e, scale),
    }));
  const d = main.dataset;
  return {
    // Which load of the page this is: a window opened again has a new one.
    page: Math.round(performance.timeOrigin),
    state: d.zoomState ?? null,
    takeId: d.takeId ?? null,
    durationMs: d.durationSec ? Math.round(Number(d.durationSec) * 1000) : null,
    mode: main.querySelector<HTMLElement>("[data-testid=timeline]")?.dataset.mode ?? null,
    render: d.render ?? null,
    lanes: { ruler: lane("timeline-ruler"), zoom: lane("zoom-lane"), cut: lane("cut-lane") },
    blocks: spans("zoom-block"),
    cuts: spans("cut"),
    time: main.querySelector("[data-testid=transport-time]")?.textContent ?? null,
    notice: main.querySelector("[data-testid=notice]")?.textContent ?? null,
    toasts: [...document.querySelectorAll("li[data-swipe-direction][data-state=open]")].map((n) => n.textContent?.trim() ?? ""),
    readyPanel: document.querySelector("[data-testid=ready-panel]")?.textContent?.trim() ?? null,
  };
}

interface Snapshot {
  status?: string;
  recordingId?: string;
  stdoutTail?: string[];
}

// The wall-clock moment (Unix ms) of the "recording" lifecycle line in a standard output tail.
function recordingLineAt(tail: string[] | undefined): number | null {
  for (const line of tail ?? []) {
    if (!line.startsWith("{")) continue;
    try {
      const event = JSON.parse(line) as { type?: unknown; kind?: unknown; timestamp?: unknown };
      if (event.type === "recording_lifecycle" && event.kind === "recording" && typeof event.timestamp === "string") {
        const at = Date.parse(event.timestamp);
        if (Number.isFinite(at)) return at;
      }
    } catch {
      // not a lifecycle line
    }
  }
  return null;
}

export function startControlsReport(): void {
  // The main window's page has no label of its own.
  const label = currentWindowLabel() ?? "main";
  if (!WINDOWS.has(label)) return;
  let startClickAt: number | null = null;
  const firstFrames: Record<string, number> = {};
  let reading = false;

  document.addEventListener(
    "click",
    (e) => {
      const button = (e.target as Element | null)?.closest?.("button");
      if (button?.getAttribute("aria-label") === "Start recording") startClickAt = Date.now();
    },
    true,
  );

  const readRecordingLine = async () => {
    if (reading) return;
    reading = true;
    try {
      const s = await invoke<Snapshot | null>("get_recording_status", { recordingId: null });
      const at = recordingLineAt(s?.stdoutTail);
      if (s?.recordingId && at !== null) firstFrames[s.recordingId] = at;
    } catch {
      // the next round asks again
    } finally {
      reading = false;
    }
  };

  reportChanges(() => {
    const scale = window.devicePixelRatio || 1;
    const buttons: Record<string, string> = {};
    for (const b of document.querySelectorAll<HTMLElement>("button, [role=menuitem]")) {
      const name = b.getAttribute("aria-label") ?? b.textContent?.trim() ?? "";
      const r = b.getBoundingClientRect();
      if (!name || r.width === 0 || r.height === 0) continue;
      const off = (b as HTMLButtonElement).disabled === true || b.hasAttribute("data-disabled");
      buttons[name] = `${off ? "off" : "on"}@${Math.round((r.x + r.width / 2) * scale)},${Math.round((r.y + r.height / 2) * scale)}`;
    }
    const toolbar = document.querySelector<HTMLElement>("[role=toolbar][data-status]");
    const timer = document.querySelector<HTMLElement>("[role=timer]");
    const status = toolbar?.dataset.status ?? "none";
    if (label === "recording-overlay" && status === "recording") void readRecordingLine();
    const editor = label === "zoom-editor" ? describeEditor(scale) : undefined;
    // The bar's box in window pixels: where a test looks for the screen around it.
    const bar = toolbar ? boxOf(toolbar, scale) : null;
    // The open tooltip's box, once its fade-in is over (where a test looks for it on the screen).
    const tip = document.querySelector('[role="tooltip"]')?.closest("[data-side]");
    const tooltip = tip && tip.getAnimations().length === 0 ? boxOf(tip, scale) : null;
    const state = { status, timer: timer?.getAttribute("aria-label") ?? null, buttons, bar, tooltip, startClickAt, firstFrames, editor };
    return `controls:${JSON.stringify(state)}`;
  });
}
