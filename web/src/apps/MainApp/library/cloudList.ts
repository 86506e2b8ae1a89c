// One cloud library list (recordings or screenshots): pages loaded by cursor, merged into what is
// shown without duplicates, kept fresh in the background, and patched in place by item actions.
// A load that began before the list's key, session or items changed is dropped.
import { createSnapshotStore } from "../../../lib/snapshotStore";
import { recordDebugLog } from "../../../lib/debugLog";
import { CommandError } from "../../../shell/errors";
import { errorTextOf, friendlyErrorText } from "../friendlyErrorText";

export const PAGE_SIZE = 30;
export const REFRESH_INTERVAL_MS = 10_000;
export const REFRESH_GAP_MS = 2_000;
export const PREVIEW_REFRESH_GAP_MS = 5_000;
export const PREVIEW_REFRESH_HOPS = 3;

export type ListStatus = "idle" | "loading" | "ready" | "failed";

export interface ListState<T> {
  status: ListStatus;
  items: T[];
  nextCursor: string | null;
  error: string | null;
  isLoadingMore: boolean;
  deletingIds: ReadonlySet<string>;
}

export interface ListPage<T> {
  items: T[];
  nextCursor: string | null;
}

export interface CloudListConfig<T> {
  // "Recordings request" or "Screenshots request": the label the native errors start with.
  label: string;
  idOf(item: T): string;
  same(a: T, b: T): boolean;
  // The image link a card shows, and the item with the link fields of a fresher copy.
  linkOf(item: T): string | null;
  withLink(item: T, fresh: T): T;
  fetchPage(cursor: string | null, limit: number): Promise<ListPage<T>>;
  // The stored reference's problem, or null when it is usable.
  keyProblem(): string | null;
}

export interface Clock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const UNAVAILABLE = "Quillo is temporarily unavailable. Try again in a moment.";
export const UNREACHABLE = "Quillo could not reach the server. Check your network and retry.";
export const NOT_FOUND = "Quillo server could not find the requested resource (HTTP 404).";

// The short text of a failed list load, and whether it is a passing failure of the service.
export function classifyListError(error: unknown, label: string): { text: string; transient: boolean } {
  const raw = error instanceof CommandError && typeof error.detail === "string" ? error.detail : typeof error === "string" ? error : null;
  if (raw !== null) {
    if (raw === `${label} failed with HTTP 502.` || raw === `${label} failed with HTTP 503.` || raw === `${label} failed with HTTP 504.`)
      return { text: UNAVAILABLE, transient: true };
    if (new RegExp(`^${label} failed \\(curl exit (5|6|7|18|28|35|52|55|56|92)\\):`).test(raw)) return { text: UNREACHABLE, transient: true };
  }
  const text = errorTextOf(error) ?? "";
  if (/\bHTTP\s+404\b/.test(text)) return { text: NOT_FOUND, transient: false };
  return { text: friendlyErrorText(text), transient: false };
}

export function dedupeById<T>(items: T[], idOf: (item: T) => string): T[] {
  const seen = new Set<string>();
  return items.filter((item) => {
    const id = idOf(item);
    if (seen.has(id)) return false;
    seen.add(id);
    return true;
  });
}

type LoadMode = "first" | "more" | "background";

interface PageRefresh {
  running: boolean;
  lastStart: number | null;
  timer: unknown;
  waiting: Map<string, number>;
}

export interface CloudList<T> {
  getSnapshot(): ListState<T>;
  subscribe(listener: () => void): () => void;
  // Starts the list for this key (reference, web address, signed-in flag): a first load at once,
  // then background loads. A new key empties the list first.
  activate(key: string): void;
  deactivate(): void;
  reset(): void;
  load(mode?: LoadMode): Promise<void>;
  loadMore(): Promise<void>;
  // A background load soon, as after a focus of the window.
  scheduleRefresh(): void;
  refreshPreview(id: string): void;
  // Item actions: the shown list changes in place and loads under way are dropped.
  patchItem(id: string, patch: (item: T) => T): void;
  removeItem(id: string): void;
  setDeleting(id: string, deleting: boolean): void;
}

function emptyState<T>(): ListState<T> {
  return { status: "idle", items: [], nextCursor: null, error: null, isLoadingMore: false, deletingIds: new Set() };
}

export function createCloudList<T>(config: CloudListConfig<T>, clock: Clock = realClock, hidden: () => boolean = () => document.hidden): CloudList<T> {
  const store = createSnapshotStore<ListState<T>>(emptyState());
  let key: string | null = null;
  let active = false;
  let session = 0;
  let generation = 0;
  let loading = false;
  let hasLoaded = false;
  let morePagesLoaded = false;
  let lastEnd: number | null = null;
  let scheduled: unknown = null;
  let interval: unknown = null;
  // The cursor of the page each item came from ("" for the first page).
  let pageOf = new Map<string, string>();
  let refreshes = new Map<string, PageRefresh>();

  const clearTimers = () => {
    if (scheduled !== null) clock.clearTimeout(scheduled);
    if (interval !== null) clock.clearTimeout(interval);
    scheduled = interval = null;
    for (const r of refreshes.values()) if (r.timer !== null) clock.clearTimeout(r.timer);
  };

  const reset = () => {
    clearTimers();
    session++;
    generation++;
    loading = false;
    hasLoaded = false;
    morePagesLoaded = false;
    lastEnd = null;
    pageOf = new Map();
    refreshes = new Map();
    store.set(emptyState());
  };

  const load = async (mode: LoadMode = "first") => {
    if (!active) return;
    if (config.keyProblem() !== null) {
      reset();
      return;
    }
    const s = store.get();
    if (loading) return;
    if (mode === "more" && (s.nextCursor === null || s.error !== null)) return;
    loading = true;
    const mySession = session;
    const myGeneration = generation;
    if (mode === "first") store.set({ status: "loading", error: null });
    if (mode === "more") store.set({ isLoadingMore: true });
    const cursor = mode === "more" ? s.nextCursor : null;
    try {
      const page = await config.fetchPage(cursor, PAGE_SIZE);
      if (mySession !== session || myGeneration !== generation) return;
      for (const item of page.items) if (!pageOf.has(config.idOf(item))) pageOf.set(config.idOf(item), cursor ?? "");
      const shown = store.get();
      let items: T[];
      let nextCursor = shown.nextCursor;
      if (mode === "more") {
        items = dedupeById([...shown.items, ...page.items], config.idOf);
        nextCursor = page.nextCursor;
        morePagesLoaded = true;
      } else if (morePagesLoaded) {
        items = dedupeById([...page.items, ...shown.items], config.idOf);
      } else {
        items = dedupeById(page.items, config.idOf);
        nextCursor = page.nextCursor;
      }
      const unchanged = items.length === shown.items.length && items.every((item, i) => config.same(item, shown.items[i]!));
      hasLoaded = true;
      store.set({ items: unchanged ? shown.items : items, nextCursor, status: "ready", error: null });
    } catch (error) {
      if (mySession !== session || myGeneration !== generation) return;
      const { text, transient } = classifyListError(error, config.label);
      const keepReady = transient && hasLoaded;
      if (keepReady && mode === "background") store.set({ status: "ready" });
      else store.set({ status: keepReady ? "ready" : "failed", error: text });
    } finally {
      if (mySession === session) {
        loading = false;
        lastEnd = clock.now();
        const after = store.get();
        const patch: Partial<ListState<T>> = {};
        if (after.isLoadingMore) patch.isLoadingMore = false;
        if (myGeneration !== generation && after.status === "loading") patch.status = hasLoaded ? "ready" : "idle";
        if (Object.keys(patch).length > 0) store.set(patch);
      }
    }
  };

  const scheduleRefresh = () => {
    if (!active || hidden() || scheduled !== null) return;
    const wait = lastEnd === null ? 0 : Math.max(0, lastEnd + REFRESH_GAP_MS - clock.now());
    scheduled = clock.setTimeout(() => {
      scheduled = null;
      void load("background");
    }, wait);
  };

  const tick = () => {
    interval = clock.setTimeout(() => {
      scheduleRefresh();
      tick();
    }, REFRESH_INTERVAL_MS);
  };

  const runPageRefresh = async (cursor: string, record: PageRefresh) => {
    record.running = true;
    record.lastStart = clock.now();
    const mySession = session;
    const before = new Map(store.get().items.map((item) => [config.idOf(item), config.linkOf(item)]));
    const asked = new Map(record.waiting);
    record.waiting.clear();
    try {
      const page = await config.fetchPage(cursor === "" ? null : cursor, PAGE_SIZE);
      if (mySession !== session) return;
      const fresh = new Map(page.items.map((item) => [config.idOf(item), item]));
      const shown = store.get().items;
      let changed = false;
      const items = shown.map((item) => {
        const id = config.idOf(item);
        const next = fresh.get(id);
        if (!next || !before.has(id)) return item;
        const link = config.linkOf(next);
        if (link === before.get(id) || config.linkOf(item) !== before.get(id)) return item;
        changed = true;
        return config.withLink(item, next);
      });
      if (changed) store.set({ items });
      // Ids this page no longer holds may have moved on to the following one.
      if (page.nextCursor !== null) {
        for (const [id, hops] of asked) {
          if (fresh.has(id) || hops >= PREVIEW_REFRESH_HOPS) continue;
          pageOf.set(id, page.nextCursor);
          request(id, page.nextCursor, hops + 1);
        }
      }
    } catch (error) {
      recordDebugLog("warn", "library.preview-refresh", "Could not refresh previews", { label: config.label, error: String(error) });
    } finally {
      record.running = false;
    }
  };

  const request = (id: string, cursor: string, hops: number) => {
    let record = refreshes.get(cursor);
    if (!record) {
      record = { running: false, lastStart: null, timer: null, waiting: new Map() };
      refreshes.set(cursor, record);
    }
    if (!record.waiting.has(id)) record.waiting.set(id, hops);
    if (record.running || record.timer !== null) return;
    const due = record.lastStart === null ? 0 : record.lastStart + PREVIEW_REFRESH_GAP_MS - clock.now();
    const r = record;
    if (due <= 0) void runPageRefresh(cursor, r);
    else
      r.timer = clock.setTimeout(() => {
        r.timer = null;
        if (r.waiting.size > 0) void runPageRefresh(cursor, r);
      }, due);
  };

  const changeItems = (items: T[]) => {
    generation++;
    store.set({ items });
  };

  return {
    getSnapshot: store.get,
    subscribe: store.subscribe,
    activate(next) {
      if (key !== next) {
        reset();
        key = next;
      }
      if (active) return;
      active = true;
      void load("first");
      tick();
    },
    deactivate() {
      if (!active) return;
      active = false;
      clearTimers();
      session++;
      loading = false;
      if (store.get().status === "loading") store.set({ status: hasLoaded ? "ready" : "idle", isLoadingMore: false });
    },
    reset() {
      reset();
    },
    load,
    loadMore: () => load("more"),
    scheduleRefresh,
    refreshPreview(id) {
      const cursor = pageOf.get(id);
      if (cursor !== undefined && active) request(id, cursor, 0);
    },
    patchItem(id, patch) {
      changeItems(store.get().items.map((item) => (config.idOf(item) === id ? patch(item) : item)));
    },
    removeItem(id) {
      changeItems(store.get().items.filter((item) => config.idOf(item) !== id));
    },
    setDeleting(id, deleting) {
      const next = new Set(store.get().deletingIds);
      if (deleting) next.add(id);
      else next.delete(id);
      store.set({ deletingIds: next });
    },
  };
}
