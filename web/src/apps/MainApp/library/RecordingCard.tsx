import { memo } from "react";
import { CircleAlert, Copy, Download, ExternalLink, Link, Lock, LoaderCircle, Pencil, Scissors, Trash2, Video } from "lucide-react";
import { cn, focusRing, MenuItem, MenuSeparator, toast } from "../../../components";
import { commands } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import { LibraryCard } from "./LibraryCard";
import { notifyError, actionFailureText } from "./useCloudLibraries";
import {
  localDateTime,
  recordingBadge,
  recordingDuration,
  recordingName,
  recordingThumbnail,
  recordingViewerLink,
  shareLink,
  type DesktopRecording,
} from "./records";

// The page's own clipboard: the clipboard interface, else a hidden field and the copy command.
export async function copyWithPage(text: string): Promise<void> {
  try {
    if (navigator.clipboard?.writeText) {
      await navigator.clipboard.writeText(text);
      return;
    }
  } catch {
    // fall back below
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  field.style.position = "fixed";
  field.style.opacity = "0";
  document.body.appendChild(field);
  field.select();
  const copied = document.execCommand("copy");
  field.remove();
  if (!copied) throw new Error("The link could not be copied.");
}

export const openInBrowser = (url: string) => void window.open(url, "_blank", "noopener");

export interface RecordingActions {
  webUrl: string;
  localTakeIds: ReadonlySet<string>;
  savingIds: ReadonlySet<string>;
  deletingIds: ReadonlySet<string>;
  onRename(item: DesktopRecording): void;
  onDelete(item: DesktopRecording): void;
  setVisibility(item: DesktopRecording, isPublic: boolean): Promise<boolean>;
  saveVideo(item: DesktopRecording): void;
  refreshPreview(id: string): void;
}

function RecordingPlaceholder({ kind }: { kind: "ready" | "error" | "processing" }) {
  if (kind === "error") return <CircleAlert aria-hidden="true" className="size-7 text-destructive" />;
  if (kind === "processing") return <LoaderCircle aria-hidden="true" className="size-7 animate-spin" />;
  return <Video aria-hidden="true" className="size-7" />;
}

export const RecordingCard = memo(function RecordingCard({ item, actions }: { item: DesktopRecording; actions: RecordingActions }) {
  const badge = recordingBadge(item);
  const name = recordingName(item);
  const hasOwnName = Boolean(item.title?.trim() || item.sourceVideo?.fileName);
  const duration = recordingDuration(item);
  const finalized = item.state === "finalized";
  const open = () => openInBrowser(recordingViewerLink(actions.webUrl, item.recordingId));
  const copyLink = async () => {
    try {
      await copyWithPage(shareLink(actions.webUrl, item.recordingId));
      toast({ title: "Link copied", tone: "success" });
    } catch (error) {
      notifyError(actionFailureText(error, "The link could not be copied."));
    }
  };
  return (
    <LibraryCard
      name={name}
      data={{ "data-recording-id": item.recordingId }}
      aspect="aspect-video"
      onOpen={open}
      isPublic={item.isPublic}
      image={{
        src: recordingThumbnail(item, actions.webUrl),
        retries: 1,
        onBroken: () => actions.refreshPreview(item.recordingId),
        placeholder: <RecordingPlaceholder kind={badge.kind} />,
        className: "transition-transform duration-300 group-hover:scale-[1.02]",
      }}
      overlay={
        duration ? (
          <span className="absolute right-2 bottom-2 rounded-md bg-black/70 px-1.5 py-0.5 text-[11px] font-semibold text-white tabular-nums">{duration}</span>
        ) : null
      }
      details={
        <>
          <button type="button" onClick={open} className={cn("truncate text-left text-sm font-semibold hover:underline", focusRing)} title={name}>
            {name}
          </button>
          <div className="flex min-w-0 flex-wrap items-center gap-x-2 gap-y-1 text-xs text-muted-foreground">
            {hasOwnName ? <span>{localDateTime(item.createdAt)}</span> : null}
            {badge.kind !== "ready" ? (
              <span
                className={cn(
                  "rounded-md px-1.5 py-0.5 font-semibold",
                  badge.kind === "error" ? "bg-destructive/10 text-destructive" : "bg-info/10 text-info",
                )}
              >
                {badge.text}
              </span>
            ) : null}
            {badge.kind === "processing" && badge.hint ? <span>{badge.hint}</span> : null}
          </div>
        </>
      }
      menu={() => (
        <>
              <MenuItem icon={<Pencil />} onSelect={() => actions.onRename(item)}>
                Rename
              </MenuItem>
              {item.isPublic ? (
                <>
                  <MenuItem icon={<Copy />} onSelect={() => void copyLink()}>
                    Copy link
                  </MenuItem>
                  <MenuItem icon={<Lock />} onSelect={() => void actions.setVisibility(item, false)}>
                    Make private
                  </MenuItem>
                </>
              ) : (
                <MenuItem icon={<Link />} onSelect={() => void actions.setVisibility(item, true).then((done) => (done ? copyLink() : undefined))}>
                  Share and copy link
                </MenuItem>
              )}
              {finalized ? (
                actions.localTakeIds.has(item.recordingId) ? (
                  <MenuItem icon={<Scissors />} onSelect={() => void unwrapCommand(commands.openZoomEditor(item.recordingId)).catch((e: unknown) => notifyError(actionFailureText(e, "Could not open the editor.")))}>
                    Open in editor
                  </MenuItem>
                ) : (
                  <MenuItem icon={<Scissors />} disabled>
                    No editing data on this device
                  </MenuItem>
                )
              ) : null}
              {finalized ? (
                <MenuItem icon={<Download />} disabled={actions.savingIds.has(item.recordingId)} onSelect={() => actions.saveVideo(item)}>
                  Save video…
                </MenuItem>
              ) : (
                <MenuItem icon={<Download />} disabled>
                  Video available after processing
                </MenuItem>
              )}
              <MenuItem icon={<ExternalLink />} onSelect={open}>
                Open recording
              </MenuItem>
              <MenuSeparator />
              <MenuItem icon={<Trash2 />} destructive disabled={actions.deletingIds.has(item.recordingId)} onSelect={() => actions.onDelete(item)}>
                Delete recording
              </MenuItem>
            
        </>
      )}
    />
  );
});
