import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LocalList, type ListAnswer } from "./localList";

interface Call {
  query: string;
  limit: number;
  offset: number;
  resolve: (a: ListAnswer<string>) => void;
  reject: (e: unknown) => void;
}

// A list whose search calls wait until the test answers them.
function harness() {
  const calls: Call[] = [];
  const list = new LocalList<string>({
    search: (query, limit, offset) => new Promise((resolve, reject) => calls.push({ query, limit, offset, resolve, reject })),
    idOf: (s) => s,
    category: "test",
    failureMessage: "failed",
    failureText: "Could not search.",
  });
  const page = (from: number, count: number) => Array.from({ length: count }, (_, i) => `id${from + i}`);
  const answer = (call: Call, items: string[], total: number, extra: Partial<ListAnswer<string>> = {}) =>
    call.resolve({ enabled: true, items, total, error: null, ...extra });
  return { calls, list, page, answer };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("LocalList", () => {
  it("typing applies one query after the pause, and a slower answer of a superseded query is dropped", async () => {
    const { calls, list, answer } = harness();
    list.setActive(true);
    answer(calls[0]!, ["a", "b"], 2);
    await settle();
    for (const text of ["r", "re", "rev"]) {
      list.type(text);
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(calls).toHaveLength(1);
    expect(list.snapshot().searching).toBe(true);
    expect(list.snapshot().items).toEqual(["a", "b"]);
    await vi.advanceTimersByTimeAsync(150);
    expect(calls.map((c) => c.query)).toEqual(["", "rev"]);
    expect(list.snapshot()).toMatchObject({ items: [], status: "loading" });

    list.type("revenue");
    await vi.advanceTimersByTimeAsync(250);
    // The load of "rev" is still out: the new one waits behind it.
    expect(calls).toHaveLength(2);
    answer(calls[1]!, ["old"], 1);
    await settle();
    expect(list.snapshot().items).toEqual([]);
    expect(calls.map((c) => c.query)).toEqual(["", "rev", "revenue"]);
    answer(calls[2]!, ["new"], 1);
    await settle();
    expect(list.snapshot()).toMatchObject({ items: ["new"], status: "ready", applied: "revenue", searching: false });
  });

  it("a failed \"more\" keeps the items, and Try again loads more rather than the whole list", async () => {
    const { calls, list, page, answer } = harness();
    list.setActive(true);
    answer(calls[0]!, page(0, 30), 45);
    await settle();
    list.more();
    expect(list.snapshot().loadingMore).toBe(true);
    expect(calls[1]).toMatchObject({ limit: 30, offset: 30 });
    calls[1]!.reject("Could not access the local video index: disk I/O error");
    await settle();
    expect(list.snapshot()).toMatchObject({ status: "ready", error: "Could not access the local video index: disk I/O error", loadingMore: false });
    expect(list.snapshot().items).toHaveLength(30);
    list.more(); // not while an error is shown
    expect(calls).toHaveLength(2);
    list.retry();
    expect(calls[2]).toMatchObject({ limit: 30, offset: 30 });
    answer(calls[2]!, [...page(28, 2), ...page(30, 15)], 45);
    await settle();
    expect(list.snapshot().items).toEqual(page(0, 45));
    expect(list.snapshot().error).toBeNull();
  });

  it("a failed first load shows the failed state with the fallback text for an empty error", async () => {
    const { calls, list } = harness();
    list.setActive(true);
    calls[0]!.reject("");
    await settle();
    expect(list.snapshot()).toMatchObject({ status: "failed", error: "Could not search." });
  });

  it("a refresh reloads as many items as are shown, in calls of at most 100", async () => {
    const { calls, list, page, answer } = harness();
    list.setActive(true);
    answer(calls[0]!, page(0, 30), 500);
    await settle();
    for (let offset = 30; offset < 130; offset += 30) {
      list.more();
      answer(calls.at(-1)!, page(offset, 30), 500);
      await settle();
    }
    expect(list.snapshot().items).toHaveLength(150);
    list.quickRefresh();
    list.quickRefresh(); // one timer at a time
    await vi.advanceTimersByTimeAsync(150);
    const refresh = calls.slice(5);
    expect(refresh.map((c) => [c.limit, c.offset])).toEqual([[100, 0]]);
    answer(refresh[0]!, ["new", ...page(0, 99)], 501);
    await settle();
    expect(calls.slice(6).map((c) => [c.limit, c.offset])).toEqual([[50, 100]]);
    answer(calls[6]!, page(99, 50), 501);
    await settle();
    expect(list.snapshot().items).toEqual(["new", ...page(0, 149)]);
    expect(calls).toHaveLength(7);
  });

  it("while a load runs, replace wins over refresh in the queue and more is dropped", async () => {
    const { calls, list, answer } = harness();
    list.setActive(true);
    void list.load("refresh");
    void list.load("more");
    void list.load("replace");
    void list.load("refresh");
    answer(calls[0]!, ["a"], 1);
    await settle();
    expect(list.snapshot().items).toEqual([]); // the replace superseded it
    expect(calls).toHaveLength(2);
    answer(calls[1]!, ["b"], 1);
    await settle();
    expect(calls).toHaveLength(2);
    expect(list.snapshot().items).toEqual(["b"]);
  });

  it("search switched off while a query is applied empties the box and lists everything again", async () => {
    const { calls, list, answer } = harness();
    list.setActive(true);
    list.onStatus(true, "k", 0);
    answer(calls[0]!, ["a", "b"], 2);
    await settle();
    list.type("rev");
    await vi.advanceTimersByTimeAsync(250);
    answer(calls[1]!, ["a"], 1);
    await settle();
    list.onStatus(false, "k", 0);
    expect(list.snapshot()).toMatchObject({ boxText: "", applied: "" });
    expect(calls.at(-1)!.query).toBe("");
    answer(calls.at(-1)!, ["a", "b"], 2, { enabled: false });
    await settle();
    expect(list.snapshot()).toMatchObject({ enabled: false, items: ["a", "b"], applied: "" });
    // An answer saying search is off does the same on its own.
    list.onStatus(true, "k", 0);
    await vi.advanceTimersByTimeAsync(150);
    answer(calls.at(-1)!, ["a", "b"], 2);
    await settle();
    list.type("x");
    await vi.advanceTimersByTimeAsync(250);
    answer(calls.at(-1)!, [], 0, { enabled: false, error: "Enable offline search in Settings to search screenshots." });
    await settle();
    expect(list.snapshot().applied).toBe("");
    expect(calls.at(-1)!.query).toBe("");
  });

  it("index progress during a search refreshes at most every 2 seconds; an inactive list loads nothing", async () => {
    const { calls, list, answer } = harness();
    list.setActive(true);
    list.onStatus(true, "k", 1);
    answer(calls[0]!, [], 0);
    await settle();
    list.type("rev");
    await vi.advanceTimersByTimeAsync(250);
    answer(calls[1]!, ["a"], 1);
    await settle();
    list.onStatus(true, "k", 2);
    await vi.advanceTimersByTimeAsync(1000);
    list.onStatus(true, "k", 3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(calls).toHaveLength(3);
    answer(calls[2]!, ["a", "b"], 2);
    await settle();
    list.setActive(false);
    list.quickRefresh();
    list.type("more");
    await vi.advanceTimersByTimeAsync(5000);
    expect(calls).toHaveLength(3);
  });

  it("removing an item lowers the total and refreshes, dropping the load that was running", async () => {
    const { calls, list, answer } = harness();
    list.setActive(true);
    answer(calls[0]!, ["a", "b", "c"], 3);
    await settle();
    list.quickRefresh();
    await vi.advanceTimersByTimeAsync(150);
    list.remove("b");
    expect(list.snapshot()).toMatchObject({ items: ["a", "c"], total: 2 });
    answer(calls[1]!, ["a", "b", "c"], 3);
    await settle();
    expect(list.snapshot().items).toEqual(["a", "c"]);
    answer(calls[2]!, ["a", "c"], 2);
    await settle();
    expect(list.snapshot()).toMatchObject({ items: ["a", "c"], total: 2 });
  });
});
