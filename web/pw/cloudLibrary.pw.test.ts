// The account views and the cloud libraries of the main window in Chromium, against the fake bridge.
import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenOptions } from "./harness";
import { fail, ok, type FakeAnswer } from "../src/testing/fakeBridge";

afterAll(closeBrowser);

const WEB = "https://quillo.app";
const REFERENCE = `native-v1:${"ab".repeat(32)}`;
const USER = { email: "ada@example.com", id: "u1", name: "Ada Lovelace", imageUrl: null };
const CHECKED = { authenticated: true, organizationId: "org", source: "access-key", user: USER };
const EXPIRED = "Your session expired or access was denied. Sign in again and retry.";
const ORG = { id: "org", name: "Ada's team", slug: "ada" };
const NEVER = 600_000;

const common: Record<string, FakeAnswer> = {
  claim_app_control_request: ok(null),
  set_screenshot_auth_context: ok(),
  set_recording_shortcut_context: ok(),
  get_recording_status: ok(null),
  get_capture_permissions: ok({ screenRecording: true, camera: "granted", microphone: "granted" }),
  zoom_list_recordings: ok([]),
  zoom_local_recording_ids: ok(["rec-1"]),
  analytics_state_read: ok({ setupItemsDone: [], productionActivatedAt: null, stepsDone: [] }),
  analytics_state_apply: ok({ changed: false, state: {} }),
  clear_desktop_credential: ok(),
  "shell:event.emit": ok(),
  "shell:event.emit_to": ok(),
};

const thumb = (i: number, w = 320, h = 180) =>
  `data:image/svg+xml,${encodeURIComponent(
    `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><defs><linearGradient id="g" x2="1" y2="1"><stop offset="0" stop-color="hsl(${(i * 47) % 360} 70% 60%)"/><stop offset="1" stop-color="hsl(${(i * 47 + 60) % 360} 70% 40%)"/></linearGradient></defs><rect width="100%" height="100%" fill="url(#g)"/><rect x="${w * 0.1}" y="${h * 0.15}" width="${w * 0.5}" height="${h * 0.12}" rx="6" fill="#fff" opacity=".8"/><rect x="${w * 0.1}" y="${h * 0.35}" width="${w * 0.8}" height="${h * 0.45}" rx="8" fill="#fff" opacity=".35"/></svg>`,
  )}`;
const BROKEN = "data:image/png;base64,AAAA";

function recording(i: number, extra: object = {}) {
  const states = ["finalized", "finalized", "finalized", "finalizing", "validation_failed"];
  const state = states[i % states.length]!;
  return {
    createdAt: new Date(Date.UTC(2026, 11, 17, 9, 0) - i * 3_600_000).toISOString(),
    isPublic: i % 3 === 0,
    manifestSummary: { totalDuration: 42 + i * 17 },
    finalizationProof: null,
    modalJobStatus: null,
    recordingId: `rec-${i}`,
    sourceVideo: null,
    state,
    thumbnailUrl: thumb(i),
    title: i % 2 === 0 ? `Product walkthrough ${i}` : null,
    updatedAt: new Date().toISOString(),
    workflowStatus: null,
    ...extra,
  };
}

function screenshot(i: number, extra: object = {}) {
  return {
    createdAt: new Date(Date.UTC(2026, 11, 17, 9, 0) - i * 600_000).toISOString(),
    isPublic: i % 4 === 0,
    localArtifactId: null,
    localFilePath: i % 2 === 0 ? `/home/ada/Pictures/Quillo/shot-${i}.png` : null,
    originalBytes: 40_000 + i * 91_000,
    previewUrl: thumb(i, 400, 300),
    screenshotId: `shot-${i}`,
    state: "uploaded",
    updatedAt: "2026-12-17T09:00:00Z",
    uploadedAt: "2026-12-17T09:00:00Z",
    ...extra,
  };
}

const recordingPage = (items: object[], nextCursor: string | null) => ok({ nextCursor, organization: ORG, recordings: items });
const screenshotPage = (items: object[], nextCursor: string | null) => ok({ nextCursor, organization: ORG, screenshots: items });
const range = (from: number, count: number) => Array.from({ length: count }, (_, i) => from + i);
const cachedUser = { "quillo.credential-reference": REFERENCE, "quillo.auth-user": JSON.stringify({ scope: `${WEB}\n${REFERENCE}`, user: USER }) };

async function open(options: OpenOptions & { signedIn?: boolean } = {}) {
  const signedIn = options.signedIn ?? true;
  return openPage("index.html", {
    viewport: { width: 1120, height: 800 },
    ...options,
    storage: { ...(signedIn ? cachedUser : {}), ...(options.storage ?? {}) },
    answers: { ...common, check_access: ok(CHECKED), ...(options.answers ?? {}) },
  });
}

const view = (page: Page, name: string) => page.locator(`[data-view="${name}"]`).waitFor({ timeout: 15_000 });
const cards = (page: Page) => page.locator("[data-recording-id]");
const callsOf = async (o: { calls(): Promise<Array<{ command: string; args: Record<string, unknown> }>> }, command: string) =>
  (await o.calls()).filter((c) => c.command === command);
const cursorsAsked = async (o: Parameters<typeof callsOf>[0], command: string) =>
  (await callsOf(o, command)).map((c) => (c.args.request as { cursor: unknown; limit: unknown }).cursor);

async function scrollToEnd(page: Page) {
  await page.locator("[data-scroll-root]").evaluate((el) => el.scrollTo(0, el.scrollHeight));
}

async function openScreenshots(page: Page) {
  await page.getByRole("navigation", { name: "Quillo navigation" }).getByRole("button", { name: "Screenshots", exact: true }).click();
  await page.getByRole("radio", { name: "Uploaded" }).click();
}

describe("account views", () => {
  it("moves a raw stored key to the keyring before the window opens", async () => {
    const o = await open({
      signedIn: false,
      storage: { access_key: "qk_live_raw", quillo_access_key: "qk_old" },
      answers: { migrate_desktop_credential: ok(REFERENCE), list_recordings: recordingPage([], null) },
    });
    await view(o.page, "main");
    expect((await callsOf(o, "migrate_desktop_credential")).map((c) => c.args)).toEqual([{ accessKey: "qk_live_raw" }]);
    expect((await callsOf(o, "check_access")).map((c) => (c.args.request as { accessKey: string }).accessKey)).toEqual([REFERENCE]);
    const stored = await o.page.evaluate(() => [localStorage.getItem("access_key"), localStorage.getItem("quillo_access_key"), localStorage.getItem("quillo.credential-reference")]);
    expect(stored).toEqual([null, null, REFERENCE]);
    await o.close();
  });

  it("the sign-in button: waiting for the browser, a second attempt replacing the first, then signed in", async () => {
    const o = await open({
      signedIn: false,
      answers: {
        start_vantrel_sign_in: [ok({ credentialReference: REFERENCE, organizationId: "org", source: "vantrel", user: { ...USER, name: "Late" } }), ok({ ...CHECKED, credentialReference: REFERENCE })],
        list_recordings: recordingPage(range(0, 3).map((i) => recording(i)), null),
      },
      delays: { start_vantrel_sign_in: [NEVER, 1_500] },
    });
    await view(o.page, "sign-in");
    const button = o.page.locator("[data-sign-in-button]");
    expect(await button.textContent()).toContain("Sign in with Ostravin Labs");
    await saveThemeScreenshots(o.page, "cloud-library", "signed-out");
    await button.click();
    await o.page.getByRole("button", { name: "Open browser again" }).waitFor();
    expect(await button.isEnabled()).toBe(true);
    await saveThemeScreenshots(o.page, "cloud-library", "signing-in");
    await button.click();
    await view(o.page, "main");
    await o.page.getByRole("button", { name: "Ada Lovelace" }).waitFor();
    expect(await callsOf(o, "start_vantrel_sign_in")).toHaveLength(2);
    await cards(o.page).first().waitFor();
    await saveThemeScreenshots(o.page, "cloud-library", "signed-in");
    await o.close();
  });

  it.each([
    ["webSignInRequired", 1],
    ["portBusy", 0],
  ])("a sign-in failing with kind %s", async (kind, websiteButtons) => {
    const o = await open({ signedIn: false, answers: { start_vantrel_sign_in: fail({ kind, message: "Sign-in needs the website this time." }) } });
    await view(o.page, "sign-in");
    await o.page.locator("[data-sign-in-button]").click();
    await o.page.getByRole("alert").getByText("Sign-in needs the website this time.").waitFor();
    expect(await o.page.getByRole("link", { name: "Sign in on the Quillo website" }).count()).toBe(websiteButtons);
    if (websiteButtons) expect(await o.page.getByRole("link", { name: "Sign in on the Quillo website" }).getAttribute("href")).toBe(`${WEB}/auth/sign-in`);
    await o.close();
  });

  it("opens signed in from the cache without waiting for the check, and a 401 signs out with the friendly text", async () => {
    const o = await open({
      answers: {
        check_access: [ok(CHECKED), fail("Access check failed with HTTP 401: The access key is not authenticated.")],
        list_recordings: recordingPage([recording(0)], null),
      },
      // The start-up check never answers; the check at the next focus is refused.
      delays: { check_access: [NEVER, 100] },
    });
    await view(o.page, "main");
    await o.page.getByRole("button", { name: "Ada Lovelace" }).waitFor();
    await cards(o.page).first().waitFor();
    await o.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await view(o.page, "sign-in");
    await o.page.getByRole("alert").getByText(EXPIRED).waitFor();
    expect(await o.page.evaluate(() => localStorage.getItem("quillo.credential-reference"))).toBeNull();
    expect((await callsOf(o, "clear_desktop_credential")).map((c) => c.args)).toEqual([{ credentialReference: REFERENCE }]);
    await saveThemeScreenshots(o.page, "cloud-library", "signed-out-expired");
    await o.close();
  });
});

describe("cloud libraries", () => {
  it("pages 75 recordings by cursor, drops an id repeated across pages, and keeps 1,000 items light", async () => {
    const pages: Record<string, FakeAnswer> = {
      null: recordingPage(range(0, 30).map((i) => recording(i)), "c1"),
      '"c1"': recordingPage([recording(29), ...range(30, 29).map((i) => recording(i))], "c2"),
      '"c2"': recordingPage(range(59, 16).map((i) => recording(i)), null),
    };
    const o = await open({ keyed: { list_recordings: { path: "request.cursor", answers: pages } } });
    await cards(o.page).first().waitFor();
    for (let i = 0; i < 20 && (await cursorsAsked(o, "list_recordings")).filter((c) => c === "c2").length === 0; i++) {
      await scrollToEnd(o.page);
      await o.page.waitForTimeout(150);
    }
    await o.page.locator('[data-recording-id="rec-74"]').waitFor();
    const asked = await cursorsAsked(o, "list_recordings");
    expect(asked.slice(0, 3)).toEqual([null, "c1", "c2"]);
    expect((await callsOf(o, "list_recordings")).every((c) => (c.args.request as { limit: number }).limit === 30)).toBe(true);
    // 30 + 30 + 16 listed, rec-29 twice: 75 cards.
    expect(await o.page.getByRole("list", { name: "Recordings" }).getAttribute("data-item-count")).toBe("75");
    // No further page: more scrolling asks nothing more.
    await scrollToEnd(o.page);
    await o.page.waitForTimeout(300);
    expect((await cursorsAsked(o, "list_recordings")).filter((c) => c !== null)).toEqual(["c1", "c2"]);
    await o.close();

    const big = await open({ answers: { list_recordings: recordingPage(range(0, 1000).map((i) => recording(i)), null) } });
    await cards(big.page).first().waitFor();
    expect(await cards(big.page).count()).toBeLessThan(150);
    await scrollToEnd(big.page);
    await big.page.locator('[data-recording-id="rec-999"]').waitFor();
    expect(await cards(big.page).count()).toBeLessThan(150);
    await big.close();
  });

  it("a 503 keeps the items shown; on a first load it is the overlay with Try again", async () => {
    const o = await open({ answers: { list_recordings: recordingPage(range(0, 3).map((i) => recording(i)), null) } });
    await cards(o.page).nth(2).waitFor();
    await o.answer("list_recordings", fail("Recordings request failed with HTTP 503."));
    await o.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(async () => (await callsOf(o, "list_recordings")).length, { timeout: 10_000 }).toBeGreaterThan(1);
    await o.page.waitForTimeout(200);
    expect(await cards(o.page).count()).toBe(3);
    expect(await o.page.getByText("Couldn't load recordings").count()).toBe(0);
    await o.close();

    const first = await open({ answers: { list_recordings: [fail("Recordings request failed with HTTP 503."), recordingPage([recording(0)], null)] } });
    await first.page.getByText("Couldn't load recordings").waitFor();
    await first.page.getByText("Quillo is temporarily unavailable. Try again in a moment.").waitFor();
    await saveThemeScreenshots(first.page, "cloud-library", "recordings-error");
    await first.page.getByRole("button", { name: "Try again" }).click();
    await cards(first.page).first().waitFor();
    expect(await first.page.getByText("Couldn't load recordings").count()).toBe(0);
    await first.close();
  });

  it("a broken thumbnail shows its placeholder and asks its page again for a fresh link", async () => {
    const o = await open({
      answers: {
        list_recordings: [
          recordingPage([recording(0, { thumbnailUrl: BROKEN }), recording(1), recording(2)], null),
          recordingPage([recording(0, { thumbnailUrl: thumb(7) }), recording(1), recording(2)], null),
        ],
      },
    });
    const card = o.page.locator('[data-recording-id="rec-0"]');
    await expect.poll(async () => (await callsOf(o, "list_recordings")).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(2);
    await card.locator('img[data-image-state="loaded"]').waitFor();
    // The first page again, by its own (empty) cursor.
    expect(new Set((await callsOf(o, "list_recordings")).map((c) => (c.args.request as { cursor: unknown }).cursor))).toEqual(new Set([null]));
    await o.close();

    const shots = await open({
      answers: { list_screenshots: screenshotPage([screenshot(0, { previewUrl: BROKEN }), screenshot(1)], null), list_recordings: recordingPage([], null) },
    });
    await openScreenshots(shots.page);
    await shots.page.locator('[data-screenshot-id="shot-0"] [data-image-state="broken"]').waitFor();
    await shots.page.locator('[data-screenshot-id="shot-1"] img[data-image-state="loaded"]').waitFor();
    await shots.page.getByRole("button", { name: /^Open Screenshot/ }).nth(1).click();
    await shots.page.getByRole("dialog").getByRole("button", { name: "Share and copy link" }).waitFor();
    await shots.page.getByRole("dialog").locator('img[data-image-state="loaded"]').waitFor();
    await saveThemeScreenshots(shots.page, "cloud-library", "screenshot-dialog");
    await shots.close();
  });

  it("rename, share and delete from a recording's menu", async () => {
    const o = await open({
      answers: {
        list_recordings: recordingPage(range(0, 3).map((i) => recording(i)), null),
        rename_recording: ok({ title: "Launch demo" }),
        set_recording_visibility: ok({ isPublic: true }),
        delete_recording: ok({ deleted: true }),
      },
    });
    const card = o.page.locator('[data-recording-id="rec-1"]');
    await card.waitFor();
    await card.getByRole("button", { name: "More actions" }).click();
    await o.page.getByRole("menuitem", { name: "Rename" }).click();
    const field = o.page.getByRole("textbox", { name: "Recording name" });
    await field.fill("  Launch demo ");
    await saveThemeScreenshots(o.page, "cloud-library", "rename-dialog");
    await o.page.getByRole("button", { name: "Save" }).click();
    await card.getByText("Launch demo").waitFor();
    await o.page.getByText("Recording renamed", { exact: true }).waitFor();
    expect((await callsOf(o, "rename_recording")).map((c) => (c.args.request as { title: unknown }).title)).toEqual(["Launch demo"]);

    // The default name as the new name removes the title.
    await o.page.locator('[data-recording-id="rec-2"]').getByRole("button", { name: "More actions" }).click();
    await o.page.getByRole("menuitem", { name: "Rename" }).click();
    const placeholder = await field.getAttribute("placeholder");
    await field.fill(placeholder!);
    await o.page.getByRole("button", { name: "Save" }).click();
    await expect.poll(async () => (await callsOf(o, "rename_recording")).map((c) => (c.args.request as { title: unknown }).title)).toEqual(["Launch demo", null]);

    await card.getByRole("button", { name: "More actions" }).click();
    await o.page.getByRole("menuitem", { name: "Share and copy link" }).click();
    await card.getByText("Public").waitFor();

    await card.getByRole("button", { name: "More actions" }).click();
    await o.page.getByRole("menuitem", { name: "Delete recording" }).click();
    await o.page.getByRole("heading", { name: "Delete recording?" }).waitFor();
    await saveThemeScreenshots(o.page, "cloud-library", "delete-dialog");
    // The service forgets it too, so the background refreshes do not bring it back.
    await o.answer("list_recordings", recordingPage([recording(0), recording(2)], null));
    await o.page.getByRole("button", { name: "Delete recording" }).click();
    await card.waitFor({ state: "detached" });
    await o.page.getByRole("heading", { name: "Delete recording?" }).waitFor({ state: "detached" });
    expect(await o.page.getByRole("list", { name: "Recordings" }).getAttribute("data-item-count")).toBe("2");
    await o.close();
  });

  it("uploads a video with its progress, and a pending finish waits for Retry processing", async () => {
    const o = await open({
      answers: {
        list_recordings: recordingPage([recording(0)], null),
        upload_video: [ok({ kind: "pending", recordingId: "rec-new", message: "Processing could not start." }), ok({ kind: "uploaded", recordingId: "rec-new" })],
      },
      delays: { upload_video: [8_000, 200] },
    });
    await cards(o.page).first().waitFor();
    const upload = o.page.getByRole("button", { name: "Upload video" });
    await upload.click();
    await o.push("video-upload-progress", { phase: "uploading", percent: 42 });
    await o.page.getByText("Uploading 42%", { exact: true }).waitFor();
    await saveThemeScreenshots(o.page, "cloud-library", "upload-progress");
    await o.page.getByText("Processing could not start.", { exact: true }).waitFor({ timeout: 20_000 });
    expect(await upload.isDisabled()).toBe(true);
    await o.page.getByRole("button", { name: "Retry processing" }).click();
    await o.page.getByText("Video uploaded", { exact: true }).waitFor();
    expect(await upload.isDisabled()).toBe(false);
    expect((await callsOf(o, "upload_video")).map((c) => (c.args.request as { recordingId: unknown }).recordingId)).toEqual([null, "rec-new"]);
    await o.close();
  });

  for (const kind of ["recordings", "screenshots"] as const) {
    it(`${kind} library: empty, loading, 3 items and 200 items`, async () => {
      const command = kind === "recordings" ? "list_recordings" : "list_screenshots";
      const page = (items: number[], next: string | null) =>
        kind === "recordings" ? recordingPage(items.map((i) => recording(i)), next) : screenshotPage(items.map((i) => screenshot(i)), next);
      const shows = async (answer: FakeAnswer, name: string, ready: (p: Page) => Promise<void>, delays?: OpenOptions["delays"]) => {
        const o = await open({ answers: { list_recordings: recordingPage([], null), [command]: answer }, delays });
        await view(o.page, "main");
        if (kind === "screenshots") await openScreenshots(o.page);
        await ready(o.page);
        await o.page.waitForTimeout(300);
        await saveThemeScreenshots(o.page, "cloud-library", `${kind}-${name}`);
        await o.close();
      };
      const card = kind === "recordings" ? "[data-recording-id]" : "[data-screenshot-id]";
      await shows(page([], null), "empty", (p) => p.getByText(`No ${kind} yet`).waitFor());
      await shows(page([], null), "loading", (p) => p.getByRole("status", { name: `Loading ${kind}` }).waitFor(), { [command]: NEVER });
      await shows(page(range(0, 3), null), "3-items", (p) => p.locator(`${card} img[data-image-state="loaded"]`).nth(2).waitFor());
      await shows(page(range(0, 200), null), "200-items", async (p) => {
        await p.locator(`${card} img[data-image-state="loaded"]`).nth(5).waitFor();
        expect(await p.locator(card).count()).toBeLessThan(120);
      });
    });
  }
});
