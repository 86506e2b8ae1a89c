import { memo } from "react";
import { CircleAlert, Copy, ExternalLink, FileText, FolderOpen, Image, ImageUp, Link, LoaderCircle, Lock, Pencil, ScanText, Trash2 } from "lucide-react";
import { MenuItem, MenuSeparator } from "../../../components";
import { LibraryCard } from "./LibraryCard";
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
  const name = screenshotName(item);
  return (
    <LibraryCard
      name={name}
      data={{ "data-screenshot-id": item.screenshotId }}
      aspect="aspect-[4/3]"
      onOpen={() => actions.onOpen(item)}
      isPublic={item.isPublic}
      image={{
        src: screenshotPreview(item, actions.webUrl),
        retries: 2,
        onBroken: () => actions.refreshPreview(item.screenshotId),
        placeholder: <ScreenshotPlaceholder state={item.state} />,
        className: "object-contain",
      }}
      details={
        <>
          <span className="truncate text-sm font-semibold" title={name}>
            {name}
          </span>
          <span className="text-xs text-muted-foreground tabular-nums">{formatBytes(item.originalBytes)}</span>
        </>
      }
      menu={() => <ScreenshotMenuItems item={item} actions={actions} />}
    />
  );
});
