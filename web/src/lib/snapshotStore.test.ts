import { describe, expect, it } from "vitest";
import { createSnapshotStore } from "./snapshotStore";

describe("createSnapshotStore", () => {
  it("replaces the snapshot on each patch and tells the subscribers still listening", () => {
    const store = createSnapshotStore({ a: 1, b: "x" });
    const first = store.get();
    const heard: Array<[string, unknown]> = [];
    const stopOne = store.subscribe(() => heard.push(["one", store.get().a]));
    // A subscriber that leaves while being told does not stop the others hearing.
    const stopTwo = store.subscribe(() => {
      heard.push(["two", store.get().a]);
      stopTwo();
    });
    store.set({ a: 2 });
    store.set({ a: 3 });
    stopOne();
    store.set({ a: 4 });
    expect(heard).toEqual([["one", 2], ["two", 2], ["one", 3]]);
    expect(first).toEqual({ a: 1, b: "x" });
    expect(store.get()).toEqual({ a: 4, b: "x" });
    expect(store.get()).not.toBe(first);
  });
});
