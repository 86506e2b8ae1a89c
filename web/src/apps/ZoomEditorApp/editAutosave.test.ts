import { describe, expect, it } from "vitest";
import { EditAutosave, lostEditsNotice, SAVE_FAILED_NOTICE, type EditStore, type Notice, type SaveOutcome } from "./editAutosave";
import type { EditDocumentAnswer } from "./editDocument";

// A store whose saves finish only when the test says so, and timers the test fires by hand.
function setup(loads: Record<string, EditDocumentAnswer> = {}) {
  const saves: { takeId: string; text: string; finish: (o: SaveOutcome) => void }[] = [];
  const disk: Record<string, string> = {};
  const store: EditStore = {
    load: async (takeId) => loads[takeId] ?? (disk[takeId] !== undefined ? { ok: true, text: disk[takeId]! } : { ok: true, text: null }),
    save: (takeId, text) =>
      new Promise<SaveOutcome>((resolve) =>
        saves.push({
          takeId,
          text,
          finish: (o) => {
            if (o.ok) disk[takeId] = text;
            resolve(o);
          },
        }),
      ),
  };
  const notices: Notice[] = [];
  const logs: string[] = [];
  let timer: (() => void) | null = null;
  const autosave = new EditAutosave(store, {
    notify: (n) => notices.push(n),
    log: (_level, message) => logs.push(message),
    setTimer: (cb) => (timer = cb),
    clearTimer: () => (timer = null),
  });
  const fire = () => {
    const t = timer;
    timer = null;
    t?.();
  };
  const open = async (takeId: string, text = "base") => {
    const reading = await autosave.load(takeId, 10_000);
    autosave.loaded(takeId, text, reading);
    return reading;
  };
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { autosave, saves, disk, notices, logs, fire, open, tick, hasTimer: () => timer !== null };
}

describe("edit autosave", () => {
  it("an unchanged document writes nothing; a change saves after the timer", async () => {
    const s = setup();
    await s.open("a");
    s.autosave.changed("base");
    expect(s.hasTimer()).toBe(false);
    s.autosave.changed("one");
    s.autosave.changed("two");
    expect(s.saves).toHaveLength(0);
    s.fire();
    await s.tick();
    expect(s.saves.map((x) => x.text)).toEqual(["two"]);
  });

  it("going back to the baseline drops the pending save", async () => {
    const s = setup();
    await s.open("a");
    s.autosave.changed("one");
    s.autosave.changed("base");
    expect(s.hasTimer()).toBe(false);
    await s.autosave.flush();
    expect(s.saves).toHaveLength(0);
  });

  it("saves run one after another and the saved text becomes the baseline", async () => {
    const s = setup();
    await s.open("a");
    s.autosave.changed("one");
    s.autosave.flush();
    s.autosave.changed("two");
    s.autosave.flush();
    await s.tick();
    expect(s.saves.map((x) => x.text)).toEqual(["one"]);
    s.saves[0]!.finish({ ok: true });
    await s.tick();
    expect(s.saves.map((x) => x.text)).toEqual(["one", "two"]);
    s.saves[1]!.finish({ ok: true });
    await s.autosave.drained();
    // While a save runs, going back to the old baseline still has to be written.
    s.autosave.changed("two");
    expect(s.hasTimer()).toBe(false);
  });

  it("a reopened take reads what the pending save wrote", async () => {
    const s = setup();
    await s.open("a");
    s.autosave.changed("edited");
    const reopening = s.open("a", "edited");
    await s.tick();
    expect(s.saves.map((x) => x.text)).toEqual(["edited"]);
    s.saves[0]!.finish({ ok: true });
    const reading = await reopening;
    expect(reading.document.kind).toBe("absent");
    expect(s.disk.a).toBe("edited");
  });

  it.each([
    ["a newer document", { ok: true as const, text: '{"version":2}' }],
    ["an unknown version", { ok: true as const, text: '{"version":0}' }],
    ["a failed load", { ok: false as const, error: "Edit document for b exists but is not a regular file." }],
  ])("%s is never overwritten and the page is told", async (_name, answer) => {
    const s = setup({ b: answer });
    await s.open("b");
    expect(s.autosave.autosaveOn).toBe(false);
    expect(s.notices).toHaveLength(1);
    s.autosave.changed("edited");
    await s.autosave.flush();
    expect(s.saves).toHaveLength(0);
  });

  it("reports the first failure per take, and a failed save of a closed take as lost", async () => {
    const s = setup();
    await s.open("a");
    s.autosave.changed("one");
    s.autosave.flush();
    await s.tick();
    s.saves[0]!.finish({ ok: false, error: "disk full" });
    await s.autosave.drained();
    s.autosave.changed("two");
    s.autosave.flush();
    await s.tick();
    s.saves[1]!.finish({ ok: false, error: "disk full" });
    await s.autosave.drained();
    expect(s.notices).toEqual([{ kind: "warning", message: SAVE_FAILED_NOTICE }]);
    expect(s.logs.filter((m) => m === "Could not save this take's edits")).toHaveLength(2);

    // Switching takes flushes; that save fails after the switch began.
    s.autosave.changed("three");
    const switching = s.open("c");
    await s.tick();
    s.saves[2]!.finish({ ok: false, error: "disk full" });
    await switching;
    expect(s.notices[1]).toEqual({ kind: "dataLoss", message: lostEditsNotice("a") });
  });
});
