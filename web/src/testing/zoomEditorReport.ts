// Built into the end-to-end pages only: the zoom editor window tells the test what it made of the
// take it opened (as the page shows it) and what the compositor drew in the known scenes.
import { invoke } from "../shell/bridge";
import { runCompositorProbes } from "./compositorProbes";

const SETTLE_LIMIT_MS = 60_000;

function settled(main: HTMLElement | null): boolean {
  if (!main) return false;
  const state = main.dataset.zoomState;
  if (state === "error" || state === "empty") return true;
  const frame = main.querySelector<HTMLCanvasElement>("[data-testid=zoom-frame]");
  return state === "ready" && (frame?.dataset.rendered === "yes" || frame?.dataset.rendered === "failed");
}

// The page's own canvas at a point of the video, from its preserved drawing buffer.
function framePixel(canvas: HTMLCanvasElement | null, fx: number, fy: number): number[] | null {
  const gl = canvas?.getContext("webgl");
  if (!canvas || !gl) return null;
  const px = new Uint8Array(4);
  gl.readPixels(Math.floor(canvas.width * fx), canvas.height - 1 - Math.floor(canvas.height * fy), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
  return [px[0]!, px[1]!, px[2]!];
}

export async function reportZoomEditor(): Promise<void> {
  const started = Date.now();
  let main = document.querySelector<HTMLElement>("main[data-app=ZoomEditorApp]");
  while (!settled(main) && Date.now() - started < SETTLE_LIMIT_MS) {
    await new Promise((r) => setTimeout(r, 100));
    main = document.querySelector<HTMLElement>("main[data-app=ZoomEditorApp]");
  }
  const canvas = main?.querySelector<HTMLCanvasElement>("[data-testid=zoom-frame]") ?? null;
  let probes: unknown;
  try {
    probes = { ok: true, results: await runCompositorProbes() };
  } catch (error) {
    probes = { ok: false, error: String(error) };
  }
  const decoders: Record<string, unknown> = {};
  for (const codec of ["avc1.640033", "avc1.64000d", "avc1.640014", "avc1.4d401e", "avc1.42e01e"]) {
    try {
      decoders[codec] = (await VideoDecoder.isConfigSupported({ codec })).supported ?? null;
    } catch (error) {
      decoders[codec] = String(error);
    }
  }
  const d = main?.dataset ?? {};
  const state = {
    state: d.zoomState ?? null,
    takeId: d.takeId ?? null,
    durationSec: d.durationSec ? Number(d.durationSec) : null,
    displaySize: d.displaySize ?? null,
    codedSize: d.codedSize ?? null,
    pointerEvents: d.pointerEvents ? Number(d.pointerEvents) : null,
    zoomBlocks: d.zoomBlocks ? Number(d.zoomBlocks) : null,
    rendered: canvas?.dataset.rendered ?? null,
    // Well inside the framed video at its default padding.
    frameCentre: framePixel(canvas, 0.5, 0.5),
    text: main?.innerText.slice(0, 2000) ?? null,
    probes,
    decoders,
    codec: d.codec ?? null,
  };
  await invoke("shell_page_ready", { label: `zoom:${JSON.stringify(state)}` });
  await (await import("./zoomRenderReport")).reportZoomRender();
}
