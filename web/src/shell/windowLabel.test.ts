import { describe, expect, it } from "vitest";
import { currentWindowLabel, windowLabelFromSearch } from "./windowLabel";

describe("windowLabelFromSearch", () => {
  it.each([
    ["", null],
    ["?", null],
    ["?recordingId=abc", null],
    ["?window=recorder", "recorder"],
    ["?window=", ""],
    ["?window", ""],
    ["?window=zoom-editor&recordingId=a%2Fb", "zoom-editor"],
    ["?recordingId=x&window=screenshot-editor", "screenshot-editor"],
    ["?window=a%20b", "a b"],
    ["?window=first&window=second", "first"],
    ["?Window=recorder", null],
  ])("%j gives %j", (search, expected) => {
    expect(windowLabelFromSearch(search)).toBe(expected);
  });
});

describe("currentWindowLabel", () => {
  it("reads the label from the page's own URL", () => {
    window.history.replaceState(null, "", "/index.html?window=capture-picker");
    expect(currentWindowLabel()).toBe("capture-picker");
    window.history.replaceState(null, "", "/index.html");
    expect(currentWindowLabel()).toBeNull();
  });
});
