import { describe, expect, it } from "vitest";
import {
  EMPTY_STACK,
  autoHideDelayMs,
  createLayoutQueue,
  mergeArtifact,
  previewUrl,
  readArtifact,
  readHistory,
  readSignIn,
  rememberId,
  removeCard,
  shareUrlOf,
  showHistory,
  type ScreenshotArtifact,
  type StackState,
} from "./stack";
import { artifactRecord } from "../../testing/screenshotArtifact";

const artifact = (id: string, over: Record<string, unknown> = {}): ScreenshotArtifact => readArtifact(artifactRecord(id, over))!;

const ids = (s: StackState) => s.cards.map((c) => c.artifactId);
const pile = (...list: string[]) => list.reduce((s, id) => mergeArtifact(s, artifact(id)).stack, EMPTY_STACK);

describe("the card stack", () => {
  it("puts new cards on top and pushes the sixth-newest out for good", () => {
    const s = pile("a", "b", "c", "d", "e", "f");
    expect(ids(s)).toEqual(["f", "e", "d", "c", "b"]);
    expect(s.overflow).toEqual(["a"]);
    const late = mergeArtifact(s, artifact("a", { uploadState: { state: "uploaded", screenshotId: "s", shareUrl: "https://q/s" } }));
    expect(late.kind).toBe("ignored");
    expect(late.stack).toBe(s);
  });

  it("grows only for a new card, and replaces a shown one in place", () => {
    const s = pile("a", "b");
    const again = mergeArtifact(s, artifact("a", { byteSize: 5 }));
    expect(again).toMatchObject({ kind: "replaced", grew: false });
    expect(ids(again.stack)).toEqual(["b", "a"]);
    expect(again.stack.cards[1]!.byteSize).toBe(5);
    expect(mergeArtifact(s, artifact("c")).grew).toBe(true);
    expect(mergeArtifact(pile("a", "b", "c", "d", "e"), artifact("f")).grew).toBe(false);
  });

  it.each([
    ["uploading", { state: "uploading" }],
    ["failed", { state: "failed", error: "late" }],
    ["idle", { state: "idle" }],
  ])("a late %s event keeps an uploaded card uploaded with its link", (_name, state) => {
    const uploaded = { uploadState: { state: "uploaded", screenshotId: "srv1", shareUrl: "https://quillo.app/s/srv1" }, actions: { uploaded: true } };
    const s = mergeArtifact(EMPTY_STACK, artifact("a", uploaded)).stack;
    const after = mergeArtifact(s, artifact("a", { uploadState: state, byteSize: 7 })).stack.cards[0]!;
    expect(after.uploadState).toEqual(uploaded.uploadState);
    expect(after.actions.uploaded).toBe(true);
    expect(after.byteSize).toBe(7);
    expect(shareUrlOf(after)).toBe("https://quillo.app/s/srv1");
  });

  it("a removed card stays away until a capture history brings it back", () => {
    let s = removeCard(pile("a", "b"), "a");
    expect(ids(s)).toEqual(["b"]);
    expect(mergeArtifact(s, artifact("a")).kind).toBe("ignored");
    s = showHistory([artifact("a"), artifact("b"), artifact("c"), artifact("d"), artifact("e"), artifact("f")])!;
    expect(ids(s)).toEqual(["a", "b", "c", "d", "e"]);
    expect(s.dismissed).toEqual([]);
    expect(showHistory([])).toBeNull();
  });

  it("remembers at most 100 ids, moving a repeated one to the newest end", () => {
    let list: string[] = [];
    for (let i = 0; i < 105; i++) list = rememberId(list, `id${i}`);
    expect(list).toHaveLength(100);
    expect(list[0]).toBe("id5");
    list = rememberId(list, "id5");
    expect(list.at(-1)).toBe("id5");
    expect(list[0]).toBe("id6");
  });

  it("reads the history payload and skips records without an id", () => {
    expect(readHistory({ artifacts: [{ artifactId: "a" }, { nope: 1 }, { artifactId: " " }] }).map((a) => a.artifactId)).toEqual(["a"]);
    expect(readHistory(null)).toEqual([]);
  });
});

describe("card details", () => {
  it.each([
    [{ shareUrl: "https://q/a" }, "https://q/a"],
    [{ shareUrl: "", uploadState: { state: "uploaded", screenshotId: "s", shareUrl: "https://q/u" } }, "https://q/u"],
    [{ shareUrl: null, uploadState: { state: "uploaded", screenshotId: "s", shareUrl: "" } }, null],
    [{ shareUrl: null, uploadState: { state: "uploading" } }, null],
  ])("share link of %j is %s", (over, expected) => {
    expect(shareUrlOf(artifact("a", over))).toBe(expected);
  });

  it("previews through the asset scheme with a version that follows the upload state", () => {
    const a = artifact("shot 1", { tempPath: "/tmp/Temporary/shot 1#?.png" });
    expect(previewUrl(a)).toBe(`asset://localhost/tmp/Temporary/shot%201%23%3F.png?v=${encodeURIComponent("shot 1:2026-12-17T10:00:00.000Z:idle")}`);
    expect(previewUrl(artifact("b", { uploadState: { state: "uploading" } }))).toMatch(/%3Auploading$/);
    expect(previewUrl(artifact("c", { tempPath: null }))).toBeNull();
  });

  it.each([
    [`native-v1:${"ab".repeat(32)}`, true],
    [`  native-v1:${"ab".repeat(32)}\n`, true],
    [`native-v1:${"AB".repeat(32)}`, false],
    [`native-v1:${"ab".repeat(31)}`, false],
    ["qk_live_raw_key", false],
    [null, false],
  ])("credential %j counts as signed in: %s", (stored, signedIn) => {
    const signIn = readSignIn({ getItem: () => stored });
    expect(signIn.signedIn).toBe(signedIn);
    if (!signIn.signedIn) expect(signIn.message).toBe("Sign in to upload screenshots.");
  });

  it.each([
    [0, 2000],
    [1, 2000],
    [2, 2000],
    [30, 30000],
    [Number.NaN, 10000],
  ])("auto-hide of %s s waits %s ms", (seconds, ms) => {
    expect(autoHideDelayMs(seconds)).toBe(ms);
  });
});

describe("layout queue", () => {
  it("sends each request after the previous one finished, failures included", async () => {
    const log: string[] = [];
    const pending: Array<() => void> = [];
    const failures: number[] = [];
    const send = (n: number) =>
      new Promise<void>((resolve, reject) => {
        log.push(`start ${n}`);
        pending.push(() => {
          log.push(`end ${n}`);
          if (n === 1) reject(new Error("no window"));
          else resolve();
        });
      });
    const queue = createLayoutQueue(send, (n) => failures.push(n));
    void queue(1);
    void queue(2);
    const last = queue(0);
    await Promise.resolve();
    expect(log).toEqual(["start 1"]);
    while (pending.length) {
      pending.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    await last;
    expect(log).toEqual(["start 1", "end 1", "start 2", "end 2", "start 0", "end 0"]);
    expect(failures).toEqual([1]);
  });
});
