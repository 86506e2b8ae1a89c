import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok, type FakeAnswer, type FakeBridgeHandle } from "../../testing/fakeBridge";
import MenuBarPopoverApp from "./MenuBarPopoverApp";
import { mergeScreenshotPatch, resetAccessCheckTurnForTests, storedKey } from "./popoverModel";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const REFERENCE = `native-v1:${"ab".repeat(32)}`;
const SETTINGS = {
  includeWatermark: true,
  defaultActions: { copyImage: true, saveOffline: false, upload: false },
  offlineFolder: "/home/ada/Pictures/Quillo",
  autoHideSeconds: 10,
};

let root: Root | null = null;
let container: HTMLElement | null = null;

async function flush(ms = 0) {
  await act(async () => {
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
    if (ms) await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
  });
}

async function mount(answers: Record<string, FakeAnswer | FakeAnswer[]> = {}, delays: Record<string, number> = {}) {
  const bridge = fakeBridge(
    {
      get_screenshot_settings: ok(SETTINGS),
      update_screenshot_settings: ok(SETTINGS),
      get_current_screenshot_shortcut_status: ok({
        recording: { registered: true, label: "Ctrl+Alt+R" },
        fullScreen: { registered: true, label: "Ctrl+Alt+3" },
        region: { registered: false, label: "Ctrl+Alt+4" },
        scrolling: { registered: true, label: "Ctrl+Alt+5" },
      }),
      set_screenshot_auth_context: ok(),
      set_recording_shortcut_context: ok(),
      check_access: ok({}),
      hide_menu_bar_popover_window: ok(),
      show_main_window: ok(),
      show_capture_picker_window: ok(),
      show_screenshot_capture_picker: ok(),
      show_screenshot_capture_picker_with_options: ok(null),
      capture_screenshot_full_screen: ok({}),
      set_recorder_bar_position: ok(),
      "shell:event.emit_to": ok(),
      ...answers,
    },
    { delays },
  );
  container = document.createElement("div");
  document.body.appendChild(container);
  root = createRoot(container);
  await act(async () => root!.render(<MenuBarPopoverApp />));
  await flush();
  return bridge;
}

const byText = (name: string) =>
  [...document.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name) as
    | HTMLButtonElement
    | undefined;
const tile = (name: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.includes(name)) as HTMLButtonElement;
const alert = () => document.querySelector('[role="alert"]')?.textContent ?? null;
const switchOf = (label: string) =>
  document.getElementById([...document.querySelectorAll("label")].find((l) => l.textContent?.includes(label))!.htmlFor) as HTMLButtonElement;

async function click(el: Element | undefined) {
  expect(el).toBeTruthy();
  await act(async () => {
    (el as HTMLElement).click();
  });
  await flush();
}

async function openTab(name: string) {
  const t = [...document.querySelectorAll('[role="tab"]')].find((e) => e.textContent?.includes(name)) as HTMLElement;
  await act(async () => {
    t.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
  });
  await flush();
}

// Holds the answers of one command; the test hands them out in any order.
function hold(command: string): ((answer: FakeAnswer) => void)[] {
  const handlers = (window as unknown as { webkit: { messageHandlers: { quillo: { postMessage: (m: { command: string }) => Promise<FakeAnswer> } } } })
    .webkit.messageHandlers;
  const real = handlers.quillo.postMessage;
  const held: ((answer: FakeAnswer) => void)[] = [];
  handlers.quillo.postMessage = (m) => {
    const answered = real(m);
    if (m.command !== command) return answered;
    return new Promise((resolve) => held.push(resolve));
  };
  return held;
}

const emitted = (bridge: FakeBridgeHandle, event: string) =>
  bridge.callsOf("shell:event.emit_to").filter((c) => c.args.event === event).map((c) => [c.args.target, c.args.payload]);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetAccessCheckTurnForTests();
});

afterEach(async () => {
  await act(async () => root?.unmount());
  container?.remove();
  root = null;
  vi.useRealTimers();
});

describe("popover model", () => {
  it("counts only a well-formed credential reference as the key", () => {
    const cases: [string | null, string][] = [
      [REFERENCE, REFERENCE],
      [null, ""],
      [` ${REFERENCE}`, ""],
      [`native-v1:${"AB".repeat(32)}`, ""],
      ["native-v1:abc", ""],
    ];
    for (const [stored, key] of cases) {
      if (stored === null) localStorage.removeItem("quillo.credential-reference");
      else localStorage.setItem("quillo.credential-reference", stored);
      expect(storedKey()).toBe(key);
    }
  });

  it("merges one default action without dropping the others", () => {
    expect(mergeScreenshotPatch(SETTINGS, { defaultActions: { upload: true } })?.defaultActions).toEqual({
      copyImage: true,
      saveOffline: false,
      upload: true,
    });
    expect(mergeScreenshotPatch(null, { includeWatermark: false })).toBeNull();
  });
});

describe("MenuBarPopoverApp", () => {
  it("signed out, the main button opens the main window and closes the popover", async () => {
    const bridge = await mount();
    const main = byText("Sign in to record");
    expect(byText("Open Quillo")).toBeUndefined();
    await click(main);
    expect(bridge.callsOf("show_main_window")).toHaveLength(1);
    expect(bridge.callsOf("hide_menu_bar_popover_window")).toHaveLength(1);
    expect(bridge.callsOf("show_capture_picker_window")).toHaveLength(0);
  });

  it("checks the account at most once a minute, also when there is no key to check", async () => {
    const bridge = await mount();
    expect(bridge.callsOf("check_access")).toHaveLength(0);
    expect(bridge.callsOf("set_screenshot_auth_context").at(-1)?.args.request).toEqual({
      accessKey: null,
      apiBaseUrl: "https://quillo.app",
    });
    localStorage.setItem("quillo.credential-reference", REFERENCE);
    await act(async () => window.dispatchEvent(new Event("focus")));
    await flush(30_000);
    expect(bridge.callsOf("check_access")).toHaveLength(0);
    await act(async () => window.dispatchEvent(new Event("focus")));
    await flush(30_000);
    await act(async () => window.dispatchEvent(new Event("focus")));
    await flush();
    expect(bridge.callsOf("check_access").map((c) => c.args.request)).toEqual([
      { accessKey: REFERENCE, apiBaseUrl: "https://quillo.app" },
    ]);
    expect(tile("Start recording")).toBeTruthy();
  });

  it("hides 120 ms after the focus goes, unless it comes back first", async () => {
    const bridge = await mount();
    await act(async () => window.dispatchEvent(new Event("blur")));
    await flush(60);
    await act(async () => window.dispatchEvent(new Event("focus")));
    await flush(500);
    expect(bridge.callsOf("hide_menu_bar_popover_window")).toHaveLength(0);
    await act(async () => window.dispatchEvent(new Event("blur")));
    await flush(120);
    expect(bridge.callsOf("hide_menu_bar_popover_window")).toHaveLength(1);
  });

  // The icon's second click hides the window and takes its focus; a third click soon after shows
  // it again, and the hide pending from that focus loss must not close the new showing.
  it.each([
    ["the focus goes, then the window hides", ["blur", "hidden"]],
    ["the window hides, then the focus goes", ["hidden", "blur"]],
  ])("a hide within the delay cancels the pending one: %s", async (_name, order) => {
    let visibility: DocumentVisibilityState = "visible";
    const spy = vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
    try {
      const bridge = await mount();
      for (const step of order) {
        if (step === "blur") await act(async () => window.dispatchEvent(new Event("blur")));
        else {
          visibility = "hidden";
          await act(async () => document.dispatchEvent(new Event("visibilitychange")));
        }
        await flush(20);
      }
      visibility = "visible";
      await act(async () => document.dispatchEvent(new Event("visibilitychange")));
      await flush(500);
      expect(bridge.callsOf("hide_menu_bar_popover_window")).toHaveLength(0);
    } finally {
      spy.mockRestore();
    }
  });

  it("starts a recording with the context before and after the picker", async () => {
    localStorage.setItem("quillo.credential-reference", REFERENCE);
    const bridge = await mount();
    await click(tile("Start recording"));
    const order = bridge.calls
      .map((c) => c.command)
      .filter((c) => ["set_recording_shortcut_context", "hide_menu_bar_popover_window", "show_capture_picker_window"].includes(c));
    expect(order.slice(-4)).toEqual([
      "set_recording_shortcut_context",
      "hide_menu_bar_popover_window",
      "show_capture_picker_window",
      "set_recording_shortcut_context",
    ]);
    expect(emitted(bridge, "desktop-access-key-updated")).toEqual([
      ["recorder", { accessKey: REFERENCE }],
      ["recorder", { accessKey: REFERENCE }],
    ]);
  });

  it("sends each tile's command and ignores clicks while an action runs", async () => {
    const bridge = await mount({}, { show_screenshot_capture_picker: 1000 });
    await openTab("Capture");
    expect(tile("Full screen").textContent).toContain("Ctrl+Alt+3");
    expect(tile("Area").textContent).not.toContain("Ctrl+Alt+4");
    await click(tile("Area"));
    expect(tile("Area").getAttribute("aria-busy")).toBe("true");
    await click(tile("Full screen"));
    expect(bridge.callsOf("capture_screenshot_full_screen")).toHaveLength(0);
    await flush(1000);
    await click(tile("Full screen"));
    await click(tile("Scrolling"));
    await click(tile("Extract text"));
    expect(bridge.callsOf("capture_screenshot_full_screen")[0]?.args.request).toEqual({
      accessKey: null,
      actions: null,
      apiBaseUrl: null,
      displayStrategy: "cursor",
    });
    expect(bridge.callsOf("show_screenshot_capture_picker_with_options").map((c) => c.args.options)).toEqual([
      { scrolling: true },
      { actions: { copyImage: false, saveOffline: null, upload: null, extractText: true }, hideObstructingWindows: null },
    ]);
    expect(bridge.callsOf("hide_menu_bar_popover_window")).toHaveLength(4);
  });

  it("reports a screenshot error without a message as \"Screenshot failed.\"", async () => {
    const bridge = await mount({ capture_screenshot_full_screen: fail("") });
    await openTab("Capture");
    await click(tile("Full screen"));
    expect(emitted(bridge, "quillo-screenshot-flow-error")).toEqual([["main", { message: "Screenshot failed." }]]);
    expect(alert()).toBe("Screenshot failed.");
    // The next action clears the banner.
    await click(tile("Area"));
    expect(alert()).toBeNull();
  });

  it("keeps the last settings change when an earlier answer arrives later", async () => {
    const bridge = await mount();
    const held = hold("update_screenshot_settings");
    await openTab("Settings");
    const choice = (label: string) => [...document.querySelectorAll('[role="radio"]')].find((e) => e.textContent === label) as HTMLElement;
    await click(choice("5s"));
    await click(choice("30s"));
    expect(choice("30s").getAttribute("aria-checked")).toBe("true");
    expect(bridge.callsOf("update_screenshot_settings").map((c) => c.args.patch)).toEqual([{ autoHideSeconds: 5 }, { autoHideSeconds: 30 }]);
    held[1]!(ok({ ...SETTINGS, autoHideSeconds: 30 }));
    await flush();
    held[0]!(ok({ ...SETTINGS, autoHideSeconds: 5 }));
    await flush();
    expect(choice("30s").getAttribute("aria-checked")).toBe("true");
    // A failure of the overtaken change shows its error but reloads nothing.
    const reloads = bridge.callsOf("get_screenshot_settings").length;
    await click(switchOf("Watermark"));
    await click(switchOf("Copy image"));
    held[2]!(fail("Could not save screenshot settings."));
    await flush();
    expect(alert()).toBe("Could not save screenshot settings.");
    expect(bridge.callsOf("get_screenshot_settings")).toHaveLength(reloads);
    held[3]!(ok(SETTINGS));
    await flush();
  });

  it("a failed change shows its error and reloads only when it is the latest", async () => {
    const bridge = await mount({ update_screenshot_settings: fail("Could not save screenshot settings.") });
    await openTab("Settings");
    const before = bridge.callsOf("get_screenshot_settings").length;
    await click(switchOf("Watermark"));
    expect(alert()).toBe("Could not save screenshot settings.");
    expect(bridge.callsOf("get_screenshot_settings")).toHaveLength(before + 1);
  });

  it("disables the screenshot settings while they cannot load", async () => {
    await mount({ get_screenshot_settings: fail("no settings") });
    await openTab("Settings");
    expect(alert()).toBe("Settings couldn't load.");
    for (const label of ["Watermark", "Copy image", "Save to folder", "Upload to Quillo"]) expect(switchOf(label).disabled).toBe(true);
    expect(byText("Choose")?.disabled).toBe(true);
  });

  it("drops the getter's shortcut answer once an event has arrived", async () => {
    const late = { recording: { registered: true, label: "Old" }, fullScreen: { registered: true, label: "Old" } };
    const bridge = await mount({ get_current_screenshot_shortcut_status: ok(late) }, { get_current_screenshot_shortcut_status: 500 });
    await act(async () =>
      bridge.push("screenshot-shortcut-status", { fullScreen: { registered: true, label: "Ctrl+Shift+3" }, recording: { registered: false, label: "" } }),
    );
    await flush(600);
    await openTab("Capture");
    expect(tile("Full screen").textContent).toContain("Ctrl+Shift+3");
  });
});
