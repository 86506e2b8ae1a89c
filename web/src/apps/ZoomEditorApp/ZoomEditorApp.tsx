// The zoom editor window: a take picked from this device, its zoom blocks ("Zoom effects") and
// cuts ("Trim") on the timeline, effects in the side panel, and the live preview.
import { memo, useEffect } from "react";
import { ChevronDown, ExternalLink, Link, Pause, Play, RotateCcw, RotateCw, Share2 } from "lucide-react";
import { Button, IconButton, Menu, MenuContent, MenuItem, MenuTrigger, SegmentedControl, Select, Spinner, Toaster, Tooltip } from "../../components";
import { friendlyErrorText } from "../MainApp/friendlyErrorText";
import { BlockInspector } from "./BlockInspector";
import { EffectsPanel } from "./EffectsPanel";
import { SWITCH_BLOCKED_HINT } from "./editorAutomation";
import { formatTenths, isEditable, keyBelongsToControl, takeLabel, type EditorMode } from "./editOperations";
import { McpBridge } from "./McpBridge";
import { Timeline } from "./Timeline";
import { useEditorShell, useLive, type EditorShell, type LivePreviewStore } from "./useEditorShell";

function CurrentTime({ live }: { live: LivePreviewStore }) {
  return <span className="text-foreground">{useLive(live, (v) => formatTenths(v.timeSec * 1000))}</span>;
}

const MODES: { value: EditorMode; label: string }[] = [
  { value: "zoom", label: "Zoom effects" },
  { value: "trim", label: "Trim" },
];

function pageState(s: EditorShell): string {
  if (s.listError) return "error";
  if (s.load.kind === "error") return "error";
  if (s.load.kind === "loaded") return "ready";
  if (s.listLoaded && !s.listPending && s.list.length === 0) return "empty";
  if (s.missingId) return "missing";
  return "loading";
}

function Header({ s }: { s: EditorShell }) {
  const loaded = s.load.kind === "loaded";
  const canRender = loaded && !s.rendering;
  const options = s.list.map((r) => ({
    value: r.id,
    label: takeLabel(r, s.durations[r.id]),
    disabled: !isEditable(r),
    note: isEditable(r) ? undefined : "Unavailable",
  }));
  const selector = (
    <Select
      aria-label="Take"
      value={s.selectedId}
      options={options}
      placeholder={s.listLoaded && s.list.length === 0 ? "No editable takes on this device" : "Choose a take"}
      disabled={s.rendering || s.list.length === 0}
      onValueChange={s.chooseTake}
      className="w-72"
    />
  );
  return (
    <header className="flex items-center gap-3 border-b border-border px-4 py-2.5">
      <SegmentedControl aria-label="Editing mode" value={s.mode} options={MODES.map((m) => ({ ...m, disabled: !loaded }))} onValueChange={s.setMode} />
      {s.rendering ? (
        <Tooltip content={SWITCH_BLOCKED_HINT}>
          <span>{selector}</span>
        </Tooltip>
      ) : (
        selector
      )}
      <div className="ml-auto flex items-center gap-1">
        <Button size="sm" disabled={!canRender} aria-busy={s.busy === "publishing" || undefined} onClick={s.share}>
          {s.busy === "publishing" ? <Spinner size="sm" label="" /> : <Share2 aria-hidden="true" />}
          Share
        </Button>
        <Menu>
          <MenuTrigger asChild>
            <IconButton label="More export options" size="sm" variant="outline" disabled={!canRender} icon={<ChevronDown aria-hidden="true" />} />
          </MenuTrigger>
          <MenuContent align="end">
            <MenuItem onSelect={() => s.save("mp4")}>Save MP4…</MenuItem>
            <MenuItem onSelect={() => s.save("gif")}>Save GIF…</MenuItem>
          </MenuContent>
        </Menu>
      </div>
    </header>
  );
}

// After a publish: the new cloud recording's link and page.
function ReadyPanel({ s }: { s: EditorShell }) {
  if (s.shareState.kind !== "ready") return null;
  return (
    <div data-testid="ready-panel" className="mt-1 flex items-center gap-3 rounded-lg border border-border bg-card px-3 py-2 text-sm text-card-foreground shadow-sm">
      <span className="font-medium">Published to Quillo</span>
      <Button size="sm" variant="secondary" aria-busy={s.copyingLink || undefined} disabled={s.copyingLink} onClick={s.copyLink}>
        {s.copyingLink ? <Spinner size="sm" label="" /> : <Link aria-hidden="true" />}
        Copy link
      </Button>
      <Button size="sm" variant="outline" onClick={s.openRecording}>
        <ExternalLink aria-hidden="true" />
        Open recording
      </Button>
    </div>
  );
}

function CanvasOverlay({ s }: { s: EditorShell }) {
  const centre = "absolute inset-0 flex flex-col items-center justify-center gap-3 rounded-lg bg-background/85 p-6 text-center text-sm";
  if (s.listError) {
    return (
      <div role="alert" className={centre}>
        <p>Couldn’t load your recordings. {s.listError}</p>
        <Button variant="outline" size="sm" onClick={s.retryList}>
          Retry
        </Button>
      </div>
    );
  }
  if (s.load.kind === "error") {
    return (
      <div role="alert" className={centre}>
        <p>Couldn’t open this recording. {friendlyErrorText(s.load.message)}</p>
        <Button variant="outline" size="sm" onClick={s.retryLoad}>
          Retry
        </Button>
      </div>
    );
  }
  if (s.missingId) {
    return (
      <div className={centre}>
        <p className="font-medium">This recording isn’t on this computer</p>
      </div>
    );
  }
  if (s.load.kind === "loading" || s.listPending) {
    return (
      <div className={centre}>
        <Spinner label="Loading" />
      </div>
    );
  }
  if (s.load.kind === "idle") {
    return (
      <div className={centre}>
        <p className="text-muted-foreground">{s.listLoaded && s.list.length === 0 ? "No editable takes on this device" : "Choose a take to edit."}</p>
      </div>
    );
  }
  return null;
}

function Transport({ s }: { s: EditorShell }) {
  const ready = s.load.kind === "loaded";
  return (
    <div className="flex items-center justify-center gap-2">
      <IconButton label="Back 5 s" variant="ghost" disabled={!ready} onClick={() => s.skip(-5)} icon={<RotateCcw aria-hidden="true" />} />
      <IconButton label={s.preview.playing ? "Pause" : "Play"} variant="secondary" disabled={!ready} onClick={s.togglePlay} icon={s.preview.playing ? <Pause aria-hidden="true" /> : <Play aria-hidden="true" />} />
      <IconButton label="Forward 5 s" variant="ghost" disabled={!ready} onClick={() => s.skip(5)} icon={<RotateCw aria-hidden="true" />} />
      <span data-testid="transport-time" className="ml-2 min-w-28 text-sm tabular-nums text-muted-foreground">
        <CurrentTime live={s.live} /> / {formatTenths(s.durationMs)}
      </span>
    </div>
  );
}

// The side panel follows its own inputs, and the frame version only while the focus picker shows
// the frame.
const SidePanel = memo(
  function SidePanel({ s }: { s: EditorShell }) {
    return <SidePanelBody s={s} />;
  },
  (a, b) =>
    a.s.blocks === b.s.blocks &&
    a.s.selectedBlockId === b.s.selectedBlockId &&
    a.s.take === b.s.take &&
    a.s.effects === b.s.effects,
);

function SidePanelBody({ s }: { s: EditorShell }) {
  const block = s.blocks.find((b) => b.id === s.selectedBlockId) ?? null;
  const frameVersion = useLive(s.live, (v) => (block ? v.frameVersion : 0));
  return (
    <aside aria-label={block ? "Zoom block" : "Effects"} className="w-72 shrink-0 overflow-y-auto border-l border-border bg-card p-4">
      {block && s.take ? (
        <BlockInspector
          block={block}
          sourceAspect={s.take.geometry.aspect}
          outputAspect={s.effects.output.aspect}
          frameVersion={frameVersion}
          drawFrame={(canvas) => s.player.current?.drawSourceFrame(canvas)}
          onChange={(change) => s.changeBlock(block.id, change)}
          onDelete={() => s.deleteBlock(block.id)}
        />
      ) : (
        <EffectsPanel effects={s.effects} onChange={s.applyEffects} />
      )}
    </aside>
  );
}

export default function ZoomEditorApp() {
  const s = useEditorShell();
  const { deleteSelection } = s;
  const g = s.take?.geometry;
  const ready = s.load.kind === "loaded";

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Delete" && e.key !== "Backspace") return;
      if (keyBelongsToControl(e.target)) return;
      e.preventDefault();
      deleteSelection();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [deleteSelection]);

  return (
    <main
      data-app="ZoomEditorApp"
      data-zoom-state={pageState(s)}
      data-take-id={s.take?.recording.id}
      data-duration-sec={g?.durationSec}
      data-display-size={g ? `${g.displayWidth}x${g.displayHeight}` : undefined}
      data-coded-size={g ? `${g.codedWidth}x${g.codedHeight}` : undefined}
      data-pointer-events={s.take?.events.events.length}
      data-zoom-blocks={ready ? s.blocks.length : undefined}
      data-cuts={ready ? s.cuts.length : undefined}
      data-codec={s.take?.videoCodec ?? undefined}
      data-playing={s.preview.playing ? "true" : "false"}
      data-render={s.busy ?? "idle"}
      className="flex h-screen flex-col bg-background font-sans text-foreground"
    >
      <McpBridge snapshot={s.snapshot} operations={s.operations} />
      {/* Top centre: clear of the timeline, the side panel and the transport. */}
      <Toaster label="Editor notifications" className="top-20 left-1/2 -translate-x-1/2" />
      <Header s={s} />
      <div className="flex min-h-0 flex-1">
        <div className="flex min-w-0 flex-1 flex-col gap-3 p-4">
          <div className="relative flex min-h-0 flex-1 items-center justify-center">
            <canvas
              ref={s.canvasRef}
              data-testid="zoom-frame"
              data-rendered={ready ? "yes" : s.load.kind === "error" ? "failed" : "no"}
              aria-label="Preview"
              className="max-h-full max-w-full rounded-lg shadow-lg shadow-black/15"
              style={{ visibility: ready ? "visible" : "hidden" }}
            />
            <CanvasOverlay s={s} />
          </div>
          <Transport s={s} />
          <div className="flex min-h-5 flex-col items-center gap-1 text-center text-xs">
            {s.notice ? (
              <p role="status" data-testid="notice" data-kind={s.notice.kind} className={s.notice.kind === "data-loss" ? "text-destructive" : "text-muted-foreground"}>
                {s.notice.message}
              </p>
            ) : null}
            {ready && s.mode === "zoom" && s.take && !s.take.events.hasRecordedInput ? <p className="text-muted-foreground">No clicks recorded in this take</p> : null}
            <ReadyPanel s={s} />
          </div>
        </div>
        {s.mode === "zoom" ? <SidePanel s={s} /> : null}
      </div>
      <Timeline
        mode={s.mode}
        durationMs={s.durationMs}
        live={s.live}
        keptMs={s.keptMs}
        blocks={s.blocks}
        cuts={s.cuts}
        selectedBlockId={s.selectedBlockId}
        selectedCutId={s.selectedCutId}
        disabled={!ready}
        onScrub={s.scrub}
        onSelectBlock={s.selectBlock}
        onSelectCut={s.selectCut}
        onCommitBlock={(id, startMs, endMs) => s.changeBlock(id, { startMs, endMs })}
        onCommitCut={s.moveCut}
        onCreateBlock={s.createBlock}
        onAddZoom={s.addZoom}
        onAddCut={s.addCut}
        onDeleteCut={() => s.deleteCut()}
        onLiveBlocks={s.liveBlocks}
        onLiveCuts={s.liveCuts}
      />
    </main>
  );
}
