import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandError } from "../../../shell/errors";
import { classifyListError, createCloudList, NOT_FOUND, UNAVAILABLE, UNREACHABLE, type ListPage } from "./cloudList";

interface Item {
  id: string;
  link: string;
  v?: number;
}

// A fake web API: items by page, each page handed out by its cursor; the test can swap answers.
function fakeApi(pages: Item[][]) {
  const calls: Array<string | null> = [];
  let answer: (cursor: string | null) => Promise<ListPage<Item>> = async (cursor) => {
    const index = cursor === null ? 0 : Number(cursor.slice(1));
    return { items: pages[index] ?? [], nextCursor: index + 1 < pages.length ? `p${index + 1}` : null };
  };
  return {
    calls,
    setAnswer(next: typeof answer) {
      answer = next;
    },
    fetchPage: (cursor: string | null, limit: number) => {
      expect(limit).toBe(30);
      calls.push(cursor);
      return answer(cursor);
    },
  };
}

const items = (from: number, count: number, prefix = "r") => Array.from({ length: count }, (_, i) => ({ id: `${prefix}${from + i}`, link: `l${from + i}` }));

function makeList(api: ReturnType<typeof fakeApi>, keyProblem: () => string | null = () => null) {
  return createCloudList<Item>(
    {
      label: "Recordings request",
      idOf: (i) => i.id,
      same: (a, b) => a.id === b.id && a.link === b.link && a.v === b.v,
      linkOf: (i) => i.link,
      withLink: (i, fresh) => ({ ...i, link: fresh.link }),
      fetchPage: api.fetchPage,
      keyProblem,
    },
    undefined,
    () => false,
  );
}

const settle = () => vi.advanceTimersByTimeAsync(0);
const ids = (list: ReturnType<typeof makeList>) => list.getSnapshot().items.map((i) => i.id);
const transient = () => Promise.reject(new CommandError("Recordings request failed with HTTP 503."));

beforeEach(() => void vi.useFakeTimers());
afterEach(() => void vi.useRealTimers());

describe("cloud list", () => {
  it("pages 75 items by cursor as 30, 30 and 15, then stops asking", async () => {
    const api = fakeApi([items(0, 30), items(30, 30), items(60, 15)]);
    const list = makeList(api);
    list.activate("k");
    await settle();
    expect(list.getSnapshot()).toMatchObject({ status: "ready", nextCursor: "p1" });
    await list.loadMore();
    await list.loadMore();
    expect(ids(list)).toHaveLength(75);
    expect(list.getSnapshot().nextCursor).toBeNull();
    await list.loadMore();
    expect(api.calls).toEqual([null, "p1", "p2"]);
  });

  it("drops ids that a later page repeats, the first staying", async () => {
    const api = fakeApi([items(0, 3), [{ id: "r2", link: "other" }, ...items(3, 2)]]);
    const list = makeList(api);
    list.activate("k");
    await settle();
    await list.loadMore();
    expect(ids(list)).toEqual(["r0", "r1", "r2", "r3", "r4"]);
    expect(list.getSnapshot().items[2]!.link).toBe("l2");
  });

  it("a background load after two pages puts new items in front and keeps the third page's cursor", async () => {
    const pages = [items(0, 30), items(30, 30), items(60, 15)];
    const api = fakeApi(pages);
    const list = makeList(api);
    list.activate("k");
    await settle();
    await list.loadMore();
    pages[0] = [{ id: "new", link: "n" }, ...items(0, 29)];
    await list.load("background");
    expect(ids(list).slice(0, 2)).toEqual(["new", "r0"]);
    expect(ids(list)).toHaveLength(61);
    expect(list.getSnapshot().nextCursor).toBe("p2");
  });

  it("keeps the shown array when a refresh brings nothing new", async () => {
    const list = makeList(fakeApi([items(0, 3)]));
    list.activate("k");
    await settle();
    const before = list.getSnapshot().items;
    await list.load("background");
    expect(list.getSnapshot().items).toBe(before);
  });

  it("a 503 keeps the items of a list that has loaded; on a first load it is the list's error", async () => {
    const api = fakeApi([items(0, 3)]);
    const list = makeList(api);
    api.setAnswer(transient);
    list.activate("k");
    await settle();
    expect(list.getSnapshot()).toMatchObject({ status: "failed", error: UNAVAILABLE, items: [] });

    api.setAnswer(async () => ({ items: items(0, 3), nextCursor: null }));
    await list.load();
    api.setAnswer(transient);
    await list.load("background");
    expect(list.getSnapshot()).toMatchObject({ status: "ready", error: null });
    expect(ids(list)).toEqual(["r0", "r1", "r2"]);
    // Asked for by the user, the list stays but says why it is not fresh.
    await list.load();
    expect(list.getSnapshot()).toMatchObject({ status: "ready", error: UNAVAILABLE });
    expect(ids(list)).toHaveLength(3);
  });

  it("drops a load that began before an item action, and a key change empties the list", async () => {
    let release: (page: ListPage<Item>) => void = () => undefined;
    const api = fakeApi([items(0, 3)]);
    const list = makeList(api);
    list.activate("k");
    await settle();
    api.setAnswer(() => new Promise((r) => (release = r)));
    const pending = list.load();
    list.removeItem("r1");
    release({ items: items(0, 3), nextCursor: null });
    await pending;
    expect(ids(list)).toEqual(["r0", "r2"]);
    expect(list.getSnapshot().status).toBe("ready");

    list.deactivate();
    list.activate("other key");
    expect(list.getSnapshot().items).toEqual([]);
  });

  it("an unusable stored reference empties the list without asking", async () => {
    const api = fakeApi([items(0, 3)]);
    let problem: string | null = null;
    const list = makeList(api, () => problem);
    list.activate("k");
    await settle();
    problem = "Desktop key must be 256 characters or fewer.";
    await list.load();
    expect(list.getSnapshot()).toMatchObject({ status: "idle", items: [] });
    expect(api.calls).toEqual([null]);
  });

  it("refreshes in the background every 10 s, 2 s after the last load", async () => {
    const api = fakeApi([items(0, 3)]);
    const list = makeList(api);
    list.activate("k");
    await settle();
    await vi.advanceTimersByTimeAsync(10_000);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.calls).toHaveLength(2);
    list.scheduleRefresh();
    list.scheduleRefresh();
    await vi.advanceTimersByTimeAsync(1_900);
    expect(api.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(200);
    expect(api.calls).toHaveLength(3);
    list.deactivate();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(api.calls).toHaveLength(3);
  });

  it("a broken preview refetches its page at most once per 5 s and takes only changed links", async () => {
    const pages = [items(0, 30), items(30, 30)];
    const api = fakeApi(pages);
    const list = makeList(api);
    list.activate("k");
    await settle();
    await list.loadMore();
    api.calls.length = 0;
    pages[1] = pages[1]!.map((i) => (i.id === "r31" ? { ...i, link: "fresh" } : i));
    list.refreshPreview("r31");
    await settle();
    list.refreshPreview("r32");
    list.refreshPreview("r33");
    await settle();
    expect(api.calls).toEqual(["p1"]);
    expect(list.getSnapshot().items.find((i) => i.id === "r31")!.link).toBe("fresh");
    expect(list.getSnapshot().items.find((i) => i.id === "r32")!.link).toBe("l32");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(api.calls).toEqual(["p1", "p1"]);
  });
});

describe("list errors", () => {
  it.each([
    ["Recordings request failed with HTTP 503.", UNAVAILABLE, true],
    ["Recordings request failed with HTTP 504.", UNAVAILABLE, true],
    ["Recordings request failed with HTTP 500.", "Recordings request failed with HTTP 500.", false],
    ["Recordings request failed (curl exit 7): Failed to connect", UNREACHABLE, true],
    ["Recordings request failed (curl exit 3): bad URL", "Recordings request failed (curl exit 3): bad URL", false],
    ["Recordings request failed with HTTP 404.", NOT_FOUND, false],
    ["Recordings request failed with HTTP 401.", "Your session expired or access was denied. Sign in again and retry.", false],
    ["Screenshots request failed with HTTP 503.", "Screenshots request failed with HTTP 503.", false],
  ])("%s", (text, shown, isTransient) => {
    expect(classifyListError(new CommandError(text), "Recordings request")).toEqual({ text: shown, transient: isTransient });
  });
});
