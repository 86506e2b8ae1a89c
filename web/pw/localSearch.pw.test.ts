// The local libraries of the main window and the offline search card in Chromium, against the
// fake bridge: superseded and slow answers, a failed "more", search switched off under a query,
// and the views in both themes.
import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenOptions } from "./harness";
import { fail, ok, type FakeAnswer } from "../src/testing/fakeBridge";

afterAll(closeBrowser);

const WEB = "https://quillo.app";
const REFERENCE = `native-v1:${"ab".repeat(32)}`;
const USER = { email: "ada@example.com", id: "u1", name: "Ada Lovelace", imageUrl: null };
const NEVER = 600_000;

const common: Record<string, FakeAnswer> = {
  claim_app_control_request: ok(null),
  set_screenshot_auth_context: ok(),
  set_recording_shortcut_context: ok(),
  get_recording_status: ok(null),
  get_capture_permissions: ok({ screenRecording: true, camera: "granted", microphone: "granted" }),
  zoom_list_recordings: ok([]),
  zoom_local_recording_ids: ok([]),
  analytics_state_read: ok({ setupItemsDone: [], productionActivatedAt: null, stepsDone: [] }),
  analytics_state_apply: ok({ changed: false, state: {} }),
  check_access: ok({ authenticated: true, organizationId: "org", source: "access-key", user: USER }),
  list_recordings: ok({ nextCursor: null, organization: { id: "org", name: "Ada's team", slug: "ada" }, recordings: [] }),
  get_screenshot_settings: ok({ offlineSearchEnabled: true }),
  "shell:event.emit": ok(),
  "shell:event.emit_to": ok(),
};
const cachedUser = { "quillo.credential-reference": REFERENCE, "quillo.auth-user": JSON.stringify({ scope: `${WEB}\n${REFERENCE}`, user: USER }) };

const MODEL = { ready: true, downloading: false, downloadedBytes: 2_401_510_640, totalBytes: 2_401_510_640, error: null };
const VIDEOS = { recordings: 4, indexedFrames: 480, totalFrames: 480, failedFrames: 0, pendingFrames: 0, pendingRecordings: 0 };
function status(patch: Record<string, unknown> = {}) {
  return { enabled: true, indexed: 12, total: 12, pending: 0, failed: 0, indexing: false, discovering: false, error: null, model: MODEL, videos: VIDEOS, ...patch };
}

const shot = (i: number) => ({
  createdAt: new Date(Date.UTC(2026, 11, 17, 9, 0) - i * 600_000).toISOString(),
  isPublic: false,
  localArtifactId: null,
  localFilePath: `/home/ada/.local/share/Quillo/Screenshots/Library/images/sht_${i}.png`,
  originalBytes: 40_000 + i * 91_000,
  previewUrl: null,
  screenshotId: `sht_${String(i).padStart(4, "0")}`,
  state: "local",
  updatedAt: new Date(Date.UTC(2026, 11, 17, 9, 0) - i * 600_000).toISOString(),
  uploadedAt: null,
});
const take = (i: number, matches: number[] = []) => ({
  recordingId: `rec_${String(i).padStart(4, "0")}`,
  title: i % 2 === 0 ? `Quarterly review ${i}` : "",
  createdAt: new Date(Date.UTC(2026, 11, 17, 9, 0) - i * 3_600_000).toISOString(),
  durationSeconds: 95 + i * 610,
  thumbnailPath: `/takes/rec_${i}/thumbnail.jpg`,
  matches: matches.map((t) => ({ timestampSeconds: t, thumbnailPath: `/frames/rec_${i}/frame-${t}.jpg` })),
});
const shots = (items: object[], total = items.length, extra: object = {}) =>
  ok({ enabled: true, screenshots: items, total, indexed: total, pending: 0, error: null, model: MODEL, ...extra });
const takes = (items: object[], total = items.length, extra: object = {}) => ok({ enabled: true, videos: items, total, error: null, ...extra });
const range = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);

// Local files come from the page's own server as generated pictures.
async function serveAssets(page: Page) {
  await page.route("**/__asset/**", (route) => {
    const path = decodeURIComponent(new URL(route.request().url()).pathname);
    const n = [...path].reduce((h, c) => (h * 31 + c.charCodeAt(0)) % 360, 7);
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300"><defs><linearGradient id="g" x2="1" y2="1"><stop offset="0" stop-color="hsl(${n} 55% 62%)"/><stop offset="1" stop-color="hsl(${(n + 50) % 360} 60% 42%)"/></linearGradient></defs><rect width="100%" height="100%" fill="url(#g)"/><rect x="40" y="40" width="200" height="26" rx="6" fill="#fff" opacity=".85"/><rect x="40" y="90" width="320" height="150" rx="10" fill="#fff" opacity=".35"/></svg>`;
    return route.fulfill({ status: 200, headers: { "Content-Type": "image/svg+xml" }, body: svg });
  });
}

async function open(options: OpenOptions & { signedIn?: boolean } = {}) {
  const o = await openPage("index.html", {
    viewport: { width: 1120, height: 800 },
    ...options,
    storage: { ...(options.signedIn === false ? {} : cachedUser), ...(options.storage ?? {}) },
    answers: { ...common, get_screenshot_search_status: ok(status()), ...(options.answers ?? {}) },
  });
  await serveAssets(o.page);
  await o.context.addInitScript(() => {
    const rewrite = (v: string) => (v.startsWith("asset://localhost") ? `${location.origin}/__asset${v.slice("asset://localhost".length)}` : v);
    const set = Element.prototype.setAttribute;
    Element.prototype.setAttribute = function (this: Element, name: string, value: string) {
      set.call(this, name, name === "src" && this instanceof HTMLImageElement ? rewrite(String(value)) : value);
    };
    const d = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src")!;
    Object.defineProperty(HTMLImageElement.prototype, "src", { ...d, set(this: HTMLImageElement, v: string) { d.set!.call(this, rewrite(v)); } });
  });
  await o.page.reload();
  return o;
}

const callsOf = async (o: { calls(): Promise<Array<{ command: string; args: Record<string, unknown> }>> }, command: string) =>
  (await o.calls()).filter((c) => c.command === command).map((c) => c.args);
const box = (page: Page, kind: string) => page.getByRole("searchbox", { name: `Search ${kind} on this computer` });
const grid = (page: Page, name: string) => page.getByRole("list", { name });

async function toScreenshots(page: Page) {
  await page.locator('[data-view="main"]').waitFor({ timeout: 15_000 });
  await page.getByRole("navigation", { name: "Quillo navigation" }).getByRole("button", { name: "Screenshots", exact: true }).click();
}
async function toRecordings(page: Page) {
  await page.locator('[data-view="main"]').waitFor({ timeout: 15_000 });
  await page.getByRole("radio", { name: "On this computer" }).click();
}

// Every screenshot id that was ever shown, from the first paint on.
async function watchIds(page: Page) {
  await page.evaluate(() => {
    const seen = new Set<string>();
    (window as unknown as { __seen: Set<string> }).__seen = seen;
    const note = () => document.querySelectorAll("[data-screenshot-id]").forEach((el) => seen.add(el.getAttribute("data-screenshot-id")!));
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true });
    note();
  });
  return () => page.evaluate(() => [...(window as unknown as { __seen: Set<string> }).__seen].sort());
}

describe("local search views", () => {
  it("a slow answer of a superseded query never replaces the newer results", async () => {
    const o = await open({
      keyed: {
        search_local_screenshots: {
          path: "query",
          answers: { '""': shots(range(0, 3).map(shot)), '"rev"': shots([shot(7)]), '"revenue"': shots([shot(9)]) },
        },
      },
      delays: { search_local_screenshots: [0, 2_500, 0] },
    });
    await toScreenshots(o.page);
    await grid(o.page, "Screenshots on this computer").waitFor();
    const seen = await watchIds(o.page);
    await box(o.page, "screenshots").fill("rev");
    await o.page.waitForFunction(() => document.querySelectorAll("[data-screenshot-id]").length === 0);
    await box(o.page, "screenshots").fill("revenue");
    await grid(o.page, "Matching screenshots").locator("[data-screenshot-id]").first().waitFor({ timeout: 15_000 });
    expect(await o.page.locator("[data-screenshot-id]").evaluateAll((els) => els.map((e) => e.getAttribute("data-screenshot-id")))).toEqual(["sht_0009"]);
    expect(await seen()).toEqual(["sht_0000", "sht_0001", "sht_0002", "sht_0009"]);
    expect((await callsOf(o, "search_local_screenshots")).map((a) => a.query)).toEqual(["", "rev", "revenue"]);
    await o.close();
  });

  it("a failed \"more\" keeps the cards and Try again asks for the same page", async () => {
    const o = await open({
      keyed: { search_local_screenshots: { path: "offset", answers: { "0": shots(range(0, 30).map(shot), 45), "30": fail("Could not access the local screenshot index: disk I/O error") } } },
    });
    await toScreenshots(o.page);
    await o.page.locator("[data-screenshot-id]").nth(29).waitFor();
    await o.page.locator("[data-sentinel]").scrollIntoViewIfNeeded();
    const alert = o.page.getByRole("alert").filter({ hasText: "disk I/O error" });
    await alert.waitFor();
    expect(await o.page.locator("[data-screenshot-id]").count()).toBe(30);
    await o.answerKeyed("search_local_screenshots", "30", shots(range(30, 15).map(shot), 45));
    await alert.getByRole("button", { name: "Try again" }).click();
    await o.page.locator("[data-screenshot-id]").nth(44).waitFor();
    await alert.waitFor({ state: "detached" });
    expect((await callsOf(o, "search_local_screenshots")).map((a) => [a.limit, a.offset])).toEqual([[30, 0], [30, 30], [30, 30]]);
    await o.close();
  });

  it("switching search off while a query is applied empties the box and lists everything again", async () => {
    const o = await open({
      keyed: { search_local_screenshots: { path: "query", answers: { '""': shots(range(0, 4).map(shot)), '"invoice"': shots([shot(2)]) } } },
    });
    await toScreenshots(o.page);
    await grid(o.page, "Screenshots on this computer").waitFor();
    await box(o.page, "screenshots").fill("invoice");
    await grid(o.page, "Matching screenshots").waitFor();
    await o.answer("get_screenshot_search_status", ok(status({ enabled: false })));
    await o.answerKeyed("search_local_screenshots", '""', shots(range(0, 4).map(shot), 4, { enabled: false }));
    await o.push("screenshot-settings-updated", null);
    await grid(o.page, "Screenshots on this computer").waitFor();
    expect(await box(o.page, "screenshots").inputValue()).toBe("");
    await o.page.getByRole("button", { name: "Turn on search" }).waitFor();
    expect(await box(o.page, "screenshots").isDisabled()).toBe(true);
    expect(await o.page.locator("[data-screenshot-id]").count()).toBe(4);
    await saveThemeScreenshots(o.page, "local-search", "screenshots-search-off");
    await o.close();
  });

  it("screenshots: empty, loading, results, and the delete of Quillo's copy", async () => {
    const empty = await open({ answers: { search_local_screenshots: shots([]) } });
    await toScreenshots(empty.page);
    await empty.page.getByText("No screenshots on this computer").waitFor();
    await saveThemeScreenshots(empty.page, "local-search", "screenshots-empty");
    await empty.close();

    const loading = await open({ answers: { search_local_screenshots: shots([]) }, delays: { search_local_screenshots: NEVER } });
    await toScreenshots(loading.page);
    await loading.page.getByRole("status", { name: "Loading screenshots" }).waitFor();
    await saveThemeScreenshots(loading.page, "local-search", "screenshots-loading");
    await loading.close();

    const o = await open({
      keyed: { search_local_screenshots: { path: "query", answers: { '""': shots(range(0, 6).map(shot)), '"quarterly"': shots([shot(1), shot(4)], 2, { error: "Image search failed. Text matches are shown. Retry the search." }) } } },
      answers: { delete_local_screenshot: [fail("Could not remove the screenshot: permission denied"), ok()] },
    });
    await toScreenshots(o.page);
    await o.page.locator("[data-screenshot-id] img").nth(5).waitFor();
    await o.page.waitForFunction(() => [...document.querySelectorAll("[data-screenshot-id] img")].every((i) => (i as HTMLImageElement).complete));
    await saveThemeScreenshots(o.page, "local-search", "screenshots-results");
    await box(o.page, "screenshots").fill("quarterly");
    await grid(o.page, "Matching screenshots").waitFor();
    await o.page.getByText("Image search failed. Text matches are shown. Retry the search.").waitFor();
    await o.page.waitForFunction(() => [...document.querySelectorAll("[data-screenshot-id] img")].every((i) => (i as HTMLImageElement).complete));
    await saveThemeScreenshots(o.page, "local-search", "screenshots-matches");

    const card = o.page.locator('[data-screenshot-id="sht_0004"]');
    await card.click({ button: "right" });
    await o.page.getByRole("menuitem", { name: "Delete Quillo's copy" }).click();
    const dialog = o.page.getByRole("dialog", { name: "Delete Quillo's copy?" });
    await dialog.getByRole("button", { name: "Delete Quillo's copy" }).click();
    // Exact: for its first second a toast's text is also in the screen reader's announcement.
    await o.page.getByText("Could not remove the screenshot: permission denied", { exact: true }).waitFor();
    expect(await dialog.isVisible()).toBe(true);
    await o.answerKeyed("search_local_screenshots", '"quarterly"', shots([shot(1)], 1));
    await dialog.getByRole("button", { name: "Delete Quillo's copy" }).click();
    await dialog.waitFor({ state: "detached" });
    await card.waitFor({ state: "detached" });
    expect(await callsOf(o, "delete_local_screenshot")).toEqual([{ screenshotId: "sht_0004" }, { screenshotId: "sht_0004" }]);
    await o.close();
  });

  it("the delete menu item of a screenshot stays disabled while its delete runs, also with the dialog closed", async () => {
    const o = await open({ answers: { search_local_screenshots: shots(range(0, 3).map(shot)), delete_local_screenshot: ok() }, delays: { delete_local_screenshot: 1_500 } });
    await toScreenshots(o.page);
    await o.answer("search_local_screenshots", shots([shot(0), shot(2)], 2));
    const card = o.page.locator('[data-screenshot-id="sht_0001"]');
    await card.click({ button: "right" });
    await o.page.getByRole("menuitem", { name: "Delete Quillo's copy" }).click();
    const dialog = o.page.getByRole("dialog", { name: "Delete Quillo's copy?" });
    await dialog.getByRole("button", { name: "Delete Quillo's copy" }).click();
    await dialog.getByRole("button", { name: "Keep screenshot" }).click();
    await dialog.waitFor({ state: "detached" });
    await card.click({ button: "right" });
    const item = o.page.getByRole("menuitem", { name: "Delete Quillo's copy" });
    expect(await item.getAttribute("aria-disabled")).toBe("true");
    await o.page.keyboard.press("Escape");
    await card.waitFor({ state: "detached" });
    expect(await callsOf(o, "delete_local_screenshot")).toEqual([{ screenshotId: "sht_0001" }]);
    await o.close();
  });

  it("recordings: moments open the editor at their time, and the views in both themes", async () => {
    const o = await open({
      keyed: {
        search_local_videos: {
          path: "query",
          answers: { '""': takes(range(0, 4).map((i) => take(i))), '"roadmap"': takes([take(2, [610, 45, 1200, 30, 15]), take(3, [12.4])]) },
        },
      },
      answers: { open_zoom_editor_at: ok(), open_zoom_editor: ok() },
    });
    await toRecordings(o.page);
    await grid(o.page, "Recordings on this computer").waitFor();
    await o.page.waitForFunction(() => [...document.querySelectorAll("[data-recording-id] img")].every((i) => (i as HTMLImageElement).complete));
    await saveThemeScreenshots(o.page, "local-search", "recordings-results");
    await box(o.page, "recordings").fill("roadmap");
    await grid(o.page, "Matching recordings").waitFor();
    const moments = o.page.locator('[data-recording-id="rec_0002"]').getByRole("group", { name: "Matching moments" }).getByRole("button");
    expect(await moments.allTextContents()).toEqual(["10:10", "0:45", "20:00"]);
    await o.page.waitForFunction(() => [...document.querySelectorAll("[data-recording-id] img")].every((i) => (i as HTMLImageElement).complete));
    await saveThemeScreenshots(o.page, "local-search", "recordings-matches");
    await o.page.getByRole("button", { name: "Open Quarterly review 2 at 0:45" }).click();
    await o.page.getByRole("button", { name: /^Open Recording / }).first().click();
    await o.page.waitForFunction(async () => true);
    await expect.poll(() => callsOf(o, "open_zoom_editor_at")).toEqual([
      { recordingId: "rec_0002", timestampSeconds: 45 },
      { recordingId: "rec_0003", timestampSeconds: 12.4 },
    ]);
    await o.close();

    const empty = await open({ answers: { search_local_videos: takes([]) } });
    await toRecordings(empty.page);
    await empty.page.getByText("No recordings on this computer").waitFor();
    await saveThemeScreenshots(empty.page, "local-search", "recordings-empty");
    await empty.close();
  });

  const cardStates: Array<[string, Record<string, unknown>, string]> = [
    ["starting", status({ enabled: false }), "Starting"],
    ["model-download", status({ model: { ...MODEL, ready: false, downloading: true, downloadedBytes: 900_000_000 } }), "Preparing search model"],
    ["indexing", status({ indexing: true, indexed: 7, pending: 5, videos: { ...VIDEOS, indexedFrames: 120, pendingFrames: 360, pendingRecordings: 2 } }), "Indexing"],
    ["model-failed", status({ model: { ...MODEL, ready: false, downloadedBytes: 0, error: "Could not download the search model: HTTP 503" } }), "Retry"],
    ["index-failed", status({ failed: 3, error: "3 screenshots could not be indexed. Retry indexing." }), "Retry indexing"],
    ["up-to-date", status(), "Up to date"],
  ];
  it("the offline search card: starting, model download, indexing, failures with retries, up to date", async () => {
    const o = await open({ signedIn: false, answers: { prepare_screenshot_search: ok(), reindex_local_screenshots: ok(), search_local_screenshots: shots([]) } });
    await o.page.getByRole("button", { name: "Screenshots on this computer" }).click();
    await o.page.getByRole("button", { name: "Search settings" }).click();
    const card = o.page.getByTestId("offline-search-card");
    for (const [name, s, text] of cardStates) {
      await o.answer("get_screenshot_search_status", ok(s));
      await o.page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await card.getByText(text, { exact: true }).waitFor({ timeout: 15_000 });
      await saveThemeScreenshots(o.page, "local-search", `offline-search-${name}`);
    }
    await o.answer("get_screenshot_search_status", ok(cardStates[4]![1]));
    await o.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await card.getByRole("button", { name: "Retry indexing" }).click();
    await expect.poll(() => callsOf(o, "reindex_local_screenshots")).toHaveLength(1);
    await o.close();
  });

  it("the offline search card of a build without model pins: search by meaning not configured, no download, text counts", async () => {
    const o = await open({ signedIn: false, answers: { prepare_screenshot_search: ok(), search_local_screenshots: shots([]) } });
    await o.page.getByRole("button", { name: "Screenshots on this computer" }).click();
    await o.page.getByRole("button", { name: "Search settings" }).click();
    const card = o.page.getByTestId("offline-search-card");
    const unpinned = { ready: false, downloading: false, downloadedBytes: 0, totalBytes: 0, error: null, configured: false };
    // The program counts text search alone there: every text read, nothing waits for a vector.
    await o.answer("get_screenshot_search_status", ok(status({ model: unpinned })));
    await o.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await card.getByText("Offline search by meaning is not configured in this build. Text search still works.").waitFor({ timeout: 15_000 });
    await card.getByText("Up to date", { exact: true }).waitFor({ timeout: 15_000 });
    expect(await card.getByText("12", { exact: true }).count()).toBe(1);
    expect(await card.getByRole("button").count()).toBe(0);
    expect(await card.getByRole("alert").count()).toBe(0);
    await saveThemeScreenshots(o.page, "local-search", "offline-search-not-configured");
    expect(await callsOf(o, "prepare_screenshot_search")).toHaveLength(0);
    await o.close();
  });
});
