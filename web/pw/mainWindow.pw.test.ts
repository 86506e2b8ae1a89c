import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { closeBrowser, openPage, saveThemeScreenshots } from "./harness";
import { fail, ok } from "../src/testing/fakeBridge";

afterAll(closeBrowser);

const REFERENCE = `native-v1:${"ab".repeat(32)}`;
const USER = { authenticated: true, organizationId: "org", source: "access-key", user: { name: "Ada Lovelace", email: "ada@example.com" } };
const GRANTED = { screenRecording: true, camera: "granted", microphone: "granted" };
const DENIED = { screenRecording: false, camera: "denied", microphone: "notDetermined" };
const WIDTHS = [520, 1280] as const;

const common = {
  claim_app_control_request: ok(null),
  set_screenshot_auth_context: ok(),
  set_recording_shortcut_context: ok(),
  get_recording_status: ok(null),
  zoom_list_recordings: ok([]),
  get_screenshot_settings: ok({ offlineFolder: "/home/ada/Pictures/Quillo", defaultActions: { upload: false } }),
  analytics_state_read: ok({ setupItemsDone: [], productionActivatedAt: null, stepsDone: [] }),
  "shell:event.emit": ok(),
  "shell:event.emit_to": ok(),
  show_capture_picker_window: ok(),
  show_screenshot_capture_picker: ok(),
  list_recordings: ok({ nextCursor: null, organization: { id: "org", name: "Ada's team", slug: "ada" }, recordings: [] }),
  list_screenshots: ok({ nextCursor: null, organization: { id: "org", name: "Ada's team", slug: "ada" }, screenshots: [] }),
  zoom_local_recording_ids: ok([]),
  search_local_screenshots: ok({ enabled: false, screenshots: [], total: 0, indexed: 0, pending: 0, error: null, model: null }),
  search_local_videos: ok({ enabled: false, videos: [], total: 0, error: null }),
  get_screenshot_search_status: fail("Screenshot indexing status is unavailable."),
};

async function open(width: number, opts: { signedIn?: boolean; permissions?: object; storage?: Record<string, string>; answers?: object } = {}) {
  const signedIn = opts.signedIn ?? true;
  return openPage("index.html", {
    viewport: { width, height: 760 },
    storage: { ...(signedIn ? { "quillo.credential-reference": REFERENCE } : {}), ...(opts.storage ?? {}) },
    answers: { ...common, check_access: ok(USER), get_capture_permissions: ok(opts.permissions ?? GRANTED), ...(opts.answers ?? {}) },
  });
}

const view = (page: Page, name: string) => page.locator(`[data-view="${name}"]`).waitFor();

describe("main window in Chromium", () => {
  for (const width of WIDTHS) {
    it(`signed out, onboarding and the main layout at ${width} px`, async () => {
      const signIn = await open(width, { signedIn: false });
      await view(signIn.page, "sign-in");
      await saveThemeScreenshots(signIn.page, "main-window", `sign-in-${width}`);
      await signIn.close();

      const onboarding = await open(width, { permissions: DENIED });
      await view(onboarding.page, "onboarding");
      await onboarding.page.getByRole("radiogroup", { name: "What do you make most?" }).waitFor();
      await onboarding.page.getByRole("radio", { name: "Product demos" }).click();
      await saveThemeScreenshots(onboarding.page, "main-window", `onboarding-question-${width}`);
      await onboarding.page.getByRole("button", { name: "Continue", exact: true }).click();
      await onboarding.page.getByText("Welcome to Quillo").waitFor();
      await onboarding.page.getByText("Display not readable").waitFor();
      expect(await onboarding.page.getByRole("button", { name: "Continue to Quillo" }).isDisabled()).toBe(true);
      expect(await onboarding.page.getByText("Recommended").count()).toBe(1);
      await saveThemeScreenshots(onboarding.page, "main-window", `onboarding-permissions-${width}`);
      // The camera is denied: only Settings is offered for it.
      const camera = onboarding.page.getByRole("group", { name: "Camera" });
      expect(await camera.getByRole("button").allTextContents()).toEqual(["Open Settings"]);
      await onboarding.answer("get_capture_permissions", ok(GRANTED));
      await onboarding.page.getByRole("group", { name: "Screen capture" }).getByText("Available").waitFor({ timeout: 10_000 });
      await onboarding.page.getByRole("button", { name: "Continue to Quillo" }).click();
      await view(onboarding.page, "main");
      await onboarding.page.getByText("Record ten seconds").waitFor();
      await saveThemeScreenshots(onboarding.page, "main-window", `recordings-${width}`);
      await onboarding.close();

      const main = await open(width);
      await view(main.page, "main");
      const nav = main.page.getByRole("navigation", { name: "Quillo navigation" });
      await nav.getByRole("button", { name: "Screenshots", exact: true }).click();
      await main.page.getByRole("heading", { name: "Screenshots", exact: true }).waitFor();
      await saveThemeScreenshots(main.page, "main-window", `screenshots-${width}`);
      await saveThemeScreenshots(main.page, "main-window", `account-menu-${width}`, {
        prepare: async (page) => {
          if ((await page.getByRole("menu").count()) === 0) await nav.getByRole("button", { name: "Ada Lovelace" }).click();
          await page.getByRole("menuitem", { name: "See features" }).waitFor();
        },
      });
      await main.page.getByRole("menuitem", { name: /^Settings/ }).click();
      await main.page.getByRole("heading", { name: "Settings" }).waitFor();
      await main.page.getByRole("heading", { name: "Setup" }).waitFor();
      await saveThemeScreenshots(main.page, "main-window", `app-settings-${width}`);
      // The page scrolls inside its own region; the end of the section clears the bar.
      await saveThemeScreenshots(main.page, "main-window", `app-settings-end-${width}`, {
        prepare: async (page) => {
          await page.getByRole("button", { name: "Open debug logs" }).scrollIntoViewIfNeeded();
          await page.evaluate(() => document.querySelector("[data-view] .overflow-y-auto")?.scrollTo(0, 1e6));
        },
      });
      await main.page.keyboard.press("Control+Comma");
      await main.page.getByRole("radio", { name: "Recordings" }).click().catch(async () => {
        await main.page.getByRole("group", { name: "Settings sections" }).getByText("Recordings").click();
      });
      await saveThemeScreenshots(main.page, "main-window", `recording-settings-${width}`);
      await main.close();
    });
  }

  it("signed out: each local library's settings page shows its whole settings view, and a sign-in error covers Settings", async () => {
    const signedOut = await open(1040, {
      signedIn: false,
      answers: { get_screenshot_shortcut_status: ok({}), get_screenshot_search_status: fail("Screenshot indexing status is unavailable.") },
    });
    const { page } = signedOut;
    await view(page, "sign-in");
    for (const [library, title, shows, name] of [
      ["Recordings on this computer", "Recording settings", "Recorder bar position", "signed-out-recording-settings"],
      ["Screenshots on this computer", "Screenshot settings", "Screenshot folder", "signed-out-screenshot-settings"],
    ] as const) {
      await page.getByRole("button", { name: library }).click();
      await page.getByRole("button", { name: /^(Search settings|Turn on search)$/ }).click();
      await page.getByRole("heading", { name: title }).waitFor();
      await page.getByText(shows, { exact: true }).first().waitFor();
      await saveThemeScreenshots(page, "main-window", name);
      await page.getByRole("button", { name: "Back" }).click();
      await page.getByRole("heading", { name: library }).first().waitFor();
      await page.getByRole("button", { name: "Back" }).click();
      await view(page, "sign-in");
    }
    await signedOut.close();

    // A sign-out that fails leaves its error as the sign-in's error summary, which covers Settings.
    const main = await open(1040, { answers: { clear_desktop_credential: fail("Desktop credential lock failed.") } });
    await view(main.page, "main");
    const nav = main.page.getByRole("navigation", { name: "Quillo navigation" });
    await nav.getByRole("button", { name: "Ada Lovelace" }).click();
    await main.page.getByRole("menuitem", { name: /^Settings/ }).click();
    await main.page.getByRole("heading", { name: "Settings" }).waitFor();
    await nav.getByRole("button", { name: "Ada Lovelace" }).click();
    await main.page.getByRole("menuitem", { name: /^Log out/ }).click();
    await main.page.getByText("Can't reach Quillo").waitFor();
    await saveThemeScreenshots(main.page, "main-window", "settings-sign-in-error");
    await main.close();
  });

  it("the screenshot and record buttons start their flows, and the tour pages to Done", async () => {
    const main = await open(1280, { answers: { show_capture_picker_window: ok(), show_screenshot_capture_picker: ok() } });
    await view(main.page, "main");
    const nav = main.page.getByRole("navigation", { name: "Quillo navigation" });
    await nav.getByRole("button", { name: "Screenshot", exact: true }).click();
    await nav.getByRole("button", { name: "Open recorder", exact: true }).click();
    await nav.getByRole("button", { name: "Open recorder", exact: true }).waitFor();
    const commands = (await main.calls()).map((c) => c.command);
    expect(commands).toContain("show_screenshot_capture_picker");
    expect(commands).toContain("show_capture_picker_window");

    await nav.getByRole("button", { name: "Ada Lovelace" }).click();
    await main.page.getByRole("menuitem", { name: "See features" }).click();
    const dialog = main.page.getByRole("dialog");
    await dialog.getByText("Capture anything").waitFor();
    await saveThemeScreenshots(main.page, "main-window", "feature-tour-1280");
    for (let i = 0; i < 3; i++) await dialog.getByRole("button", { name: "Continue" }).click();
    await dialog.getByRole("button", { name: "Done" }).click();
    await dialog.waitFor({ state: "detached" });
    await main.close();
  });

  it("a failed screenshot flow covers the page with its error and a retry", async () => {
    const main = await open(1280);
    await view(main.page, "main");
    await main.push("quillo-screenshot-flow-error", { message: "connect ECONNREFUSED 127.0.0.1:443" });
    await main.page.getByText("Screenshot couldn't be captured").waitFor();
    await main.page.getByText("Check your network and try again.").waitFor();
    await saveThemeScreenshots(main.page, "main-window", "flow-error-1280");
    await main.close();
  });

  it("offline at start: the can't-reach view names the network, and its retry signs in", async () => {
    const offline = "Access check failed (curl exit 6): curl: (6) Could not resolve host: quillo.app";
    const main = await open(1280, { answers: { check_access: [fail(offline), ok(USER)] } });
    await view(main.page, "cant-reach");
    await main.page.getByText("Quillo couldn't connect right now. Check your network and try again.").waitFor();
    expect(await main.page.getByText("Sign in again").count()).toBe(0);
    await saveThemeScreenshots(main.page, "main-window", "cant-reach-offline-1280");
    await main.page.getByRole("button", { name: "Try again" }).click();
    await view(main.page, "main");
    await main.close();
  });

  it("a sign-in without a network shows one sentence", async () => {
    const raw = "Could not reach the network for Vantrel sign-in setup: curl: (6) Could not resolve host: id.example";
    const main = await open(520, { signedIn: false, answers: { start_vantrel_sign_in: fail({ kind: "failed", message: raw }) } });
    await view(main.page, "sign-in");
    await main.page.getByRole("button", { name: "Sign in with Ostravin Labs" }).click();
    await main.page.getByText("Could not reach the network. Check your connection and try again.").waitFor();
    expect(await main.page.getByText("Vantrel").count()).toBe(0);
    await saveThemeScreenshots(main.page, "main-window", "sign-in-offline-520");
    await main.close();
  });

  // A full-screen shortcut that met a full disk, signed out and signed in.
  it.each([
    ["sign-in", false],
    ["main", true],
  ])("a shortcut's failure shows over the %s view", async (name, signedIn) => {
    const main = await open(520, { signedIn, answers: { show_main_window: ok() } });
    await view(main.page, name);
    await main.push("quillo-screenshot-flow-error", { message: "Could not write /home/u/.local/share/Quillo/Screenshots/Temporary/sht_a.png: No space left on device" });
    await main.page.getByText("Your disk is full. Free up some space and try again.").waitFor();
    await saveThemeScreenshots(main.page, "main-window", `disk-full-${name}-520`);
    await main.close();
  });

  it("a refused app link lands on App settings with the notice", async () => {
    const main = await open(520, {
      signedIn: false,
      answers: {
        claim_app_control_request: [
          ok({ id: "acr_1", source: "deep-link", receivedAtMs: Date.now(), action: { kind: "capture-fullscreen", output: "copy" } }),
          ok(null),
        ],
        show_main_window: ok(),
        complete_app_control_request: ok(),
      },
    });
    await view(main.page, "signed-out-app-settings");
    await main.page.getByText("App links are off").waitFor();
    await saveThemeScreenshots(main.page, "main-window", "app-links-off-520", { fullPage: true });
    await main.close();
  });
});

describe("the Debug logs page in Chromium", () => {
  const entry = (id: string, level: string, category: string, message: string) =>
    JSON.stringify({ category, data: null, id, level, message, timestamp: new Date(Date.now() - 60_000).toISOString(), windowMode: "main" });
  const STORED = [
    entry("a", "info", "app.window.ready", "Desktop window initialized"),
    entry("b", "warn", "shell.recording.log", "ffmpeg: dropping frame"),
    entry("c", "error", "shell.recording.status", "Recording failed for rec_aaaaaaaaaaaaaaaa"),
  ];
  const logs = { read_debug_logs: ok(STORED), clear_debug_logs: ok(null), append_debug_logs: ok(null) };

  it("opens from App settings with the live log; Clear logs empties it; Back returns to App settings", async () => {
    const main = await open(1040, { answers: logs });
    await view(main.page, "main");
    await main.page.getByRole("navigation", { name: "Quillo navigation" }).getByRole("button", { name: "Ada Lovelace" }).click();
    await main.page.getByRole("menuitem", { name: /^Settings/ }).click();
    await main.page.getByRole("button", { name: "Open debug logs" }).click();
    await view(main.page, "debug-logs");
    await main.page.getByText("Recording failed for rec_aaaaaaaaaaaaaaaa").waitFor();
    expect(await main.page.getByTestId("debug-log-entry").count()).toBe(3);
    await saveThemeScreenshots(main.page, "main-window", "debug-logs-1040");

    await main.answer("read_debug_logs", ok([]));
    await main.page.getByRole("button", { name: "Clear logs" }).click();
    await main.page.getByText("No debug events yet").waitFor();
    expect((await main.calls()).filter((c) => c.command === "clear_debug_logs")).toHaveLength(1);
    await saveThemeScreenshots(main.page, "main-window", "debug-logs-cleared-1040");

    await main.page.getByRole("button", { name: "Back", exact: true }).click();
    await view(main.page, "main");
    await main.page.getByRole("button", { name: "Open debug logs" }).waitFor();
    await main.close();
  });

  it("a quillo://app/open-debug-logs link opens it, also signed out, with App links off", async () => {
    const main = await open(520, {
      signedIn: false,
      answers: {
        ...logs,
        claim_app_control_request: [ok({ id: "acr_1", source: "deep-link", receivedAtMs: Date.now(), action: { kind: "open-debug-logs" } }), ok(null)],
        show_main_window: ok(),
        complete_app_control_request: ok(),
      },
    });
    await view(main.page, "debug-logs");
    await main.page.getByText("ffmpeg: dropping frame").waitFor();
    expect((await main.calls()).filter((c) => c.command === "complete_app_control_request").map((c) => c.args.id)).toEqual(["acr_1"]);
    await saveThemeScreenshots(main.page, "main-window", "debug-logs-520");
    await main.page.getByRole("button", { name: "Back", exact: true }).click();
    await view(main.page, "signed-out-app-settings");
    await main.close();
  });
});

describe("main window updates in Chromium", () => {
  const NEWER = { rid: 3, currentVersion: "0.5.200", version: "0.5.201", date: "2026-12-17T08:00:00Z", body: "Faster captures" };
  const updater = {
    updater_proxy: ok(null),
    "shell:updater.check": ok(NEWER),
    "shell:resources.close": ok(),
    prepare_updater_relaunch: ok(),
    "shell:process.restart": ok(),
  };

  it("the badge and the menu offer the new version, show the download and a retry after a failure", async () => {
    const main = await openPage("index.html", {
      viewport: { width: 1040, height: 760 },
      storage: { "quillo.credential-reference": REFERENCE },
      answers: {
        ...common,
        check_access: ok(USER),
        get_capture_permissions: ok(GRANTED),
        ...updater,
        "shell:updater.download_and_install": [fail("The update download was incomplete."), ok()],
      },
      delays: { "shell:updater.download_and_install": [20_000, 0] },
    });
    const page = main.page;
    await view(page, "main");
    const badge = page.getByRole("button", { name: "Install Quillo v0.5.201" });
    await badge.waitFor();
    expect(await badge.textContent()).toBe("Update");
    await saveThemeScreenshots(page, "main-window", "update-available-1040");
    const nav = page.getByRole("navigation", { name: "Quillo navigation" });
    await saveThemeScreenshots(page, "main-window", "update-menu-1040", {
      prepare: async (p) => {
        if ((await p.getByRole("menu").count()) === 0) await nav.getByRole("button", { name: "Ada Lovelace" }).click();
        await p.getByRole("menuitem", { name: "Update to v0.5.201" }).waitFor();
      },
    });
    await page.keyboard.press("Escape");
    await page.getByRole("menu").waitFor({ state: "detached" });

    // The first install's download runs long enough to be seen (on a loaded machine too), then fails.
    await badge.click();
    await main.push("quillo-update-download-progress", { received: 42 * 1024 * 1024, total: 100 * 1024 * 1024 });
    await page.getByText("42%").waitFor();
    expect(await badge.getAttribute("aria-busy")).toBe("true");
    await saveThemeScreenshots(page, "main-window", "update-installing-1040");
    await badge.getByText("Retry update").waitFor({ timeout: 60_000 });
    // The pointer still rests where it pressed; the tooltip opens on a move onto the badge.
    await page.mouse.move(5, 400);
    await badge.hover();
    await page.getByRole("tooltip").getByText("The update download was incomplete.").waitFor();
    await saveThemeScreenshots(page, "main-window", "update-failed-1040");
    expect((await main.calls()).filter((c) => c.command === "shell:process.restart")).toHaveLength(0);
    await main.close();
  }, 90_000);
});
