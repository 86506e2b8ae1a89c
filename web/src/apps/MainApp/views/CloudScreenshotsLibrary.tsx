import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Copy, ExternalLink, Image, Link, Pencil, ScanText, Trash2 } from "lucide-react";
import { Button, Dialog, DialogContent } from "../../../components";
import type { CloudLibraries } from "../library/useCloudLibraries";
import { FlowErrorOverlay } from "../frame/FlowErrorOverlay";
import { DeleteDialog, LibraryBody, LibraryEmpty } from "../library/LibraryParts";
import { openInBrowser } from "../library/RecordingCard";
import { ScreenshotCard, ScreenshotPlaceholder, type ScreenshotCardActions } from "../library/ScreenshotCard";
import { canUseImage, createScreenshotActions } from "../library/screenshotActions";
import { VirtualGrid } from "../library/VirtualGrid";
import { CloudImage } from "../library/CloudImage";
import { formatBytes, screenshotName, screenshotPreview, shareLink, type DesktopScreenshot } from "../library/records";

// The "Uploaded" side of the Screenshots page; it opens the given screenshot by itself once listed.
export function CloudScreenshotsLibrary({
  lib,
  webUrl,
  accessKey,
  busy,
  autoOpenScreenshotId,
  onTakeScreenshot,
  onRetry,
}: {
  lib: CloudLibraries;
  webUrl: string;
  accessKey: string;
  busy: boolean;
  autoOpenScreenshotId: string | null;
  onTakeScreenshot: () => void;
  onRetry: () => void;
}) {
  const state = lib.screenshotsState;
  const [openId, setOpenId] = useState<string | null>(null);
  const [deleting, setDeleting] = useState<DesktopScreenshot | null>(null);
  const authRef = useRef({ accessKey, apiBaseUrl: webUrl });
  authRef.current = { accessKey, apiBaseUrl: webUrl };
  const image = useMemo(() => createScreenshotActions(() => authRef.current), []);
  const { screenshots, setScreenshotVisibility } = lib;

  const actions = useMemo<ScreenshotCardActions>(
    () => ({
      webUrl,
      deletingIds: state.deletingIds,
      image,
      onOpen: (item) => setOpenId(item.screenshotId),
      onDelete: setDeleting,
      setVisibility: setScreenshotVisibility,
      shareAndCopy: (item) => void setScreenshotVisibility(item, true).then((done) => (done ? image.copyLink(item) : undefined)),
      refreshPreview: (id) => screenshots.refreshPreview(id),
    }),
    [webUrl, state.deletingIds, image, setScreenshotVisibility, screenshots],
  );
  const loadMore = useCallback(() => void screenshots.loadMore(), [screenshots]);

  const opened = openId === null ? null : (state.items.find((s) => s.screenshotId === openId) ?? null);
  const autoOpened = useRef<string | null>(null);
  useEffect(() => {
    if (!autoOpenScreenshotId || autoOpened.current === autoOpenScreenshotId) return;
    if (state.items.some((s) => s.screenshotId === autoOpenScreenshotId)) {
      autoOpened.current = autoOpenScreenshotId;
      setOpenId(autoOpenScreenshotId);
    }
  }, [autoOpenScreenshotId, state.items]);

  return (
    <section aria-label="Uploaded screenshots" data-library="screenshots" className="flex flex-col">
      <LibraryBody
        state={state}
        kind="screenshots"
        loadingLabel="Loading screenshots"
        aspect="aspect-[4/3]"
        empty={<LibraryEmpty icon={<Image />} title="No screenshots yet" action="Take screenshot" onAction={onTakeScreenshot} disabled={busy} />}
      >
        <VirtualGrid
          items={state.items}
          idOf={(s) => s.screenshotId}
          minColumnWidth={220}
          estimateRowHeight={200}
          label="Screenshots"
          renderItem={(item) => <ScreenshotCard item={item} actions={actions} />}
          endActive={state.nextCursor !== null && !state.isLoadingMore && state.status === "ready"}
          onEndReached={loadMore}
        />
      </LibraryBody>
      {state.status === "failed" && state.error ? (
        <FlowErrorOverlay title="Couldn't load screenshots" message={state.error} busy={busy} onRetry={onRetry} />
      ) : null}
      <Dialog open={opened !== null} onOpenChange={(open) => (open ? undefined : setOpenId(null))}>
        {opened ? (
          <DialogContent title={screenshotName(opened)} description={formatBytes(opened.originalBytes)} className="max-w-3xl">
            <div className="relative aspect-[4/3] w-full overflow-hidden rounded-xl border border-border bg-muted/60">
              <CloudImage
                src={screenshotPreview(opened, webUrl)}
                retries={2}
                onBroken={() => screenshots.refreshPreview(opened.screenshotId)}
                placeholder={<ScreenshotPlaceholder state={opened.state} />}
                className="object-contain"
              />
            </div>
            <div className="flex flex-wrap gap-2 pt-4 pb-2">
              <Button variant="outline" size="sm" disabled={!canUseImage(opened)} onClick={() => void image.edit(opened)}>
                <Pencil aria-hidden="true" />
                Edit
              </Button>
              <Button variant="outline" size="sm" disabled={!canUseImage(opened)} onClick={() => void image.copyImage(opened)}>
                <Copy aria-hidden="true" />
                Copy image
              </Button>
              <Button variant="outline" size="sm" disabled={!canUseImage(opened)} onClick={() => void image.extractText(opened)}>
                <ScanText aria-hidden="true" />
                Extract text
              </Button>
              <Button variant="outline" size="sm" onClick={() => (opened.isPublic ? void image.copyLink(opened) : actions.shareAndCopy(opened))}>
                <Link aria-hidden="true" />
                {opened.isPublic ? "Copy link" : "Share and copy link"}
              </Button>
              {opened.isPublic ? (
                <Button variant="outline" size="sm" onClick={() => openInBrowser(shareLink(webUrl, opened.screenshotId))}>
                  <ExternalLink aria-hidden="true" />
                  Open link
                </Button>
              ) : null}
              <Button variant="destructive" size="sm" className="ml-auto" onClick={() => setDeleting(opened)}>
                <Trash2 aria-hidden="true" />
                Delete
              </Button>
            </div>
          </DialogContent>
        ) : null}
      </Dialog>
      <DeleteDialog
        noun="screenshot"
        name={deleting ? screenshotName(deleting) : null}
        busy={deleting !== null && state.deletingIds.has(deleting.screenshotId)}
        onCancel={() => setDeleting(null)}
        onConfirm={() => {
          if (!deleting) return;
          const id = deleting.screenshotId;
          void lib.deleteScreenshot(deleting).then((done) => {
            if (!done) return;
            setDeleting(null);
            setOpenId((current) => (current === id ? null : current));
          });
        }}
      />
    </section>
  );
}
