import { describe, expect, it } from "vitest";
import { DEFAULT_EDITOR_SETTINGS, EDITOR_SETTINGS_KEY, parseEditorSettings, writeEditorSettings } from "./screenshotEditorSettings";

describe("markup editor settings record", () => {
  it.each([
    [null, DEFAULT_EDITOR_SETTINGS],
    ["not json", DEFAULT_EDITOR_SETTINGS],
    ["[1,2]", DEFAULT_EDITOR_SETTINGS],
    [
      JSON.stringify({ tool: "pen", color: "blue", strokeWidth: 5, fontSize: 48, keepToolAfterDrawing: "no" }),
      { ...DEFAULT_EDITOR_SETTINGS, tool: "pen", color: "blue", fontSize: 48 },
    ],
    [JSON.stringify({ tool: "lasso", color: "#ff0000", strokeWidth: 8, keepToolAfterDrawing: false }), { ...DEFAULT_EDITOR_SETTINGS, strokeWidth: 8, keepToolAfterDrawing: false }],
  ])("reads %s field by field", (text, expected) => {
    expect(parseEditorSettings(text)).toEqual(expected);
  });

  it("a write merges into the record stored just before", () => {
    const store = new Map<string, string>([[EDITOR_SETTINGS_KEY, JSON.stringify({ tool: "text", color: "green" })]]);
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    writeEditorSettings({ strokeWidth: 2 }, storage);
    expect(JSON.parse(store.get(EDITOR_SETTINGS_KEY)!)).toEqual({ ...DEFAULT_EDITOR_SETTINGS, tool: "text", color: "green", strokeWidth: 2 });
  });
});
