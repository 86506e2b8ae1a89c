import { afterEach, describe, expect, it, vi } from "vitest";
import { onWindowShown } from "./windowShown";

function setVisibility(state: DocumentVisibilityState) {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
}

afterEach(() => setVisibility("visible"));

describe("onWindowShown", () => {
  const focus = () => window.dispatchEvent(new Event("focus"));
  const visibility = (state: DocumentVisibilityState) => () => {
    setVisibility(state);
    document.dispatchEvent(new Event("visibilitychange"));
  };
  it.each([
    ["focus", focus, 1],
    ["the page shown again", visibility("visible"), 1],
    ["the page hidden", visibility("hidden"), 0],
  ])("%s", (_name, happen, calls) => {
    const handler = vi.fn();
    const stop = onWindowShown(handler);
    happen();
    expect(handler).toHaveBeenCalledTimes(calls);
    stop();
    happen();
    expect(handler).toHaveBeenCalledTimes(calls);
  });
});
