// Recordings on this computer: a card per take with up to three matching moments, each opening
// the take in the zoom editor at its time.
import { useState } from "react";
import { Play, Video } from "lucide-react";
import { Button, cn, focusRing, toast } from "../../../components";
import { commands, errorMessage, unwrapCommand } from "../../../shell";
import { recordDebugLog } from "../../../lib/debugLog";
import { assetUrl } from "../../../lib/assetUrl";
import { friendlyErrorText } from "../friendlyErrorText";
import { LocalListBody } from "./LocalLibraryParts";
import type { LocalList, LocalListSnapshot } from "./localList";
import { clockTime, localDate, type LocalVideo } from "./searchStatus";

export const MOMENTS_SHOWN = 3;

async function openAt(v: LocalVideo, timestamp: number | null) {
  try {
    await unwrapCommand(timestamp === null ? commands.openZoomEditor(v.recordingId) : commands.openZoomEditorAt(v.recordingId, timestamp));
  } catch (e) {
    const text = errorMessage(e, "");
    recordDebugLog("error", "recordings.local-search.open", "Could not open local recording", { recordingId: v.recordingId, timestamp, error: text });
    toast({ tone: "error", title: friendlyErrorText(text.trim() === "" ? "Could not open the recording." : text) });
  }
}

function Thumbnail({ path }: { path: string | null }) {
  const [failed, setFailed] = useState<string | null>(null);
  if (!path || failed === path)
    return (
      <span className="flex size-full items-center justify-center text-muted-foreground">
        <Play aria-hidden="true" className="size-8" />
      </span>
    );
  return <img src={assetUrl(path)} alt="" loading="lazy" draggable={false} onError={() => setFailed(path)} className="size-full object-cover" />;
}

function RecordingCard({ v }: { v: LocalVideo }) {
  const moments = v.matches.slice(0, MOMENTS_SHOWN);
  const [selected, setSelected] = useState(0);
  const title = v.title.trim();
  const name = title || `Recording ${localDate(v.createdAt)}`;
  const shown = moments[selected] ?? moments[0];
  const first = moments[0]?.timestampSeconds ?? null;
  const duration = v.durationSeconds > 0 ? v.durationSeconds : 0;
  return (
    <li aria-label={name} data-recording-id={v.recordingId} className="flex flex-col gap-2">
      <button
        type="button"
        aria-label={`Open ${name}`}
        onClick={() => void openAt(v, first)}
        className={cn("relative aspect-video w-full overflow-hidden rounded-xl border border-border bg-muted/60", focusRing)}
      >
        <Thumbnail path={shown?.thumbnailPath ?? v.thumbnailPath} />
        {duration > 0 ? (
          <span className="absolute right-2 bottom-2 rounded-md bg-black/70 px-1.5 py-0.5 text-[11px] font-semibold text-white tabular-nums">
            {clockTime(duration)}
          </span>
        ) : null}
        {moments.length > 0 && duration > 0 ? (
          <span aria-hidden="true" className="absolute inset-x-0 bottom-0 h-1.5 bg-black/45">
            {moments.map((m, i) => (
              <span
                key={i}
                className={cn("absolute top-0 h-full -translate-x-1/2 rounded-full", i === selected ? "w-2 bg-primary" : "w-1 bg-white/80")}
                style={{ left: `${Math.min(100, Math.max(0, (m.timestampSeconds / duration) * 100))}%` }}
              />
            ))}
          </span>
        ) : null}
      </button>
      <button type="button" onClick={() => void openAt(v, first)} className={cn("flex min-w-0 flex-col items-start gap-0.5 rounded text-left", focusRing)}>
        <span className="w-full truncate text-sm font-medium">{name}</span>
        {title ? <span className="text-xs text-muted-foreground">{localDate(v.createdAt)}</span> : null}
      </button>
      {moments.length > 0 ? (
        <div role="group" aria-label="Matching moments" className="flex flex-wrap gap-1.5" onPointerLeave={() => setSelected(0)}>
          {moments.map((m, i) => (
            <Button
              key={i}
              size="sm"
              variant={i === selected ? "secondary" : "outline"}
              aria-label={`Open ${name} at ${clockTime(m.timestampSeconds)}`}
              className="h-7 px-2 tabular-nums"
              onPointerEnter={() => setSelected(i)}
              onFocus={() => setSelected(i)}
              onBlur={() => setSelected(0)}
              onClick={() => void openAt(v, m.timestampSeconds)}
            >
              {clockTime(m.timestampSeconds)}
            </Button>
          ))}
        </div>
      ) : null}
    </li>
  );
}

export function LocalRecordingsLibrary({
  list,
  snap,
  onStartRecording,
}: {
  list: LocalList<LocalVideo>;
  snap: LocalListSnapshot<LocalVideo>;
  onStartRecording?: () => void;
}) {
  return (
    <LocalListBody
      list={list}
      snap={snap}
      kind="recordings"
      aspect="aspect-video"
      emptyIcon={<Video />}
      emptyAction={onStartRecording ? <Button onClick={onStartRecording}>Start recording</Button> : null}
    >
      {snap.items.map((v) => (
        <RecordingCard key={v.recordingId} v={v} />
      ))}
    </LocalListBody>
  );
}
