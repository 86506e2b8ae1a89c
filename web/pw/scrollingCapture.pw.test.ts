import { afterAll, afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage } from "./harness";
import { fail, ok } from "../src/testing/fakeBridge";

afterAll(closeBrowser);

const REGION = { x: 1600, y: 120, width: 600, height: 420 };
const snapshot = (patch: Record<string, unknown> = {}) => ({
  sessionId: 7,
  revision: 2,
  region: REGION,
  width: 600,
  height: 2400,
  state: "tracking",
  preview: null as string | null,
  ...patch,
});

let opened: OpenedPage | null = null;
afterEach(async () => {
  await opened?.close();
  opened = null;
});

// A small JPEG of a scrolled page (text lines under a header), as the capture program sends it.
async function previewOf(page: Page): Promise<string> {
  return page.evaluate(() => {
    const c = document.createElement("canvas");
    c.width = 200;
    c.height = 600;
    const g = c.getContext("2d")!;
    g.fillStyle = "#ffffff";
    g.fillRect(0, 0, 200, 600);
    g.fillStyle = "#3b5bdb";
    g.fillRect(0, 0, 200, 28);
    for (let y = 44; y < 600; y += 14) {
      g.fillStyle = y % 98 === 44 ? "#1f2328" : "#6b7280";
      g.fillRect(12, y, 60 + ((y * 37) % 120), 6);
    }
    g.fillStyle = "#e8590c";
    g.fillRect(12, 560, 80, 24);
    return c.toDataURL("image/jpeg", 0.7);
  });
}

async function backdrop(page: Page): Promise<void> {
  await page.addStyleTag({
    content: "html.pw-backdrop { background: linear-gradient(90deg, #f4f1ea 0 50%, #23262b 50% 100%) !important; }",
  });
  await page.evaluate(() => document.documentElement.classList.add("pw-backdrop"));
}

async function openControls(first: Record<string, unknown> | null, session = ok(first)) {
  opened = await openPage("index.html?window=scrolling-capture-controls", {
    viewport: { width: 232, height: 300 },
    answers: {
      get_scrolling_capture_session: session,
      finish_scrolling_capture: ok(null),
      cancel_scrolling_capture: ok(null),
      fit_scrolling_capture_controls: ok(null),
    },
  });
  await backdrop(opened.page);
  return opened;
}

const sizeLine = (page: Page) => page.locator("[data-testid=scrolling-size]").textContent();

describe("scrolling capture controls", () => {
  it("ignores revisions that arrive out of order, resets on a new session and fits its window", async () => {
    const o = await openControls(snapshot());
    const { page } = o;
    await page.locator("[data-testid=scrolling-size]", { hasText: "600 × 2400" }).waitFor();
    const preview = await previewOf(page);
    await o.push("scrolling-capture-updated", { ...snapshot({ revision: 5, height: 3000, preview }), region: undefined });
    await o.push("scrolling-capture-updated", { ...snapshot({ revision: 4, height: 2800, preview: null }), region: undefined });
    await page.locator("[data-testid=scrolling-preview]").waitFor();
    expect(await sizeLine(page)).toBe("600 × 3000");

    // Fitting: the panel's height plus the 8-point inset above and below.
    const panelHeight = await page.locator("[data-testid=scrolling-controls-panel]").evaluate((el) => el.getBoundingClientRect().height);
    await expect.poll(async () => (await o.calls()).filter((c) => c.command === "fit_scrolling_capture_controls").at(-1)?.args).toEqual({
      height: Math.ceil(panelHeight + 16),
    });

    // A new session's event: the page asks again and shows the new one alone.
    await o.answer("get_scrolling_capture_session", ok(snapshot({ sessionId: 8, revision: 0, width: 0, height: 0 })));
    await o.push("scrolling-capture-updated", { ...snapshot({ sessionId: 8, revision: 1, height: 420 }), region: undefined });
    await page.locator("[data-testid=scrolling-preview-placeholder]").waitFor();
    expect(await sizeLine(page)).toBe("");
    expect(await page.getByRole("button", { name: "Done" }).isDisabled()).toBe(true);
    expect(o.pageErrors).toEqual([]);
  });

  it("capturing, finishing, lost and at its limit, in both themes", async () => {
    const o = await openControls(snapshot());
    const { page } = o;
    // Events merge into a session the page has read; one before that only makes it read again.
    await page.locator("[data-testid=scrolling-size]", { hasText: "600 × 2400" }).waitFor();
    const preview = await previewOf(page);
    const states: [string, Record<string, unknown>][] = [
      ["capturing", { revision: 3, preview }],
      ["lost", { revision: 4, state: "lost" }],
      ["limit", { revision: 5, state: "limit", height: 30000 }],
      ["finishing", { revision: 6, state: "finishing", height: 30000 }],
    ];
    for (const [name, patch] of states) {
      await o.push("scrolling-capture-updated", { ...snapshot({ preview: null, ...patch }), region: undefined });
      await page.locator(`[data-testid=scrolling-controls-panel][data-state=${String(patch.state ?? "tracking")}]`).waitFor();
      if (name === "finishing") expect(await page.getByRole("button", { name: "Cancel" }).isDisabled()).toBe(true);
      if (name === "lost") expect(await page.locator("[data-testid=scrolling-status]").textContent()).toBe("Lost position. Scroll back.");
      expect(await page.locator("[data-testid=scrolling-preview]").getAttribute("src")).toBe(preview);
      await saveThemeScreenshots(page, "scrolling-capture", `controls-${name}`);
    }
    expect(o.pageErrors).toEqual([]);
  });

  it("failed: a session that cannot be read leaves nothing to press, in both themes", async () => {
    const o = await openControls(null, fail("Scrolling capture session state is unavailable."));
    const { page } = o;
    await expect.poll(() => o.consoleLines.some((l) => l.includes("Failed to read the scrolling capture session"))).toBe(true);
    await page.locator("[data-testid=scrolling-controls-panel][data-state=none]").waitFor();
    await page.locator("[data-testid=scrolling-preview-placeholder]").waitFor();
    expect(await sizeLine(page)).toBe("");
    expect(await page.getByRole("button", { name: "Done" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Cancel" }).isDisabled()).toBe(true);
    await saveThemeScreenshots(page, "scrolling-capture", "controls-failed");
    expect(o.pageErrors).toEqual([]);
  });
});

describe("scrolling capture frame", () => {
  it("darkens all but the region on the window's monitor", async () => {
    opened = await openPage("index.html?window=scrolling-capture-frame", {
      viewport: { width: 1040, height: 720 },
      answers: {
        get_scrolling_capture_session: ok(snapshot()),
        "shell:window.current_monitor": ok({ name: "HDMI-1", position: { x: 2880, y: 0 }, size: { width: 2080, height: 1440 }, scaleFactor: 2 }),
      },
    });
    const { page } = opened;
    await backdrop(page);
    const hole = page.locator("[data-capture-hole]");
    await hole.waitFor();
    await expect.poll(() => hole.boundingBox(), { timeout: 5000 }).toEqual({ x: 160, y: 120, width: 600, height: 420 });
    await saveThemeScreenshots(page, "scrolling-capture", "frame");
  });
});
