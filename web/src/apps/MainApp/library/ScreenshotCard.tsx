import { memo, useState } from "react";
import { CircleAlert, Copy, ExternalLink, FileText, FolderOpen, Image, ImageUp, Link, LoaderCircle, Lock, MoreHorizontal, Pencil, ScanText, Trash2 } from "lucide-react";
import { cn, focusRing, IconButton, Menu, MenuContent, MenuItem, MenuSeparator, MenuTrigger } from "../../../components";
import { CloudImage } from "./CloudImage";
import { openInBrowser } from "./RecordingCard";
import { canUseImage, type ScreenshotActions } from "./screenshotActions";
import { formatBytes, screenshotName, screenshotPreview, shareLink, type DesktopScreenshot } from "./records";

export interface ScreenshotCardActions {
  webUrl: string;
  deletingIds: ReadonlySet<string>;
  image: ScreenshotActions;
  onOpen(item: DesktopScreenshot): void;
  onDelete(item: DesktopScreenshot): void;
  // Makes the screenshot public first when needed, then copies its link.
  shareAndCopy(item: DesktopScreenshot): void;
  setVisibility(item: DesktopScreenshot, isPublic: boolean): Promise<boolean>;
  refreshPreview(id: string): void;
}

export function ScreenshotPlaceholder({ state }: { state: string }) {
  if (state === "validation_failed") return <CircleAlert aria-hidden="true" className="size-7 text-destructive" />;
  if (state === "created") return <LoaderCircle aria-hidden="true" className="size-7 animate-spin" />;
  return <Image aria-hidden="true" className="size-7" />;
}

export function ScreenshotMenuItems({ item, actions }: { item: DesktopScreenshot; actions: ScreenshotCardActions }) {
  const usable = canUseImage(item);
  const img = actions.image;
  return (
    <>
      <MenuItem icon={<Pencil />} disabled={!usable} onSelect={() => void img.edit(item)}>
        Edit
      </MenuItem>
      {item.isPublic ? (
        <>
          <MenuItem icon={<Copy />} onSelect={() => void img.copyLink(item)}>
            Copy link
          </MenuItem>
          <MenuItem icon={<Lock />} onSelect={() => void actions.setVisibility(item, false)}>
            Make private
          </MenuItem>
        </>
      ) : (
        <MenuItem icon={<Link />} onSelect={() => actions.shareAndCopy(item)}>
          Share and copy link
        </MenuItem>
      )}
      <MenuItem icon={<ExternalLink />} disabled={!item.isPublic} onSelect={() => openInBrowser(shareLink(actions.webUrl, item.screenshotId))}>
        Open link
      </MenuItem>
      <MenuItem icon={<ImageUp />} disabled={!(item.state === "uploaded" && item.isPublic)} onSelect={() => void img.copyImageUrl(item)}>
        Copy image URL
      </MenuItem>
      <MenuItem icon={<FolderOpen />} disabled={!item.localFilePath} onSelect={() => void img.copyFilePath(item)}>
        Copy file path
      </MenuItem>
      <MenuItem icon={<FileText />} disabled={!usable} onSelect={() => void img.copyImage(item)}>
        Copy image
      </MenuItem>
      <MenuItem icon={<ScanText />} disabled={!usable} onSelect={() => void img.extractText(item)}>
        Extract text
      </MenuItem>
      <MenuSeparator />
      <MenuItem icon={<Trash2 />} destructive disabled={actions.deletingIds.has(item.screenshotId)} onSelect={() => actions.onDelete(item)}>
        Delete screenshot
      </MenuItem>
    </>
  );
}

export const ScreenshotCard = memo(function ScreenshotCard({ item, actions }: { item: DesktopScreenshot; actions: ScreenshotCardActions }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const name = screenshotName(item);
  return (
    <article
      aria-label={name}
      data-screenshot-id={item.screenshotId}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuOpen(true);
      }}
      className="group flex flex-col gap-2"
    >
      <button
        type="button"
        onClick={() => actions.onOpen(item)}
        aria-label={`Open ${name}`}
        className={cn("relative aspect-[4/3] w-full overflow-hidden rounded-xl border border-border bg-muted/60", focusRing)}
      >
        <CloudImage
          src={screenshotPreview(item, actions.webUrl)}
          retries={2}
          onBroken={() => actions.refreshPreview(item.screenshotId)}
          placeholder={<ScreenshotPlaceholder state={item.state} />}
          className="object-contain"
        />
        {item.isPublic ? (
          <span className="absolute top-2 left-2 rounded-md bg-background/85 px-1.5 py-0.5 text-[11px] font-semibold text-foreground shadow-sm backdrop-blur">
            Public
          </span>
        ) : null}
      </button>
      <div className="flex items-start gap-2">
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="truncate text-sm font-semibold" title={name}>
            {name}
          </span>
          <span className="text-xs text-muted-foreground tabular-nums">{formatBytes(item.originalBytes)}</span>
        </div>
        <Menu open={menuOpen} onOpenChange={setMenuOpen} modal={false}>
          <MenuTrigger asChild>
            <IconButton label="More actions" icon={<MoreHorizontal />} size="sm" tooltip={false} className="-mr-1" />
          </MenuTrigger>
          {menuOpen ? (
            <MenuContent align="end">
              <ScreenshotMenuItems item={item} actions={actions} />
            </MenuContent>
          ) : null}
        </Menu>
      </div>
    </article>
  );
});
