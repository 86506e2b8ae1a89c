import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok, type FakeAnswer, type FakeBridgeHandle } from "../../../testing/fakeBridge";
import { flushTimers, renderPage, unmountPage } from "../../../testing/renderPage";
import { EDITOR_SETTINGS_KEY } from "../../../lib/screenshotEditorSettings";
import { ScreenshotSettingsView } from "./ScreenshotSettingsView";

export const SETTINGS = {
  autoHideSeconds: 10,
  defaultActions: { copyImage: true, saveOffline: true, upload: false },
  filenameTemplate: "Quillo Screenshot {yyyy}-{MM}-{dd} at {HH}.{mm}.{ss}",
  format: "png",
  includeWatermark: true,
  offlineFolder: "/home/ada/Desktop",
  offlineSearchEnabled: false,
  shortcuts: { enabled: true, fullScreen: "CommandOrControl+Shift+Digit3", region: "CommandOrControl+Shift+Digit4", scrolling: "CommandOrControl+Shift+Digit6", recording: "CommandOrControl+Shift+Digit5" },
};
export const STATUS = {
  fullScreen: { label: "Ctrl+Shift+3", registered: true, error: null },
  region: { label: "Ctrl+Shift+4", registered: true, error: null },
  scrolling: { label: "Ctrl+Shift+6", registered: false, error: "Shortcut is already assigned in Quillo." },
  recording: { label: "Ctrl+Shift+5", registered: true, error: null },
};

let container: HTMLElement | null = null;
let bridge: FakeBridgeHandle;

const flush = flushTimers;

async function mount(answers: Record<string, FakeAnswer | FakeAnswer[]> = {}, delays: Record<string, number> = {}) {
  bridge = fakeBridge(
    {
      get_screenshot_settings: ok(SETTINGS),
      get_screenshot_shortcut_status: ok(STATUS),
      ...answers,
    },
    { delays },
  );
  container = await renderPage(<ScreenshotSettingsView />);
}

const text = () => container!.textContent ?? "";
const byLabel = (label: string) =>
  [...container!.querySelectorAll<HTMLElement>("button,[role=switch],[role=radio]")].find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === label || b.id && container!.querySelector(`label[for="${b.id}"]`)?.textContent?.trim() === label,
  );
const row = (name: string) => container!.querySelector<HTMLElement>(`[data-shortcut="${name}"]`)!;
const rowButton = (name: string) => row(name).querySelector("button")!;
const updates = () => bridge.callsOf("update_screenshot_settings").map((c) => c.args.patch);

async function click(el: Element | undefined | null) {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
  await flush();
}

async function key(init: KeyboardEventInit) {
  await act(async () => {
    window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
});
afterEach(() => {
  unmountPage();
  vi.useRealTimers();
});

describe("ScreenshotSettingsView", { timeout: 20_000 }, () => {
  it("shows placeholders while loading, then every section with the stored values", async () => {
    await mount({}, { get_screenshot_settings: 500 });
    expect(container!.querySelector('[aria-label="Loading screenshot settings"]')).not.toBeNull();
    await flush(600);
    for (const title of ["Capture actions", "Offline search", "Markup editor", "Watermark", "Screenshot folder", "Preview auto-hide", "Shortcuts"]) {
      expect(text()).toContain(title);
    }
    expect(container!.querySelector("[data-testid=screenshot-folder]")!.textContent).toBe("/home/ada/Desktop");
    expect(row("fullScreen").textContent).toContain("Ctrl+Shift+3");
    expect(row("scrolling").textContent).toContain("Unavailable");
    expect(row("region").textContent).not.toContain("Unavailable");
  });

  it("a failed load offers Try again", async () => {
    await mount({ get_screenshot_settings: [fail("settings.json is unreadable"), ok(SETTINGS)] });
    expect(text()).toContain("Screenshot settings couldn’t be loaded");
    expect(text()).toContain("settings.json is unreadable");
    await click(byLabel("Try again"));
    expect(text()).toContain("Capture actions");
  });

  it("each switch sends only its own field, and the status is read after the save", async () => {
    await mount({ update_screenshot_settings: ok({ ...SETTINGS, defaultActions: { ...SETTINGS.defaultActions, upload: true } }) });
    await click(byLabel("Upload to Quillo"));
    expect(updates()).toEqual([{ defaultActions: { upload: true } }]);
    expect(bridge.callsOf("get_screenshot_shortcut_status")).toHaveLength(2);
    await click(byLabel("Include Quillo watermark"));
    await click(byLabel("20s"));
    expect(updates().slice(1)).toEqual([{ includeWatermark: false }, { autoHideSeconds: 20 }]);
  });

  it("two quick changes: the first answer does not overwrite the second change", async () => {
    await mount(
      {
        update_screenshot_settings: [ok({ ...SETTINGS, autoHideSeconds: 5 }), ok({ ...SETTINGS, autoHideSeconds: 30 })],
      },
      { update_screenshot_settings: 300 },
    );
    const chosen = () => container!.querySelector('[aria-label="Preview auto-hide"] [data-state=on]')?.textContent;
    await act(async () => byLabel("5s")!.click());
    await act(async () => byLabel("30s")!.click());
    expect(chosen()).toBe("30s");
    await flush(350);
    expect(chosen()).toBe("30s");
    await flush(400);
    expect(chosen()).toBe("30s");
  });

  it("a rejected shortcut shows the save alert and the stored values again", async () => {
    await mount({
      update_screenshot_settings: fail("Escape is reserved for cancelling captures."),
      get_screenshot_settings: ok(SETTINGS),
    });
    await click(rowButton("region"));
    expect(row("region").textContent).toContain("Press keys…");
    await key({ code: "ShiftLeft", key: "Shift", shiftKey: true });
    await key({ code: "KeyA", key: "a" });
    expect(row("region").textContent).toContain("Press keys…");
    expect(updates()).toEqual([]);
    await key({ code: "Digit7", key: "&", ctrlKey: true, shiftKey: true });
    expect(updates()).toEqual([{ shortcuts: { region: "CommandOrControl+Shift+Digit7" } }]);
    expect(text()).toContain("Screenshot settings couldn’t be saved");
    expect(text()).toContain("Escape is reserved for cancelling captures.");
    expect(bridge.callsOf("get_screenshot_settings")).toHaveLength(2);
    expect(row("region").textContent).toContain("Ctrl+Shift+4");
  });

  it("Escape stops listening without a change; with shortcuts off the rows cannot change and show no badge", async () => {
    await mount({
      update_screenshot_settings: ok({ ...SETTINGS, shortcuts: { ...SETTINGS.shortcuts, enabled: false } }),
      get_screenshot_shortcut_status: [
        ok(STATUS),
        ok(Object.fromEntries(Object.entries(STATUS).map(([k, v]) => [k, { ...v, registered: false, error: "Shortcuts are disabled." }]))),
      ],
    });
    await click(rowButton("fullScreen"));
    await key({ code: "Escape", key: "Escape" });
    expect(row("fullScreen").textContent).toContain("Ctrl+Shift+3");
    expect(updates()).toEqual([]);
    await click(byLabel("Enable shortcuts"));
    expect(updates()).toEqual([{ shortcuts: { enabled: false } }]);
    for (const name of ["fullScreen", "region", "scrolling", "recording"]) {
      expect(rowButton(name).disabled).toBe(true);
      expect(row(name).textContent).not.toContain("Unavailable");
    }
  });

  it("choosing the same folder again reports no setup item; a new one does", async () => {
    await mount({
      choose_screenshot_folder: ok("/home/ada/Desktop"),
      get_screenshot_settings: [ok(SETTINGS), ok(SETTINGS), ok({ ...SETTINGS, offlineFolder: "/home/ada/Pictures" })],
      analytics_state_apply: ok({ changed: true, state: {} }),
    });
    await click(byLabel("Choose folder"));
    const marks = () => bridge.callsOf("analytics_state_apply").filter((c) => (c.args.op as { op?: string }).op === "markSetupItem");
    expect(marks()).toHaveLength(0);
    await click(byLabel("Choose folder"));
    await flush(100);
    expect(container!.querySelector("[data-testid=screenshot-folder]")!.textContent).toBe("/home/ada/Pictures");
    // The mark goes out through the analytics module, which is loaded on first use.
    await vi.waitFor(() => expect(marks().map((c) => c.args.op)).toEqual([{ op: "markSetupItem", item: "default_output_set" }]), {
      timeout: 5000,
    });
  });

  it("the markup editor section edits the editor's stored record", async () => {
    localStorage.setItem(EDITOR_SETTINGS_KEY, JSON.stringify({ tool: "pen", strokeWidth: 5 }));
    await mount();
    expect(byLabel("Starting tool: Pen")).toBeTruthy();
    await click(byLabel("Thick"));
    await click(byLabel("Keep tool after drawing"));
    expect(JSON.parse(localStorage.getItem(EDITOR_SETTINGS_KEY)!)).toEqual({ tool: "pen", color: "red", strokeWidth: 8, fontSize: 32, keepToolAfterDrawing: false });
  });
});
