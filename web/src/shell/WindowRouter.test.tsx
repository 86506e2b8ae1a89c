import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { TooltipProvider } from "../components/Tooltip";
import { appForLabel, WINDOW_APPS, WindowRouter } from "./WindowRouter";
import { fakeBridge } from "../testing/fakeBridge";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let container: HTMLElement | null = null;

async function mountAt(search: string) {
  window.history.replaceState(null, "", `/index.html${search}`);
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  // The page start wraps every app in the tooltip provider.
  await act(async () =>
    root!.render(
      <TooltipProvider>
        <WindowRouter />
      </TooltipProvider>,
    ),
  );
  return container;
}

async function settle(el: HTMLElement) {
  for (let i = 0; i < 1000 && !el.querySelector("[data-app]"); i++) {
    await act(async () => new Promise((r) => setTimeout(r, 10)));
  }
}

// The main window's app pulls in the icon set and the primitives, whose first transform here
// takes seconds; load them once before the tests so their short waits measure the router.
beforeAll(async () => {
  await Promise.all([import("lucide-react"), import("radix-ui"), import("../components")]);
}, 120_000);

afterEach(() => {
  act(() => root?.unmount());
  container?.remove();
  root = null;
  container = null;
});

describe("WindowRouter", { timeout: 30_000 }, () => {
  it("has one app per window label and falls back to MainApp", () => {
    expect(Object.keys(WINDOW_APPS).sort()).toEqual(
      [
        "capture-bounds",
        "capture-picker",
        "menu-bar-popover",
        "recorder",
        "recorder-camera",
        "recording-overlay",
        "screenshot-actions",
        "screenshot-editor",
        "scrolling-capture-controls",
        "scrolling-capture-frame",
        "zoom-editor",
      ].sort(),
    );
    const main = appForLabel(null);
    for (const other of ["unknown", "", "Recorder", "toString", "__proto__", "screenshot-editor-1"]) {
      expect(appForLabel(other)).toBe(main);
    }
    expect(appForLabel("recorder")).toBe(WINDOW_APPS.recorder);
  });

  it("the main window shows the loading placeholder and the toast area, and says it mounted with its app", async () => {
    const bridge = fakeBridge();
    const el = await mountAt("");
    expect(bridge.mounted).toEqual([]);
    const status = el.querySelector('[role="status"]');
    expect(status?.getAttribute("aria-label")).toBe("Opening Quillo");
    expect(status?.getAttribute("aria-busy")).toBe("true");
    expect(status?.textContent).toContain("Opening Quillo…");
    expect(el.querySelector("[data-toast-area]")).not.toBeNull();
    await settle(el);
    expect(el.querySelector("[data-app]")?.getAttribute("data-app")).toBe("MainApp");
    // The placeholder is not the app: the hidden windows' pages wait for the app itself.
    expect(bridge.mounted).toEqual([null]);
  });

  it.each([
    ["?window=no-such-window", "MainApp"],
    ["?window=", "MainApp"],
    ["?window=recorder", "RecorderApp"],
    ["?window=zoom-editor", "ZoomEditorApp"],
    ["?window=scrolling-capture-controls", "ScrollingCaptureControlsApp"],
  ])("%s loads %s with no placeholder and no toast area", async (search, app) => {
    const el = await mountAt(search);
    expect(el.querySelector('[role="status"]')).toBeNull();
    expect(el.querySelector("[data-toast-area]")).toBeNull();
    await settle(el);
    expect(el.querySelector("[data-app]")?.getAttribute("data-app")).toBe(app);
    expect(el.querySelector("[data-toast-area]")).toBeNull();
  });

  it("the Tab key does nothing while mounted", async () => {
    await mountAt("?window=recorder");
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    document.body.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    const other = new KeyboardEvent("keydown", { key: "a", bubbles: true, cancelable: true });
    document.body.dispatchEvent(other);
    expect(other.defaultPrevented).toBe(false);
  });
});
