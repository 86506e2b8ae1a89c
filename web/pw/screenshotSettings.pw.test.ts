import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fail, ok, type FakeAnswer } from "../src/testing/fakeBridge";
import { closeBrowser, openPage, saveThemeScreenshots } from "./harness";

afterAll(closeBrowser);

const REFERENCE = `native-v1:${"ab".repeat(32)}`;
const USER = { authenticated: true, organizationId: "org", source: "access-key", user: { name: "Ada Lovelace", email: "ada@example.com" } };
const SETTINGS = {
  autoHideSeconds: 10,
  defaultActions: { copyImage: true, saveOffline: true, upload: false },
  filenameTemplate: "Quillo Screenshot {yyyy}-{MM}-{dd} at {HH}.{mm}.{ss}",
  format: "png",
  includeWatermark: true,
  offlineFolder: "/home/ada/Pictures/Quillo",
  offlineSearchEnabled: false,
  shortcuts: { enabled: true, fullScreen: "CommandOrControl+Shift+Digit3", region: "CommandOrControl+Shift+Digit4", scrolling: "CommandOrControl+Shift+Digit6", recording: "CommandOrControl+Shift+Digit5" },
};
const STATUS = {
  fullScreen: { label: "Ctrl+Shift+3", registered: true, error: null },
  region: { label: "Ctrl+Shift+4", registered: true, error: null },
  scrolling: { label: "Ctrl+Shift+6", registered: false, error: "Ctrl+Shift+6 is taken by another application." },
  recording: { label: "Ctrl+Shift+5", registered: true, error: null },
};

async function openSettings(answers: Record<string, FakeAnswer | FakeAnswer[]> = {}, { loads = true } = {}) {
  const opened = await openPage("index.html", {
    viewport: { width: 1040, height: 900 },
    storage: { "quillo.credential-reference": REFERENCE },
    answers: {
      claim_app_control_request: ok(null),
      set_screenshot_auth_context: ok(),
      set_recording_shortcut_context: ok(),
      get_recording_status: ok(null),
      zoom_list_recordings: ok([]),
      check_access: ok(USER),
      get_capture_permissions: ok({ screenRecording: true, camera: "granted", microphone: "granted" }),
      analytics_state_read: ok({ setupItemsDone: [], productionActivatedAt: null, stepsDone: [] }),
      "shell:event.emit": ok(),
      "shell:event.emit_to": ok(),
      get_screenshot_settings: ok(SETTINGS),
      get_screenshot_shortcut_status: ok(STATUS),
      ...answers,
    },
  });
  const { page } = opened;
  await page.locator('[data-view="main"]').waitFor();
  await page.getByRole("navigation", { name: "Quillo navigation" }).getByRole("button", { name: "Ada Lovelace" }).click();
  await page.getByRole("menuitem", { name: /^Settings/ }).click();
  await page.getByRole("radio", { name: "Screenshots" }).click();
  if (loads) await page.getByTestId("screenshot-settings").waitFor();
  return opened;
}

const scrollTo = (page: Page, text: string) => page.getByText(text, { exact: true }).first().scrollIntoViewIfNeeded();

describe("screenshot settings view in Chromium", () => {
  it("every section, the shortcut recorder and a rejected shortcut, in both themes", async () => {
    const opened = await openSettings({
      update_screenshot_settings: fail("Shortcut Ctrl+Shift+3 is already used by Full screen."),
    });
    const { page } = opened;
    await saveThemeScreenshots(page, "screenshot-settings", "top");
    await scrollTo(page, "Screenshot folder");
    await saveThemeScreenshots(page, "screenshot-settings", "middle");
    await scrollTo(page, "Enable shortcuts");
    await page.locator('[data-shortcut="recording"]').scrollIntoViewIfNeeded();
    await saveThemeScreenshots(page, "screenshot-settings", "shortcuts");

    const region = page.locator('[data-shortcut="region"]');
    await region.getByRole("button", { name: "Change" }).click();
    await region.getByText("Press keys…").waitFor();
    await saveThemeScreenshots(page, "screenshot-settings", "listening");
    await page.keyboard.press("Shift");
    await page.keyboard.press("a");
    expect(await region.getByText("Press keys…").count()).toBe(1);
    await page.keyboard.press("Control+Shift+Digit3");
    await page.getByText("Screenshot settings couldn’t be saved").waitFor();
    const patches = (await opened.calls()).filter((c) => c.command === "update_screenshot_settings").map((c) => c.args.patch);
    expect(patches).toEqual([{ shortcuts: { region: "CommandOrControl+Shift+Digit3" } }]);
    await region.getByText("Ctrl+Shift+4").waitFor();
    await page.getByText("Screenshot settings couldn’t be saved").scrollIntoViewIfNeeded();
    await saveThemeScreenshots(page, "screenshot-settings", "save-failed");
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("a failed load shows its alert with Try again", async () => {
    const opened = await openSettings({ get_screenshot_settings: fail("settings.json could not be read: Permission denied") }, { loads: false });
    await opened.page.getByText("Screenshot settings couldn’t be loaded").waitFor();
    await saveThemeScreenshots(opened.page, "screenshot-settings", "load-failed");
    await opened.answer("get_screenshot_settings", ok(SETTINGS));
    await opened.page.getByRole("button", { name: "Try again" }).click();
    await opened.page.getByTestId("screenshot-settings").waitFor();
    await opened.close();
  });
});
