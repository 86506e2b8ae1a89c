import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const setHidden = (hidden: boolean) => Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });

afterEach(() => {
  setHidden(false);
  document.body.innerHTML = "";
  vi.resetModules();
});

describe("card images", () => {
  // The window's page loads while the window is still hidden (it maps once the page has mounted);
  // the cards that come later, with the window shown, load their images.
  it("load in a page that started hidden and was shown before any card", async () => {
    setHidden(true);
    const { CloudImage } = await import("./CloudImage");
    setHidden(false);
    const container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    await act(async () => {
      root.render(<CloudImage src="https://example.invalid/t.jpg" retries={0} onBroken={() => undefined} placeholder={<span />} />);
    });
    expect(container.querySelector("img")?.getAttribute("src")).toBe("https://example.invalid/t.jpg");
    act(() => root.unmount());
  });
});
