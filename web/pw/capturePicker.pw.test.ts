import { afterAll, afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage } from "./harness";
import { fail, ok, type FakeAnswer } from "../src/testing/fakeBridge";

afterAll(closeBrowser);

const recording = {
  sessionId: 3,
  purpose: "recording",
  initialMode: "region",
  showControls: true,
  recordingFlowId: null,
  screenshotRegionFlowId: null,
  screenshotActionOverrides: null,
  hideObstructingWindows: true,
  scrolling: false,
};
const screenshot = {
  ...recording,
  sessionId: 4,
  purpose: "screenshot",
  showControls: false,
  screenshotRegionFlowId: 11,
  screenshotActionOverrides: { copyImage: true },
  hideObstructingWindows: false,
};
// The picker covers a display right of the main one.
const MONITOR = { name: "HDMI-1", position: { x: 800, y: 0 }, size: { width: 1040, height: 720 }, scaleFactor: 1 };

const files = { windowId: 41, ownerName: "Files", title: "  Home  ", bounds: { x: 900, y: 100, width: 400, height: 300 }, ownerPid: 77 };
const terminal = { windowId: 42, ownerName: "Terminal", title: "", bounds: { x: 1300, y: 300, width: 500, height: 350 } };

let opened: OpenedPage | null = null;
afterEach(async () => {
  await opened?.close();
  opened = null;
});

interface PickerOptions {
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
  storage?: Record<string, string>;
  // Commands whose answers the test hands out itself, in any order.
  hold?: string[];
  visible?: boolean;
}

async function openPicker(session: object | null, options: PickerOptions = {}): Promise<OpenedPage> {
  opened = await openPage("index.html?window=capture-picker", {
    answers: {
      "shell:window.current_monitor": ok(MONITOR),
      ...(session ? { get_capture_picker_session: ok(session) } : {}),
      finish_capture_picker_selection: ok(null),
      finish_screenshot_picker_selection: ok(null),
      hide_capture_picker_window_quietly: ok(null),
      "shell:event.emit_to": ok(null),
      ...(options.answers ?? {}),
    },
    storage: options.storage,
  });
  const { page } = opened;
  await page.getByRole("application", { name: "Choose capture area" }).waitFor({ state: "attached" });
  await hold(page, options.hold ?? []);
  if (session && options.visible !== false) {
    await opened.push("quillo-capture-picker-window-visible", true);
    await page.locator(`[data-purpose="${(session as { purpose: string }).purpose}"]`).waitFor({ state: "attached" });
  }
  return opened;
}

type Held = { command: string; args: Record<string, unknown>; resolve(answer: FakeAnswer): void };
type HeldWindow = Window & { __held: Held[] };

// The call is still recorded by the fake bridge; only its answer waits for release().
async function hold(page: Page, names: string[]): Promise<void> {
  await page.evaluate((held) => {
    const w = window as unknown as HeldWindow & { webkit: { messageHandlers: { quillo: { postMessage(m: { command: string; args: Record<string, unknown> }): Promise<unknown> } } } };
    const bridge = w.webkit.messageHandlers.quillo;
    const original = bridge.postMessage.bind(bridge);
    w.__held = [];
    bridge.postMessage = (m) => {
      const answered = original(m);
      if (!held.includes(m.command)) return answered;
      return new Promise((resolve) => w.__held.push({ command: m.command, args: JSON.parse(JSON.stringify(m.args)), resolve }));
    };
  }, names);
}

async function heldCalls(page: Page, command: string, count: number): Promise<Array<Record<string, unknown>>> {
  await page.waitForFunction(([c, n]) => (window as unknown as HeldWindow).__held.filter((h) => h.command === c).length >= (n as number), [command, count] as const);
  return page.evaluate((c) => (window as unknown as HeldWindow).__held.filter((h) => h.command === c).map((h) => h.args), command);
}

async function release(page: Page, command: string, index: number, answer: FakeAnswer): Promise<void> {
  await page.evaluate(
    ([c, i, a]) => (window as unknown as HeldWindow).__held.filter((h) => h.command === c)[i as number]!.resolve(a as FakeAnswer),
    [command, index, answer] as const,
  );
}

async function argsOf(o: OpenedPage, command: string): Promise<Array<Record<string, unknown>>> {
  return (await o.calls()).filter((c) => c.command === command).map((c) => c.args);
}

async function drag(page: Page, from: [number, number], to: [number, number], options: { release?: boolean } = {}): Promise<void> {
  await page.mouse.move(from[0], from[1]);
  await page.mouse.down();
  await page.mouse.move((from[0] + to[0]) / 2, (from[1] + to[1]) / 2, { steps: 3 });
  await page.mouse.move(to[0], to[1], { steps: 3 });
  if (options.release !== false) await page.mouse.up();
}

// Two frames: whatever the last pointer event asked for has been drawn.
const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const frame = (page: Page) => page.locator('[data-capture-frame="region"]');
const toolbarOf = (page: Page) => page.getByRole("toolbar", { name: "Selection" });
const useButton = (page: Page) => page.getByRole("button", { name: "Use selected area" });

// A busy desktop behind the transparent page, for the screenshots only.
async function backdrop(page: Page): Promise<void> {
  await page.evaluate(() => {
    if (document.getElementById("backdrop")) return;
    const style = document.createElement("style");
    style.id = "backdrop";
    style.textContent = `html.recorder-window.capture-picker-window { background:
      linear-gradient(90deg, transparent 0 96px, #e8e6df 96px 560px, transparent 560px) 0 80px / 100% 360px no-repeat,
      linear-gradient(#fbfbf8, #fbfbf8) 120px 130px / 400px 24px no-repeat,
      linear-gradient(#1d2433, #1d2433) 640px 260px / 360px 300px no-repeat,
      linear-gradient(135deg, #6d8fb3, #c7a76c) !important; }`;
    document.head.appendChild(style);
  });
}

async function shots(page: Page, name: string): Promise<void> {
  await backdrop(page);
  await saveThemeScreenshots(page, "capture-picker", name);
}

describe("capture picker page in Chromium", () => {
  it.each([
    ["99 by 300 is dropped", [200, 100], [299, 400], false],
    ["300 by 99 is dropped", [200, 100], [500, 199], false],
    ["100 by 100 is kept", [200, 100], [300, 200], true],
  ] as const)("a recording drag: %s", async (_name, from, to, kept) => {
    const { page } = await openPicker(recording);
    await drag(page, [...from], [...to]);
    await frames(page);
    if (kept) {
      await expect.poll(() => frame(page).boundingBox(), { timeout: 5000 }).toEqual({ x: 200, y: 100, width: 100, height: 100 });
      expect(await page.getByRole("button", { name: /^Resize / }).count()).toBe(8);
      await useButton(page).waitFor();
      expect(await toolbarOf(page).getByTestId("selection-size").textContent()).toBe("100 \u00d7 100");
      expect(await page.getByRole("button", { name: "Full screen" }).count()).toBe(0);
    } else {
      expect(await frame(page).count()).toBe(0);
      await page.getByRole("button", { name: "Full screen" }).waitFor();
    }
    expect(await argsOf(opened!, "finish_capture_picker_selection")).toEqual([]);
  });

  it("a region on a display whose origin is 800 goes out in global points, for a recording and for a screenshot", async () => {
    let o = await openPicker(recording);
    await drag(o.page, [10, 20], [310, 220]);
    await useButton(o.page).click();
    expect(await argsOf(o, "finish_capture_picker_selection")).toEqual([
      { target: { kind: "region", x: 810, y: 20, width: 300, height: 200 }, sessionId: 3 },
    ]);
    await o.page.locator('[data-purpose="none"]').waitFor({ state: "attached" });
    await o.close();

    o = await openPicker(screenshot);
    await drag(o.page, [10, 20], [310, 220]);
    await o.page.keyboard.press("Enter");
    await drag(o.page, [50, 50], [400, 400]);
    expect(await argsOf(o, "finish_screenshot_picker_selection")).toEqual([
      {
        request: {
          accessKey: null,
          actions: { copyImage: true },
          apiBaseUrl: null,
          hideObstructingWindows: false,
          pickerFlowId: 11,
          target: { kind: "region", x: 810, y: 20, width: 300, height: 200 },
        },
      },
    ]);
    // The page drew nothing from the finish on.
    expect(await frame(o.page).count()).toBe(0);
  });

  it.each([
    ["a 1 by 1 drag finishes at once", false, [100, 100], [101, 101], { x: 900, y: 100, width: 1, height: 1 }],
    ["a scrolling capture drops 79 points", true, [100, 100], [179, 300], null],
    ["a scrolling capture takes 80 by 80", true, [100, 100], [180, 180], { x: 900, y: 100, width: 80, height: 80 }],
    ["a drag past the right edge ends at it", false, [900, 100], [1200, 300], { x: 1700, y: 100, width: 140, height: 200 }],
  ] as const)("a screenshot drag: %s", async (_name, scrolling, from, to, region) => {
    const o = await openPicker({ ...screenshot, scrolling });
    await drag(o.page, [...from], [...to]);
    await frames(o.page);
    const sent = (await argsOf(o, "finish_screenshot_picker_selection")).map((a) => (a.request as { target: unknown }).target);
    expect(sent).toEqual(region ? [{ kind: "region", ...region }] : []);
  });

  it("only the answer to the latest hover lookup is shown", async () => {
    const { page } = await openPicker({ ...recording, initialMode: "window" }, { hold: ["capture_window_at_point"] });
    await page.getByText("Point to a window").waitFor();
    await page.mouse.move(150, 150);
    const [first] = await heldCalls(page, "capture_window_at_point", 1);
    await page.mouse.move(600, 400);
    const second = (await heldCalls(page, "capture_window_at_point", 2))[1];
    expect([first, second]).toEqual([{ point: { x: 950, y: 150 } }, { point: { x: 1400, y: 400 } }]);
    await release(page, "capture_window_at_point", 1, ok(terminal));
    await page.getByText("Terminal").waitFor();
    await release(page, "capture_window_at_point", 0, ok(files));
    await frames(page);
    expect(await page.getByText("Files").count()).toBe(0);
    await expect.poll(() => page.locator('[data-capture-frame="window"]').boundingBox(), { timeout: 5000 }).toEqual({ x: 500, y: 300, width: 500, height: 350 });
    await shots(page, "window-hover");
  });

  it("a click in window mode picks the window under it as a window target", async () => {
    const o = await openPicker({ ...recording, initialMode: "window" }, { answers: { capture_window_at_point: ok(files) } });
    await o.page.mouse.click(200, 150);
    await o.page.locator('[data-purpose="none"]').waitFor({ state: "attached" });
    const [finish] = await argsOf(o, "finish_capture_picker_selection");
    expect(finish).toEqual({
      sessionId: 3,
      target: {
        kind: "window",
        window_id: 41,
        owner_name: "Files",
        title: "  Home  ",
        x: 900,
        y: 100,
        width: 400,
        height: 300,
        frame_at_selection: files.bounds,
        selected_point: { x: 1000, y: 150 },
        owner_pid: 77,
        owner_process_id: 77,
      },
    });
  });

  it("Escape waits for a recording finish in flight; a failed finish keeps the selection for another try", async () => {
    const o = await openPicker(recording, { hold: ["finish_capture_picker_selection"] });
    const { page } = o;
    await drag(page, [10, 20], [310, 220]);
    await useButton(page).click();
    await heldCalls(page, "finish_capture_picker_selection", 1);
    await page.keyboard.press("Escape");
    expect(await argsOf(o, "hide_capture_picker_window_quietly")).toEqual([]);
    await release(page, "finish_capture_picker_selection", 0, fail("A recording is already running."));
    await page.getByRole("alert").getByText("A recording is already running.").waitFor();
    await useButton(page).waitFor();
    await shots(page, "finish-failed");
    await useButton(page).click();
    const sent = await heldCalls(page, "finish_capture_picker_selection", 2);
    expect(sent[1]).toEqual(sent[0]);
    await release(page, "finish_capture_picker_selection", 1, fail("Capture region is too small."));
    await page.getByRole("alert").getByText("Capture region is too small.").waitFor();
    await page.keyboard.press("Escape");
    expect(await argsOf(o, "hide_capture_picker_window_quietly")).toEqual([{}]);
  });

  it("Escape in a screenshot session cancels even while a cancel is in flight", async () => {
    const o = await openPicker(screenshot, { hold: ["hide_capture_picker_window_quietly"] });
    await o.page.keyboard.press("Escape");
    await o.page.keyboard.press("Escape");
    expect((await argsOf(o, "hide_capture_picker_window_quietly")).length).toBe(2);
    await release(o.page, "hide_capture_picker_window_quietly", 0, fail("Could not hide Quillo capture picker window: gone"));
    await release(o.page, "hide_capture_picker_window_quietly", 1, fail("second answer"));
    // Only the later cancel's answer counts.
    await o.page.getByRole("alert").getByText("second answer").waitFor();
    expect(await o.page.getByText("Could not hide").count()).toBe(0);
  });

  it("a cancelled recording pick sends a waiting first-run guide back to its start; a screenshot cancel leaves it", async () => {
    const guide = JSON.stringify({ status: "recording", dismissed: false, startedAt: "x" });
    for (const [session, expected] of [
      // A guide that was not closed goes back to plain "pending".
      [recording, { status: "pending" }],
      [screenshot, { status: "recording", dismissed: false, startedAt: "x" }],
    ] as const) {
      const o = await openPicker(session, { storage: { "quillo.capture-guide": guide, "quillo.capture-guide.zoom-once": "1" } });
      await o.page.keyboard.press("Escape");
      await o.page.locator('[data-purpose="none"]').waitFor({ state: "attached" });
      const stored = await o.page.evaluate(() => [localStorage.getItem("quillo.capture-guide"), localStorage.getItem("quillo.capture-guide.zoom-once")]);
      expect(JSON.parse(stored[0]!)).toEqual(expected);
      expect(stored[1]).toBe(session === recording ? null : "1");
      await o.close();
    }
  });

  it("screenshot finish failures reach the main window's flow error", async () => {
    const cases = [
      [{ ...screenshot, screenshotRegionFlowId: null }, ok(null), "Screenshot selection is not active."],
      [screenshot, fail("Screen capture failed: no display"), "Screen capture failed: no display"],
      [screenshot, fail({ code: 5 }), "Capture selection failed."],
    ] as const;
    for (const [session, answer, message] of cases) {
      const o = await openPicker(session, { answers: { finish_screenshot_picker_selection: answer } });
      await drag(o.page, [100, 100], [300, 300]);
      await o.page.waitForFunction(() =>
        (window as unknown as { __quilloFakeBridge: { calls: Array<{ command: string }> } }).__quilloFakeBridge.calls.some((c) => c.command === "shell:event.emit_to"),
      );
      expect(await argsOf(o, "shell:event.emit_to")).toEqual([{ target: "main", event: "quillo-screenshot-flow-error", payload: { message } }]);
      await o.close();
    }
  });

  it("Full screen selects the whole display with the toolbar inside its bottom and sends nothing until confirmed", async () => {
    const o = await openPicker(recording);
    await o.page.getByRole("button", { name: "Full screen" }).click();
    await expect.poll(() => frame(o.page).boundingBox(), { timeout: 5000 }).toEqual({ x: 0, y: 0, width: 1040, height: 720 });
    await expect
      .poll(async () => {
        const bar = await toolbarOf(o.page).boundingBox();
        return bar && { top: bar.y, centre: bar.x + bar.width / 2, width: bar.width };
      }, { timeout: 5000 })
      .toEqual({ top: 658, centre: 520, width: 240 });
    expect(await argsOf(o, "finish_capture_picker_selection")).toEqual([]);
    await shots(o.page, "full-screen");
    await useButton(o.page).click();
    expect(await argsOf(o, "finish_capture_picker_selection")).toEqual([{ target: { kind: "region", x: 800, y: 0, width: 1040, height: 720 }, sessionId: 3 }]);
  });

  it("the w handle keeps 100 points and a moved selection stops flush in the corner", async () => {
    const { page } = await openPicker(recording);
    await drag(page, [200, 200], [500, 400]);
    await drag(page, [200, 300], [900, 310]);
    await expect.poll(() => frame(page).boundingBox(), { timeout: 5000 }).toEqual({ x: 400, y: 200, width: 100, height: 200 });
    await drag(page, [450, 300], [1400, 1400]);
    await expect.poll(() => frame(page).boundingBox(), { timeout: 5000 }).toEqual({ x: 940, y: 520, width: 100, height: 200 });
    expect(await toolbarOf(page).getByTestId("selection-size").textContent()).toBe("100 \u00d7 200");
    await shots(page, "selected-corner");
  });

  it("an older session load and a load ended by a hide are dropped", async () => {
    const o = await openPicker(null, { hold: ["get_capture_picker_session"] });
    await o.push("quillo-capture-picker-window-visible", true);
    await o.push("quillo-capture-picker-window-visible", false);
    await release(o.page, "get_capture_picker_session", 0, ok(recording));
    await o.push("quillo-capture-picker-window-visible", true);
    await o.push("quillo-capture-picker-window-visible", true);
    await heldCalls(o.page, "get_capture_picker_session", 3);
    await release(o.page, "get_capture_picker_session", 2, ok(screenshot));
    await o.page.locator('[data-purpose="screenshot"]').waitFor({ state: "attached" });
    await release(o.page, "get_capture_picker_session", 1, ok(recording));
    await frames(o.page);
    expect(await o.page.locator('[data-purpose="screenshot"]').count()).toBe(1);
  });

  it("a page that starts in a window already shown loads its session without the show's event", async () => {
    const o = await openPicker(recording, { visible: false, answers: { "shell:window.is_visible": ok(true) } });
    await o.page.locator('[data-purpose="recording"]').waitFor({ state: "attached" });
  });

  it("without pointer moves the crosshair follows the system cursor, in the window's points", async () => {
    const { page } = await openPicker(recording, {
      answers: {
        "shell:window.outer_position": ok({ x: 800, y: 0 }),
        "shell:window.scale_factor": fail("shell:window.scale_factor is not available"),
        "shell:window.primary_monitor": ok({ ...MONITOR, position: { x: 0, y: 0 } }),
        "shell:window.cursor_position": ok({ x: 1200, y: 300 }),
      },
    });
    await page.waitForFunction(() => {
      const el = document.querySelector<HTMLElement>("[data-crosshair]");
      return el?.style.visibility === "visible" && el.style.transform === "translate(400px, 300px)";
    });
  });

  it("drawing goes on at once while the cursor read is still unanswered", async () => {
    const { page } = await openPicker(recording, {
      hold: ["shell:window.cursor_position"],
      answers: { "shell:window.outer_position": ok({ x: 800, y: 0 }), "shell:window.scale_factor": ok(1), "shell:window.primary_monitor": ok(MONITOR) },
    });
    await heldCalls(page, "shell:window.cursor_position", 1);
    await drag(page, [100, 100], [340, 260], { release: false });
    await frames(page);
    await expect.poll(() => frame(page).boundingBox(), { timeout: 5000 }).toEqual({ x: 100, y: 100, width: 240, height: 160 });
    expect(await page.locator("[data-size-label]").textContent()).toBe("240 \u00d7 160");
    // The corner under the pointer is a handle, but while drawing it must not show its cursor.
    expect(await page.evaluate(() => document.elementFromPoint(340, 260)?.getAttribute("role"))).toBe("application");
    await page.mouse.up();
    expect(await page.evaluate(() => document.elementFromPoint(340, 260)?.getAttribute("aria-label"))).toBe("Resize se");
    await useButton(page).waitFor();
  });

  it("draws only its own surface: transparent document, dim only while nothing is selected, clear in screenshot sessions", async () => {
    let o = await openPicker(recording);
    // A colour change completes its (reduced-motion) transition a frame or more later on a busy
    // machine, so the colours are read until they settle.
    const backgrounds = async () => {
      await frames(o.page);
      return o.page.evaluate(() =>
        [document.documentElement, document.body, document.getElementById("root")!, document.querySelector('[role="application"]')!].map(
          (e) => getComputedStyle(e).backgroundColor,
        ),
      );
    };
    const clear = "rgba(0, 0, 0, 0)";
    await expect.poll(backgrounds, { timeout: 3000 }).toEqual([clear, clear, clear, "rgba(0, 0, 0, 0.45)"]);
    await shots(o.page, "idle-recording");
    await drag(o.page, [300, 200], [700, 450], { release: false });
    await frames(o.page);
    await expect.poll(async () => (await backgrounds())[3], { timeout: 3000 }).toBe(clear);
    expect(await o.page.locator("[data-size-label]").textContent()).toBe("400 \u00d7 250");
    await shots(o.page, "drawing-recording");
    await o.page.mouse.up();
    await shots(o.page, "selected-recording");
    await o.close();

    o = await openPicker(screenshot);
    await expect.poll(backgrounds, { timeout: 3000 }).toEqual([clear, clear, clear, clear]);
    await drag(o.page, [300, 200], [700, 450], { release: false });
    await frames(o.page);
    await shots(o.page, "drawing-screenshot");
  });

  it("the mode bar sits against the recorder bar's edge and follows its changes", async () => {
    const o = await openPicker({ ...recording, initialMode: "window" }, { storage: { "quillo.recorder-settings": JSON.stringify({ barPosition: "left" }) } });
    const bar = o.page.getByRole("toolbar", { name: "Capture mode" });
    const place = (box: { x: number; y: number; width: number; height: number } | null) =>
      box && { x: Math.round(box.x), y: Math.round(box.y), centreX: Math.round(box.x + box.width / 2), centreY: Math.round(box.y + box.height / 2) };
    await expect.poll(async () => place(await bar.boundingBox()), { timeout: 5000 }).toMatchObject({ x: 24, centreY: 360 });
    await shots(o.page, "window-hint-left-bar");
    await bar.getByRole("button", { name: "Cancel capture selection" }).hover();
    expect(await o.page.getByRole("tooltip").first().textContent()).toBe("Cancel");
    // Read in the task that moves the bar, before any frame is drawn: the new place must hold at
    // once (a transition, even a reduced-motion one, would still show the old one here).
    const moved = await o.page.evaluate(
      () =>
        new Promise<{ x: number; y: number; width: number; height: number }>((resolve, reject) => {
          const limit = setTimeout(() => reject(new Error("the bar did not move to the top within 5000 ms")), 5000);
          const observer = new MutationObserver(() => {
            const el = document.querySelector('[role="toolbar"][data-bar-position="top"]');
            if (!el) return;
            observer.disconnect();
            clearTimeout(limit);
            resolve(el.getBoundingClientRect().toJSON());
          });
          observer.observe(document.body, { subtree: true, childList: true, attributes: true });
          (window as unknown as { __quilloFakeBridge: { push(e: string, p: unknown): void } }).__quilloFakeBridge.push(
            "quillo-recorder-settings-updated",
            { barPosition: "top" },
          );
        }),
    );
    expect(place(moved)).toMatchObject({ y: 24, centreX: 520 });
    await expect.poll(async () => place(await bar.boundingBox()), { timeout: 5000 }).toMatchObject({ y: 24, centreX: 520 });
  });
});
