import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { PNG } from "pngjs";
import { closeBrowser, openPage, saveThemeScreenshots } from "./harness";

afterAll(closeBrowser);

// Opens one overlay for the light shot; the dark shot takes it as it stands.
function opener(what: string) {
  return async (page: Page, theme: string) => {
    if (theme !== "light") return;
    await page.keyboard.press("Escape");
    await page.locator("[data-radix-popper-content-wrapper], [role=dialog]").first().waitFor({ state: "detached" });
    await page.locator(`[data-open="${what}"]`).click();
  };
}

describe("UI kit gallery", () => {
  it("renders every component in both themes", async () => {
    const opened = await openPage("pw/pages/gallery.html", { viewport: { width: 1100, height: 1180 } });
    const { page } = opened;
    await saveThemeScreenshots(page, "kit", "gallery", { fullPage: true });
    await saveThemeScreenshots(page, "kit", "menu", { prepare: opener("menu") });
    expect(await page.getByRole("menuitem", { name: /Show in folder/ }).isVisible()).toBe(true);
    await saveThemeScreenshots(page, "kit", "popover", { prepare: opener("popover") });
    await saveThemeScreenshots(page, "kit", "dialog", { prepare: opener("dialog") });
    expect(await page.getByRole("dialog", { name: "Delete this recording?" }).isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await saveThemeScreenshots(page, "kit", "toast", { prepare: opener("toast") });
    expect(await page.getByRole("status").or(page.locator("li")).filter({ hasText: "Recording uploaded" }).first().isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    await saveThemeScreenshots(page, "kit", "tooltip-and-focus", {
      prepare: async (p) => {
        await p.locator("[data-focus-demo]").focus();
        await p.keyboard.press("Shift");
        await p.getByRole("button", { name: "Settings" }).hover();
        await p.getByRole("tooltip").first().waitFor();
      },
    });
    expect(await page.getByRole("tooltip").first().textContent()).toContain("Settings");
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("chrome is not selectable and images do not drag, fields and marked regions are", async () => {
    const opened = await openPage("pw/pages/gallery.html");
    const styles = await opened.page.evaluate(() => {
      const add = (html: string) => {
        const host = document.createElement("div");
        host.innerHTML = html;
        document.body.appendChild(host);
        return host.firstElementChild as HTMLElement;
      };
      const style = (e: Element) => getComputedStyle(e) as CSSStyleDeclaration & { webkitUserDrag?: string };
      const img = add('<img alt="" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">');
      const dragged = add('<img alt="" draggable="true" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">');
      const input = add("<input>");
      const region = add('<p class="select-text">a link to copy</p>');
      return {
        heading: style(document.querySelector("h1")!).userSelect,
        button: style(document.querySelector("button")!).userSelect,
        input: style(input).userSelect,
        region: style(region).userSelect,
        img: style(img).webkitUserDrag,
        dragged: style(dragged).webkitUserDrag,
      };
    });
    expect(styles).toEqual({ heading: "none", button: "none", input: "text", region: "text", img: "none", dragged: "element" });
    await opened.close();
  });

  it("keyboard focus is visible and menus open from the keyboard", async () => {
    const opened = await openPage("pw/pages/gallery.html");
    const { page } = opened;
    const button = page.locator("[data-focus-demo]");
    await button.focus();
    await page.keyboard.press("Shift");
    const ring = await button.evaluate((el) => getComputedStyle(el).boxShadow);
    expect(ring).not.toBe("none");
    await page.locator('[data-open="menu"]').focus();
    await page.keyboard.press("Enter");
    await page.getByRole("menu").waitFor();
    await page.keyboard.press("ArrowDown");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("menuitem");
    await opened.close();
  });

  it("the floating surface is transparent around itself and its targets are at least 28 px", async () => {
    const opened = await openPage("pw/pages/gallery.html?window=recorder", { viewport: { width: 420, height: 80 } });
    const { page } = opened;
    await saveThemeScreenshots(page, "kit", "floating-bar");
    const sizes = await page.evaluate(() =>
      [...document.querySelectorAll("button")].map((b) => {
        const r = b.getBoundingClientRect();
        return Math.min(r.width, r.height);
      }),
    );
    expect(sizes.length).toBeGreaterThan(0);
    for (const s of sizes) expect(s).toBeGreaterThanOrEqual(28);
    const shot = await page.screenshot({ omitBackground: true, clip: { x: 0, y: 0, width: 4, height: 4 } });
    // The page paints nothing in the corner outside its surface.
    const png = PNG.sync.read(shot);
    expect(png.data[(1 * png.width + 1) * 4 + 3]).toBe(0);
    await opened.close();
  });
});
