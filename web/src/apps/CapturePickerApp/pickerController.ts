// The picker's state machine, outside React so that pointer handlers read and change it
// synchronously. Only the view (what is drawn) goes through React; the crosshair and its size
// label are moved by style writes in animation frames, and no pointer handler waits on a command.
import { commands, emitTo, errorMessage, isMac, listen, type JsonValue } from "../../shell";
import { recordDebugLog } from "../../lib/debugLog";
import {
  candidateWithSelection,
  monitorLogicalRect,
  pixelSizeLabel,
  regionTargetFromRect,
  toGlobalPoint,
  windowTargetFromCandidate,
  type CaptureTarget,
  type CaptureWindowCandidate,
  type Point,
  type Rect,
} from "../../lib/captureGeometry";
import {
  POINTER_IDLE_MS,
  clampPointToMonitor,
  clampRectToMonitor,
  drawRect,
  meetsMinimum,
  minimumSelectionSize,
  moveRect,
  purposeOf,
  resizeRect,
  sameRounded,
  type PickerMode,
  type PickerSession,
  type ResizeHandle,
} from "./pickerRules";
import { captureGuide } from "../../lib/captureGuide";
import {
  readCurrentMonitor,
  readCursorPosition,
  readOuterPosition,
  readPrimaryMonitor,
  readWindowScale,
  readWindowVisible,
} from "../../lib/shellWindow";

export const CATEGORY = "capture.picker";
export const SELECTION_FAILED = "Capture selection failed.";
export const VISIBLE_EVENT = "quillo-capture-picker-window-visible";
export const FLOW_ERROR_EVENT = "quillo-screenshot-flow-error";

export interface PickerView {
  session: PickerSession | null;
  mode: PickerMode;
  monitor: Rect | null;
  selection: Rect | null;
  adjusting: boolean;
  hovered: CaptureWindowCandidate | null;
  error: string | null;
  busy: boolean;
}

const EMPTY_VIEW: PickerView = {
  session: null,
  mode: "region",
  monitor: null,
  selection: null,
  adjusting: false,
  hovered: null,
  error: null,
  busy: false,
};

type Interaction =
  | { kind: "draw"; pointerId: number; element: Element; start: Point }
  | { kind: "move"; pointerId: number; element: Element; start: Point; startRect: Rect }
  | { kind: "resize"; pointerId: number; element: Element; start: Point; startRect: Rect; handle: ResizeHandle };

// Errors of releasing a capture that only mean there was nothing left to release.
const HARMLESS_RELEASE_ERRORS = new Set(["NotFoundError", "InvalidStateError", "InvalidPointerId"]);

export function releaseCapture(element: Element, pointerId: number): void {
  if (!element.isConnected) return;
  try {
    element.releasePointerCapture(pointerId);
  } catch (error) {
    if (error instanceof Error && HARMLESS_RELEASE_ERRORS.has(error.name)) return;
    throw error;
  }
}

function takeCapture(element: Element, pointerId: number): void {
  try {
    element.setPointerCapture(pointerId);
  } catch {
    // A pointer that is already gone: the interaction ends with its lost-capture event.
  }
}

// An error answer's value, or a failed call, as the sentence the user sees.
const textOf = (error: unknown) => errorMessage(error, SELECTION_FAILED);

type PointerLike = { clientX: number; clientY: number; pointerId: number };
// Milliseconds since an event's time stamp; null where the stamp is not on the page's clock.
function elapsedSince(stamp: number | undefined): number | null {
  if (stamp === undefined) return null;
  const ms = performance.now() - stamp;
  return ms >= 0 && ms < 60_000 ? ms : null;
}

const pointOf = (e: { clientX: number; clientY: number }): Point => ({ x: e.clientX, y: e.clientY });

export class PickerController {
  private view: PickerView = EMPTY_VIEW;
  private readonly listeners = new Set<() => void>();

  private loadToken: object | null = null;
  private generation = 0;
  private hoverCounter = 0;
  private finishing = true;
  private lastFinishedFlow: number | null = null;
  private interaction: Interaction | null = null;
  private lastPointerMoveAt = Number.NEGATIVE_INFINITY;
  private pendingPoint: Point | null = null;
  private pendingRect: Rect | null = null;
  private frame: number | null = null;
  private pendingHover: Point | null = null;
  private hoverFrame: number | null = null;
  private crosshair: HTMLElement | null = null;
  private sizeLabel: HTMLElement | null = null;
  private crosshairPlaced = false;
  // Over a control (bar, toolbar, handle) the system cursor is shown instead of ours.
  private crosshairOverControl = false;
  private visibleEventSeen = false;

  // --- the React side -------------------------------------------------------------------

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getView = (): PickerView => this.view;

  private set(patch: Partial<PickerView>): void {
    this.view = { ...this.view, ...patch };
    for (const l of this.listeners) l();
  }

  attachCrosshair = (element: HTMLElement | null) => {
    this.crosshair = element;
  };

  attachSizeLabel = (element: HTMLElement | null) => {
    this.sizeLabel = element;
  };

  // Starts listening for the window's visibility and for keys; the result stops both.
  start(): () => void {
    this.reset();
    const onKeyDown = (e: KeyboardEvent) => this.onKeyDown(e);
    window.addEventListener("keydown", onKeyDown);
    let stopped = false;
    let unlisten: (() => void) | null = null;
    void listen<boolean>(VISIBLE_EVENT, (e) => {
      this.visibleEventSeen = true;
      if (e.payload === true) void this.loadSession();
      else this.reset();
    }).then((fn) => {
      if (stopped) fn();
      else unlisten = fn;
    });
    // The page may load after the window was shown (pages load on first show), when the show's
    // event has already gone out: a window that is visible already gets its session now.
    readWindowVisible().then(
      (visible) => {
        if (visible === true && !this.visibleEventSeen && !stopped) void this.loadSession();
      },
      () => undefined,
    );
    return () => {
      stopped = true;
      unlisten?.();
      window.removeEventListener("keydown", onKeyDown);
      this.reset();
    };
  }

  // --- derived ---------------------------------------------------------------------------

  private monitor(): Rect {
    return this.view.monitor ?? monitorLogicalRect(null);
  }

  private blocked(): boolean {
    return this.view.session === null || this.view.busy || this.finishing;
  }

  private minimum(): number {
    return this.view.session ? minimumSelectionSize(this.view.session) : 1;
  }

  private isScreenshot(): boolean {
    return this.view.session !== null && purposeOf(this.view.session) === "screenshot";
  }

  // --- reset and session load ----------------------------------------------------------

  reset(): void {
    this.loadToken = null;
    this.generation += 1;
    this.finishing = true;
    this.cancelHover();
    this.endInteraction(true);
    this.set({ session: null, mode: "region", selection: null, adjusting: false, hovered: null, error: null, busy: false });
    this.cancelFrame();
    this.hideCrosshair();
  }

  async loadSession(): Promise<void> {
    this.reset();
    const token = {};
    this.loadToken = token;
    const monitorRead = readCurrentMonitor().then(
      (m) => monitorLogicalRect(m),
      (error: unknown) => {
        console.warn("Failed to read capture picker monitor", error);
        return monitorLogicalRect(null);
      },
    );
    const sessionRead = commands.getCapturePickerSession().then(
      (answer) => answer,
      (error: unknown) => ({ status: "error" as const, error }),
    );
    const [monitor, answer] = await Promise.all([monitorRead, sessionRead]);
    if (this.loadToken !== token) return;
    if (answer.status === "error") {
      recordDebugLog("error", CATEGORY, "Capture picker session load failed", { error: textOf(answer.error) });
      this.set({ monitor });
      return;
    }
    const session = answer.data as unknown as PickerSession;
    this.finishing = false;
    this.lastFinishedFlow = null;
    const mode: PickerMode = purposeOf(session) === "screenshot" ? "region" : session.initialMode === "window" ? "window" : "region";
    this.set({ session, monitor, mode });
  }

  // --- animation frames ------------------------------------------------------------------

  private requestFrame(): void {
    if (this.frame === null) this.frame = requestAnimationFrame(() => this.runFrame());
  }

  private cancelFrame(): void {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    this.pendingPoint = null;
    this.pendingRect = null;
  }

  private runFrame(): void {
    this.frame = null;
    const point = this.pendingPoint;
    this.pendingPoint = null;
    if (point && this.crosshair) {
      this.crosshair.style.transform = `translate(${point.x}px, ${point.y}px)`;
      this.crosshair.style.visibility = this.crosshairOverControl ? "hidden" : "visible";
      this.crosshairPlaced = true;
    }
    const rect = this.pendingRect;
    if (this.sizeLabel) {
      if (rect && rect.width > 0 && rect.height > 0) {
        this.sizeLabel.textContent = pixelSizeLabel(rect, window.devicePixelRatio || 1);
        this.sizeLabel.style.visibility = "visible";
      } else {
        this.sizeLabel.textContent = "";
        this.sizeLabel.style.visibility = "hidden";
      }
    }
    if (rect) {
      this.pendingRect = null;
      if (!sameRounded(this.view.selection, rect)) this.set({ selection: rect });
    }
  }

  private placeCrosshairNow(point: Point): void {
    this.crosshairOverControl = false;
    if (!this.crosshair) return;
    this.crosshair.style.transform = `translate(${point.x}px, ${point.y}px)`;
    this.crosshair.style.visibility = "visible";
    this.crosshairPlaced = true;
  }

  private hideSizeLabel(): void {
    if (!this.sizeLabel) return;
    this.sizeLabel.textContent = "";
    this.sizeLabel.style.visibility = "hidden";
  }

  private hideCrosshair(): void {
    this.crosshairPlaced = false;
    if (this.crosshair) this.crosshair.style.visibility = "hidden";
    this.hideSizeLabel();
  }

  // Follows the system cursor while no pointer moves arrive (the pointer may rest where the
  // window appeared, or be over another window). One cursor read at a time; the result stops it.
  followCursor(): () => void {
    const { session, mode } = this.view;
    if (session === null || mode !== "region") return () => undefined;
    let stopped = false;
    let frame: number | null = null;
    let previous: Point | null = null;
    const idle = () => this.interaction === null && performance.now() - this.lastPointerMoveAt >= POINTER_IDLE_MS;
    const next = () => {
      if (!stopped) frame = requestAnimationFrame(tick);
    };
    let origin: Point = { x: 0, y: 0 };
    let cursorScale = 1;
    const tick = () => {
      frame = null;
      if (stopped) return;
      if (!idle()) {
        next();
        return;
      }
      readCursorPosition()
        .then(
          (cursor) => {
            if (stopped) return;
            const point = { x: cursor.x / cursorScale - origin.x, y: cursor.y / cursorScale - origin.y };
            const moved = previous === null || previous.x !== point.x || previous.y !== point.y;
            previous = point;
            if ((moved || !this.crosshairPlaced) && idle()) {
              this.crosshairOverControl = false;
              this.pendingPoint = point;
              this.requestFrame();
            }
          },
          () => undefined,
        )
        .finally(next);
    };
    Promise.all([readOuterPosition(), readWindowScale(), readPrimaryMonitor()]).then(
      ([position, windowScale, primary]) => {
        if (stopped) return;
        origin = { x: position.x / windowScale, y: position.y / windowScale };
        const primaryScale = primary?.scaleFactor;
        cursorScale =
          isMac() && typeof primaryScale === "number" && Number.isFinite(primaryScale) && primaryScale > 0 ? primaryScale : windowScale;
        next();
      },
      (error: unknown) => console.warn("Failed to read capture window for crosshair", error),
    );
    return () => {
      stopped = true;
      if (frame !== null) cancelAnimationFrame(frame);
      this.hideCrosshair();
    };
  }

  // --- interactions ----------------------------------------------------------------------

  private endInteraction(dropDrawn: boolean): void {
    const current = this.interaction;
    if (!current) return;
    this.clearInteraction(current);
    this.pendingRect = null;
    releaseCapture(current.element, current.pointerId);
    this.hideSizeLabel();
    if (current.kind === "draw" && dropDrawn) this.set({ selection: null, adjusting: false });
    else this.set({ adjusting: false });
  }

  private clearInteraction(current: Interaction): void {
    this.interaction = null;
    if (current.kind === "draw" && current.element instanceof HTMLElement) delete current.element.dataset.drawing;
  }

  onRootPointerDown = (e: React.PointerEvent<HTMLElement>): void => {
    if (e.button !== 0 || e.target !== e.currentTarget || this.blocked()) return;
    e.currentTarget.focus({ preventScroll: true });
    if (this.view.mode !== "region") return;
    takeCapture(e.currentTarget, e.pointerId);
    const start = pointOf(e);
    this.placeCrosshairNow(start);
    this.interaction = { kind: "draw", pointerId: e.pointerId, element: e.currentTarget, start };
    // While drawing, the growing frame and its handles must not take over the cursor.
    e.currentTarget.dataset.drawing = "";
    const p = clampPointToMonitor(start, this.monitor());
    this.set({ adjusting: true, selection: { x: p.x, y: p.y, width: 0, height: 0 }, hovered: null, error: null });
  };

  onRootPointerMove = (e: React.PointerEvent<HTMLElement>): void => {
    this.lastPointerMoveAt = performance.now();
    if (this.blocked()) return;
    const point = pointOf(e);
    if (this.view.mode === "window") {
      this.pendingHover = point;
      if (this.hoverFrame === null) this.hoverFrame = requestAnimationFrame(() => this.runHoverFrame());
      return;
    }
    const current = this.interaction;
    if (current && current.kind !== "draw") return;
    this.pendingPoint = point;
    this.crosshairOverControl = current === null && e.target !== e.currentTarget;
    if (current && current.pointerId === e.pointerId) this.pendingRect = drawRect(current.start, point, this.monitor());
    this.requestFrame();
  };

  onRootPointerUp = (e: React.PointerEvent<HTMLElement>): void => {
    const current = this.interaction;
    if (this.blocked() || this.view.mode !== "region" || !current || current.kind !== "draw" || current.pointerId !== e.pointerId) return;
    this.clearInteraction(current);
    this.pendingRect = null;
    releaseCapture(current.element, current.pointerId);
    const rect = drawRect(current.start, pointOf(e), this.monitor());
    this.hideSizeLabel();
    if (!meetsMinimum(rect, this.minimum())) {
      this.set({ selection: null, adjusting: false });
      return;
    }
    this.set({ selection: rect, adjusting: false });
    if (this.isScreenshot()) this.finish(regionTargetFromRect(rect, this.monitor()), e.timeStamp);
  };

  onPointerCancel = (e: PointerLike): void => {
    const current = this.interaction;
    if (!current || current.pointerId !== e.pointerId) return;
    this.endInteraction(true);
  };

  onLostPointerCapture = (e: PointerLike): void => {
    const current = this.interaction;
    if (!current || current.pointerId !== e.pointerId) return;
    this.clearInteraction(current);
    this.pendingRect = null;
    this.hideSizeLabel();
    if (current.kind === "draw") this.set({ selection: null, adjusting: false });
    else this.set({ adjusting: false });
  };

  onRootClick = (e: React.MouseEvent<HTMLElement>): void => {
    if (this.view.mode !== "window" || e.target !== e.currentTarget || this.blocked()) return;
    this.pick(pointOf(e));
  };

  // Pointer down on the selection frame (move) or one of its handles (resize).
  onFramePointerDown = (e: React.PointerEvent<HTMLElement>, handle: ResizeHandle | null): void => {
    const selection = this.view.selection;
    if (e.button !== 0 || this.blocked() || !selection) return;
    e.stopPropagation();
    takeCapture(e.currentTarget, e.pointerId);
    const base = { pointerId: e.pointerId, element: e.currentTarget, start: pointOf(e), startRect: selection };
    this.interaction = handle ? { kind: "resize", handle, ...base } : { kind: "move", ...base };
    this.set({ adjusting: true, error: null });
  };

  private adjusted(current: Interaction, to: Point): Rect | null {
    if (current.kind === "move") return moveRect(current.startRect, current.start, to, this.monitor());
    if (current.kind === "resize") return resizeRect(current.startRect, current.handle, to, this.monitor());
    return null;
  }

  onFramePointerMove = (e: React.PointerEvent<HTMLElement>): void => {
    const current = this.interaction;
    if (!current || current.kind === "draw" || current.pointerId !== e.pointerId) return;
    const point = pointOf(e);
    this.pendingRect = this.adjusted(current, point);
    // The size label goes with the pointer; over the frame the system cursor stands in for ours.
    this.pendingPoint = point;
    this.crosshairOverControl = true;
    this.requestFrame();
  };

  onFramePointerUp = (e: React.PointerEvent<HTMLElement>): void => {
    const current = this.interaction;
    if (!current || current.kind === "draw" || current.pointerId !== e.pointerId) return;
    this.clearInteraction(current);
    this.pendingRect = null;
    releaseCapture(current.element, current.pointerId);
    this.hideSizeLabel();
    this.set({ selection: this.adjusted(current, pointOf(e)), adjusting: false });
  };

  // --- window mode -----------------------------------------------------------------------

  private cancelHover(): void {
    this.hoverCounter += 1;
    this.pendingHover = null;
    if (this.hoverFrame !== null) cancelAnimationFrame(this.hoverFrame);
    this.hoverFrame = null;
  }

  private runHoverFrame(): void {
    this.hoverFrame = null;
    const point = this.pendingHover;
    this.pendingHover = null;
    if (!point) return;
    this.hoverCounter += 1;
    const mine = this.hoverCounter;
    const global = toGlobalPoint(point, this.monitor());
    commands.captureWindowAtPoint(global as unknown as JsonValue).then(
      (answer) => {
        if (mine !== this.hoverCounter) return;
        if (answer.status === "error") this.set({ error: textOf(answer.error), hovered: null });
        else if (answer.data === null) this.set({ hovered: null, error: null });
        else this.set({ hovered: candidateWithSelection(answer.data as unknown as CaptureWindowCandidate, global), error: null });
      },
      (error: unknown) => {
        if (mine === this.hoverCounter) this.set({ error: textOf(error), hovered: null });
      },
    );
  }

  private pick(point: Point): void {
    if (this.blocked()) return;
    const generation = this.generation;
    this.cancelHover();
    this.set({ busy: true });
    const global = toGlobalPoint(point, this.monitor());
    commands.captureWindowAtPoint(global as unknown as JsonValue).then(
      (answer) => {
        if (generation !== this.generation) return;
        if (answer.status === "error") this.set({ error: textOf(answer.error), busy: false });
        else if (answer.data === null) this.set({ hovered: null, error: null, busy: false });
        else {
          const hovered = candidateWithSelection(answer.data as unknown as CaptureWindowCandidate, global);
          this.set({ hovered });
          this.finish(windowTargetFromCandidate(hovered));
        }
      },
      (error: unknown) => {
        if (generation === this.generation) this.set({ error: textOf(error), busy: false });
      },
    );
  }

  // --- buttons ---------------------------------------------------------------------------

  changeMode = (mode: PickerMode): void => {
    if (this.blocked()) return;
    this.cancelHover();
    this.endInteraction(true);
    this.set({ mode, selection: null, hovered: null, error: null });
  };

  fullScreen = (): void => {
    if (this.blocked() || this.isScreenshot()) return;
    this.cancelHover();
    this.endInteraction(true);
    const m = this.monitor();
    this.set({ mode: "region", hovered: null, selection: { x: 0, y: 0, width: m.width, height: m.height } });
  };

  confirm = (): void => {
    const selection = this.view.selection;
    if (this.blocked() || !selection) return;
    const rect = clampRectToMonitor(selection, this.monitor());
    if (!meetsMinimum(rect, this.minimum())) return;
    this.finish(regionTargetFromRect(rect, this.monitor()));
  };

  cancelButton = (): void => this.cancel(false);

  // --- finish and cancel -----------------------------------------------------------------

  // releasedAt: the pointer-up's time stamp, when a release finished the selection.
  private finish(target: CaptureTarget, releasedAt?: number): void {
    const session = this.view.session;
    if (!session || this.finishing) return;
    const generation = this.generation;
    const purpose = purposeOf(session);
    if (purpose === "screenshot") {
      const flow = session.screenshotRegionFlowId;
      if (flow === undefined || flow === null) {
        this.reset();
        this.reportScreenshotFailure("Screenshot selection is not active.");
        return;
      }
      if (flow === this.lastFinishedFlow) return;
      this.finishing = true;
      this.lastFinishedFlow = flow;
      const request = {
        accessKey: null,
        actions: session.screenshotActionOverrides ?? null,
        apiBaseUrl: null,
        hideObstructingWindows: session.hideObstructingWindows ?? true,
        pickerFlowId: flow,
        target,
      };
      // Sent before any state change or log entry of the page: the release-to-capture time is
      // what the user waits for.
      const sent = commands.finishScreenshotPickerSelection(request as never);
      this.noteFinishSent(purpose, target, releasedAt);
      this.set({ busy: true, error: null });
      this.reset();
      sent.then(
        (answer) => {
          if (answer.status === "error") this.reportScreenshotFailure(textOf(answer.error));
        },
        (error: unknown) => this.reportScreenshotFailure(textOf(error)),
      );
      return;
    }
    this.finishing = true;
    this.set({ busy: true, error: null });
    this.noteFinishSent(purpose, target, releasedAt);
    const failed = (message: string) => {
      recordDebugLog("error", CATEGORY, "Capture selection finish failed", { message, purpose });
      this.finishing = false;
      this.set({ error: message, busy: false });
    };
    commands.finishCapturePickerSelection(target as unknown as JsonValue, session.sessionId).then(
      (answer) => {
        if (generation !== this.generation) return;
        if (answer.status === "ok") this.reset();
        else failed(textOf(answer.error));
      },
      (error: unknown) => {
        if (generation === this.generation) failed(textOf(error));
      },
    );
  }

  // The moment a finish leaves the page, for matching it with its arrival on the native side.
  private noteFinishSent(purpose: string, target: CaptureTarget, releasedAt?: number): void {
    recordDebugLog("info", CATEGORY, "Capture selection finish sent", {
      purpose,
      target,
      sentAtMs: Date.now(),
      releaseToSendMs: elapsedSince(releasedAt),
    });
  }

  private reportScreenshotFailure(message: string): void {
    recordDebugLog("error", CATEGORY, "Screenshot selection finish failed", { message });
    emitTo("main", FLOW_ERROR_EVENT, { message }).catch(() => undefined);
  }

  cancel(force: boolean): void {
    if (!force && this.blocked()) return;
    this.generation += 1;
    const generation = this.generation;
    this.cancelHover();
    this.set({ busy: true });
    this.endInteraction(true);
    if (!this.isScreenshot()) captureGuide.resetRecordingStep();
    commands.hideCapturePickerWindowQuietly().then(
      (answer) => {
        if (generation !== this.generation) return;
        if (answer.status === "ok") this.reset();
        else this.set({ error: textOf(answer.error), busy: false });
      },
      (error: unknown) => {
        if (generation === this.generation) this.set({ error: textOf(error), busy: false });
      },
    );
  }

  // --- keys ------------------------------------------------------------------------------

  onKeyDown(e: KeyboardEvent): void {
    const session = this.view.session;
    if (e.key === "Escape") {
      e.preventDefault();
      if (!session) {
        recordDebugLog("info", CATEGORY, "Escape dismissed picker before its session loaded");
        this.cancel(true);
      } else if (purposeOf(session) === "recording") {
        recordDebugLog("info", CATEGORY, "Escape cancelled recording picker", { mode: this.view.mode });
        this.cancel(false);
      } else {
        this.cancel(true);
      }
      return;
    }
    if (e.key === "Enter" && session && purposeOf(session) === "screenshot" && this.view.mode === "region") {
      const selection = this.view.selection;
      if (!meetsMinimum(selection, this.minimum())) return;
      e.preventDefault();
      this.finish(regionTargetFromRect(selection!, this.monitor()));
    }
  }
}
