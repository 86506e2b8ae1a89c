// The zoom editor window: opens a take and shows its composited frame at a chosen time. The
// timeline, inspector, playback and exports build on the modules beside this file.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Film, TriangleAlert } from "lucide-react";
import { Button, EmptyState, ErrorState, Spinner } from "../../components";
import { commands } from "../../shell/generated/commands";
import { errorMessage } from "../../shell/errors";
import { listen, listenUntilCleanup } from "../../shell/events";
import { commandEditStore, EditAutosave, type Notice } from "./editAutosave";
import { defaultEffectSettings, keptSpans, type EffectSettings } from "./editDocument";
import { chooseRecording, openTake, type OpenedTake } from "./openTake";
import { takeFrameReader } from "./takeFrames";
import type { ZoomRecording } from "./takeLoader";
import { ZoomCompositor } from "./zoomCompositor";
import { ZoomEngine } from "./zoomEngine";

type Phase = { kind: "loading" } | { kind: "empty" } | { kind: "error"; message: string } | { kind: "ready"; opened: OpenedTake };

const MAX_CANVAS_WIDTH = 1280;
// Sent when the window exists and another take is asked for; the take is in the open request.
const OPEN_RECORDING_EVENT = "quillo-zoom-editor-open-recording";

function requestedRecordingId(): string | null {
  return new URLSearchParams(window.location.search).get("recordingId");
}

export function formatClock(ms: number): string {
  const total = Math.max(0, ms) / 1000;
  const minutes = Math.floor(total / 60);
  const seconds = total - minutes * 60;
  return `${minutes}:${seconds.toFixed(1).padStart(4, "0")}`;
}

function useEditorTake() {
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [notices, setNotices] = useState<Notice[]>([]);
  const effects = useRef<EffectSettings>(defaultEffectSettings());
  const autosave = useMemo(() => new EditAutosave(commandEditStore, { notify: (n) => setNotices((all) => [...all, n]) }), []);
  const generation = useRef(0);

  const load = useCallback(async () => {
    const mine = ++generation.current;
    setPhase({ kind: "loading" });
    setNotices([]);
    try {
      const listed = await commands.zoomListRecordings();
      if (listed.status === "error") throw new Error(errorMessage(listed.error));
      const request = await commands.takeZoomEditorOpenRequest();
      const requested = (request.status === "ok" && (request.data as { recordingId?: string } | null)?.recordingId) || requestedRecordingId();
      const recording = chooseRecording(listed.data as unknown as ZoomRecording[], requested);
      if (mine !== generation.current) return;
      if (!recording) {
        setPhase(requested ? { kind: "error", message: "This recording is no longer on this computer." } : { kind: "empty" });
        return;
      }
      const opened = await openTake(recording, autosave, effects.current);
      if (mine !== generation.current) {
        opened.take.release();
        return;
      }
      effects.current = opened.effects;
      setPhase({ kind: "ready", opened });
    } catch (error) {
      if (mine === generation.current) setPhase({ kind: "error", message: errorMessage(error, "The take could not be opened.") });
    }
  }, [autosave]);

  useEffect(() => listenUntilCleanup(() => listen(OPEN_RECORDING_EVENT, () => void load())), [load]);

  useEffect(() => {
    void load();
    const flush = () => void autosave.flush();
    const hidden = () => document.visibilityState === "hidden" && flush();
    window.addEventListener("pagehide", flush);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("pagehide", flush);
      document.removeEventListener("visibilitychange", hidden);
      flush();
    };
  }, [autosave, load]);

  useEffect(() => {
    if (phase.kind !== "ready") return;
    return () => phase.opened.take.release();
  }, [phase]);

  return { phase, notices, reload: load };
}

function FramePreview({ opened }: { opened: OpenedTake }) {
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const { take } = opened;
  const [timeMs, setTimeMs] = useState(() => Math.min(opened.blocks[0]?.startMs ?? 0, opened.durationMs));
  const [rendered, setRendered] = useState<"no" | "yes" | "failed">("no");
  const [renderError, setRenderError] = useState<string | null>(null);
  const tools = useRef<{ compositor: ZoomCompositor; engine: ZoomEngine; reader: ReturnType<typeof takeFrameReader> } | null>(null);
  const spans = useMemo(() => keptSpans(opened.cuts, opened.durationMs), [opened]);
  const width = Math.min(MAX_CANVAS_WIDTH, take.geometry.displayWidth || MAX_CANVAS_WIDTH);
  const height = Math.round(width / take.geometry.aspect);

  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas) return;
    try {
      tools.current = {
        compositor: new ZoomCompositor(canvas, take.geometry.aspect),
        engine: new ZoomEngine(take.events, take.geometry.aspect, opened.effects, opened.blocks),
        reader: takeFrameReader(take),
      };
    } catch (error) {
      setRendered("failed");
      setRenderError(errorMessage(error, "The frame could not be drawn."));
    }
    return () => {
      tools.current?.compositor.dispose();
      tools.current = null;
    };
  }, [opened, take]);

  useEffect(() => {
    let cancelled = false;
    const t = tools.current;
    if (!t) return;
    void (async () => {
      try {
        const frame = await t.reader.frameAt(timeMs);
        if (cancelled || tools.current !== t) return;
        if (frame) t.compositor.uploadFrame(frame);
        t.compositor.render(t.engine.evaluateWithHistory(timeMs, spans));
        setRendered("yes");
        setRenderError(null);
      } catch (error) {
        if (cancelled) return;
        setRendered("failed");
        setRenderError(errorMessage(error, "The frame could not be drawn."));
      }
    })();
    return () => {
      cancelled = true;
    };
  }, [timeMs, spans]);

  return (
    <div className="flex min-h-0 flex-1 flex-col items-center justify-center gap-4 p-6">
      <div className="relative flex min-h-0 w-full max-w-5xl flex-1 items-center justify-center">
        <canvas
          ref={canvasRef}
          width={width}
          height={height}
          data-testid="zoom-frame"
          data-rendered={rendered}
          aria-label={`Composited frame at ${formatClock(timeMs)}`}
          className="max-h-full max-w-full rounded-lg border border-border shadow-lg shadow-black/10"
          style={{ aspectRatio: `${width} / ${height}` }}
        />
        {rendered === "no" ? (
          <div className="absolute inset-0 flex items-center justify-center">
            <Spinner />
          </div>
        ) : null}
      </div>
      {renderError ? (
        <p role="alert" className="text-sm text-destructive">
          {renderError}
        </p>
      ) : null}
      <label className="flex w-full max-w-5xl items-center gap-3 text-sm text-muted-foreground">
        <span className="w-16 shrink-0 font-medium tabular-nums text-foreground">{formatClock(timeMs)}</span>
        <input
          type="range"
          aria-label="Frame time"
          min={0}
          max={Math.max(0, Math.floor(opened.durationMs))}
          step={1000 / 60}
          value={timeMs}
          onChange={(e) => setTimeMs(Number(e.currentTarget.value))}
          className="h-1.5 flex-1 cursor-pointer accent-primary"
        />
        <span className="w-16 shrink-0 text-right tabular-nums">{formatClock(opened.durationMs)}</span>
      </label>
    </div>
  );
}

function TakeHeader({ opened }: { opened: OpenedTake }) {
  const g = opened.take.geometry;
  const clicks = opened.take.events.events.filter((e) => e.k === "down").length;
  return (
    <header className="flex items-center gap-3 border-b border-border px-5 py-3">
      <div aria-hidden="true" className="flex size-8 items-center justify-center rounded-lg bg-muted text-muted-foreground [&_svg]:size-4">
        <Film />
      </div>
      <div className="min-w-0 flex-1">
        <h1 className="truncate font-heading text-base font-bold">{opened.take.recording.id}</h1>
        <p className="text-xs text-muted-foreground tabular-nums">
          {formatClock(opened.durationMs)} · {g.displayWidth} × {g.displayHeight} · {opened.blocks.length} zoom{opened.blocks.length === 1 ? "" : "s"} ·{" "}
          {opened.take.events.hasRecordedInput ? `${clicks} click${clicks === 1 ? "" : "s"}` : "no pointer data"}
        </p>
      </div>
    </header>
  );
}

function Warnings({ texts }: { texts: string[] }) {
  if (texts.length === 0) return null;
  return (
    <ul className="flex flex-col gap-2 px-5 pt-4">
      {texts.map((text) => (
        <li key={text} role="status" className="flex items-start gap-2 rounded-lg border border-border bg-muted/60 px-3 py-2 text-sm text-foreground">
          <TriangleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-muted-foreground" />
          <span>{text}</span>
        </li>
      ))}
    </ul>
  );
}

export default function ZoomEditorApp() {
  const { phase, notices, reload } = useEditorTake();
  const opened = phase.kind === "ready" ? phase.opened : null;
  const g = opened?.take.geometry;
  return (
    <main
      data-app="ZoomEditorApp"
      data-zoom-state={phase.kind}
      data-take-id={opened?.take.recording.id}
      data-duration-sec={g?.durationSec}
      data-display-size={g ? `${g.displayWidth}x${g.displayHeight}` : undefined}
      data-coded-size={g ? `${g.codedWidth}x${g.codedHeight}` : undefined}
      data-pointer-events={opened?.take.events.events.length}
      data-zoom-blocks={opened?.blocks.length}
      data-codec={opened?.take.videoCodec ?? undefined}
      className="flex h-screen flex-col bg-background font-sans text-foreground"
    >
      {phase.kind === "loading" ? (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-sm text-muted-foreground">
          <Spinner />
          <p>Opening the take…</p>
        </div>
      ) : phase.kind === "empty" ? (
        <div className="flex flex-1 items-center justify-center">
          <EmptyState icon={<Film />} title="No takes on this computer yet" description="Record a video with Quillo and it opens here for editing." />
        </div>
      ) : phase.kind === "error" ? (
        <div className="flex flex-1 items-center justify-center">
          <ErrorState title="This take could not be opened" description={phase.message} action={<Button onClick={() => void reload()}>Try again</Button>} />
        </div>
      ) : (
        <>
          <TakeHeader opened={phase.opened} />
          <Warnings texts={[...phase.opened.take.warnings, ...notices.map((n) => n.message)]} />
          <FramePreview opened={phase.opened} />
        </>
      )}
    </main>
  );
}
