// Built into the end-to-end pages only: when the open take's folder holds "e2e-render.json", the
// zoom editor window renders that take with the editor's renderer in the scenarios it names
// (MP4, GIF, a cancel mid-encode, an all-cut edit) and reports each result, the time spent in
// each stage, and the camera the engine gives at the asked output times.
import { invoke } from "../shell/bridge";
import { keptSpans, type CutRange, type ZoomBlock } from "../apps/ZoomEditorApp/editDocument";
import { defaultEffectSettings } from "../apps/ZoomEditorApp/editDocument";
import { frameSchedule, renderRange } from "../apps/ZoomEditorApp/renderPlan";
import { browserRenderParts, commandExportSink, DEFAULT_SURFACE_PATHS, type SurfacePaths } from "../apps/ZoomEditorApp/renderParts";
import type { ExportOptions, ExportResult } from "../apps/ZoomEditorApp/renderTypes";
import { commandTakeFiles, loadTake, readJsonFile, type LoadedTake, type ZoomRecording } from "../apps/ZoomEditorApp/takeLoader";
import { ZoomEngine } from "../apps/ZoomEditorApp/zoomEngine";
import { createTakeRenderer, type RenderParts, type RenderSurface } from "../apps/ZoomEditorApp/zoomRender";

interface Plan {
  scenarios: string[];
  cuts?: CutRange[];
  blocks?: ZoomBlock[];
  fps?: number;
  aspect?: "source" | "16:9" | "1:1" | "9:16";
  motionBlur?: boolean;
  probeOutputSec?: number[];
  cancelAtFraction?: number;
  paths?: Partial<SurfacePaths>;
  // Waits for each picture's drawing to finish and counts it apart ("raster"): software WebGL
  // draws when the picture is read, so the capture's time is mostly drawing. Not for the canvas
  // capture, whose two canvases overlap the drawing with the capture.
  timeRaster?: boolean;
}

const audioLog: number[][] = [];
type Stage = "decode" | "composite" | "encode" | "transfer";
// Parts of the stages: texture upload and drawing (the commands, and with timeRaster the wait
// for their pixels); the canvas captured as a frame (a read-back) and the wait for the encoder's
// queue.
type SubStage = "upload" | "draw" | "raster" | "capture" | "encoderWait";

// The browser parts with a stopwatch around each stage and a count of opened sinks.
function timedParts(paths?: SurfacePaths, timeRaster = false): { parts: RenderParts; stages: Record<Stage, number>; sub: Record<SubStage, number>; opened: () => number; reset(): void } {
  const stages: Record<Stage, number> = { decode: 0, composite: 0, encode: 0, transfer: 0 };
  const sub: Record<SubStage, number> = { upload: 0, draw: 0, raster: 0, capture: 0, encoderWait: 0 };
  let opened = 0;
  const time = async <T>(stage: Stage, work: () => Promise<T>): Promise<T> => {
    const t = performance.now();
    try {
      return await work();
    } finally {
      stages[stage] += performance.now() - t;
    }
  };
  const base = browserRenderParts({
    ...commandExportSink,
    open: (name) => {
      opened += 1;
      return commandExportSink.open(name);
    },
    append: (h, p, b) => time("transfer", () => commandExportSink.append(h, p, b)),
  }, paths);
  const parts: RenderParts = {
    ...base,
    frames(take, timestamps) {
      const stream = base.frames(take, timestamps);
      return { next: () => time("decode", () => stream.next()), close: () => stream.close() };
    },
    surface(take, size, use) {
      const s = base.surface(take, size, use);
      const timedSurface: RenderSurface = {
        // The surface may show its pictures on canvases in turn.
        get canvas() {
          return s.canvas;
        },
        async upload(frame) {
          const t = performance.now();
          try {
            await s.upload(frame);
          } finally {
            stages.composite += performance.now() - t;
            sub.upload += performance.now() - t;
          }
        },
        render(state) {
          const t = performance.now();
          s.render(state);
          sub.draw += performance.now() - t;
          if (timeRaster) {
            const r = performance.now();
            (s.canvas.getContext("webgl") as WebGLRenderingContext | null)?.finish();
            sub.raster += performance.now() - r;
          }
          stages.composite += performance.now() - t;
        },
        get drawsPacked() {
          return s.drawsPacked;
        },
        readPacked: s.readPacked && ((into) => s.readPacked!(into)),
        dispose: () => s.dispose(),
      };
      return timedSurface;
    },
    mp4Writer(surface, config, write) {
      const w = base.mp4Writer(surface, config, write);
      return {
        ...w,
        addAudio: (packet, ts, seq, cfg) => {
          if (audioLog.length < 12) audioLog.push([packet.timestamp, packet.duration, ts, seq]);
          return w.addAudio(packet, ts, seq, cfg);
        },
        addFrame: async (ts, d) => {
          const t0 = performance.now();
          const added = w.addFrame(ts, d);
          const t1 = performance.now();
          try {
            await added;
          } finally {
            const t2 = performance.now();
            stages.encode += t2 - t0;
            sub.capture += t1 - t0;
            sub.encoderWait += t2 - t1;
          }
        },
      };
    },
    readBack(surface, size) {
      const read = base.readBack(surface, size);
      if (!read) return null;
      return (s) => {
        const t = performance.now();
        try {
          return read(s);
        } finally {
          stages.encode += performance.now() - t;
        }
      };
    },
    gifEncoder(size) {
      const g = base.gifEncoder(size);
      return {
        addFrame: async (rgba) => {
          const t = performance.now();
          try {
            return await g.addFrame(rgba);
          } finally {
            stages.encode += performance.now() - t;
          }
        },
        finish: () => g.finish(),
        close: () => g.close?.(),
      };
    },
  };
  return {
    parts,
    stages,
    sub,
    opened: () => opened,
    reset() {
      for (const k of Object.keys(stages) as Stage[]) stages[k] = 0;
      for (const k of Object.keys(sub) as SubStage[]) sub[k] = 0;
      opened = 0;
    },
  };
}

// The engine's camera at output times, replayed as the render does: seek at span starts, one
// evaluation per output frame.
function cameraAt(take: LoadedTake, options: ExportOptions, fps: number, times: readonly number[]): unknown[] {
  const range = renderRange(take.geometry.durationSec, options.cutRangesMs, options.maxSeconds);
  const schedule = frameSchedule(range.spans, range.outputMs, fps, take.geometry.firstTimestampSec);
  const engine = new ZoomEngine(take.events, take.geometry.aspect, options.effects, options.segments);
  engine.seek(0);
  const wanted = times.map((t) => Math.round(t * fps));
  const out: unknown[] = [];
  schedule.forEach((f, k) => {
    if (f.spanStart) engine.seek(f.sourceMs);
    const state = engine.evaluate(f.sourceMs);
    if (wanted.includes(k)) out.push({ outputSec: f.outputSec, sourceMs: f.sourceMs, scale: state.camera.scale, cx: state.camera.cx, cy: state.camera.cy });
  });
  return out;
}

function summary(r: ExportResult): Record<string, unknown> {
  return { ok: r.ok, path: r.path, bytes: r.bytes, framesEncoded: r.framesEncoded, durationSec: r.durationSec, audioCodec: r.audioCodec, error: r.error, wallSec: r.encodeWallClockSec, vsRealtime: r.encodeVsRealtime };
}

export async function reportZoomRender(): Promise<void> {
  const list = (await invoke<ZoomRecording[]>("zoom_list_recordings")) ?? [];
  const recording = list[0];
  if (!recording) return;
  const planPath = recording.path.endsWith("/") ? `${recording.path}e2e-render.json` : `${recording.path}/e2e-render.json`;
  const plan = (await readJsonFile(commandTakeFiles, planPath).catch(() => null)) as Plan | null;
  if (!plan) return;
  const report: Record<string, unknown> = {};
  try {
    const take = await loadTake(recording);
    const timed = timedParts({ ...DEFAULT_SURFACE_PATHS, ...plan.paths }, plan.timeRaster ?? false);
    const renderer = createTakeRenderer(timed.parts);
    const effects = defaultEffectSettings();
    effects.output.aspect = plan.aspect ?? "source";
    effects.camera.motionBlur = plan.motionBlur ?? effects.camera.motionBlur;
    const fps = plan.fps ?? 30;
    const base: ExportOptions = { effects, segments: plan.blocks ?? [], cutRangesMs: plan.cuts ?? [], fps };
    report.take = { durationSec: take.geometry.durationSec, firstTimestampSec: take.geometry.firstTimestampSec, width: take.geometry.displayWidth, height: take.geometry.displayHeight, hasAudio: take.audioTrack !== null, audioCodec: take.audioTrack?.codec ?? null };
    report.keptMs = keptSpans(base.cutRangesMs ?? [], take.geometry.durationSec * 1000);
    for (const scenario of plan.scenarios) {
      timed.reset();
      if (scenario === "mp4") {
        const r = await renderer.renderMp4(take, base);
        report.mp4 = { ...summary(r), stagesMs: { ...timed.stages }, subStagesMs: { ...timed.sub }, audioLog };
        report.camera = cameraAt(take, base, fps, plan.probeOutputSec ?? []);
      } else if (scenario === "gif") {
        const r = await renderer.renderGif(take, base);
        report.gif = { ...summary(r), stagesMs: { ...timed.stages } };
      } else if (scenario === "cancel") {
        const controller = new AbortController();
        const phases: string[] = [];
        const r = await renderer.renderMp4(take, {
          ...base,
          signal: controller.signal,
          onProgress: (p) => {
            phases.push(p.phase);
            if (p.fraction !== null && p.fraction >= (plan.cancelAtFraction ?? 0.3) && p.phase === "encoding") controller.abort();
          },
        });
        report.cancel = { ...summary(r), opened: timed.opened(), lastPhase: phases.at(-1) ?? null };
      } else if (scenario === "allcut") {
        const r = await renderer.renderMp4(take, { ...base, cutRangesMs: [{ id: "all", startMs: 0, endMs: take.geometry.durationSec * 1000 + 1000 }] });
        report.allcut = { ...summary(r), opened: timed.opened() };
      } else if (scenario === "thumbnail") {
        report.thumbnail = await renderer.renderThumbnail(take, base).catch((e: unknown) => ({ error: String(e) }));
      }
    }
    take.release();
  } catch (error) {
    report.failure = String(error);
  }
  await invoke("shell_page_ready", { label: `render:${JSON.stringify(report)}` });
}
