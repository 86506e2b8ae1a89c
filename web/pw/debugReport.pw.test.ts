import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { fail, ok } from "../src/testing/fakeBridge";
import { closeBrowser, openPage, saveThemeScreenshots } from "./harness";

afterAll(closeBrowser);

const KEY = "qk_live_pagekey_0123456789";
const now = Date.now();
const at = (secondsAgo: number) => new Date(now - secondsAgo * 1000).toISOString();
const line = (over: Record<string, unknown>) =>
  JSON.stringify({ category: "app.test", data: null, id: "x", level: "info", message: "m", timestamp: at(60), windowMode: "main", ...over });

const STORED = [
  line({ id: "a", category: "app.window.ready", message: "Desktop window initialized", timestamp: at(300), data: '{\n  "windowMode": "main"\n}' }),
  line({ id: "b", level: "warn", category: "shell.recording.log", windowMode: "recorder", message: "ffmpeg: dropping frame", timestamp: at(200), data: '{\n  "stream": "stderr"\n}' }),
  line({ id: "c", level: "error", category: "shell.recording.status", message: "Recording failed for rec_aaaaaaaaaaaaaaaa", timestamp: at(100) }),
  line({ id: "d", level: "debug", category: "console", windowMode: "capture-picker", message: `picker moved with access_key=${KEY}`, timestamp: at(50) }),
];

const ANSWERS = {
  read_debug_logs: ok(STORED),
  clear_debug_logs: ok(null),
  list_recordings: ok({ recordings: [], organization: null }),
  list_screenshots: ok({ screenshots: [], organization: null }),
  get_latest_screenshot_artifact: ok(null),
  get_screenshot_settings: ok({ offlineSearchEnabled: false }),
  get_screenshot_shortcut_status: ok({ registered: [] }),
  copy_text_to_clipboard: ok(null),
};

async function failAllClipboards(page: Page): Promise<void> {
  await page.evaluate(() => {
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: () => Promise.reject(new Error("Write permission denied.")) },
    });
    document.execCommand = () => false;
  });
}

describe("debug logs page", () => {
  it("shows the log newest first with its counters, in both themes", async () => {
    const opened = await openPage("pw/pages/debugReport.html", { answers: ANSWERS, viewport: { width: 1040, height: 720 } });
    const { page } = opened;
    const view = page.getByTestId("debug-report-view");
    await view.getByText("Recording failed for rec_aaaaaaaaaaaaaaaa").waitFor();
    const messages = await page.getByTestId("debug-log-entry").locator("p").allTextContents();
    // The page's own start-up entries arrive through the same log; the stored ones keep their order.
    const stored = messages.filter((m) => !m.startsWith("Debug"));
    expect(stored.slice(0, 4)).toEqual(["picker moved with access_key=[redacted]", "Recording failed for rec_aaaaaaaaaaaaaaaa", "ffmpeg: dropping frame", "Desktop window initialized"]);
    expect(await view.getByText("4 entries").isVisible()).toBe(true);
    expect(await view.getByText("2 ready").isVisible()).toBe(true);
    expect(await view.getByText("1 ready").isVisible()).toBe(true);
    expect(await view.getByText(/^Updated \d\d:\d\d:\d\d/).isVisible()).toBe(true);
    await saveThemeScreenshots(page, "debug-report", "logs");
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("copies a report without the access key, and says so", async () => {
    const opened = await openPage("pw/pages/debugReport.html", { answers: ANSWERS });
    const { page } = opened;
    await page.getByText("4 entries").waitFor();
    await page.getByTestId("debug-report-view").getByRole("button", { name: "Copy debug report" }).click();
    await page.getByRole("button", { name: "Copied report" }).first().waitFor();
    const copies = (await opened.calls()).filter((c) => c.command === "copy_text_to_clipboard");
    expect(copies).toHaveLength(1);
    const text = copies[0]!.args.text as string;
    expect(text.startsWith("Quillo Desktop Debug Report\n")).toBe(true);
    expect(text).not.toContain(KEY);
    expect(text).toContain("## Logs (");
    await opened.close();
  });

  it("names every clipboard failure when all three fail, on the page and in the menu", async () => {
    const opened = await openPage("pw/pages/debugReport.html", {
      answers: { ...ANSWERS, copy_text_to_clipboard: fail("xclip could not copy text to the clipboard.") },
    });
    const { page } = opened;
    await page.getByText("4 entries").waitFor();
    await failAllClipboards(page);
    await page.getByTestId("debug-report-view").getByRole("button", { name: "Copy debug report" }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toBe(
      "Could not copy debug report. shell: xclip could not copy text to the clipboard. | navigator: Write permission denied. | exec-command: copy command returned false",
    );
    expect(await page.locator("textarea").count()).toBe(0);
    await saveThemeScreenshots(page, "debug-report", "copy-failed");

    await page.getByTestId("account-menu").click();
    await page.getByRole("menuitem", { name: "Copy debug report" }).click();
    await page.getByRole("menuitem", { name: "Retry debug report copy" }).waitFor();
    // Choosing the item leaves the menu open; the offline page's button shares its state.
    expect(await page.getByRole("menu").isVisible()).toBe(true);
    await page.keyboard.press("Escape");
    expect(await page.getByTestId("offline-copy").getByRole("button").textContent()).toBe("Retry debug report");
    await expect
      .poll(async () =>
        (await opened.calls())
          .filter((c) => c.command === "append_debug_logs")
          .flatMap((c) => (c.args.entries as string[]).map((s) => (JSON.parse(s) as { category: string }).category)),
      )
      .toContain("debug.report.menu");
    await opened.close();
  });

  it("clears the log and shows the empty state until new entries arrive", async () => {
    const opened = await openPage("pw/pages/debugReport.html", { answers: ANSWERS });
    const { page } = opened;
    await page.getByText("4 entries").waitFor();
    await opened.answer("read_debug_logs", ok([]));
    await page.getByRole("button", { name: "Clear logs" }).click();
    await page.getByText("No debug events yet").waitFor();
    expect(await page.getByText("Use Quillo normally, then return here if you need diagnostics.").isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "Clear logs" }).isDisabled()).toBe(true);
    expect((await opened.calls()).filter((c) => c.command === "clear_debug_logs")).toHaveLength(1);
    await saveThemeScreenshots(page, "debug-report", "empty");
    await opened.close();
  });
});
