import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok, type FakeAnswer, type FakeBridgeHandle } from "../../testing/fakeBridge";
import { flushTimers, renderPage, unmountPage } from "../../testing/renderPage";
import { artifactRecord, UPLOADED } from "../../testing/screenshotArtifact";
import ScreenshotActionsApp from "./ScreenshotActionsApp";

const REFERENCE = `native-v1:${"cd".repeat(32)}`;
const DRAG_PATH = "/home/u/.cache/app.quillo.desktop/screenshot-drag/a/1-a.png";

let container: HTMLElement | null = null;
let bridge: FakeBridgeHandle;
// The card under the system pointer as the poll sees it (null: none).
let cardUnderPointer: string | null = null;

const flush = flushTimers;

async function mount(
  answers: Record<string, FakeAnswer | FakeAnswer[]> = {},
  { signedIn = true, delays = {} as Record<string, number> } = {},
) {
  if (signedIn) localStorage.setItem("quillo.credential-reference", REFERENCE);
  bridge = fakeBridge({
    set_screenshot_stack_layout: ok(),
    get_latest_screenshot_artifact: ok(null),
    get_screenshot_settings: ok({ autoHideSeconds: 10 }),
    "shell:window.is_visible": ok(true),
    "shell:window.scale_factor": ok(1),
    "shell:window.inner_position": ok({ x: 1000, y: 500 }),
    "shell:window.cursor_position": ok({ x: 1080, y: 580 }),
    "shell:event.emit_to": ok(),
    "shell:drag.start_drag": ok({ result: "dropped" }),
    prepare_screenshot_drag_file: ok(DRAG_PATH),
    cleanup_old_screenshot_drag_files: ok(),
    show_main_window: ok(),
    ...answers,
  }, { delays });
  container = await renderPage(<ScreenshotActionsApp />);
}

const push = async (event: string, payload: unknown) => {
  await act(async () => bridge.push(event, payload));
  await flush();
};
const shot = (id: string, over: Record<string, unknown> = {}) => push("screenshot-artifact", artifactRecord(id, over));
const cardIds = () => [...container!.querySelectorAll<HTMLElement>("[data-card-id]")].map((c) => c.dataset.cardId);
const card = (id: string) => container!.querySelector<HTMLElement>(`[data-card-id="${id}"]`)!;
const button = (id: string, name: string) =>
  [...card(id).querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent?.trim()) === name) as HTMLButtonElement | undefined;
const status = (id: string) => card(id).querySelector("[data-testid=card-status]")?.textContent ?? null;
const layouts = () => bridge.callsOf("set_screenshot_stack_layout").map((c) => c.args.cardCount);

async function click(el: Element | undefined) {
  expect(el).toBeTruthy();
  await act(async () => (el as HTMLElement).click());
  await flush();
}

// Puts the system pointer over a card (or off every card) and lets the poll see it.
// On X11 the page also gets its own pointer events, which the test sends along.
async function pointerOver(id: string | null) {
  const before = cardUnderPointer;
  cardUnderPointer = id;
  await act(async () => {
    if (before && container?.querySelector(`[data-card-id="${before}"]`)) {
      card(before).dispatchEvent(new PointerEvent("pointerout", { bubbles: true, relatedTarget: id ? card(id) : document.body }));
    }
    if (id) card(id).dispatchEvent(new PointerEvent("pointerover", { bubbles: true, relatedTarget: document.body }));
  });
  await flush(200);
}

async function pointer(type: string, target: Element, x: number, y: number) {
  await act(async () => {
    target.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, screenX: x, screenY: y }));
  });
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  cardUnderPointer = null;
  document.elementsFromPoint = () => (cardUnderPointer && container ? [card(cardUnderPointer)] : []);
});
afterEach(() => {
  unmountPage();
  vi.useRealTimers();
});

describe("ScreenshotActionsApp", { timeout: 20_000 }, () => {
  it("fills itself with the latest capture and grows the window before the card renders, never hiding it first", async () => {
    await mount({ get_latest_screenshot_artifact: ok(artifactRecord("a")) });
    expect(cardIds()).toEqual(["a"]);
    // 1 at once on growth and 1 again from the change of count; no 0 for the empty first render,
    // which would hide a panel shown for this capture before the page had read it.
    expect(layouts()).toEqual([1, 1]);
    const img = card("a").querySelector("img")!;
    expect(img.getAttribute("src")).toMatch(/^asset:\/\/localhost\/home\/u\/.*\/a\.png\?v=a%3A/);
  });

  it("an empty start sends no layout, a slow read of the latest capture none before its card", async () => {
    await mount();
    expect(layouts()).toEqual([]);
    unmountPage();
    await mount({ get_latest_screenshot_artifact: ok(artifactRecord("slow")) }, { delays: { get_latest_screenshot_artifact: 300 } });
    expect(layouts()).toEqual([]);
    await flush(400);
    expect(cardIds()).toEqual(["slow"]);
    expect(layouts()).toEqual([1, 1]);
  });

  it("shown without a card, it takes the latest capture whose event it missed, else gives the window up", async () => {
    await mount();
    bridge.answer("get_latest_screenshot_artifact", ok(artifactRecord("missed")));
    await push("screenshot-actions-window-shown", null);
    expect(cardIds()).toEqual(["missed"]);
    expect(layouts().at(-1)).toBe(1);
    await pointerOver("missed");
    await click(button("missed", "Dismiss"));
    await flush(200);
    // The latest is the dismissed one: the window goes.
    await push("screenshot-actions-window-shown", null);
    expect(cardIds()).toEqual([]);
    expect(layouts().slice(-2)).toEqual([0, 0]);
  });

  it("keeps five cards, ignores a pushed-out or dismissed id by event and shows both again from the history", async () => {
    await mount();
    for (const id of ["a", "b", "c", "d", "e", "f"]) await shot(id);
    expect(cardIds()).toEqual(["f", "e", "d", "c", "b"]);
    await shot("a", UPLOADED("late"));
    expect(cardIds()).toEqual(["f", "e", "d", "c", "b"]);

    await pointerOver("f");
    await click(button("f", "Dismiss"));
    await flush(200);
    expect(cardIds()).toEqual(["e", "d", "c", "b"]);
    await shot("f", UPLOADED("done"));
    expect(cardIds()).toEqual(["e", "d", "c", "b"]);

    await push("screenshot-capture-history", { artifacts: ["f", "a", "x"].map((id) => artifactRecord(id)) });
    expect(cardIds()).toEqual(["f", "a", "x"]);
    expect(layouts().at(-1)).toBe(3);
    await push("screenshot-capture-history", { artifacts: [] });
    expect(cardIds()).toEqual(["f", "a", "x"]);
  });

  it("an uploading event that arrives after the uploaded one leaves the card uploaded with its link", async () => {
    await mount();
    await shot("a", { uploadState: { state: "uploading" } });
    expect(status("a")).toBe("Uploading…");
    await shot("a", UPLOADED("srv"));
    await shot("a", { uploadState: { state: "uploading" } });
    expect(status("a")).toBeNull();
    await pointerOver("a");
    expect(button("a", "Share and copy link")).toBeTruthy();
  });

  it("auto-hides after max(2, autoHideSeconds) and holds while hovered, pinned, uploading or dragging", async () => {
    await mount({ get_screenshot_settings: ok({ autoHideSeconds: 1 }) });
    await shot("a");
    await flush(1_500);
    expect(cardIds()).toEqual(["a"]);
    await pointerOver("a");
    await flush(5_000);
    expect(cardIds()).toEqual(["a"]);
    // Leaving starts the full wait again.
    await pointerOver(null);
    await flush(1_500);
    expect(cardIds()).toEqual(["a"]);
    await flush(800);
    expect(cardIds()).toEqual([]);
    expect(layouts().at(-1)).toBe(0);

    await shot("pinned");
    await pointerOver("pinned");
    await click(button("pinned", "Pin"));
    expect(button("pinned", "Unpin")).toBeTruthy();
    await pointerOver(null);
    await flush(10_000);
    expect(cardIds()).toEqual(["pinned"]);

    await shot("up", { uploadState: { state: "uploading" } });
    await flush(10_000);
    expect(cardIds()).toEqual(["up", "pinned"]);
    await shot("up", UPLOADED("u"));
    await flush(2_300);
    expect(cardIds()).toEqual(["pinned"]);
  });

  it("a file drag holds the card, goes out with the prepared path and cleans up; a short press drags nothing", async () => {
    await mount();
    await shot("a");
    const preview = card("a").querySelector("[data-testid=screenshot-preview]")!;
    expect(bridge.callsOf("prepare_screenshot_drag_file").map((c) => c.args.artifactId)).toEqual(["a"]);

    await pointer("pointerdown", preview, 100, 100);
    await pointer("pointermove", preview, 104, 103);
    await pointer("pointerup", preview, 104, 103);
    expect(bridge.callsOf("shell:drag.start_drag")).toHaveLength(0);
    await act(async () => preview.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    await flush(900);
    expect(bridge.callsOf("show_main_window")).toHaveLength(2);
    expect(bridge.callsOf("shell:event.emit_to").map((c) => c.args)).toEqual([
      { target: "main", event: "quillo-open-screenshot-request", payload: { screenshotId: "a" } },
    ]);

    await pointer("pointerdown", preview, 100, 100);
    await pointer("pointermove", preview, 105, 104);
    const drags = bridge.callsOf("shell:drag.start_drag");
    expect(drags).toHaveLength(1);
    expect(drags[0]!.args).toMatchObject({ item: [DRAG_PATH], mode: "copy" });
    // The cached copy served the drag; the clean-up ran once it ended.
    expect(bridge.callsOf("prepare_screenshot_drag_file")).toHaveLength(1);
    expect(bridge.callsOf("cleanup_old_screenshot_drag_files")).toHaveLength(1);
    await act(async () => preview.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    await flush();
    expect(bridge.callsOf("show_main_window")).toHaveLength(2);
  });

  it("holds a card while its drag runs", async () => {
    // The drag answers once the user drops, here after 5 s.
    await mount({ get_screenshot_settings: ok({ autoHideSeconds: 2 }) }, { delays: { "shell:drag.start_drag": 5_000 } });
    await shot("a");
    const preview = card("a").querySelector("[data-testid=screenshot-preview]")!;
    await pointer("pointerdown", preview, 10, 10);
    await pointer("pointermove", preview, 30, 10);
    await flush(4_000);
    expect(cardIds()).toEqual(["a"]);
    expect(bridge.callsOf("cleanup_old_screenshot_drag_files")).toHaveLength(0);
    await flush(1_100);
    expect(bridge.callsOf("cleanup_old_screenshot_drag_files")).toHaveLength(1);
    await flush(2_200);
    expect(cardIds()).toEqual([]);
  });

  it("shows each confirmation for 1.5 s", async () => {
    await mount({
      copy_screenshot_image_to_clipboard: ok(artifactRecord("a")),
      copy_screenshot_text_to_clipboard: [ok(""), ok("Hello there")],
    });
    await shot("a");
    await pointerOver("a");
    await click(button("a", "Copy image"));
    expect(button("a", "Image copied")).toBeTruthy();
    await flush(1_600);
    expect(button("a", "Copy image")).toBeTruthy();
    await click(button("a", "Extract text"));
    expect(button("a", "No text found")).toBeTruthy();
    await flush(1_600);
    await click(button("a", "Extract text"));
    expect(button("a", "Text copied")).toBeTruthy();
    // The native extraction's event confirms as well.
    await flush(1_600);
    await push("screenshot-text-extracted", { artifactId: "a", text: "" });
    expect(button("a", "No text found")).toBeTruthy();
    await push("screenshot-text-extracted", { artifactId: "a", text: null });
    expect(button("a", "No text found")).toBeTruthy();
  });

  it("runs one action at a time per card", async () => {
    await mount({ copy_screenshot_image_to_clipboard: ok(artifactRecord("a")) }, { delays: { copy_screenshot_image_to_clipboard: 500 } });
    await shot("a");
    await pointerOver("a");
    const copy = button("a", "Copy image")!;
    await act(async () => {
      copy.click();
      button("a", "Extract text")!.click();
      button("a", "Show in folder")!.click();
    });
    await flush();
    expect(bridge.callsOf("copy_screenshot_image_to_clipboard")).toHaveLength(1);
    expect(bridge.callsOf("copy_screenshot_text_to_clipboard")).toHaveLength(0);
    expect(bridge.callsOf("reveal_screenshot_file")).toHaveLength(0);
  });

  it("a failed edit pins the card with Edit failed; a working edit opens the editor on the drag copy and removes the card", async () => {
    await mount({ open_screenshot_editor: [fail("Prepare the screenshot file before editing it."), ok()] });
    await shot("a");
    await pointerOver("a");
    await click(button("a", "Edit"));
    expect(status("a")).toBe("Edit failed: Prepare the screenshot file before editing it.");
    expect(button("a", "Unpin")).toBeTruthy();
    await pointerOver(null);
    await flush(15_000);
    expect(cardIds()).toEqual(["a"]);
    await pointerOver("a");
    await click(button("a", "Edit"));
    expect(bridge.callsOf("open_screenshot_editor").at(-1)!.args).toEqual({ filePath: DRAG_PATH, screenshotId: "a" });
    expect(cardIds()).toEqual([]);
  });

  it("a failed Show in folder stays on the pinned card with its reason until a try works", async () => {
    await mount({ reveal_screenshot_file: [fail("Could not reveal screenshot in folder."), fail(""), ok()] });
    await shot("a");
    await pointerOver("a");
    await click(button("a", "Show in folder"));
    expect(status("a")).toBe("Show in folder failed: Could not reveal screenshot in folder.");
    expect(button("a", "Unpin")).toBeTruthy();
    await click(button("a", "Show in folder"));
    expect(status("a")).toBe("Show in folder failed: Could not show the screenshot in its folder.");
    await click(button("a", "Show in folder"));
    expect(status("a")).toBeNull();
  });

  it("shows an upload failure from the artifact and from a refused upload command", async () => {
    await mount({ upload_screenshot_artifact: fail("Screenshot uploads are not available yet.") });
    await shot("a", { uploadState: { state: "failed", error: "Upload rejected (413)." } });
    expect(status("a")).toBe("Upload failed: Upload rejected (413).");
    await shot("b");
    await pointerOver("b");
    await click(button("b", "Upload"));
    expect(bridge.callsOf("upload_screenshot_artifact")[0]!.args).toEqual({ artifactId: "b", accessKey: REFERENCE, apiBaseUrl: "https://quillo.app" });
    expect(status("b")).toBe("Upload failed: Screenshot uploads are not available yet.");
    await shot("b", { uploadState: { state: "uploading" } });
    expect(status("b")).toBe("Uploading…");
  });

  it("signed out, the share button asks for sign-in and brings the main window forward twice", async () => {
    await mount({}, { signedIn: false });
    await shot("a");
    await pointerOver("a");
    await click(button("a", "Sign in to share"));
    expect(bridge.callsOf("show_main_window")).toHaveLength(1);
    await flush(800);
    expect(bridge.callsOf("show_main_window")).toHaveLength(2);
    expect(bridge.callsOf("upload_screenshot_artifact")).toHaveLength(0);
  });

  it("shares an uploaded screenshot once, then only copies its link", async () => {
    await mount({ set_screenshot_visibility: ok({ isPublic: true }), copy_text_to_clipboard: ok() });
    await shot("a", UPLOADED("srv9"));
    await pointerOver("a");
    await click(button("a", "Share and copy link"));
    expect(bridge.callsOf("set_screenshot_visibility")[0]!.args).toEqual({
      request: { accessKey: REFERENCE, apiBaseUrl: "https://quillo.app", isPublic: true, screenshotId: "srv9" },
    });
    expect(bridge.callsOf("copy_text_to_clipboard")[0]!.args).toEqual({ text: "https://quillo.app/s/srv9" });
    expect(button("a", "Link copied")).toBeTruthy();
    await flush(1_600);
    await click(button("a", "Copy link"));
    expect(bridge.callsOf("set_screenshot_visibility")).toHaveLength(1);
    expect(bridge.callsOf("copy_text_to_clipboard")).toHaveLength(2);
  });

  it("the stack-dismiss event dismisses every card, pinned ones included", async () => {
    await mount();
    await shot("a");
    await shot("b");
    await pointerOver("b");
    await click(button("b", "Pin"));
    await push("screenshot-stack-dismiss-requested", {});
    await flush(200);
    expect(cardIds()).toEqual([]);
    expect(layouts().at(-1)).toBe(0);
  });

  it("a hidden panel releases its previews and checks its visibility once a second", async () => {
    await mount({ "shell:window.is_visible": ok(false) });
    await shot("a");
    await flush(100);
    expect(card("a").querySelector("img")).toBeNull();
    const before = bridge.callsOf("shell:window.is_visible").length;
    await flush(3_000);
    const checks = bridge.callsOf("shell:window.is_visible").length - before;
    expect(checks).toBeGreaterThanOrEqual(2);
    expect(checks).toBeLessThanOrEqual(4);
    expect(bridge.callsOf("shell:window.cursor_position")).toHaveLength(0);
    bridge.answer("shell:window.is_visible", ok(true));
    await flush(1_100);
    expect(card("a").querySelector("img")).not.toBeNull();
  });

  it("three failed pointer reads in a row clear the poll's hover, not the page's own", async () => {
    await mount();
    await shot("a");
    await shot("b");
    cardUnderPointer = "a";
    await flush(200);
    const controls = (id: string) => card(id).querySelector("[data-testid=card-controls]");
    expect(controls("a")).not.toBeNull();
    bridge.answer("shell:window.cursor_position", fail("no pointer device"));
    await flush(160);
    expect(controls("a")).not.toBeNull();
    await flush(400);
    expect(controls("a")).toBeNull();
    await pointerOver("b");
    await flush(1_000);
    expect(controls("b")).not.toBeNull();
  });
});
