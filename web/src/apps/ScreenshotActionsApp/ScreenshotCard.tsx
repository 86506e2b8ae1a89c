// One square card of the actions panel: the preview of a capture and every action on it.
import { useCallback, useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Check, Copy, FolderOpen, ImageIcon, Link, LogIn, Pencil, Pin, PinOff, ScanText, Upload, X } from "lucide-react";
import { Button, IconButton, Spinner, Tooltip, cn } from "../../components";
import { commands, events, listenUntilCleanup, unwrapCommand } from "../../shell";
import { DEFAULT_DESKTOP_CONTEXT } from "../../shell/desktopContext";
import { errorMessage } from "../../shell/errors";
import { withAnalyticsFunnel } from "../../lib/analytics";
import {
  CONFIRMATION_MS,
  EDIT_FAILED_FALLBACK,
  REVEAL_FAILED_FALLBACK,
  EXIT_ANIMATION_MS,
  NO_DRAG_FILE_MESSAGE,
  autoHideDelayMs,
  logAction,
  previewUrl,
  readSignIn,
  shareUrlOf,
  type ScreenshotArtifact,
  type SignIn,
} from "./stack";
import { dragDistanceReached, startFileDrag } from "../../lib/fileDrag";

export type BusyAction = "reveal" | "copy-link" | "upload" | "edit" | "copy-image" | "extract-text";
type Confirmation = "image" | "link" | "text" | "no-text";

export interface ScreenshotCardProps {
  artifact: ScreenshotArtifact;
  autoHideSeconds: number;
  hovered: boolean;
  imageReleased: boolean;
  dismissSignal: number;
  onPointerHover(id: string, hovering: boolean): void;
  onHoverEligible(id: string, eligible: boolean): void;
  onRemove(id: string): void;
  onOpenInApp(id: string): void;
  onShowMainWindow(): void;
}

const log = logAction;

async function webUrl(): Promise<string> {
  try {
    const context = (await commands.getDesktopContext()) as { webUrl?: unknown } | null;
    return typeof context?.webUrl === "string" && context.webUrl !== "" ? context.webUrl : DEFAULT_DESKTOP_CONTEXT.webUrl;
  } catch {
    return DEFAULT_DESKTOP_CONTEXT.webUrl;
  }
}

const cornerButton = "rounded-full bg-black/55 text-white shadow-sm backdrop-blur-sm hover:bg-black/75 hover:text-white";

export function ScreenshotCard(props: ScreenshotCardProps) {
  const { artifact, hovered, onRemove, onPointerHover, onHoverEligible, onShowMainWindow } = props;
  const id = artifact.artifactId;
  const [pinned, setPinned] = useState(false);
  const [linkShared, setLinkShared] = useState(false);
  const [busy, setBusyState] = useState<BusyAction | null>(null);
  const busyRef = useRef<BusyAction | null>(null);
  const [editError, setEditError] = useState<string | null>(null);
  const [uploadError, setUploadError] = useState<string | null>(null);
  const [revealError, setRevealError] = useState<string | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [dismissing, setDismissing] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [auth, setAuth] = useState<SignIn>(() => readSignIn());
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const confirmationTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const later = useCallback((ms: number, run: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      run();
    }, ms);
    timers.current.add(t);
    return t;
  }, []);
  useEffect(() => {
    const all = timers.current;
    return () => {
      for (const t of all) clearTimeout(t);
      all.clear();
    };
  }, []);

  const confirm = useCallback(
    (kind: Confirmation) => {
      setConfirmation(kind);
      if (confirmationTimer.current !== null) clearTimeout(confirmationTimer.current);
      confirmationTimer.current = later(CONFIRMATION_MS, () => setConfirmation(null));
    },
    [later],
  );

  const dismissingRef = useRef(false);
  const dismiss = useCallback(() => {
    if (dismissingRef.current) return;
    dismissingRef.current = true;
    setDismissing(true);
    log("info", "dismiss", "Dismissing screenshot card", { artifactId: id });
    // The exit animation's length; a timer, since a reduced-motion page plays none.
    later(EXIT_ANIMATION_MS, () => onRemove(id));
  }, [id, later, onRemove]);

  // One action at a time; a click while another runs is ignored.
  const run = useCallback(
    async (action: BusyAction, work: () => Promise<void>, onFailure?: (message: string, error: unknown) => void) => {
      if (busyRef.current !== null) return;
      busyRef.current = action;
      setBusyState(action);
      log("info", "run", `Started ${action}`, { artifactId: id, action });
      try {
        await work();
        log("info", "run", `Finished ${action}`, { artifactId: id, action });
      } catch (error) {
        const message = errorMessage(error, "");
        log("warn", "run", `Failed ${action}`, { artifactId: id, action, error: message });
        onFailure?.(message, error);
      } finally {
        busyRef.current = null;
        setBusyState(null);
      }
    },
    [id],
  );

  const refreshAuth = () => {
    const next = readSignIn();
    setAuth(next);
    return next;
  };

  const shareUrl = shareUrlOf(artifact);
  const uploading = artifact.uploadState.state === "uploading";
  const uploadState = artifact.uploadState.state;

  // A new upload state from the desktop replaces the card's own account of the last attempt.
  useEffect(() => {
    if (uploadState === "uploading" || uploadState === "uploaded") setUploadError(null);
  }, [uploadState]);

  const copyImage = () =>
    run("copy-image", async () => {
      await unwrapCommand(commands.copyScreenshotImageToClipboard(id));
      confirm("image");
    });

  const extractText = () =>
    run("extract-text", async () => {
      const text = await unwrapCommand(commands.copyScreenshotTextToClipboard(id));
      confirm(typeof text === "string" && text.length > 0 ? "text" : "no-text");
    });

  // A failed reveal stays on the card (pinned) until the next try: nothing else would show it.
  const reveal = () => {
    setRevealError(null);
    return run(
      "reveal",
      () => unwrapCommand(commands.revealScreenshotFile(id)).then(() => undefined),
      (message) => {
        setRevealError(message || REVEAL_FAILED_FALLBACK);
        setPinned(true);
      },
    );
  };

  const edit = () => {
    setEditError(null);
    void run(
      "edit",
      async () => {
        const path = await unwrapCommand(commands.prepareScreenshotDragFile(id));
        await unwrapCommand(commands.openScreenshotEditor(path, id));
        log("info", "remove", "Removing screenshot card after opening the editor", { artifactId: id });
        onRemove(id);
      },
      (message) => {
        setEditError(message || EDIT_FAILED_FALLBACK);
        setPinned(true);
      },
    );
  };

  const share = () => {
    if (shareUrl) {
      const url = shareUrl;
      void run("copy-link", async () => {
        if (!linkShared && artifact.uploadState.state === "uploaded") {
          const signIn = refreshAuth();
          if (!signIn.signedIn) throw new Error(signIn.message);
          await unwrapCommand(
            commands.setScreenshotVisibility({
              accessKey: signIn.accessKey,
              apiBaseUrl: await webUrl(),
              isPublic: true,
              screenshotId: artifact.uploadState.screenshotId,
            }),
          );
          withAnalyticsFunnel((f) => f.reportProductionActivated());
          setLinkShared(true);
        }
        await unwrapCommand(commands.copyTextToClipboard(url));
        confirm("link");
      });
      return;
    }
    void run(
      "upload",
      async () => {
        const signIn = refreshAuth();
        if (!signIn.signedIn) {
          onShowMainWindow();
          return;
        }
        setUploadError(null);
        await unwrapCommand(commands.uploadScreenshotArtifact(id, signIn.accessKey || null, await webUrl()));
      },
      // The upload's own states arrive as artifact events; a refused start has only this answer.
      (message) => setUploadError(message || "The upload could not start."),
    );
  };

  // The stack-dismiss event reaches every card, pinned ones included.
  const firstSignal = useRef(props.dismissSignal);
  useEffect(() => {
    if (props.dismissSignal !== firstSignal.current) dismiss();
  }, [props.dismissSignal, dismiss]);

  useEffect(
    () =>
      listenUntilCleanup((cancelled) =>
        events.screenshotTextExtracted.listen(({ payload }) => {
          const p = payload as { artifactId?: unknown; text?: unknown } | null;
          if (cancelled() || !p || p.artifactId !== id || typeof p.text !== "string") return;
          confirm(p.text.length > 0 ? "text" : "no-text");
        }),
      ),
    [id, confirm],
  );

  // Auto-hide: held while anything keeps the card; every change starts the full wait again.
  const held = hovered || pinned || uploading || dismissing || dragging || busy !== null;
  useEffect(() => {
    if (held) return;
    const t = setTimeout(dismiss, autoHideDelayMs(props.autoHideSeconds));
    return () => clearTimeout(t);
  }, [held, props.autoHideSeconds, dismiss]);

  useEffect(() => {
    onHoverEligible(id, !dismissing && !dragging && !pinned);
  }, [id, dismissing, dragging, pinned, onHoverEligible]);
  useEffect(() => () => onHoverEligible(id, false), [id, onHoverEligible]);

  // ---- File drag -------------------------------------------------------------------------------

  const dragKey = `${id}\n${artifact.tempPath ?? ""}\n${artifact.fileName}`;
  const dragKeyRef = useRef(dragKey);
  dragKeyRef.current = dragKey;
  const dragFile = useRef<{ key: string; path: string } | null>(null);
  const gesture = useRef<{ pointerId: number; x: number; y: number } | null>(null);
  const lastDragAt = useRef<number | null>(null);

  const prepareDragFile = useCallback(async (): Promise<string> => {
    if (!artifact.tempPath) throw new Error(NO_DRAG_FILE_MESSAGE);
    const key = dragKeyRef.current;
    const path = await unwrapCommand(commands.prepareScreenshotDragFile(id));
    if (key === dragKeyRef.current) dragFile.current = { key, path };
    return path;
  }, [id, artifact.tempPath]);

  useEffect(() => {
    prepareDragFile().catch((error: unknown) =>
      log("warn", "drag", "Could not prepare the drag file ahead of time", { artifactId: id, error: errorMessage(error, "") }),
    );
  }, [dragKey, prepareDragFile, id]);

  const startDrag = async () => {
    setDragging(true);
    onPointerHover(id, false);
    log("info", "drag", "Starting file drag", { artifactId: id });
    try {
      const cached = dragFile.current;
      const path = cached && cached.key === dragKeyRef.current ? cached.path : await prepareDragFile();
      // The desktop draws the file itself, at most 256 px, under the pointer.
      await startFileDrag([path]);
      log("info", "drag", "File drag ended", { artifactId: id });
    } catch (error) {
      log("warn", "drag", "File drag failed", { artifactId: id, error: errorMessage(error, "") });
    } finally {
      setDragging(false);
      lastDragAt.current = Date.now();
      commands
        .cleanupOldScreenshotDragFiles()
        .then(unwrapCommand)
        .catch((error: unknown) => log("warn", "drag", "Drag file clean-up failed", { error: errorMessage(error, "") }));
    }
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !artifact.tempPath || dragging) return;
    gesture.current = { pointerId: e.pointerId, x: e.screenX, y: e.screenY };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const g = gesture.current;
    if (!g || g.pointerId !== e.pointerId) return;
    if (!dragDistanceReached(g, { x: e.screenX, y: e.screenY })) return;
    gesture.current = null;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    void startDrag();
  };
  const endGesture = () => {
    gesture.current = null;
  };

  const onDoubleClick = () => {
    // A double click that ends a drag gesture opens nothing.
    if (dragging || (lastDragAt.current !== null && Date.now() - lastDragAt.current < 500)) return;
    props.onOpenInApp(id);
  };

  // ---- Presentation ----------------------------------------------------------------------------

  const showControls = (hovered || busy !== null) && !dragging;
  const url = previewUrl(artifact);
  const anyBusy = busy !== null;
  const shareLabel =
    confirmation === "link"
      ? "Link copied"
      : shareUrl
        ? linkShared
          ? "Copy link"
          : "Share and copy link"
        : auth.signedIn
          ? "Upload"
          : "Sign in to share";
  const shareIcon = confirmation === "link" ? <Check /> : shareUrl ? <Link /> : auth.signedIn ? <Upload /> : <LogIn />;
  const imageLabel = confirmation === "image" ? "Image copied" : "Copy image";
  const textLabel =
    busy === "extract-text" ? "Extracting…" : confirmation === "text" ? "Text copied" : confirmation === "no-text" ? "No text found" : "Extract text";
  const failedUpload = artifact.uploadState.state === "failed" ? artifact.uploadState.error || uploadError || "" : uploadError;

  let badge = null;
  if (editError !== null) badge = <StatusBadge tone="error" text="Edit failed" detail={editError} />;
  else if (revealError !== null) badge = <StatusBadge tone="error" text="Show in folder failed" detail={revealError} />;
  else if (failedUpload !== null) badge = <StatusBadge tone="error" text="Upload failed" detail={failedUpload} />;
  else if (uploading) badge = <StatusBadge tone="busy" text="Uploading…" />;

  return (
    <div
      data-card-id={id}
      data-window-outline=""
      data-testid="screenshot-card"
      data-state={dismissing ? "dismissing" : "shown"}
      role="group"
      aria-label={artifact.fileName || "Screenshot"}
      onPointerEnter={() => onPointerHover(id, true)}
      onPointerLeave={() => onPointerHover(id, false)}
      className={cn(
        "group relative aspect-square w-full shrink-0 overflow-hidden rounded-xl border border-border bg-card shadow-lg shadow-black/25",
        dismissing ? "pointer-events-none animate-card-out" : "animate-card-in",
      )}
    >
      <div
        data-testid="screenshot-preview"
        className={cn("absolute inset-0", artifact.tempPath ? "cursor-grab" : "cursor-default", dragging && "cursor-grabbing")}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={endGesture}
        onPointerCancel={endGesture}
        onLostPointerCapture={endGesture}
        onDoubleClick={onDoubleClick}
        onDragStart={(e) => e.preventDefault()}
      >
        {props.imageReleased ? null : url ? (
          <img
            src={url}
            alt=""
            draggable={false}
            onError={() => log("warn", "preview", "Screenshot preview did not load", { artifactId: id })}
            className={cn("size-full object-cover", artifact.captureKind === "scrolling" ? "object-top" : "object-center")}
          />
        ) : (
          <div className="flex size-full items-center justify-center bg-muted text-muted-foreground">
            <ImageIcon aria-hidden="true" className="size-8" />
          </div>
        )}
      </div>
      {badge ? <div className="pointer-events-auto absolute inset-x-0 top-2 z-20 flex justify-center">{badge}</div> : null}
      {showControls ? (
        <div data-testid="card-controls" className="absolute inset-0 z-10 animate-in-fade">
          <div aria-hidden="true" className="pointer-events-none absolute inset-0 bg-black/45" />
          <IconButton label="Dismiss" icon={<X />} size="sm" className={cn(cornerButton, "absolute top-1.5 left-1.5")} onClick={dismiss} />
          <IconButton
            label={pinned ? "Unpin" : "Pin"}
            icon={pinned ? <PinOff /> : <Pin />}
            size="sm"
            pressed={pinned}
            className={cn(cornerButton, "absolute top-1.5 right-1.5", pinned && "bg-primary text-primary-foreground hover:bg-primary/90")}
            onClick={() => setPinned((p) => !p)}
          />
          <IconButton
            label="Show in folder"
            icon={<FolderOpen />}
            size="sm"
            tooltipSide="bottom"
            className={cn(cornerButton, "absolute bottom-1.5 left-1.5")}
            onClick={() => void reveal()}
            disabled={anyBusy && busy !== "reveal"}
          />
          <IconButton
            label={shareLabel}
            icon={shareIcon}
            size="sm"
            tooltipSide="bottom"
            busy={busy === "upload" || busy === "copy-link"}
            className={cn(cornerButton, "absolute right-1.5 bottom-1.5", confirmation === "link" && "bg-success text-success-foreground")}
            onClick={share}
            disabled={anyBusy && busy !== "upload" && busy !== "copy-link"}
          />
          <div className="absolute inset-0 m-auto flex h-fit w-28 flex-col gap-1.5">
            <Button size="sm" variant="secondary" busy={busy === "edit"} disabled={anyBusy && busy !== "edit"} onClick={edit}>
              <Pencil aria-hidden="true" />
              Edit
            </Button>
            <Button size="sm" variant="secondary" disabled={anyBusy} onClick={() => void copyImage()}>
              {confirmation === "image" ? <Check aria-hidden="true" /> : <Copy aria-hidden="true" />}
              {imageLabel}
            </Button>
            <Button size="sm" variant="secondary" disabled={anyBusy} onClick={() => void extractText()}>
              {busy === "extract-text" ? <Spinner label="" size="sm" /> : confirmation === "text" ? <Check aria-hidden="true" /> : <ScanText aria-hidden="true" />}
              {textLabel}
            </Button>
          </div>
        </div>
      ) : null}
    </div>
  );
}

function StatusBadge({ tone, text, detail }: { tone: "error" | "busy"; text: string; detail?: string }) {
  const pill = (
    <span
      role="status"
      data-testid="card-status"
      tabIndex={detail ? 0 : undefined}
      className={cn(
        "inline-flex items-center gap-1 rounded-full px-2 py-0.5 text-[0.6875rem] font-semibold shadow-sm",
        tone === "error" ? "bg-destructive text-destructive-foreground" : "bg-black/70 text-white",
      )}
    >
      {tone === "busy" ? <Spinner label="" size="sm" /> : null}
      {text}
      {detail ? <span className="sr-only">: {detail}</span> : null}
    </span>
  );
  return detail ? <Tooltip content={<span className="block max-w-40 whitespace-normal">{detail}</span>} side="bottom">{pill}</Tooltip> : pill;
}
