// The floating actions panel: after every capture a stack of at most five square cards, newest on
// top, each with the actions on its screenshot. The desktop program places and sizes the window
// from the number of cards this page reports.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commands, emitTo, events, listenUntilCleanup, unwrapCommand } from "../../shell";
import { errorMessage } from "../../shell/errors";
import { artifactLogData } from "../../lib/debugLog";
import { readInnerPosition, readCursorPosition, readScaleOrPixelRatio, readWindowVisible } from "../../lib/shellWindow";
import { useWindowOutline } from "../../lib/windowOutline";
import { cardIdAtPoint, startHoverPoll } from "./hoverPoll";
import { ScreenshotCard } from "./ScreenshotCard";
import {
  DEFAULT_AUTO_HIDE_SECONDS,
  EMPTY_STACK,
  MAIN_WINDOW_RETRY_MS,
  MAX_CARDS,
  createLayoutQueue,
  logAction,
  mergeArtifact,
  readArtifact,
  readHistory,
  removeCard,
  showHistory,
  type ScreenshotArtifact,
  type StackState,
} from "./stack";

export const OPEN_SCREENSHOT_REQUEST = "quillo-open-screenshot-request";

const log = logAction;

export default function ScreenshotActionsApp() {
  const [stack, setStackState] = useState<StackState>(EMPTY_STACK);
  const stackRef = useRef(stack);
  const setStack = useCallback((next: StackState) => {
    stackRef.current = next;
    setStackState(next);
  }, []);
  const [autoHideSeconds, setAutoHideSeconds] = useState(DEFAULT_AUTO_HIDE_SECONDS);
  const [dismissSignal, setDismissSignal] = useState(0);
  const [windowHidden, setWindowHidden] = useState(false);
  const [documentHidden, setDocumentHidden] = useState(() => document.visibilityState === "hidden");
  const [cursorCardId, setCursorCardId] = useState<string | null>(null);
  const [pointerCardId, setPointerCardId] = useState<string | null>(null);
  const eligible = useRef(new Set<string>());
  const serial = useRef(0);
  useWindowOutline();

  const layout = useMemo(
    () =>
      createLayoutQueue(
        (count) => {
          log("info", "layout", "Setting stack layout", { cardCount: count });
          return unwrapCommand(commands.setScreenshotStackLayout(count));
        },
        (count, error) => log("warn", "layout", "Stack layout failed", { cardCount: count, error: errorMessage(error, "") }),
      ),
    [],
  );

  const addArtifact = useCallback(
    (artifact: ScreenshotArtifact, source: string) => {
      const outcome = mergeArtifact(stackRef.current, artifact);
      log("info", outcome.kind === "ignored" ? "dismiss" : "event", `Artifact ${outcome.kind}`, { source, ...artifactLogData(artifact) });
      if (outcome.kind === "ignored") return;
      if (outcome.kind === "added" && stackRef.current.cards.length === MAX_CARDS) {
        log("info", "overflow", "Oldest card pushed out", { artifactId: outcome.stack.overflow.at(-1) });
      }
      // The window is sized before the new card renders.
      if (outcome.grew) void layout(outcome.stack.cards.length);
      setStack(outcome.stack);
    },
    [layout, setStack],
  );

  // Adds the latest capture; true when a card came of it.
  const fillFromLatest = useCallback(
    (source: string): Promise<boolean> =>
      commands
        .getLatestScreenshotArtifact()
        .then(unwrapCommand)
        .then(
          (latest) => {
            const artifact = readArtifact(latest);
            if (!artifact) return false;
            const before = stackRef.current.cards.length;
            addArtifact(artifact, source);
            return stackRef.current.cards.length > before;
          },
          (error: unknown) => {
            log("warn", "hydrate", "Could not read the latest screenshot", { error: errorMessage(error, "") });
            return false;
          },
        ),
    [addArtifact],
  );

  // Every change of the number of cards goes to the desktop. The first render's 0 is no change:
  // sent, it would hide a panel the program has just shown for a capture this page has not read.
  const count = stack.cards.length;
  const laidOut = useRef(false);
  useEffect(() => {
    const first = !laidOut.current;
    laidOut.current = true;
    if (first && count === 0) return;
    void layout(count);
  }, [count, layout]);

  const readAutoHide = useCallback(() => {
    commands
      .getScreenshotSettings()
      .then(unwrapCommand)
      .then(
        (settings) => {
          const s = (settings as { autoHideSeconds?: unknown } | null)?.autoHideSeconds;
          setAutoHideSeconds(typeof s === "number" && Number.isFinite(s) ? s : DEFAULT_AUTO_HIDE_SECONDS);
        },
        (error: unknown) => log("warn", "hydrate", "Could not read the screenshot settings", { error: errorMessage(error, "") }),
      );
  }, []);

  const checkVisibility = useCallback(() => {
    const asked = serial.current;
    readWindowVisible().then(
      (visible) => {
        if (asked === serial.current) setWindowHidden(!visible);
      },
      (error: unknown) => log("warn", "event", "Could not read the window visibility", { error: errorMessage(error, "") }),
    );
  }, []);

  useEffect(() => {
    const stops = [
      listenUntilCleanup((cancelled) =>
        events.screenshotArtifact.listen(({ payload }) => {
          const artifact = readArtifact(payload);
          if (!cancelled() && artifact) addArtifact(artifact, "event");
        }),
      ),
      listenUntilCleanup((cancelled) =>
        events.screenshotCaptureHistory.listen(({ payload }) => {
          if (cancelled()) return;
          const next = showHistory(readHistory(payload));
          log("info", "history", "Capture history", { count: next?.cards.length ?? 0 });
          if (!next) return;
          void layout(next.cards.length);
          setStack(next);
        }),
      ),
      listenUntilCleanup((cancelled) =>
        events.screenshotStackDismissRequested.listen(() => {
          if (cancelled()) return;
          log("info", "dismiss", "Dismissing every card");
          setDismissSignal((n) => n + 1);
        }),
      ),
      listenUntilCleanup((cancelled) =>
        events.screenshotActionsWindowShown.listen(() => {
          if (cancelled()) return;
          serial.current += 1;
          checkVisibility();
          if (stackRef.current.cards.length > 0) return;
          // Shown without a card: the capture's event may have come before this page listened,
          // so the latest artifact is asked for before the window is given up.
          fillFromLatest("window-shown").then((added) => {
            if (!added && stackRef.current.cards.length === 0) void layout(0);
          });
        }),
      ),
    ];
    void fillFromLatest("start");
    readAutoHide();
    window.addEventListener("focus", readAutoHide);
    const onVisibility = () => {
      serial.current += 1;
      const hidden = document.visibilityState === "hidden";
      setDocumentHidden(hidden);
      setWindowHidden(hidden);
      if (hidden) {
        setCursorCardId(null);
        setPointerCardId(null);
      }
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      for (const stop of stops) stop();
      window.removeEventListener("focus", readAutoHide);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [addArtifact, checkVisibility, fillFromLatest, layout, readAutoHide, setStack]);

  // The pointer poll runs while cards show and the page is visible.
  const hasCards = count > 0;
  useEffect(() => {
    if (!hasCards) {
      setCursorCardId(null);
      setWindowHidden(false);
      return;
    }
    if (documentHidden) return;
    const poll = startHoverPoll(
      {
        isVisible: readWindowVisible,
        scale: readScaleOrPixelRatio,
        innerPosition: readInnerPosition,
        cursorPosition: readCursorPosition,
        pageSize: () => ({ width: window.innerWidth, height: window.innerHeight }),
        cardAt: cardIdAtPoint,
        now: () => Date.now(),
        serial: () => serial.current,
      },
      {
        windowHidden: setWindowHidden,
        cursorCard: (id) => {
          setCursorCardId(id !== null && eligible.current.has(id) ? id : null);
          setPointerCardId((p) => (p !== null && p !== id ? null : p));
        },
        clearHover: () => {
          setCursorCardId(null);
          setPointerCardId(null);
        },
        clearCursor: () => setCursorCardId(null),
      },
    );
    return () => poll.stop();
  }, [hasCards, documentHidden]);

  // A hover mark never outlives its card.
  useEffect(() => {
    const ids = new Set(stack.cards.map((c) => c.artifactId));
    setPointerCardId((p) => (p !== null && !ids.has(p) ? null : p));
    setCursorCardId((c) => (c !== null && !ids.has(c) ? null : c));
  }, [stack.cards]);

  const onRemove = useCallback(
    (id: string) => {
      log("info", "remove", "Removing screenshot card", { artifactId: id });
      setStack(removeCard(stackRef.current, id));
    },
    [setStack],
  );
  const onPointerHover = useCallback((id: string, hovering: boolean) => {
    setPointerCardId((p) => (hovering ? id : p === id ? null : p));
    if (!hovering) setCursorCardId((c) => (c === id ? null : c));
  }, []);
  const onHoverEligible = useCallback((id: string, yes: boolean) => {
    if (yes) eligible.current.add(id);
    else {
      eligible.current.delete(id);
      setCursorCardId((c) => (c === id ? null : c));
    }
  }, []);

  const showMainWindow = useCallback(async () => {
    log("info", "show-main-window", "Showing the main window");
    try {
      await unwrapCommand(commands.showMainWindow());
    } catch (error) {
      log("warn", "show-main-window", "Could not show the main window", { error: errorMessage(error, "") });
    }
    // A window shown while another application holds the focus can stay behind; ask once more.
    setTimeout(() => {
      commands
        .showMainWindow()
        .then(unwrapCommand)
        .catch((error: unknown) => log("warn", "show-main-window", "Second request to show the main window failed", { error: errorMessage(error, "") }));
    }, MAIN_WINDOW_RETRY_MS);
  }, []);

  const onOpenInApp = useCallback(
    (id: string) => {
      log("info", "open-in-app", "Opening screenshot in the main window", { artifactId: id });
      void showMainWindow().then(() =>
        emitTo("main", OPEN_SCREENSHOT_REQUEST, { screenshotId: id }).catch((error: unknown) =>
          log("warn", "open-in-app", "Could not send the open request", { error: errorMessage(error, "") }),
        ),
      );
    },
    [showMainWindow],
  );

  const imageReleased = windowHidden || documentHidden;
  return (
    <main aria-label="Recent screenshots" className="flex h-screen w-full flex-col justify-end gap-[10px] p-2">
      {stack.cards.map((artifact) => (
        <ScreenshotCard
          key={artifact.artifactId}
          artifact={artifact}
          autoHideSeconds={autoHideSeconds}
          hovered={pointerCardId === artifact.artifactId || cursorCardId === artifact.artifactId}
          imageReleased={imageReleased}
          dismissSignal={dismissSignal}
          onPointerHover={onPointerHover}
          onHoverEligible={onHoverEligible}
          onRemove={onRemove}
          onOpenInApp={onOpenInApp}
          onShowMainWindow={() => void showMainWindow()}
        />
      ))}
    </main>
  );
}
