import { afterAll, describe, expect, it } from "vitest";
import { PNG } from "pngjs";
import type { Page } from "playwright-core";
import { fail, ok, type FakeAnswer } from "../src/testing/fakeBridge";
import { artifactRecord, UPLOADED } from "../src/testing/screenshotArtifact";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage } from "./harness";

afterAll(closeBrowser);

const REFERENCE = `native-v1:${"ef".repeat(32)}`;
const panelHeight = (cards: number) => 160 * cards + 10 * (cards - 1) + 16;

// A captured window to preview: a title bar, a sidebar and lines of text, in a few colours.
function fakeCapture(seed: number): string {
  const w = 480;
  const h = 300;
  const png = new PNG({ width: w, height: h });
  const accents = [
    [236, 79, 39],
    [53, 107, 118],
    [52, 115, 83],
    [138, 97, 22],
    [90, 70, 160],
  ][seed % 5]!;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      let c = [248, 247, 242];
      if (y < 28) c = [226, 226, 218];
      else if (x < 110) c = [236, 235, 228];
      if (x >= 130 && x < 130 + 220 + ((y * 7 + seed * 13) % 90) && y >= 60 && (y - 60) % 22 < 8 && y < 260) c = [60, 64, 60];
      if (x >= 130 && x < 300 && y >= 40 && y < 50) c = accents;
      if (x >= 14 && x < 90 && y >= 48 && (y - 48) % 26 < 10 && y < 200) c = [170, 172, 162];
      if (y < 28 && x > 10 && x < 60 && (x - 10) % 16 < 10 && y > 9 && y < 19) c = accents;
      const i = (y * w + x) * 4;
      png.data[i] = c[0]!;
      png.data[i + 1] = c[1]!;
      png.data[i + 2] = c[2]!;
      png.data[i + 3] = 255;
    }
  }
  return `data:image/png;base64,${PNG.sync.write(png).toString("base64")}`;
}

const IMAGES = Array.from({ length: 5 }, (_, i) => fakeCapture(i));

const ANSWERS: Record<string, FakeAnswer | FakeAnswer[]> = {
  set_screenshot_stack_layout: ok(),
  get_latest_screenshot_artifact: ok(null),
  // Long enough that no card hides while the suite looks at it.
  get_screenshot_settings: ok({ autoHideSeconds: 600 }),
  "shell:window.is_visible": ok(true),
  "shell:window.scale_factor": ok(1),
  "shell:window.inner_position": ok({ x: 0, y: 0 }),
  // No system pointer here: the page's own pointer events give the hover.
  "shell:window.cursor_position": fail("no pointer device"),
  prepare_screenshot_drag_file: ok("/tmp/drag/a.png"),
  copy_screenshot_image_to_clipboard: ok(null),
  copy_screenshot_text_to_clipboard: [ok("Quarterly numbers"), ok("")],
  copy_text_to_clipboard: ok(),
  set_screenshot_visibility: ok({ isPublic: true }),
  upload_screenshot_artifact: fail("Screenshot uploads are not available yet."),
  open_screenshot_editor: fail("Prepare the screenshot file before editing it."),
  show_main_window: ok(),
};

async function openPanel(cards: number, options: { signedIn?: boolean; answers?: Record<string, FakeAnswer | FakeAnswer[]>; delays?: Record<string, number> } = {}) {
  const opened = await openPage("index.html?window=screenshot-actions", {
    answers: { ...ANSWERS, ...(options.answers ?? {}) },
    delays: options.delays,
    viewport: { width: 176, height: panelHeight(cards) },
    storage: options.signedIn === false ? {} : { "quillo.credential-reference": REFERENCE },
  });
  // The previews live behind the desktop's asset scheme; here each id's picture stands in, and
  // the transparent page sits on a desktop-grey backdrop.
  await opened.page.evaluate((images) => {
    const swap = (img: HTMLImageElement) => {
      const src = img.getAttribute("src") ?? "";
      if (!src.startsWith("asset:")) return;
      const n = Number(/\/shot(\d)\.png/.exec(decodeURIComponent(src))?.[1] ?? "0");
      img.setAttribute("src", images[n % images.length]!);
    };
    new MutationObserver(() => document.querySelectorAll("img").forEach(swap)).observe(document.body, {
      subtree: true,
      childList: true,
      attributes: true,
      attributeFilter: ["src"],
    });
    document.documentElement.style.setProperty("background", "linear-gradient(160deg, #5d6b73, #2f3a40)", "important");
  }, IMAGES);
  // Events sent before the app listens are lost, as they are in the desktop.
  await opened.page.locator('main[aria-label="Recent screenshots"]').waitFor({ state: "attached" });
  return opened;
}

async function pushShots(opened: OpenedPage, list: Array<[string, Record<string, unknown>?]>) {
  for (const [id, over] of list) await opened.push("screenshot-artifact", artifactRecord(id, over ?? {}));
  await opened.page.locator("[data-card-id]").nth(list.length - 1).waitFor();
  await opened.page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
}

const cardOf = (page: Page, id: string) => page.locator(`[data-card-id="${id}"]`);
const hover = (page: Page, id: string) => cardOf(page, id).hover({ position: { x: 20, y: 60 } });

describe("screenshot actions panel in Chromium", () => {
  it("one card, then five cards newest on top, with the layout calls in order", async () => {
    const opened = await openPanel(1);
    const { page } = opened;
    await pushShots(opened, [["shot0"]]);
    await saveThemeScreenshots(page, "screenshot-actions", "one-card");
    await page.setViewportSize({ width: 176, height: panelHeight(5) });
    await pushShots(opened, [["shot1"], ["shot2"], ["shot3"], ["shot4"], ["shot5"]]);
    expect(await page.locator("[data-card-id]").evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.cardId))).toEqual([
      "shot5",
      "shot4",
      "shot3",
      "shot2",
      "shot1",
    ]);
    await saveThemeScreenshots(page, "screenshot-actions", "five-cards");
    const layouts = (await opened.calls()).filter((c) => c.command === "set_screenshot_stack_layout").map((c) => c.args.cardCount);
    // The empty start sends no 0 (it would hide a panel shown for a capture not read yet).
    expect(layouts[0]).toBe(1);
    expect(Math.max(...(layouts as number[]))).toBe(5);
    // Square cards, 10 px apart, the lowest 8 px above the bottom.
    await expect
      .poll(async () => {
        const boxes = await page.locator("[data-card-id]").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
        return boxes.length === 5 && { first: boxes[0], gap: boxes[1].y - boxes[0].y, lowestBottom: boxes[4].y + boxes[4].height };
      }, { timeout: 5000 })
      .toMatchObject({ first: { width: 160, height: 160, x: 8 }, gap: 170, lowestBottom: panelHeight(5) - 8 });
    expect(opened.pageErrors).toEqual([]);
    expect(opened.foreignRequests).toEqual([]);
    await opened.close();
  });

  it("a hovered card shows its controls and each feedback label", async () => {
    const opened = await openPanel(1, { delays: { copy_screenshot_text_to_clipboard: 400 } });
    const { page } = opened;
    await pushShots(opened, [["shot1"]]);
    await hover(page, "shot1");
    const controls = page.getByTestId("card-controls");
    await controls.waitFor();
    for (const name of ["Dismiss", "Pin", "Show in folder", "Upload", "Edit", "Copy image", "Extract text"]) {
      expect(await page.getByRole("button", { name, exact: true }).count()).toBe(1);
    }
    await saveThemeScreenshots(page, "screenshot-actions", "hovered");

    const clickFor = (name: string, shows: string) => async () => {
      await hover(page, "shot1");
      await page.getByRole("button", { name, exact: true }).click();
      await page.getByRole("button", { name: shows, exact: true }).waitFor();
    };
    await saveThemeScreenshots(page, "screenshot-actions", "image-copied", { prepare: clickFor("Copy image", "Image copied") });
    await page.getByRole("button", { name: "Extract text" }).waitFor();
    await hover(page, "shot1");
    await page.getByRole("button", { name: "Extract text" }).click();
    await page.getByRole("button", { name: "Extracting…" }).waitFor();
    await saveThemeScreenshots(page, "screenshot-actions", "extracting");
    await page.getByRole("button", { name: "Text copied" }).waitFor();
    await saveThemeScreenshots(page, "screenshot-actions", "text-copied");
    await page.getByRole("button", { name: "Extract text" }).waitFor();
    await opened.answer("copy_screenshot_text_to_clipboard", ok(""));
    await saveThemeScreenshots(page, "screenshot-actions", "no-text-found", { prepare: clickFor("Extract text", "No text found") });

    await hover(page, "shot1");
    await page.getByRole("button", { name: "Pin", exact: true }).click();
    await page.getByRole("button", { name: "Unpin" }).waitFor();
    await saveThemeScreenshots(page, "screenshot-actions", "pinned");
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("upload states: uploading, failed by the artifact, refused by the command, uploaded and shared, signed out", async () => {
    const opened = await openPanel(1);
    const { page } = opened;
    await pushShots(opened, [["shot1", { uploadState: { state: "uploading" } }]]);
    await page.getByText("Uploading…").waitFor();
    await saveThemeScreenshots(page, "screenshot-actions", "uploading");

    await opened.push("screenshot-artifact", artifactRecord("shot1", { uploadState: { state: "failed", error: "Upload rejected: the file is too large." } }));
    await page.getByText("Upload failed").waitFor();
    await saveThemeScreenshots(page, "screenshot-actions", "upload-failed", {
      prepare: async () => {
        await page.getByTestId("card-status").hover();
        await page.getByRole("tooltip").waitFor();
      },
    });

    await opened.push("screenshot-artifact", artifactRecord("shot2"));
    await cardOf(page, "shot2").waitFor();
    await page.setViewportSize({ width: 176, height: panelHeight(2) });
    await hover(page, "shot2");
    await cardOf(page, "shot2").getByRole("button", { name: "Upload", exact: true }).click();
    await cardOf(page, "shot2").getByText("Upload failed").waitFor();
    expect(await cardOf(page, "shot2").getByTestId("card-status").textContent()).toBe("Upload failed: Screenshot uploads are not available yet.");
    await saveThemeScreenshots(page, "screenshot-actions", "upload-refused");

    await opened.push("screenshot-artifact", artifactRecord("shot2", UPLOADED("srv2")));
    await hover(page, "shot2");
    const share = cardOf(page, "shot2").getByRole("button", { name: "Share and copy link" });
    await share.waitFor();
    await saveThemeScreenshots(page, "screenshot-actions", "uploaded", { prepare: () => hover(page, "shot2") });
    await share.click();
    await cardOf(page, "shot2").getByRole("button", { name: "Link copied" }).waitFor();
    await saveThemeScreenshots(page, "screenshot-actions", "link-copied", {
      prepare: async () => {
        await hover(page, "shot2");
        const b = cardOf(page, "shot2").getByRole("button", { name: /Copy link|Link copied/ });
        if ((await b.getAttribute("aria-label")) === "Copy link") await b.click();
        await cardOf(page, "shot2").getByRole("button", { name: "Link copied" }).waitFor();
      },
    });
    const calls = await opened.calls();
    expect(calls.filter((c) => c.command === "set_screenshot_visibility")).toHaveLength(1);
    expect(calls.filter((c) => c.command === "copy_text_to_clipboard").at(-1)!.args).toEqual({ text: "https://quillo.app/s/srv2" });
    await opened.close();

    const signedOut = await openPanel(1, { signedIn: false });
    await pushShots(signedOut, [["shot3"]]);
    await hover(signedOut.page, "shot3");
    await signedOut.page.getByRole("button", { name: "Sign in to share" }).waitFor();
    await saveThemeScreenshots(signedOut.page, "screenshot-actions", "signed-out", { prepare: () => hover(signedOut.page, "shot3") });
    await signedOut.close();
  });

  it("a failed Show in folder pins the card and says so", async () => {
    const opened = await openPanel(1, { answers: { reveal_screenshot_file: fail("Could not reveal screenshot in folder.") } });
    const { page } = opened;
    await pushShots(opened, [["shot5"]]);
    await hover(page, "shot5");
    await page.getByRole("button", { name: "Show in folder" }).click();
    await page.getByText("Show in folder failed").waitFor();
    await page.getByRole("button", { name: "Unpin" }).waitFor();
    await page.mouse.move(170, 5);
    await saveThemeScreenshots(page, "screenshot-actions", "reveal-failed");
    await opened.close();
  });

  it("a failed edit pins the card and says Edit failed", async () => {
    const opened = await openPanel(1);
    const { page } = opened;
    await pushShots(opened, [["shot4"]]);
    await hover(page, "shot4");
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.getByText("Edit failed").waitFor();
    await page.getByRole("button", { name: "Unpin" }).waitFor();
    await page.mouse.move(170, 5);
    await saveThemeScreenshots(page, "screenshot-actions", "edit-failed");
    await opened.close();
  });
});
