// One local library list (screenshots or recordings on this computer): the applied query, the
// loads with their tokens and the one queued load, paging by offset, and the refresh timers.
// Framework-free so its ordering rules can be tested with fake timers; useLocalList renders it.
import { friendlyErrorText } from "../friendlyErrorText";
import { errorMessage } from "../../../shell";
import { recordDebugLog } from "../../../lib/debugLog";

export type LoadMode = "replace" | "refresh" | "more";
export type ListStatus = "idle" | "loading" | "ready" | "failed";

export interface ListAnswer<T> {
  enabled: boolean;
  items: T[];
  total: number;
  error: string | null;
}

export interface LocalListSnapshot<T> {
  enabled: boolean | null;
  error: string | null;
  items: T[];
  notice: string | null;
  status: ListStatus;
  total: number;
  boxText: string;
  applied: string;
  loadingMore: boolean;
  searching: boolean;
}

export interface LocalListConfig<T> {
  // Rejects with the command's error text.
  search(query: string, limit: number, offset: number): Promise<ListAnswer<T>>;
  idOf(item: T): string;
  category: string;
  failureMessage: string;
  failureText: string;
}

export const TYPING_PAUSE_MS = 250;
export const QUICK_REFRESH_MS = 150;
export const SLOW_REFRESH_MS = 2_000;
export const PAGE_SIZE = 30;
export const MAX_LIMIT = 100;

const hidden = () => typeof document !== "undefined" && document.visibilityState === "hidden";

export class LocalList<T> {
  private snap: LocalListSnapshot<T> = {
    enabled: null,
    error: null,
    items: [],
    notice: null,
    status: "idle",
    total: 0,
    boxText: "",
    applied: "",
    loadingMore: false,
    searching: false,
  };
  private listeners = new Set<() => void>();
  private active = false;
  private gone = false;
  private inFlight = false;
  private token: object | null = null;
  private queued: "replace" | "refresh" | null = null;
  private failedMode: LoadMode | null = null;
  private itemsQuery: string | null = null;
  private timers: Record<"typing" | "quick" | "slow", ReturnType<typeof setTimeout> | null> = { typing: null, quick: null, slow: null };
  private lastStatus: { enabled: boolean; key: string; progress: number } | null = null;

  constructor(private readonly config: LocalListConfig<T>) {}

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => void this.listeners.delete(fn);
  };
  snapshot = () => this.snap;

  private set(patch: Partial<LocalListSnapshot<T>>) {
    const next = { ...this.snap, ...patch };
    next.searching = next.boxText.trim() !== next.applied || (next.applied !== "" && (next.status === "loading" || next.status === "idle"));
    this.snap = next;
    for (const fn of this.listeners) fn();
  }

  private timer(name: keyof LocalList<T>["timers"], ms: number, run: () => void, restart: boolean) {
    if (this.timers[name] !== null) {
      if (!restart) return;
      clearTimeout(this.timers[name]!);
    }
    this.timers[name] = setTimeout(() => {
      this.timers[name] = null;
      run();
    }, ms);
  }

  private clearTimers() {
    for (const name of ["typing", "quick", "slow"] as const) {
      if (this.timers[name] !== null) clearTimeout(this.timers[name]!);
      this.timers[name] = null;
    }
  }

  setActive(active: boolean) {
    if (this.gone || active === this.active) return;
    this.active = active;
    if (active) {
      this.loadForQuery();
    } else {
      this.token = null;
      this.queued = null;
      this.clearTimers();
      if (this.snap.loadingMore) this.set({ loadingMore: false });
    }
  }

  dispose() {
    this.gone = true;
    this.active = false;
    this.token = null;
    this.queued = null;
    this.clearTimers();
    this.listeners.clear();
  }

  // The box's text; the trimmed text applies once it has been stable for the typing pause.
  type(text: string) {
    this.set({ boxText: text });
    this.timer("typing", TYPING_PAUSE_MS, () => this.apply(this.snap.boxText.trim()), true);
  }

  private apply(query: string) {
    if (query === this.snap.applied) {
      this.set({});
      return;
    }
    this.set({ applied: query });
    this.loadForQuery();
  }

  private clearQuery() {
    if (this.timers.typing !== null) clearTimeout(this.timers.typing);
    this.timers.typing = null;
    const changed = this.snap.applied !== "";
    this.set({ boxText: "", applied: "" });
    if (changed) this.loadForQuery();
  }

  // The box emptied by the page (the open-screenshot request).
  clearSearch() {
    this.clearQuery();
  }

  private loadForQuery() {
    if (!this.active) return;
    void this.load(this.itemsQuery === this.snap.applied && this.snap.status === "ready" ? "refresh" : "replace");
  }

  quickRefresh() {
    if (!this.active || hidden()) return;
    this.timer("quick", QUICK_REFRESH_MS, () => void this.load("refresh"), false);
  }

  // What the list takes from each search status.
  onStatus(enabled: boolean, key: string, progress: number) {
    const last = this.lastStatus;
    this.lastStatus = { enabled, key, progress };
    if (!this.active) return;
    if (last && last.enabled && !enabled) this.clearQuery();
    const readyDiffers = this.snap.status === "ready" && this.snap.enabled !== null && this.snap.enabled !== enabled;
    if ((last !== null && (last.enabled !== enabled || last.key !== key)) || readyDiffers) this.quickRefresh();
    if (last && last.progress !== progress && this.snap.applied !== "" && !hidden()) {
      this.timer("slow", SLOW_REFRESH_MS, () => void this.load("refresh"), false);
    }
  }

  retry() {
    if (this.failedMode === "more" && this.snap.items.length > 0) {
      this.set({ error: null });
      void this.load("more");
    } else {
      void this.load("replace");
    }
  }

  // After a delete went through.
  remove(id: string) {
    this.token = null;
    const items = this.snap.items.filter((i) => this.config.idOf(i) !== id);
    const removed = this.snap.items.length - items.length;
    this.set({ items, total: Math.max(0, this.snap.total - removed), loadingMore: false });
    void this.load("refresh");
  }

  // The sentinel after the last card came near the visible area.
  more() {
    const s = this.snap;
    if (s.items.length >= s.total || s.loadingMore || s.status !== "ready" || s.error !== null) return;
    void this.load("more");
  }

  async load(mode: LoadMode): Promise<void> {
    if (this.gone || !this.active) return;
    if (mode === "replace") {
      this.token = null;
      this.set({ error: null, items: [], notice: null, status: "loading", total: 0, loadingMore: false });
    }
    if (this.inFlight) {
      if (mode === "replace") this.queued = "replace";
      else if (mode === "refresh" && this.queued === null) this.queued = "refresh";
      return;
    }
    if (mode === "more" && (this.snap.error !== null || this.snap.items.length >= this.snap.total)) return;
    const token = {};
    this.token = token;
    this.inFlight = true;
    const query = this.snap.applied;
    if (mode === "replace") this.itemsQuery = query;
    if (mode === "more") this.set({ loadingMore: true });
    const current = () => this.token === token && !this.gone;
    try {
      const answer =
        mode === "more"
          ? await this.fetchMore(query, this.snap.items)
          : await this.fetchFirst(query, mode === "refresh" ? Math.max(PAGE_SIZE, this.snap.items.length) : PAGE_SIZE, current);
      if (current()) {
        this.failedMode = null;
        if (mode !== "more") this.itemsQuery = query;
        this.set({
          enabled: answer.enabled,
          error: null,
          items: answer.items,
          notice: answer.error,
          status: "ready",
          total: answer.total,
        });
        if (!answer.enabled && this.snap.applied !== "") this.clearQuery();
      }
    } catch (error) {
      if (current()) {
        recordDebugLog("warn", this.config.category, this.config.failureMessage, { error: errorMessage(error, ""), mode });
        this.failedMode = mode;
        const text = errorMessage(error, "");
        this.set({
          error: friendlyErrorText(text.trim() === "" ? this.config.failureText : text),
          status: this.snap.items.length > 0 ? "ready" : "failed",
        });
      }
    } finally {
      this.inFlight = false;
      if (this.token === token) {
        this.token = null;
        if (this.snap.loadingMore) this.set({ loadingMore: false });
      }
      const next = this.queued;
      this.queued = null;
      if (next && !this.gone && this.active) void this.load(next);
    }
  }

  private merge(held: T[], more: T[]): T[] {
    const ids = new Set(held.map((i) => this.config.idOf(i)));
    const out = held.slice();
    for (const item of more) {
      const id = this.config.idOf(item);
      if (ids.has(id)) continue;
      ids.add(id);
      out.push(item);
    }
    return out;
  }

  private async fetchFirst(query: string, n: number, current: () => boolean): Promise<ListAnswer<T>> {
    const first = await this.config.search(query, Math.min(n, MAX_LIMIT), 0);
    let items = this.merge([], first.items);
    let answer = first;
    let added = items.length;
    while (added > 0 && current() && items.length < n && items.length < answer.total) {
      answer = await this.config.search(query, Math.min(n - items.length, MAX_LIMIT), items.length);
      const before = items.length;
      items = this.merge(items, answer.items);
      added = items.length - before;
    }
    return { ...answer, items };
  }

  private async fetchMore(query: string, held: T[]): Promise<ListAnswer<T>> {
    const answer = await this.config.search(query, PAGE_SIZE, held.length);
    return { ...answer, items: this.merge(this.snap.items, answer.items) };
  }
}
