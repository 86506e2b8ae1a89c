// Built into the end-to-end variant of the pages only: the capture picker, the recorder bar and the
// recording overlay tell the test what they show whenever it changes (the toolbar's status, the
// timer's text, and each button's state and centre in window pixels), so that a test can press the
// buttons where WebKitGTK drew them and follow a recording on the pages themselves. The recorder
// bar also notes when a click on its start button reached the page, and the overlay the moment of
// the capture program's "recording" lifecycle line, for the record-click benchmark. The zoom editor
// adds its open notices and whether its ready panel shows, so that a test can follow a publish.
import { invoke } from "../shell/bridge";
import { currentWindowLabel } from "../shell/windowLabel";
import { reportChanges } from "./reportChanges";

const WINDOWS = new Set(["capture-picker", "recorder", "recording-overlay", "zoom-editor"]);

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
  const label = currentWindowLabel();
  if (label === null || !WINDOWS.has(label)) return;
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
    for (const b of document.querySelectorAll<HTMLButtonElement>("button")) {
      const name = b.getAttribute("aria-label") ?? b.textContent?.trim() ?? "";
      const r = b.getBoundingClientRect();
      if (!name || r.width === 0 || r.height === 0) continue;
      buttons[name] = `${b.disabled ? "off" : "on"}@${Math.round((r.x + r.width / 2) * scale)},${Math.round((r.y + r.height / 2) * scale)}`;
    }
    const toolbar = document.querySelector<HTMLElement>("[role=toolbar][data-status]");
    const timer = document.querySelector<HTMLElement>("[role=timer]");
    const status = toolbar?.dataset.status ?? "none";
    if (label === "recording-overlay" && status === "recording") void readRecordingLine();
    const state: Record<string, unknown> = { status, timer: timer?.getAttribute("aria-label") ?? null, buttons, startClickAt, firstFrames };
    if (label === "zoom-editor") {
      state.notices = [...document.querySelectorAll("li[data-swipe-direction][data-state=open]")].map((n) => n.textContent?.trim() ?? "");
      state.readyPanel = document.querySelector("[data-testid=ready-panel]")?.textContent?.trim() ?? null;
      const main = document.querySelector<HTMLElement>("main[data-app=ZoomEditorApp]");
      state.editor = { state: main?.dataset.zoomState ?? null, cuts: Number(main?.dataset.cuts ?? NaN), zoomBlocks: Number(main?.dataset.zoomBlocks ?? NaN) };
    }
    return `controls:${JSON.stringify(state)}`;
  });
}
