import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PNG } from "pngjs";
import type { Page } from "playwright-core";
import { fail, ok, type FakeAnswer } from "../src/testing/fakeBridge";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage } from "./harness";

afterAll(closeBrowser);

const W = 800;
const H = 500;
let dir = "";
let shotPath = "";

// A screenshot with detail everywhere: a window with text-like bars over a colour gradient, so a
// redaction that leaves the original pixels would show.
function original(x: number, y: number): [number, number, number] {
  if (y < 36) return [228, 228, 220];
  if ((y - 60) % 24 < 9 && x > 40 && x < 40 + 300 + ((y * 13) % 380)) return [40, 44, 40];
  return [80 + ((x * 7) % 150), 90 + ((y * 5) % 140), 120 + (((x + y) * 3) % 120)];
}

beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "quillo-pw-editor-"));
  const png = new PNG({ width: W, height: H });
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const [r, g, b] = original(x, y);
      png.data.set([r, g, b, 255], (y * W + x) * 4);
    }
  }
  shotPath = join(dir, "1234-Quillo 2025-03-07 at 09.05.12.png");
  writeFileSync(shotPath, PNG.sync.write(png));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// Each case drives many real pointer moves and decodes full-size exports: room for a loaded machine.
const SLOW = 180_000;

const ANSWERS: Record<string, FakeAnswer | FakeAnswer[]> = {
  "shell:window.intercept_close": ok(null),
  "shell:window.destroy": ok(null),
  export_screenshot_edit: ok(null),
};

// The desktop serves local files on its asset scheme; here the test's route serves them.
async function openEditor(options: { answers?: Record<string, FakeAnswer | FakeAnswer[]>; file?: string | null; storage?: Record<string, string>; theme?: "light" | "dark" } = {}) {
  const file = options.file === undefined ? shotPath : options.file;
  const query = file === null ? "" : `&file=${encodeURIComponent(file)}`;
  const opened = await openPage(`index.html?window=screenshot-editor${query}`, {
    answers: { ...ANSWERS, ...(options.answers ?? {}) },
    viewport: { width: 1100, height: 800 },
    storage: options.storage,
    theme: options.theme,
  });
  await opened.page.route("**/__asset/**", async (route) => {
    const path = decodeURIComponent(new URL(route.request().url()).pathname.slice("/__asset".length));
    try {
      await route.fulfill({ status: 200, headers: { "Content-Type": "image/png" }, body: readFileSync(path) });
    } catch {
      await route.fulfill({ status: 404 });
    }
  });
  await opened.context.addInitScript(() => {
    const d = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src")!;
    Object.defineProperty(HTMLImageElement.prototype, "src", {
      ...d,
      set(this: HTMLImageElement, v: string) {
        d.set!.call(this, v.startsWith("asset://localhost") ? `${location.origin}/__asset${v.slice("asset://localhost".length)}` : v);
      },
    });
  });
  await opened.page.reload();
  if (file !== null) await opened.page.locator('main[data-app="ScreenshotEditorApp"]').waitFor();
  return opened;
}

async function ready(opened: OpenedPage) {
  await opened.page.locator("[data-testid=editor-canvas]").waitFor();
  await opened.page.waitForFunction(() => document.querySelector("[data-testid=editor-zoom]")?.textContent === "100%");
}

// Screen position of an image point.
async function at(page: Page, x: number, y: number) {
  const box = (await page.locator("[data-testid=editor-canvas]").boundingBox())!;
  const scale = box.width / W;
  return { x: box.x + x * scale, y: box.y + y * scale };
}

async function drag(page: Page, from: [number, number], to: [number, number], steps = 12) {
  const a = await at(page, ...from);
  const b = await at(page, ...to);
  await page.mouse.move(a.x, a.y);
  await page.mouse.down();
  await page.mouse.move(b.x, b.y, { steps });
  await page.mouse.up();
}

// The page closed its window (once).
const destroyed = (page: Page) =>
  page.waitForFunction(
    () => (window as unknown as { __quilloFakeBridge: { callsOf(c: string): unknown[] } }).__quilloFakeBridge.callsOf("shell:window.destroy").length === 1,
  );

async function exported(opened: OpenedPage, n: number): Promise<{ png: PNG; saveCopy: boolean }> {
  await opened.page.waitForFunction(
    (count) =>
      (window as unknown as { __quilloFakeBridge: { callsOf(c: string): unknown[] } }).__quilloFakeBridge.callsOf("export_screenshot_edit").length >= count,
    n,
  );
  const call = (await opened.calls()).filter((c) => c.command === "export_screenshot_edit")[n - 1]!;
  const base64 = call.args.pngBase64 as string;
  expect(base64.startsWith("data:")).toBe(false);
  return { png: PNG.sync.read(Buffer.from(base64, "base64")), saveCopy: call.args.saveCopy as boolean };
}

const px = (png: PNG, x: number, y: number) => Array.from(png.data.subarray((y * png.width + x) * 4, (y * png.width + x) * 4 + 4));
const RED = [0xef, 0x44, 0x44, 255];
const near = (a: number[], b: number[], tolerance = 6) => a.every((v, i) => Math.abs(v - b[i]!) <= tolerance);

describe("screenshot editor in Chromium", () => {
  it("draws an arrow, a rectangle, text and a pixelated area, undoes and redoes, crops, and exports them at the right pixels", async () => {
    const opened = await openEditor();
    const { page } = opened;
    await ready(opened);
    expect(await page.getByText("Screenshot 2025-03-07 09:05").isVisible()).toBe(true);
    expect(await page.locator("[data-testid=editor-size]").textContent()).toBe("800 × 500");

    // The default tool is the arrow.
    expect(await page.locator('[data-tool="arrow"]').getAttribute("aria-pressed")).toBe("true");
    await drag(page, [100, 100], [300, 100]);
    await page.keyboard.press("r");
    await drag(page, [400, 60], [600, 200]);
    // A 2-pixel drag leaves nothing.
    await drag(page, [420, 250], [422, 250], 2);
    await page.keyboard.press("t");
    const t = await at(page, 100, 300);
    await page.mouse.click(t.x, t.y);
    await page.getByRole("textbox", { name: "Text" }).waitFor();
    await page.keyboard.type("Hi there");
    await page.keyboard.press("Control+Enter");
    await page.keyboard.press("x");
    await drag(page, [500, 300], [700, 450]);

    // Undo takes the pixelation away, redo brings it back.
    await page.keyboard.press("Control+z");
    await page.getByRole("button", { name: "Copy image" }).click();
    const undone = await exported(opened, 1);
    expect(undone.saveCopy).toBe(false);
    expect(px(undone.png, 600, 400).slice(0, 3)).toEqual(original(600, 400));
    await page.keyboard.press("Control+Shift+z");
    await page.getByRole("button", { name: "Copy image" }).click();
    const { png } = await exported(opened, 2);
    expect([png.width, png.height]).toEqual([W, H]);

    // The arrow's line and head, the rectangle's sides, the text's ink, all in red.
    expect(near(px(png, 200, 100), RED)).toBe(true);
    expect(near(px(png, 297, 100), RED)).toBe(true);
    expect(near(px(png, 400, 130), RED)).toBe(true);
    expect(near(px(png, 500, 200), RED)).toBe(true);
    expect(near(px(png, 500, 130), RED)).toBe(false);
    expect(near(px(png, 421, 250), RED)).toBe(false);
    let ink = 0;
    for (let y = 300; y < 340; y++) for (let x = 100; x < 260; x++) if (near(px(png, x, y), RED, 30)) ink++;
    expect(ink).toBeGreaterThan(150);
    // The pixelated area holds cells of one colour each (blocks of 12) and not the original.
    let changed = 0;
    for (let y = 300; y < 450; y++) {
      for (let x = 500; x < 700; x++) {
        const cellX = 500 + Math.floor((x - 500) / 12) * 12;
        const cellY = 300 + Math.floor((y - 300) / 12) * 12;
        expect(px(png, x, y)).toEqual(px(png, cellX, cellY));
        if (!near(px(png, x, y).slice(0, 3), original(x, y), 2)) changed++;
      }
    }
    expect(changed / (200 * 150)).toBeGreaterThan(0.9);
    expect(px(png, 499, 380).slice(0, 3)).toEqual(original(499, 380));

    // The copy is done: its button shows the check until the next change.
    await page.locator("button:has-text('Copy image') svg.lucide-check").waitFor();

    // Crop to 700 x 430 and save: the footer and the export have the cropped size.
    await page.keyboard.press("c");
    await drag(page, [50, 40], [750, 470]);
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelector("[data-testid=editor-size]")?.textContent === "700 × 430");
    expect(await page.locator('[data-tool="select"]').getAttribute("aria-pressed")).toBe("true");
    await page.getByRole("button", { name: "Save copy" }).click();
    const saved = await exported(opened, 3);
    expect(saved.saveCopy).toBe(true);
    expect([saved.png.width, saved.png.height]).toEqual([700, 430]);
    expect(near(px(saved.png, 200 - 50, 100 - 40), RED)).toBe(true);
    expect(px(saved.png, 0, 0).slice(0, 3)).toEqual(original(50, 40));

    // Saved as it is: closing asks nothing and destroys the window.
    await page.keyboard.press("Control+w");
    await destroyed(page);
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  }, SLOW);

  it("select moves and restyles a mark, blur redacts, and a change after copying asks before closing", async () => {
    const opened = await openEditor({ answers: { export_screenshot_edit: [ok(null), fail("The edited image must be a PNG."), ok(null)] } });
    const { page } = opened;
    await ready(opened);
    await page.keyboard.press("o");
    await drag(page, [100, 100], [200, 160]);
    await page.keyboard.press("b");
    await drag(page, [300, 300], [420, 380]);
    await page.keyboard.press("v");
    // Move the ellipse by its outline 50 pixels right, then make it blue.
    await drag(page, [100, 130], [150, 130]);
    await page.getByRole("radio", { name: "Blue" }).click();
    await page.getByRole("button", { name: "Copy image" }).click();
    const { png } = await exported(opened, 1);
    const BLUE = [0x3b, 0x82, 0xf6, 255];
    expect(near(px(png, 150, 130), BLUE)).toBe(true);
    expect(near(px(png, 100, 130).slice(0, 3), original(100, 130), 2)).toBe(true);
    // Blurred: the bars under the area are smeared, outside they stay sharp.
    let same = 0;
    for (let y = 305; y < 375; y++) for (let x = 305; x < 415; x++) if (near(px(png, x, y).slice(0, 3), original(x, y), 2)) same++;
    expect(same / (70 * 110)).toBeLessThan(0.2);
    expect(px(png, 298, 340).slice(0, 3)).toEqual(original(298, 340));

    // Nothing changed since the copy: closing asks nothing... but a later change does ask.
    await page.keyboard.press("p");
    await drag(page, [600, 100], [700, 200]);
    await page.keyboard.press("Control+w");
    await page.getByRole("dialog", { name: "Discard edits?" }).waitFor();
    await saveThemeScreenshots(page, "screenshot-editor", "discard-dialog");
    await page.getByRole("button", { name: "Cancel" }).click();
    expect((await opened.calls()).filter((c) => c.command === "shell:window.destroy")).toHaveLength(0);

    // A refused export shows its message with Retry, which repeats it.
    await page.getByRole("button", { name: "Save copy" }).click();
    await page.getByText("The edited image must be a PNG.").waitFor();
    await saveThemeScreenshots(page, "screenshot-editor", "export-failed");
    await page.getByRole("button", { name: "Retry" }).click();
    const retried = await exported(opened, 3);
    expect(retried.saveCopy).toBe(true);
    await page.getByText("The edited image must be a PNG.").waitFor({ state: "detached" });

    // The window's own close button comes to the page as an event.
    await page.keyboard.press("r");
    await drag(page, [600, 300], [700, 400]);
    await opened.push("window-close-requested");
    await page.getByRole("dialog", { name: "Discard edits?" }).waitFor();
    await page.getByRole("button", { name: "Discard" }).click();
    await destroyed(page);
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  }, SLOW);

  it("with keepToolAfterDrawing off a finished arrow selects itself; a stored width of 5 starts at 4", async () => {
    const opened = await openEditor({
      storage: { "quillo.screenshot-editor-settings.v1": JSON.stringify({ tool: "arrow", color: "green", strokeWidth: 5, keepToolAfterDrawing: false }) },
    });
    const { page } = opened;
    await ready(opened);
    expect(await page.getByRole("radio", { name: "Green" }).getAttribute("aria-checked")).toBe("true");
    expect(await page.getByRole("radiogroup", { name: "Line width" }).getByRole("radio", { name: "Medium" }).getAttribute("aria-checked")).toBe("true");
    await drag(page, [100, 100], [300, 200]);
    expect(await page.locator('[data-tool="select"]').getAttribute("aria-pressed")).toBe("true");
    // The selected arrow goes with Delete.
    await page.keyboard.press("Delete");
    await page.getByRole("button", { name: "Copy image" }).click();
    const { png } = await exported(opened, 1);
    expect(px(png, 200, 150).slice(0, 3)).toEqual(original(200, 150));
    await opened.close();
  }, SLOW);

  it("zooms in and out around the view, and back to fit", async () => {
    const opened = await openEditor();
    const { page } = opened;
    await ready(opened);
    await page.getByRole("button", { name: "Zoom in" }).click();
    await page.waitForFunction(() => document.querySelector("[data-testid=editor-zoom]")?.textContent === "125%");
    const c = await at(page, 400, 250);
    await page.mouse.move(c.x, c.y);
    await page.keyboard.down("Control");
    await page.mouse.wheel(0, 30);
    await page.keyboard.up("Control");
    await page.waitForFunction(() => document.querySelector("[data-testid=editor-zoom]")?.textContent === "93%");
    // The image point under the pointer stayed there.
    const after = await at(page, 400, 250);
    expect(Math.abs(after.x - c.x)).toBeLessThan(2);
    expect(Math.abs(after.y - c.y)).toBeLessThan(2);
    await page.keyboard.press("Control+0");
    await page.waitForFunction(() => document.querySelector("[data-testid=editor-zoom]")?.textContent === "100%");
    await opened.close();
  }, SLOW);

  it("screenshots of every tool, the text box and the crop in both themes", async () => {
    const opened = await openEditor();
    const { page } = opened;
    await ready(opened);
    await drag(page, [80, 80], [260, 160]);
    await page.keyboard.press("r");
    await drag(page, [420, 70], [620, 190]);
    await page.keyboard.press("o");
    await drag(page, [90, 330], [260, 440]);
    await page.keyboard.press("x");
    await drag(page, [460, 300], [600, 400]);
    await page.keyboard.press("b");
    await drag(page, [620, 300], [760, 400]);
    await page.keyboard.press("p");
    await drag(page, [300, 250], [380, 300]);
    await page.keyboard.press("t");
    const t = await at(page, 300, 200);
    await page.mouse.click(t.x, t.y);
    await page.keyboard.type("Look here");
    await page.keyboard.press("Control+Enter");
    for (const tool of ["arrow", "rectangle", "ellipse", "blur", "pixelate", "pen"]) {
      await page.locator(`[data-tool="${tool}"]`).click();
      await page.mouse.move(1000, 700);
      await saveThemeScreenshots(page, "screenshot-editor", `tool-${tool}`);
    }
    await page.keyboard.press("v");
    const r = await at(page, 420, 120);
    await page.mouse.click(r.x, r.y);
    await saveThemeScreenshots(page, "screenshot-editor", "tool-select");
    await page.keyboard.press("t");
    const t2 = await at(page, 120, 230);
    await page.mouse.click(t2.x, t2.y);
    await page.keyboard.type("Typing");
    await saveThemeScreenshots(page, "screenshot-editor", "tool-text");
    await page.keyboard.press("Escape");
    // A blur being dragged is already blurred.
    await page.keyboard.press("b");
    const b0 = await at(page, 620, 60);
    const b1 = await at(page, 780, 180);
    await page.mouse.move(b0.x, b0.y);
    await page.mouse.down();
    await page.mouse.move(b1.x, b1.y, { steps: 8 });
    await saveThemeScreenshots(page, "screenshot-editor", "dragging-blur");
    await page.mouse.up();
    await page.keyboard.press("c");
    await drag(page, [60, 50], [700, 450]);
    await saveThemeScreenshots(page, "screenshot-editor", "tool-crop");
    await page.keyboard.press("Enter");
    await saveThemeScreenshots(page, "screenshot-editor", "cropped");
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  }, SLOW);

  it("shows the load failures full-window with Close and Retry", async () => {
    const missing = await openEditor({ file: join(dir, "missing.png") });
    await missing.page.getByText("Could not load the screenshot.").waitFor();
    await saveThemeScreenshots(missing.page, "screenshot-editor", "load-failed");
    await missing.page.getByRole("button", { name: "Close" }).click();
    await destroyed(missing.page);
    await missing.close();
    const none = await openEditor({ file: null });
    await none.page.getByText("No screenshot was selected.").waitFor();
    await none.close();
    const controls = await openEditor({ answers: { "shell:window.intercept_close": fail("not allowed") } });
    await controls.page.getByText("Could not register editor window controls.").waitFor();
    await controls.close();
  }, SLOW);
});
