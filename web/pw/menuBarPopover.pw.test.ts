import { afterAll, afterEach, describe, expect, it } from "vitest";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage, type OpenOptions } from "./harness";
import { fail, ok } from "../src/testing/fakeBridge";

afterAll(closeBrowser);

const REFERENCE = `native-v1:${"c4".repeat(32)}`;
const SETTINGS = {
  includeWatermark: true,
  defaultActions: { copyImage: true, saveOffline: true, upload: false },
  offlineFolder: "/home/ada/Pictures/Quillo screenshots/2026",
  autoHideSeconds: 10,
};
const SHORTCUTS = {
  recording: { registered: true, label: "Ctrl+Alt+R" },
  fullScreen: { registered: true, label: "Ctrl+Alt+3" },
  region: { registered: true, label: "Ctrl+Alt+4" },
  scrolling: { registered: false, label: "Ctrl+Alt+5" },
};

let opened: OpenedPage | null = null;
afterEach(async () => {
  await opened?.close();
  opened = null;
});

async function openPopover(options: OpenOptions & { signedIn?: boolean } = {}): Promise<OpenedPage> {
  opened = await openPage("index.html?window=menu-bar-popover", {
    viewport: { width: 360, height: 472 },
    ...options,
    storage: { ...(options.signedIn === false ? {} : { "quillo.credential-reference": REFERENCE }), ...(options.storage ?? {}) },
    answers: {
      get_screenshot_settings: ok(SETTINGS),
      update_screenshot_settings: ok(SETTINGS),
      get_current_screenshot_shortcut_status: ok(SHORTCUTS),
      set_screenshot_auth_context: ok(),
      set_recording_shortcut_context: ok(),
      check_access: ok({}),
      hide_menu_bar_popover_window: ok(),
      show_main_window: ok(),
      show_screenshot_capture_picker: ok(),
      capture_screenshot_full_screen: ok({}),
      set_recorder_bar_position: ok(),
      "shell:event.emit_to": ok(),
      ...(options.answers ?? {}),
    },
  });
  await opened.page.getByRole("tab", { name: "Record" }).waitFor();
  return opened;
}

// The Settings tab at the menu's size: nothing to scroll (a scrollbar would lie over the
// controls' right edge), and "Quit Quillo" within the window.
async function expectSettingsInView(p: OpenedPage) {
  const panel = p.page.getByRole("tabpanel");
  expect(await panel.evaluate((e) => e.scrollHeight - e.clientHeight)).toBeLessThanOrEqual(0);
  const quit = await p.page.getByRole("button", { name: "Quit Quillo" }).boundingBox();
  expect(quit && quit.y + quit.height).toBeLessThanOrEqual(472 - 12);
}

const callsOf = async (p: OpenedPage, command: string) => (await p.calls()).filter((c) => c.command === command);

describe("menu-bar popover", () => {
  it("shows each tab in both themes", async () => {
    const p = await openPopover();
    await p.page.getByRole("button", { name: /Start recording/ }).waitFor();
    await saveThemeScreenshots(p.page, "menu-bar-popover", "record");
    await p.page.getByRole("tab", { name: "Capture" }).click();
    await p.page.getByRole("button", { name: /Full screen/ }).waitFor();
    await saveThemeScreenshots(p.page, "menu-bar-popover", "capture");
    await p.page.getByRole("tab", { name: "Settings" }).click();
    await p.page.getByText(SETTINGS.offlineFolder).waitFor();
    await expectSettingsInView(p);
    await saveThemeScreenshots(p.page, "menu-bar-popover", "settings");
    expect(p.pageErrors).toEqual([]);
    expect(p.foreignRequests).toEqual([]);
  });

  it("signed out, reads \"Sign in to record\" and opens the main window", async () => {
    const p = await openPopover({ signedIn: false });
    const main = p.page.getByRole("button", { name: "Sign in to record" });
    await main.waitFor();
    expect(await p.page.getByRole("button", { name: "Open Quillo" }).count()).toBe(0);
    await saveThemeScreenshots(p.page, "menu-bar-popover", "record-signed-out");
    await main.click();
    await expect.poll(async () => (await callsOf(p, "hide_menu_bar_popover_window")).length).toBe(1);
    expect(await callsOf(p, "show_main_window")).toHaveLength(1);
    expect(await callsOf(p, "check_access")).toHaveLength(0);
  });

  it("a screenshot error without a message reaches the main window and the banner as \"Screenshot failed.\"", async () => {
    const p = await openPopover({ answers: { capture_screenshot_full_screen: fail("") } });
    await p.page.getByRole("tab", { name: "Capture" }).click();
    await p.page.getByRole("button", { name: /Full screen/ }).click();
    await p.page.getByRole("alert").getByText("Screenshot failed.").waitFor();
    const sent = (await callsOf(p, "shell:event.emit_to")).filter((c) => c.args.event === "quillo-screenshot-flow-error");
    expect(sent.map((c) => [c.args.target, c.args.payload])).toEqual([["main", { message: "Screenshot failed." }]]);
    await saveThemeScreenshots(p.page, "menu-bar-popover", "capture-error");
  });

  it("keeps the newer auto-hide choice when the older answer arrives last", async () => {
    const p = await openPopover({
      answers: { update_screenshot_settings: [ok({ ...SETTINGS, autoHideSeconds: 5 }), ok({ ...SETTINGS, autoHideSeconds: 60 })] },
      delays: { update_screenshot_settings: [600, 20] },
    });
    await p.page.getByRole("tab", { name: "Settings" }).click();
    // The bridge's answer delays run on the page's clock from here on.
    await p.page.clock.install();
    await p.page.getByRole("radio", { name: "5s" }).click();
    await p.page.getByRole("radio", { name: "60s" }).click();
    await expect.poll(async () => (await callsOf(p, "update_screenshot_settings")).length).toBe(2);
    await p.page.clock.runFor(100);
    expect(await p.page.getByRole("radio", { name: "60s" }).getAttribute("aria-checked")).toBe("true");
    await p.page.clock.runFor(1000);
    expect(await p.page.getByRole("radio", { name: "60s" }).getAttribute("aria-checked")).toBe("true");
    expect(await p.page.getByRole("radio", { name: "5s" }).getAttribute("aria-checked")).toBe("false");
  });

  it("shows \"Settings couldn't load.\" and disables every screenshot setting", async () => {
    const p = await openPopover({ answers: { get_screenshot_settings: fail("gone") } });
    await p.page.getByRole("tab", { name: "Settings" }).click();
    await p.page.getByRole("alert").getByText("Settings couldn't load.").waitFor();
    for (const name of ["Watermark", "Copy image", "Save to folder", "Upload to Quillo"]) {
      expect(await p.page.getByRole("switch", { name }).isDisabled()).toBe(true);
    }
    await expectSettingsInView(p);
    await saveThemeScreenshots(p.page, "menu-bar-popover", "settings-unavailable");
  });

  it("checks the account once a minute across focus changes, also without a key", async () => {
    const p = await openPopover({ signedIn: false });
    await p.page.clock.install();
    await p.page.evaluate((key) => localStorage.setItem("quillo.credential-reference", key), REFERENCE);
    const focus = () => p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await focus();
    await p.page.getByRole("button", { name: /Start recording/ }).waitFor();
    await p.page.clock.fastForward(61_000);
    await focus();
    await expect.poll(async () => (await callsOf(p, "check_access")).length).toBe(1);
    await focus();
    await p.page.waitForTimeout(100);
    expect((await callsOf(p, "check_access")).map((c) => c.args.request)).toEqual([
      { accessKey: REFERENCE, apiBaseUrl: "https://quillo.app" },
    ]);
  });
});
