// The editor page's state and flows: the take list and selection, open requests, loading and
// releasing a take, the notice line, the transport and the edit operations. Async flows read
// the latest values through refs; counters mark answers that a newer request overtook.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { friendlyErrorText } from "../MainApp/friendlyErrorText";
import { recordDebugLog } from "../../lib/debugLog";
import { reportFirstValue } from "../../lib/analyticsFunnel";
import { commands, events } from "../../shell/generated/commands";
import { errorMessage } from "../../shell/errors";
import { listen, listenUntilCleanup } from "../../shell/events";
import { createSnapshotStore, type SnapshotStore } from "../../lib/snapshotStore";
import { destroyWindow, interceptClose } from "../../shell/windowClose";
import { commandEditStore, EditAutosave } from "./editAutosave";
import { defaultEffectSettings, keptDurationMs, keptSpans, serializeEditDocument, type CutRange, type EffectSettings, type ZoomBlock } from "./editDocument";
import {
  addCutAtPlayhead,
  commitCutList,
  isEditable,
  manualBlock,
  mergeBlockChange,
  mergeNotice,
  removeBlock,
  sortBlocks,
  zoomBlockAtPlayhead,
  type BlockChange,
  type EditorMode,
  type EditorNotice,
} from "./editOperations";
import {
  exportLocally,
  publishTake,
  takeRequestResult,
  type EditorOperations,
  type EditorSnapshot,
  type RenderActions,
  type TakeRequestAnswer,
} from "./editorAutomation";
import { ZoomPreviewPlayer, type PreviewState } from "./previewPlayer";
import { loadTake, type LoadedTake, type ZoomRecording } from "./takeLoader";
import { editsFor } from "./openTake";
import { RenderFlows, type RenderBusy, type ShareState } from "./renderFlows";
import { editorFlowDeps } from "./renderFlowDeps";

export const OPEN_RECORDING_EVENT = "quillo-zoom-editor-open-recording";
export const SEARCH_RESULT_BUSY_NOTICE = "Finish the current export before opening a search result.";
const REFRESH_QUIET_MS = 250;
// How long a close waits for the last edits to be saved and the take to be released.
const CLOSE_SAVE_LIMIT_MS = 3_000;
const TAKE_LOG_CATEGORY = "zoom.editor.take";
// The epoch of this page's active-take reports: a release from an older page never clears ours.
const PAGE_EPOCH = Date.now();

// What changes at every frame of playback: read by the few views that show it (the time text, the
// playhead, the focus picker) through their own subscriptions, so playing never re-renders the page.
export interface LivePreview {
  timeSec: number;
  frameVersion: number;
}
export type LivePreviewStore = SnapshotStore<LivePreview>;

// One value of the live preview; the caller re-renders only when it changes.
export function useLive<T>(live: LivePreviewStore, select: (v: LivePreview) => T): T {
  return useSyncExternalStore(live.subscribe, () => select(live.get()));
}

export type LoadState = { kind: "idle" } | { kind: "loading" } | { kind: "loaded"; events: number } | { kind: "error"; message: string };
type CurrentLoad = { kind: "live" | "failed"; recordingId: string; message?: string } | null;

interface OpenRequest {
  requestId: number;
  recordingId: string;
  timestampSeconds: number | null;
}

function readOpenRequest(value: unknown): OpenRequest | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  if (typeof v.requestId !== "number" || typeof v.recordingId !== "string") return null;
  return { requestId: v.requestId, recordingId: v.recordingId, timestampSeconds: typeof v.timestampSeconds === "number" ? v.timestampSeconds : null };
}

function requestedRecordingId(): string | null {
  return new URLSearchParams(window.location.search).get("recordingId");
}

function firstEditable(list: readonly ZoomRecording[]): string | null {
  return list.find(isEditable)?.id ?? null;
}

export function useEditorShell() {
  const [list, setList] = useState<ZoomRecording[]>([]);
  const [listLoaded, setListLoaded] = useState(false);
  const [listPending, setListPending] = useState(true);
  const [listError, setListError] = useState<string | null>(null);
  const [durations, setDurations] = useState<Record<string, number>>({});
  const [selectedId, setSelectedIdState] = useState<string | null>(null);
  const [missingId, setMissingId] = useState<string | null>(null);
  const [effects, setEffects] = useState<EffectSettings>(defaultEffectSettings);
  const [blocks, setBlocks] = useState<ZoomBlock[]>([]);
  const [selectedBlockId, setSelectedBlockId] = useState<string | null>(null);
  const [mode, setModeState] = useState<EditorMode>("zoom");
  const [cuts, setCuts] = useState<CutRange[]>([]);
  const [selectedCutId, setSelectedCutIdState] = useState<string | null>(null);
  const [load, setLoad] = useState<LoadState>({ kind: "idle" });
  const [preview, setPreviewState] = useState<Omit<PreviewState, "timeSec">>({ playing: false, durationSec: 0 });
  const live = useMemo(() => createSnapshotStore<LivePreview>({ timeSec: 0, frameVersion: 0 }), []);
  const [take, setTake] = useState<LoadedTake | null>(null);
  const [notice, setNoticeState] = useState<EditorNotice | null>(null);
  const [webOrigin, setWebOrigin] = useState<string | null>(null);
  const [retryCount, setRetryCount] = useState(0);
  const [busy, setBusy] = useState<RenderBusy>(null);
  const [shareState, setShareState] = useState<ShareState>({ kind: "idle" });
  const [copyingLink, setCopyingLink] = useState(false);
  const rendering = busy !== null;

  const canvasRef = useRef<HTMLCanvasElement>(null);
  const player = useRef<ZoomPreviewPlayer | null>(null);
  const takeRef = useRef<LoadedTake | null>(null);
  const listRef = useRef<ZoomRecording[]>([]);
  const selectedRef = useRef<string | null>(null);
  const missingRef = useRef<string | null>(null);
  const edit = useRef({ blocks: [] as ZoomBlock[], cuts: [] as CutRange[], effects: defaultEffectSettings(), selectedCutId: null as string | null, mode: "zoom" as EditorMode });
  const listRequest = useRef(0);
  const loadGeneration = useRef(0);
  const currentLoad = useRef<CurrentLoad>(null);
  const lastOpenRequestId = useRef(-Infinity);
  const pendingTimestamp = useRef<number | null>(null);
  const activeChain = useRef<Promise<unknown>>(Promise.resolve());
  const webOriginRef = useRef<string | null>(null);
  // Saves and shares; its busy mark is set before the first await, so a second render is refused at once.
  const flows = useMemo(
    () =>
      new RenderFlows(editorFlowDeps(), {
        // Only a take whose load has finished can be rendered.
        take: () => (currentLoad.current?.kind === "live" && currentLoad.current.recordingId === takeRef.current?.recording.id ? takeRef.current : null),
        edits: () => ({ effects: edit.current.effects, segments: edit.current.blocks, cuts: edit.current.cuts }),
        webOrigin: () => webOriginRef.current,
        pausePreview: () => player.current?.pause(),
        setBusy,
        setShareState,
        setCopyingLink,
      }),
    [],
  );

  // The page re-renders only when playing starts or stops; the time goes to the live store.
  const shownPreview = useRef(preview);
  const setPreview = useCallback(
    (state: PreviewState) => {
      if (live.get().timeSec !== state.timeSec) live.set({ timeSec: state.timeSec });
      const shown = shownPreview.current;
      if (shown.playing === state.playing && shown.durationSec === state.durationSec) return;
      shownPreview.current = { playing: state.playing, durationSec: state.durationSec };
      setPreviewState(shownPreview.current);
    },
    [live],
  );
  const setFrameVersion = useCallback((frameVersion: number) => live.set({ frameVersion }), [live]);

  const setNotice = useCallback((incoming: EditorNotice | null) => setNoticeState((current) => mergeNotice(current, incoming)), []);
  const autosave = useMemo(
    () => new EditAutosave(commandEditStore, { notify: (n) => setNotice({ kind: n.kind === "dataLoss" ? "data-loss" : "info", message: n.message }) }),
    [setNotice],
  );

  const setSelected = useCallback((id: string | null) => {
    selectedRef.current = id;
    setSelectedIdState(id);
  }, []);
  const setMissing = useCallback((id: string | null) => {
    missingRef.current = id;
    setMissingId(id);
  }, []);
  const setSelectedCutId = useCallback((id: string | null) => {
    edit.current.selectedCutId = id;
    setSelectedCutIdState(id);
  }, []);

  // ---- Active take reports, one after another ----

  const activeId = useRef<string | null>(null);
  const reportActive = useCallback((recordingId: string | null, onlyIfCurrent: string | null) => {
    activeId.current = recordingId;
    activeChain.current = activeChain.current.then(async () => {
      try {
        const r = await commands.zoomSetActiveTake(recordingId, onlyIfCurrent, PAGE_EPOCH);
        if (r.status === "error") throw new Error(errorMessage(r.error));
      } catch (error) {
        const message = recordingId ? "Could not report the editor's active take" : "Could not release the editor's active take";
        recordDebugLog("debug", TAKE_LOG_CATEGORY, message, { error: errorMessage(error) });
      }
    });
  }, []);
  const releaseActive = useCallback(() => {
    const id = activeId.current;
    if (id) reportActive(null, id);
  }, [reportActive]);

  // ---- Take list ----

  const loadList = useCallback(async (): Promise<ZoomRecording[] | "stale" | "failed"> => {
    const mine = ++listRequest.current;
    setListPending(true);
    let answer: Awaited<ReturnType<typeof commands.zoomListRecordings>>;
    try {
      answer = await commands.zoomListRecordings();
    } catch (error) {
      answer = { status: "error", error: errorMessage(error) };
    }
    if (mine !== listRequest.current) return "stale";
    setListPending(false);
    if (answer.status === "error") {
      setListError(friendlyErrorText(errorMessage(answer.error)));
      return "failed";
    }
    const recordings = answer.data as unknown as ZoomRecording[];
    listRef.current = recordings;
    setList(recordings);
    setListLoaded(true);
    setListError(null);
    return recordings;
  }, []);

  const selectAgainst = useCallback(
    (recordings: readonly ZoomRecording[], id: string): boolean => {
      if (recordings.some((r) => r.id === id)) {
        setMissing(null);
        setSelected(id);
        return true;
      }
      setMissing(id);
      setSelected(null);
      return false;
    },
    [setMissing, setSelected],
  );

  const refreshList = useCallback(async () => {
    if (flows.rendering) return;
    const recordings = await loadList();
    if (recordings === "stale" || recordings === "failed") return;
    if (missingRef.current) selectAgainst(recordings, missingRef.current);
    else if (!selectedRef.current || !recordings.some((r) => r.id === selectedRef.current)) setSelected(firstEditable(recordings));
  }, [loadList, selectAgainst, setSelected, flows]);

  // ---- Preview ----

  const scrub = useCallback((ms: number) => {
    void player.current?.scrub(ms / 1000);
  }, []);

  const applyPendingTimestamp = useCallback(() => {
    const ts = pendingTimestamp.current;
    const live = currentLoad.current;
    if (ts === null || !live || live.kind !== "live" || live.recordingId !== selectedRef.current || !takeRef.current) return;
    pendingTimestamp.current = null;
    void player.current?.scrub(Math.min(ts, takeRef.current.geometry.durationSec));
  }, []);

  // ---- Open requests ----

  const requestTake = useCallback(
    async (id: string): Promise<TakeRequestAnswer> => {
      if (flows.rendering) return "busy";
      if (selectedRef.current === id) return "current";
      const recordings = await loadList();
      if (recordings === "stale") return "stale";
      if (recordings === "failed") throw new Error(listErrorText.current ?? "The recordings could not be listed.");
      return selectAgainst(recordings, id) ? "selected" : "missing";
    },
    [loadList, selectAgainst, flows],
  );
  const listErrorText = useRef<string | null>(null);
  listErrorText.current = listError;

  const handleOpenRequest = useCallback(async () => {
    try {
      const r = await commands.takeZoomEditorOpenRequest();
      if (r.status === "error") throw new Error(errorMessage(r.error));
      const request = readOpenRequest(r.data);
      if (!request || request.requestId <= lastOpenRequestId.current) return;
      lastOpenRequestId.current = request.requestId;
      if (request.timestampSeconds !== null) pendingTimestamp.current = request.timestampSeconds;
      const answer = await requestTake(request.recordingId);
      if (answer === "selected" || answer === "current") applyPendingTimestamp();
      else {
        pendingTimestamp.current = null;
        if (answer === "busy") setNotice({ kind: "info", message: SEARCH_RESULT_BUSY_NOTICE });
      }
    } catch (error) {
      setNotice({ kind: "info", message: friendlyErrorText(errorMessage(error)) });
    }
  }, [requestTake, applyPendingTimestamp, setNotice]);

  // The user's own choice overtakes list reloads and open requests still under way.
  const chooseTake = useCallback(
    (id: string) => {
      if (flows.rendering) return;
      listRequest.current += 1;
      setListPending(false);
      pendingTimestamp.current = null;
      setMissing(null);
      setSelected(id);
    },
    [setMissing, setSelected, flows],
  );

  // ---- Start-up ----

  useEffect(() => {
    let cancelled = false;
    commands.getDesktopContext().then(
      (context) => {
        const url = (context as { webUrl?: unknown } | null)?.webUrl;
        if (cancelled || typeof url !== "string") return;
        webOriginRef.current = url;
        setWebOrigin(url);
      },
      () => {},
    );
    void (async () => {
      const recordings = await loadList();
      if (cancelled || recordings === "stale" || recordings === "failed") return;
      const asked = requestedRecordingId();
      if (asked) selectAgainst(recordings, asked);
      else if (!selectedRef.current) setSelected(firstEditable(recordings));
    })();
    const stop = listenUntilCleanup(() => listen(OPEN_RECORDING_EVENT, () => void handleOpenRequest()));
    void handleOpenRequest();
    return () => {
      cancelled = true;
      stop();
    };
  }, [loadList, selectAgainst, setSelected, handleOpenRequest]);

  // Focus and finished recordings bring the list up to date, after a quiet moment.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const trigger = () => {
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        void refreshList();
      }, REFRESH_QUIET_MS);
    };
    window.addEventListener("focus", trigger);
    const stop = listenUntilCleanup(() =>
      events.recordingStatus.listen((e) => {
        const kind = (e.payload as { kind?: unknown } | null)?.kind;
        if (kind === "stopped" || kind === "finalized") trigger();
      }),
    );
    return () => {
      window.removeEventListener("focus", trigger);
      stop();
      if (timer) clearTimeout(timer);
    };
  }, [refreshList]);

  // ---- Loading the selected take ----

  const disposeTake = useCallback(() => {
    player.current?.dispose();
    player.current = null;
    takeRef.current?.release();
    takeRef.current = null;
    setTake(null);
  }, []);

  useEffect(() => {
    const id = selectedId;
    const generation = ++loadGeneration.current;
    setNoticeState(null);
    const record = id ? listRef.current.find((r) => r.id === id) : undefined;
    if (!id || !record) {
      flows.abort();
      void autosave.flush();
      releaseActive();
      disposeTake();
      currentLoad.current = null;
      edit.current = { ...edit.current, blocks: [], cuts: [], selectedCutId: null };
      setBlocks([]);
      setCuts([]);
      setSelectedBlockId(null);
      setSelectedCutIdState(null);
      setPreview({ playing: false, timeSec: 0, durationSec: 0 });
      setLoad({ kind: "idle" });
      return;
    }
    const stale = () => generation !== loadGeneration.current;
    reportActive(id, null);
    currentLoad.current = null;
    setLoad({ kind: "loading" });
    disposeTake();
    void (async () => {
      let loaded: LoadedTake | null = null;
      try {
        loaded = await loadTake(record);
        if (stale()) return loaded.release();
        if (loaded.warnings.length > 0) setNotice({ kind: "data-loss", message: loaded.warnings.join(" ") });
        const durationMs = loaded.geometry.durationSec * 1000;
        setDurations((all) => ({ ...all, [id]: durationMs }));
        const reading = await autosave.load(id, durationMs);
        if (stale()) return loaded.release();
        const found = editsFor(loaded, reading, edit.current.effects);
        const next = { ...found, blocks: sortBlocks(found.blocks) };
        const nextMode: EditorMode = loaded.events.hasRecordedInput ? "zoom" : "trim";
        const canvas = canvasRef.current;
        if (!canvas) throw new Error("The preview canvas is not on the page.");
        const created = new ZoomPreviewPlayer(loaded, canvas, next.effects, next.blocks, setPreview, setFrameVersion);
        created.setCutRanges(next.cuts);
        takeRef.current = loaded;
        player.current = created;
        edit.current = { blocks: next.blocks, cuts: next.cuts, effects: next.effects, selectedCutId: null, mode: nextMode };
        setBlocks(next.blocks);
        setCuts(next.cuts);
        setEffects(next.effects);
        setSelectedBlockId(null);
        setSelectedCutIdState(null);
        setModeState(nextMode);
        setTake(loaded);
        await created.scrub(0);
        if (stale()) return;
        autosave.loaded(id, serializeEditDocument(next.blocks, next.cuts, next.effects), reading);
        currentLoad.current = { kind: "live", recordingId: id };
        applyPendingTimestamp();
        setLoad({ kind: "loaded", events: loaded.events.events.length });
        void reportFirstValue("recording_previewed");
      } catch (error) {
        if (stale()) {
          if (loaded && takeRef.current !== loaded) loaded.release();
          return;
        }
        if (loaded && takeRef.current !== loaded) loaded.release();
        const message = errorMessage(error, "The take could not be opened.");
        currentLoad.current = { kind: "failed", recordingId: id, message };
        setLoad({ kind: "error", message });
      }
    })();
    // Retry loads the same take again.
  }, [selectedId, retryCount, autosave, disposeTake, reportActive, releaseActive, applyPendingTimestamp, setNotice, setPreview, setFrameVersion, flows]);

  // The take leaves the page with the page: autosave flushed, the active take released.
  useEffect(() => {
    const flush = () => void autosave.flush();
    const onHide = () => {
      flush();
      releaseActive();
    };
    const onVisibility = () => document.visibilityState === "hidden" && flush();
    window.addEventListener("pagehide", onHide);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("pagehide", onHide);
      document.removeEventListener("visibilitychange", onVisibility);
      flows.abort();
      flush();
      releaseActive();
      disposeTake();
    };
  }, [autosave, releaseActive, disposeTake, flows]);

  // The window's web view goes without a page hide, so a close first saves the edits still
  // waiting for autosave (for a moment at most), releases the take, then closes the window.
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    let closing = false;
    const within = (work: Promise<unknown>) => Promise.race([work, new Promise((r) => setTimeout(r, CLOSE_SAVE_LIMIT_MS))]);
    const close = async () => {
      if (closing) return;
      closing = true;
      flows.abort();
      await within(autosave.flush());
      releaseActive();
      await within(activeChain.current);
      try {
        await destroyWindow();
      } catch (error) {
        closing = false;
        recordDebugLog("warn", TAKE_LOG_CATEGORY, "Could not close the editor window", { error: errorMessage(error) });
      }
    };
    interceptClose(() => void close()).then(
      (s) => (gone ? s() : (stop = s)),
      (error: unknown) => recordDebugLog("debug", TAKE_LOG_CATEGORY, "Could not hold the editor window's close for its edits", { error: errorMessage(error) }),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, [autosave, releaseActive, flows]);

  // ---- Edit operations ----

  const durationMs = take ? take.geometry.durationSec * 1000 : 0;
  const durationRef = useRef(0);
  durationRef.current = durationMs;

  const saveChange = useCallback(() => {
    const e = edit.current;
    autosave.changed(serializeEditDocument(e.blocks, e.cuts, e.effects));
  }, [autosave]);

  const commitBlocks = useCallback(
    (next: readonly ZoomBlock[]): ZoomBlock[] => {
      const sorted = sortBlocks(next);
      edit.current.blocks = sorted;
      setBlocks(sorted);
      player.current?.setZoomBlocks(sorted);
      saveChange();
      return sorted;
    },
    [saveChange],
  );

  const changeBlock = useCallback((id: string, change: BlockChange) => commitBlocks(mergeBlockChange(edit.current.blocks, id, change)), [commitBlocks]);

  const deleteBlock = useCallback(
    (id: string) => {
      commitBlocks(removeBlock(edit.current.blocks, id));
      setSelectedBlockId((s) => (s === id ? null : s));
    },
    [commitBlocks],
  );

  const createBlock = useCallback(
    (startMs: number, endMs: number) => {
      const block = manualBlock(startMs, endMs, edit.current.effects);
      commitBlocks([...edit.current.blocks, block]);
      setSelectedBlockId(block.id);
    },
    [commitBlocks],
  );

  const addZoom = useCallback(
    (atMs?: number) => {
      const block = zoomBlockAtPlayhead(edit.current.blocks, atMs ?? (player.current?.currentMs ?? 0), durationRef.current, edit.current.effects);
      if (!block) return;
      commitBlocks([...edit.current.blocks, block]);
      setSelectedBlockId(block.id);
    },
    [commitBlocks],
  );

  const commitCuts = useCallback(
    (next: readonly CutRange[], select?: string | null): CutRange[] => {
      // The loaded take's own duration: an automation call may commit before the page re-renders.
      const loadedMs = takeRef.current ? takeRef.current.geometry.durationSec * 1000 : 0;
      const committed = commitCutList(next, loadedMs, select === undefined ? edit.current.selectedCutId : select);
      edit.current.cuts = committed.cuts;
      setCuts(committed.cuts);
      setSelectedCutId(committed.selectedCutId);
      player.current?.setCutRanges(committed.cuts);
      saveChange();
      return committed.cuts;
    },
    [saveChange, setSelectedCutId],
  );

  const moveCut = useCallback(
    (id: string, startMs: number, endMs: number) => commitCuts(edit.current.cuts.map((c) => (c.id === id ? { ...c, startMs, endMs } : c))),
    [commitCuts],
  );

  const addCut = useCallback(
    (atMs?: number) => {
      const added = addCutAtPlayhead(edit.current.cuts, atMs ?? (player.current?.currentMs ?? 0), durationRef.current);
      if (added) commitCuts(added.cuts, added.selectedCutId);
    },
    [commitCuts],
  );

  const deleteCut = useCallback(
    (id: string | null = edit.current.selectedCutId) => {
      if (!id) return;
      commitCuts(
        edit.current.cuts.filter((c) => c.id !== id),
        null,
      );
    },
    [commitCuts],
  );

  const applyEffects = useCallback(
    (next: EffectSettings) => {
      edit.current.effects = next;
      setEffects(next);
      player.current?.setEffectSettings(next);
      saveChange();
    },
    [saveChange],
  );

  // Drags show in the preview before they are committed.
  const liveBlocks = useCallback((list: readonly ZoomBlock[] | null) => player.current?.setZoomBlocks(list ?? edit.current.blocks), []);
  const liveCuts = useCallback((list: readonly CutRange[] | null) => player.current?.setCutRanges(list ?? edit.current.cuts), []);

  const setMode = useCallback((next: EditorMode) => {
    edit.current.mode = next;
    setModeState(next);
  }, []);

  // Delete and Backspace remove the selection of the lane on show.
  const selectedBlockRef = useRef<string | null>(null);
  selectedBlockRef.current = selectedBlockId;
  const deleteSelection = useCallback(() => {
    if (edit.current.mode === "trim") deleteCut();
    else if (selectedBlockRef.current) deleteBlock(selectedBlockRef.current);
  }, [deleteCut, deleteBlock]);

  // ---- Transport ----

  const togglePlay = useCallback(() => {
    const p = player.current;
    if (!p) return;
    if (p.isPlaying) p.pause();
    else p.play();
  }, []);
  const skip = useCallback((seconds: number) => {
    const p = player.current;
    if (p) void p.scrub(p.currentMs / 1000 + seconds);
  }, []);

  // ---- Automation ----

  const renderActions: RenderActions = useMemo(
    () => ({
      rendering: () => flows.rendering,
      // The automation's save leaves the file in the export folder.
      save: (format) => flows.save(format, false),
      share: () => flows.share(),
      webOrigin: () => webOriginRef.current,
    }),
    [flows],
  );

  const snapshot = useCallback(
    (): EditorSnapshot => ({
      selectedId: selectedRef.current,
      load: currentLoad.current,
      mode: edit.current.mode,
      recording: takeRef.current,
      effects: edit.current.effects,
      segments: edit.current.blocks,
      cuts: edit.current.cuts,
    }),
    [],
  );

  const operations: EditorOperations = useMemo(
    () => ({
      requestRecording: async (id) => takeRequestResult(await requestTake(id), id),
      commitSegments: (list) => commitBlocks(list),
      commitCuts: (list) => commitCuts(list),
      applyEffects,
      exportLocal: (format) => exportLocally(renderActions, format),
      publish: () => publishTake(renderActions),
    }),
    [requestTake, commitBlocks, commitCuts, applyEffects, renderActions],
  );

  const kept = useMemo(() => keptDurationMs(keptSpans(cuts, durationMs)), [cuts, durationMs]);

  return {
    canvasRef,
    list,
    listLoaded,
    listPending,
    listError,
    durations,
    selectedId,
    missingId,
    effects,
    blocks,
    selectedBlockId,
    mode,
    cuts,
    selectedCutId,
    load,
    preview,
    live,
    take,
    notice,
    webOrigin,
    rendering,
    busy,
    shareState,
    copyingLink,
    share: () => void flows.share(),
    save: (format: "mp4" | "gif") => void flows.save(format, true),
    copyLink: () => void flows.copyLink(),
    openRecording: () => flows.openRecording(),
    durationMs,
    keptMs: kept,
    player,
    retryLoad: () => setRetryCount((n) => n + 1),
    retryList: () => void refreshList(),
    chooseTake,
    setMode,
    scrub,
    togglePlay,
    skip,
    selectBlock: setSelectedBlockId,
    selectCut: setSelectedCutId,
    changeBlock,
    deleteBlock,
    createBlock,
    addZoom,
    moveCut,
    addCut,
    deleteCut,
    applyEffects,
    liveBlocks,
    liveCuts,
    deleteSelection,
    snapshot,
    operations,
  };
}

export type EditorShell = ReturnType<typeof useEditorShell>;
