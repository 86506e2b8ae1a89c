import { afterEach, describe, expect, it } from "vitest";
import { parseIntentRecord, readIntentRecord, refreshIntentRecord, resetIntentRecordForTests, subscribeIntentRecord, writeIntentRecord } from "./intentRecord";

afterEach(() => {
  resetIntentRecordForTests();
  localStorage.clear();
});

describe("intent record", () => {
  it.each([
    { text: null, record: { answered: false, intent: null, setupDismissed: false } },
    { text: "{broken", record: { answered: false, intent: null, setupDismissed: false } },
    { text: "[true]", record: { answered: false, intent: null, setupDismissed: false } },
    { text: '{"answered":"yes","intent":"memes","setupDismissed":1}', record: { answered: false, intent: null, setupDismissed: false } },
    { text: '{"answered":true,"intent":"tutorials","setupDismissed":true}', record: { answered: true, intent: "tutorials", setupDismissed: true } },
  ])("reads $text", ({ text, record }) => {
    expect(parseIntentRecord(text)).toEqual(record);
  });

  it("tells subscribers when another window's write is read, and not when nothing changed", () => {
    const heard: unknown[] = [];
    subscribeIntentRecord((r) => heard.push(r.intent));
    expect(readIntentRecord().intent).toBeNull();
    refreshIntentRecord();
    localStorage.setItem("quillo.intent", JSON.stringify({ answered: true, intent: "screenshots", setupDismissed: false }));
    refreshIntentRecord();
    writeIntentRecord({ setupDismissed: true });
    expect(heard).toEqual(["screenshots", "screenshots"]);
    expect(JSON.parse(localStorage.getItem("quillo.intent")!)).toEqual({ answered: true, intent: "screenshots", setupDismissed: true });
  });
});
