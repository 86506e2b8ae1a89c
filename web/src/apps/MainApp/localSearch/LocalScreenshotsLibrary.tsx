// Screenshots on this computer: the cards of the local screenshot library with their menu, the
// lightbox and the delete dialog of Quillo's copy.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Camera, ImageOff, MoreHorizontal, Trash2 } from "lucide-react";
import {
  Button,
  Dialog,
  DialogContent,
  IconButton,
  Menu,
  MenuContent,
  MenuItem,
  MenuSeparator,
  MenuTrigger,
  cn,
  focusRing,
  toast,
} from "../../../components";
import { commands, errorMessage, unwrapCommand } from "../../../shell";
import { recordDebugLog } from "../../../lib/debugLog";
import { assetUrl } from "../../../lib/assetUrl";
import { dragDistanceReached, startFileDrag } from "../../../lib/fileDrag";
import { friendlyErrorText } from "../friendlyErrorText";
import { LocalListBody } from "./LocalLibraryParts";
import type { LocalList, LocalListSnapshot } from "./localList";
import { fileSize, localDate, type LocalScreenshot } from "./searchStatus";

const clean = (e: unknown, fallback: string) => {
  const text = errorMessage(e, "");
  return friendlyErrorText(text.trim() === "" ? fallback : text);
};
const titleOf = (s: LocalScreenshot) => `Screenshot ${localDate(s.createdAt)}`;
const dataOf = (s: LocalScreenshot) => ({ screenshotId: s.screenshotId, localFilePath: s.localFilePath });

type TextState = "idle" | "running" | "copied" | "none";

export const DRAG_PATH_REUSE_MS = 3_600_000;
// The file each screenshot version drags out, asked for once and reused for an hour.
const dragPaths = new Map<string, { path: string; at: number }>();

async function dragPath(s: LocalScreenshot): Promise<string> {
  const key = `${s.screenshotId}\n${s.updatedAt}\n${s.originalBytes ?? ""}`;
  const kept = dragPaths.get(key);
  if (kept && Date.now() - kept.at < DRAG_PATH_REUSE_MS) return kept.path;
  const path = await unwrapCommand(commands.localScreenshotPath(s.screenshotId));
  dragPaths.set(key, { path, at: Date.now() });
  return path;
}

// Pointer handlers that drag the screenshot's file out once the press travelled far enough.
function useFileDrag(s: LocalScreenshot) {
  const gesture = useRef<{ pointerId: number; x: number; y: number } | null>(null);
  const dragged = useRef(false);
  return {
    onPointerDown(e: ReactPointerEvent<HTMLElement>) {
      if (e.button !== 0) return;
      dragged.current = false;
      gesture.current = { pointerId: e.pointerId, x: e.screenX, y: e.screenY };
    },
    onPointerMove(e: ReactPointerEvent<HTMLElement>) {
      const g = gesture.current;
      if (!g || g.pointerId !== e.pointerId || !dragDistanceReached(g, { x: e.screenX, y: e.screenY })) return;
      gesture.current = null;
      dragged.current = true;
      void dragPath(s)
        .then((path) => startFileDrag([path]))
        .catch((error: unknown) => recordDebugLog("warn", "screenshots.action.menu", "Failed drag", { ...dataOf(s), error: errorMessage(error, "") }));
    },
    onPointerUp() {
      gesture.current = null;
    },
    // A click that ended a drag opens nothing.
    consumeDrag() {
      const was = dragged.current;
      dragged.current = false;
      return was;
    },
  };
}

// One menu or lightbox action, logged as it starts, ends or fails.
async function act<T>(action: string, s: LocalScreenshot, run: () => Promise<T>): Promise<T> {
  recordDebugLog("info", "screenshots.action.menu", `Starting ${action}`, dataOf(s));
  try {
    const value = await run();
    recordDebugLog("info", "screenshots.action.menu", `Finished ${action}`, dataOf(s));
    return value;
  } catch (e) {
    recordDebugLog("warn", "screenshots.action.menu", `Failed ${action}`, { ...dataOf(s), error: errorMessage(e, "") });
    throw e;
  }
}

function useScreenshotActions(s: LocalScreenshot) {
  const [editing, setEditing] = useState(false);
  const [pathCopied, setPathCopied] = useState(false);
  const [imageCopied, setImageCopied] = useState(false);
  const [text, setText] = useState<TextState>("idle");
  return {
    editing,
    pathCopied,
    imageCopied,
    text,
    reset() {
      setPathCopied(false);
      setImageCopied(false);
      setText((t) => (t === "running" ? t : "idle"));
    },
    async edit() {
      setEditing(true);
      try {
        await act("edit", s, async () => {
          const path = await unwrapCommand(commands.localScreenshotPath(s.screenshotId));
          await unwrapCommand(commands.openScreenshotEditor(path, s.screenshotId));
        });
      } catch (e) {
        toast({ tone: "error", title: clean(e, "Could not open the screenshot editor.") });
      } finally {
        setEditing(false);
      }
    },
    async copyPath() {
      if (!s.localFilePath) return;
      const path = s.localFilePath;
      await act("copy file path", s, () => unwrapCommand(commands.copyTextToClipboard(path))).then(() => setPathCopied(true), () => undefined);
    },
    async copyImage() {
      await act("copy image", s, () => unwrapCommand(commands.copyLocalScreenshotImage(s.screenshotId))).then(() => setImageCopied(true), () => undefined);
    },
    async copyText() {
      setText("running");
      await act("extract text", s, () => unwrapCommand(commands.copyLocalScreenshotText(s.screenshotId))).then(
        (found) => setText(typeof found === "string" && found !== "" ? "copied" : "none"),
        () => setText("idle"),
      );
    },
  };
}

const textLabel = { idle: "Extract text", running: "Extracting…", copied: "Text copied", none: "No text found" } as const;

function Preview({ s, className }: { s: LocalScreenshot; className?: string }) {
  const [failed, setFailed] = useState(false);
  if (!s.localFilePath || failed)
    return (
      <span className={cn("flex size-full items-center justify-center text-muted-foreground", className)}>
        <ImageOff aria-hidden="true" className="size-8" />
      </span>
    );
  return <img src={assetUrl(s.localFilePath)} alt="" loading="lazy" draggable={false} onError={() => setFailed(true)} className={cn("size-full object-cover", className)} />;
}

function ScreenshotCard({ s, open, remove, removing }: { s: LocalScreenshot; open: () => void; remove: () => void; removing: boolean }) {
  const a = useScreenshotActions(s);
  const drag = useFileDrag(s);
  const [menu, setMenu] = useState(false);
  const title = titleOf(s);
  const items = (
    <>
      <MenuItem disabled={a.editing} onSelect={() => void a.edit()}>
        Edit
      </MenuItem>
      <MenuSeparator />
      <MenuItem disabled={!s.localFilePath} onSelect={(e) => (e.preventDefault(), void a.copyPath())}>
        {a.pathCopied ? "File path copied" : "Copy file path"}
      </MenuItem>
      <MenuItem onSelect={(e) => (e.preventDefault(), void a.copyImage())}>{a.imageCopied ? "Image copied" : "Copy image"}</MenuItem>
      <MenuItem disabled={a.text !== "idle"} onSelect={(e) => (e.preventDefault(), void a.copyText())}>
        {textLabel[a.text]}
      </MenuItem>
      <MenuSeparator />
      <MenuItem destructive disabled={removing} onSelect={remove}>
        Delete Quillo's copy
      </MenuItem>
    </>
  );
  return (
    <li
      aria-label={title}
      data-screenshot-id={s.screenshotId}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenu(true);
      }}
      className="group flex flex-col gap-2"
    >
      <div className="relative aspect-[4/3] overflow-hidden rounded-xl border border-border bg-muted/60">
        <button
          type="button"
          aria-label={`Open ${title}`}
          onClick={() => (drag.consumeDrag() ? undefined : open())}
          onPointerDown={drag.onPointerDown}
          onPointerMove={drag.onPointerMove}
          onPointerUp={drag.onPointerUp}
          className={cn("size-full", focusRing)}
        >
          <Preview s={s} />
        </button>
        <Menu
          open={menu}
          onOpenChange={(o) => {
            setMenu(o);
            if (!o) a.reset();
          }}
          modal={false}
        >
          <MenuTrigger asChild>
            <IconButton
              label="Screenshot actions"
              icon={<MoreHorizontal />}
              size="sm"
              variant="outline"
              tooltip={false}
              className="absolute top-2 right-2 bg-background/90 opacity-0 backdrop-blur group-focus-within:opacity-100 group-hover:opacity-100 data-[state=open]:opacity-100"
            />
          </MenuTrigger>
          {menu ? <MenuContent align="end">{items}</MenuContent> : null}
        </Menu>
      </div>
      <button type="button" onClick={open} className={cn("flex min-w-0 flex-col items-start gap-0.5 rounded text-left", focusRing)}>
        <span className="w-full truncate text-sm font-medium">{title}</span>
        <span className="text-xs text-muted-foreground tabular-nums">{fileSize(s.originalBytes)}</span>
      </button>
    </li>
  );
}

function Lightbox({ s, onClose, onDelete }: { s: LocalScreenshot | null; onClose: () => void; onDelete: (s: LocalScreenshot) => void }) {
  return (
    <Dialog open={s !== null} onOpenChange={(o) => (o ? undefined : onClose())}>
      {s ? <LightboxBody s={s} onDelete={onDelete} /> : null}
    </Dialog>
  );
}

function LightboxBody({ s, onDelete }: { s: LocalScreenshot; onDelete: (s: LocalScreenshot) => void }) {
  const a = useScreenshotActions(s);
  const drag = useFileDrag(s);
  const [loaded, setLoaded] = useState(false);
  return (
    <DialogContent
      title={titleOf(s)}
      description={<span className="sr-only">Drag the image out to copy the file, or use the actions below.</span>}
      className="max-w-4xl"
      footer={
        <>
          <Button variant="outline" busy={a.editing} onClick={() => void a.edit()}>
            Edit
          </Button>
          <Button variant="outline" onClick={() => void a.copyImage()}>
            {a.imageCopied ? "Image copied" : "Copy image"}
          </Button>
          <Button variant="outline" disabled={a.text !== "idle"} onClick={() => void a.copyText()}>
            {textLabel[a.text]}
          </Button>
          <Button variant="destructive" onClick={() => onDelete(s)}>
            <Trash2 aria-hidden="true" />
            Delete Quillo's copy
          </Button>
        </>
      }
    >
      <div className="relative flex max-h-[60vh] min-h-48 items-center justify-center overflow-hidden rounded-lg bg-muted/60 px-6">
        {!loaded ? <div aria-hidden="true" className="absolute inset-0 animate-pulse bg-muted" /> : null}
        {s.localFilePath ? (
          <img
            src={assetUrl(s.localFilePath)}
            alt={titleOf(s)}
            draggable={false}
            onLoad={() => setLoaded(true)}
            onError={() => setLoaded(true)}
            onPointerDown={drag.onPointerDown}
            onPointerMove={drag.onPointerMove}
            onPointerUp={drag.onPointerUp}
            className="max-h-[60vh] cursor-grab object-contain"
          />
        ) : null}
      </div>
    </DialogContent>
  );
}

export function LocalScreenshotsLibrary({
  list,
  snap,
  onTakeScreenshot,
  openRequest,
}: {
  list: LocalList<LocalScreenshot>;
  snap: LocalListSnapshot<LocalScreenshot>;
  onTakeScreenshot?: () => void;
  // The screenshot the capture panel asked to open, shown as soon as its card is.
  openRequest?: string | null;
}) {
  const [open, setOpen] = useState<LocalScreenshot | null>(null);
  const [deleting, setDeleting] = useState<LocalScreenshot | null>(null);
  // The screenshot whose delete is running (the dialog may be closed meanwhile).
  const [removing, setRemoving] = useState<string | null>(null);
  const opened = useRef<string | null>(null);
  useEffect(() => {
    if (!openRequest || opened.current === openRequest) return;
    const s = snap.items.find((i) => i.screenshotId === openRequest);
    if (s) {
      opened.current = openRequest;
      setOpen(s);
    }
  }, [openRequest, snap.items]);
  const confirm = async () => {
    if (!deleting) return;
    const s = deleting;
    recordDebugLog("info", "screenshots.local-search", "Deleting Quillo's local copy", { screenshotId: s.screenshotId });
    setRemoving(s.screenshotId);
    try {
      await unwrapCommand(commands.deleteLocalScreenshot(s.screenshotId));
      list.remove(s.screenshotId);
      setDeleting(null);
    } catch (e) {
      recordDebugLog("error", "screenshots.local-search", "Local screenshot delete failed", { screenshotId: s.screenshotId, error: errorMessage(e, "") });
      toast({ tone: "error", title: clean(e, "Could not delete Quillo's copy.") });
    } finally {
      setRemoving(null);
    }
  };
  return (
    <>
      <LocalListBody
        list={list}
        snap={snap}
        kind="screenshots"
        aspect="aspect-[4/3]"
        emptyIcon={<Camera />}
        emptyAction={onTakeScreenshot ? <Button onClick={onTakeScreenshot}>Take screenshot</Button> : null}
      >
        {snap.items.map((s) => (
          <ScreenshotCard
            key={s.screenshotId}
            s={s}
            open={() => {
              recordDebugLog("info", "screenshots.action.open", "Opening screenshot", { ...dataOf(s), target: "lightbox" });
              setOpen(s);
            }}
            remove={() => setDeleting(s)}
            removing={removing === s.screenshotId}
          />
        ))}
      </LocalListBody>
      <Lightbox
        s={open}
        onClose={() => setOpen(null)}
        onDelete={(s) => {
          setOpen(null);
          setDeleting(s);
        }}
      />
      <Dialog open={deleting !== null} onOpenChange={(o) => (o ? undefined : setDeleting(null))}>
        <DialogContent
          title="Delete Quillo's copy?"
          description={`Quillo will delete its copy of ${deleting ? titleOf(deleting) : ""} and remove it from search. Files in your screenshot folder stay.`}
          hideClose
          footer={
            <>
              <Button variant="outline" onClick={() => setDeleting(null)}>
                Keep screenshot
              </Button>
              <Button variant="destructive" busy={removing !== null} onClick={() => void confirm()}>
                Delete Quillo's copy
              </Button>
            </>
          }
        />
      </Dialog>
    </>
  );
}
