import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { PNG } from "pngjs";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fail, ok } from "../src/testing/fakeBridge";
import { failedProbes, type ProbeResult } from "../src/testing/compositorProbes";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage } from "./harness";

afterAll(closeBrowser);

const TAKE_ID = "rec_aaaaaaaaaaaaaaaa";
const DURATION_MS = 6_000;
const LONG_WAIT = { timeout: 30_000 };
let dir = "";

// Pointer data with two clicks, so the take opens in "Zoom effects" mode.
const EVENTS = JSON.stringify({
  version: 1,
  clock: { firstVideoSamplePtsValue: 0, firstVideoSamplePtsTimescale: 600, firstVideoSampleHostTimeNs: 1 },
  display: { capturePixelWidth: 640, capturePixelHeight: 360, pointScale: 1 },
  cursorHidden: false,
  events: [
    { t: 0, k: "move", x: 0.3, y: 0.4 },
    { t: 1200, k: "down", x: 0.7, y: 0.3, button: 0 },
    { t: 1300, k: "up", x: 0.7, y: 0.3, button: 0 },
    { t: 4000, k: "move", x: 0.2, y: 0.8 },
  ],
});
// Saved edits with nothing in them: the lanes start empty whatever the clicks suggest.
const EMPTY_EDITS = JSON.stringify({ version: 1, zoomBlocks: [], cuts: [], effectSettings: {} });

// A take laid out as the capture program writes it: H.264 in fragmented MP4, 1 s segments.
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "quillo-pw-take-"));
  const video = join(dir, "segments", "video");
  mkdirSync(video, { recursive: true });
  execFileSync("ffmpeg", [
    // A white box in the top-left corner, so a picture upside down or mirrored shows.
    "-v", "error", "-f", "lavfi", "-i", `testsrc2=size=640x360:rate=30:duration=${DURATION_MS / 1000},drawbox=x=0:y=0:w=iw/4:h=ih/3:color=white:t=fill`,
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
    "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
    "-hls_segment_filename", join(video, "segment_%03d.m4s"), join(video, "playlist.m3u8"),
  ]);
  // The same take as one file, for ffmpeg to seek in.
  const parts = readdirSync(video).filter((f) => f.endsWith(".m4s")).sort();
  writeFileSync(join(dir, "source.mp4"), Buffer.concat([join(video, "init.mp4"), ...parts.map((f) => join(video, f))].map((f) => readFileSync(f))));
});

// The picture at `seconds` of a video, cut to a region (fractions) and shrunk to 32 x 18 RGB cells.
function cells(file: string, seconds: number, r: { x: number; y: number; w: number; h: number }): Buffer {
  const crop = `crop=w=iw*${r.w}:h=ih*${r.h}:x=iw*${r.x}:y=ih*${r.y},scale=32:18:flags=area`;
  return execFileSync("ffmpeg", ["-v", "error", "-i", file, "-ss", seconds.toFixed(4), "-frames:v", "1", "-vf", crop, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"]);
}

function meanDifference(a: Buffer, b: Buffer, flip = false): number {
  const row = 32 * 3;
  let sum = 0;
  for (let i = 0; i < a.length; i++) sum += Math.abs(a[i]! - b[flip ? (17 - Math.floor(i / row)) * row + (i % row) : i]!);
  return sum / a.length;
}

// An exported MP4 decoded at an output time shows the source frame of its source time, upright:
// the framed video (8% padding) without its rounded corners beside the same part of the source.
function expectUprightFrame(mp4: Buffer, outputSec: number, sourceSec: number): void {
  const file = join(dir, "export.mp4");
  writeFileSync(file, mp4);
  const got = cells(file, outputSec + 1 / 60, { x: 0.164, y: 0.164, w: 0.672, h: 0.672 });
  const want = cells(join(dir, "source.mp4"), sourceSec + 1 / 60, { x: 0.1, y: 0.1, w: 0.8, h: 0.8 });
  expect(got.length).toBe(32 * 18 * 3);
  const upright = meanDifference(got, want);
  expect(upright).toBeLessThan(18);
  expect(upright * 3).toBeLessThan(meanDifference(got, want, true));
}
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function recording(id = TAKE_ID) {
  const video = join(dir, "segments", "video");
  const files = readdirSync(video).filter((f) => f === "init.mp4" || f.endsWith(".m4s")).sort((a, b) => (a === "init.mp4" ? -1 : b === "init.mp4" ? 1 : a.localeCompare(b)));
  const segments = files.map((f) => ({ relativePath: `segments/video/${f}`, path: join(video, f), size: statSync(join(video, f)).size }));
  return { id, path: dir, modifiedMs: Date.UTC(2026, 2, 4, 9, 30), videoSegmentCount: segments.length - 1, hasVideoInit: true, hasManifest: false, videoSegments: segments, audioSegments: [] };
}

// Byte reads go to the desktop as requests on its scheme; here the test serves them from the files.
async function serveReads(opened: OpenedPage): Promise<void> {
  await opened.page.route("**/__bridge/zoom_read_range*", async (route) => {
    const args = JSON.parse(new URL(route.request().url()).searchParams.get("args") ?? "{}") as { path: string; offset: number; len: number };
    const bytes = readFileSync(args.path).subarray(args.offset, args.offset + args.len);
    await route.fulfill({ status: 200, headers: { "Content-Type": "application/octet-stream" }, body: Buffer.from(bytes) });
  });
}

const EDITOR = "index.html?window=zoom-editor";
const BASE = {
  take_zoom_editor_open_request: ok(null),
  zoom_load_edit_document: ok(null),
  zoom_file_size: ok(null),
  zoom_set_active_take: ok(null),
  zoom_save_edit_document: ok(null),
  zoom_mcp_ready: ok(null),
  zoom_mcp_respond: ok(null),
};

// The export sink's appends come to the desktop as requests on its scheme; the test keeps their
// bytes per handle and can hold them back to look at a render in progress.
async function routeExportSink(opened: OpenedPage) {
  const chunks = new Map<string, Buffer[]>();
  let gate: Promise<void> | null = null;
  let open: () => void = () => undefined;
  let held = 0;
  await opened.page.route("**/__bridge/zoom_export_append*", async (route) => {
    const args = JSON.parse(new URL(route.request().url()).searchParams.get("args") ?? "{}") as { handle: string };
    const list = chunks.get(args.handle) ?? [];
    list.push(route.request().postDataBuffer() ?? Buffer.alloc(0));
    chunks.set(args.handle, list);
    if (gate) {
      held += 1;
      await gate;
    }
    await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true, value: null }) });
  });
  return {
    bytes: (handle: string) => Buffer.concat(chunks.get(handle) ?? []),
    hold() {
      gate = new Promise((r) => (open = r));
    },
    held: () => held,
    release() {
      gate = null;
      open();
    },
  };
}

const EXPORTS = {
  zoom_export_open: [ok("zoom-export-0"), ok("zoom-export-1"), ok("zoom-export-2")],
  zoom_export_finish: ok({ path: "/exports/rec-zoom-1.mp4", size: 3000 }),
  zoom_export_abort: ok(null),
};
// A publish of a 3000-byte MP4 in two parts, so the upload shows half way after the first.
const PUBLISH = {
  zoom_export_finish: [ok({ path: "/exports/rec-zoom-1.mp4", size: 3000 }), ok({ path: "/exports/rec-thumb-1.jpg", size: 100 })],
  zoom_create_recording: ok({ recordingId: "cloud_9" }),
  zoom_rendered_upload_plan: ok({
    thumbnailUrl: "https://quillo.app/media/t",
    resultParts: [
      { number: 1, offset: 0, bytes: 1500, url: "https://quillo.app/media/p1" },
      { number: 2, offset: 1500, bytes: 1500, url: "https://quillo.app/media/p2" },
    ],
  }),
  zoom_put_object: ok(null),
  zoom_put_part: ok(null),
  zoom_rendered_complete: ok({ status: "processing" }),
  set_recording_visibility: ok({ recordingId: "cloud_9", isPublic: true }),
  copy_text_to_clipboard: ok(null),
  "shell:opener.open_url": ok(null),
};

async function openEditor(answers: Record<string, unknown> = {}, path = EDITOR, delays?: Record<string, number | number[]>): Promise<OpenedPage> {
  const opened = await openPage(path, {
    answers: { ...BASE, zoom_list_recordings: ok([recording()]), ...(answers as Record<string, never>) },
    viewport: { width: 1280, height: 800 },
    delays,
  });
  await serveReads(opened);
  await opened.page.reload();
  return opened;
}

async function waitReady(opened: OpenedPage, id = TAKE_ID): Promise<void> {
  await opened.page.locator(`main[data-zoom-state=ready][data-take-id=${id}]`).waitFor(LONG_WAIT).catch(async (e: unknown) => {
    throw new Error(`${String(e)}\n${await opened.page.locator("main").innerText()}\n${opened.pageErrors.join("\n")}\n${opened.consoleLines.join("\n")}`);
  });
}

const withEvents = { zoom_file_size: ok(EVENTS.length), zoom_load_edit_document: ok(EMPTY_EDITS) };

function writeEvents(): void {
  writeFileSync(join(dir, "events.json"), EVENTS);
}

// The lane's pixel for a source time at the timeline's widest view.
async function laneX(page: Page, testId: string, ms: number): Promise<{ x: number; y: number }> {
  const box = (await page.getByTestId(testId).boundingBox())!;
  return { x: box.x + (ms / DURATION_MS) * box.width, y: box.y + box.height / 2 };
}

async function drag(page: Page, from: { x: number; y: number }, toX: number, hold?: () => Promise<void>): Promise<void> {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  const steps = 8;
  for (let i = 1; i <= steps; i++) await page.mouse.move(from.x + ((toX - from.x) * i) / steps, from.y);
  if (hold) await hold();
  await page.mouse.up();
}

async function spans(page: Page, testId: string): Promise<[number, number][]> {
  return page.getByTestId(testId).evaluateAll((els) => els.map((e) => [Number((e as HTMLElement).dataset.startMs), Number((e as HTMLElement).dataset.endMs)] as [number, number]));
}

async function canvasDigest(page: Page): Promise<number[]> {
  return page.evaluate(() => {
    const canvas = document.querySelector<HTMLCanvasElement>("[data-testid=zoom-frame]")!;
    const gl = canvas.getContext("webgl")!;
    const out: number[] = [];
    const px = new Uint8Array(4);
    for (const [fx, fy] of [[0.3, 0.3], [0.5, 0.5], [0.7, 0.6], [0.4, 0.7]] as const) {
      gl.readPixels(Math.floor(canvas.width * fx), Math.floor(canvas.height * fy), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      out.push(px[0]!, px[1]!, px[2]!);
    }
    return out;
  });
}

// The canvas once a scrub's still has been painted: two readings a few frames apart agree.
async function stableDigest(page: Page): Promise<number[]> {
  let last = "";
  await expect
    .poll(async () => {
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const now = JSON.stringify(await canvasDigest(page));
      const same = now === last;
      last = now;
      return same;
    }, LONG_WAIT)
    .toBe(true);
  return JSON.parse(last) as number[];
}

async function savedDocuments(opened: OpenedPage): Promise<{ zoomBlocks: { startMs: number; endMs: number; source: string }[]; cuts: { startMs: number; endMs: number }[] }[]> {
  const calls = await opened.calls();
  return calls.filter((c) => c.command === "zoom_save_edit_document").map((c) => JSON.parse((c.args as { document: string }).document));
}

const near = (a: number, b: number, slack = 80) => Math.abs(a - b) <= slack;

describe("the zoom editor page", () => {
  it("opens the take and shows it in both modes and both themes", async () => {
    writeEvents();
    const opened = await openEditor(withEvents);
    await waitReady(opened);
    const main = opened.page.locator("main[data-app=ZoomEditorApp]");
    expect(Number(await main.getAttribute("data-duration-sec"))).toBeCloseTo(DURATION_MS / 1000, 1);
    // The middle of the canvas is the test pattern, not the dark background or black.
    const centre = await canvasDigest(opened.page);
    expect(centre.slice(3, 6).reduce((a, b) => a + b, 0)).toBeGreaterThan(120);
    await expect.poll(() => opened.page.getByTestId("transport-time").innerText()).toBe("0:00.0 / 0:06.0");
    await opened.page.getByTestId("effects-panel").waitFor();
    await saveThemeScreenshots(opened.page, "zoom-editor", "zoom-mode-effects");
    // A block to show the inspector and the lane with a span in it.
    await opened.page.getByRole("button", { name: "Add zoom" }).click();
    await opened.page.getByTestId("block-inspector").waitFor();
    await saveThemeScreenshots(opened.page, "zoom-editor", "zoom-mode");
    // Ctrl and the wheel zoom the timeline in, as far as its closest view of 5 s.
    const zoomThumb = opened.page.getByRole("slider", { name: "Timeline zoom" });
    expect(await zoomThumb.getAttribute("aria-valuenow")).toBe("0");
    const lanes = (await opened.page.getByTestId("timeline-lanes").boundingBox())!;
    await opened.page.mouse.move(lanes.x + lanes.width / 2, lanes.y + lanes.height / 2);
    await opened.page.keyboard.down("Control");
    for (let i = 0; i < 4; i++) await opened.page.mouse.wheel(0, -100);
    await opened.page.keyboard.up("Control");
    await expect.poll(() => zoomThumb.getAttribute("aria-valuenow")).toBe("1");
    await opened.page.getByRole("radio", { name: "Trim" }).click();
    await opened.page.getByRole("button", { name: "Add cut" }).click();
    await opened.page.getByTestId("cut-summary").waitFor();
    expect(await opened.page.getByTestId("cut-summary").innerText()).toBe("0:06 → 0:04 after cuts");
    await saveThemeScreenshots(opened.page, "zoom-editor", "trim-mode");
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("draws, moves, resizes and deletes a zoom block with the pointer, and the preview follows the drag", async () => {
    writeEvents();
    const opened = await openEditor(withEvents);
    await waitReady(opened);
    const { page } = opened;

    // Drawn on the empty lane from 2.0 s to 3.5 s.
    const from = await laneX(page, "zoom-lane", 2000);
    await drag(page, from, (await laneX(page, "zoom-lane", 3500)).x);
    let [block] = await spans(page, "zoom-block");
    expect(block && near(block[0], 2000) && near(block[1], 3500)).toBe(true);
    await page.getByTestId("block-inspector").waitFor();

    // Moved left by a second; while the pointer is still down the preview already shows the
    // zoom over the playhead at 1.5 s.
    await page.getByRole("slider", { name: "Timeline zoom" }).waitFor();
    await page.getByTestId("timeline-ruler").click({ position: { x: ((await page.getByTestId("timeline-ruler").boundingBox())!.width * 1500) / DURATION_MS, y: 5 } });
    await expect.poll(() => page.getByTestId("transport-time").innerText()).toMatch(/^0:01\.5/);
    const before = await stableDigest(page);
    const body = await laneX(page, "zoom-lane", 2750);
    await drag(page, body, (await laneX(page, "zoom-lane", 1750)).x, async () => {
      await expect.poll(async () => JSON.stringify(await canvasDigest(page)), LONG_WAIT).not.toBe(JSON.stringify(before));
    });
    [block] = await spans(page, "zoom-block");
    expect(block && near(block[0], 1000) && near(block[1], 2500)).toBe(true);

    // The right edge dragged out by half a second.
    const edge = await laneX(page, "zoom-lane", block![1] - 20);
    await drag(page, edge, (await laneX(page, "zoom-lane", 3000)).x);
    [block] = await spans(page, "zoom-block");
    expect(block && near(block[0], 1000, 5) && near(block[1], 3000)).toBe(true);

    // A press and release in place commits nothing.
    const saves = (await savedDocuments(opened)).length;
    const mid = await laneX(page, "zoom-lane", 2000);
    await drag(page, mid, mid.x);
    expect(await spans(page, "zoom-block")).toEqual([block]);

    // Arrow keys move the focus by 1%, 5% with Shift, and stop at the frame's edge.
    const picker = page.getByRole("slider", { name: "Focus" });
    await picker.focus();
    await page.keyboard.press("ArrowRight");
    await expect.poll(() => picker.getAttribute("aria-valuetext")).toBe("51%, 50%");
    for (let i = 0; i < 12; i++) await page.keyboard.press("Shift+ArrowUp");
    await expect.poll(() => picker.getAttribute("aria-valuetext")).toBe("51%, 0%");

    // Backspace in the Zoom slider belongs to the slider; Delete on the page removes the block.
    await page.getByRole("slider", { name: "Zoom", exact: true }).focus();
    await page.keyboard.press("Backspace");
    expect(await page.getByTestId("zoom-block").count()).toBe(1);
    await page.getByTestId("zoom-block").click();
    await page.keyboard.press("Delete");
    await expect.poll(() => page.getByTestId("zoom-block").count()).toBe(0);
    await page.getByTestId("effects-panel").waitFor();

    // Autosave writes the edits one second after the last change, so the last save has no block.
    // Steps that all came within a second of each other saved nothing on the way, and the editor,
    // back at the take as it was opened, then has nothing to write: the take on disk has no block
    // either way.
    await expect.poll(async () => (await savedDocuments(opened)).at(-1)?.zoomBlocks.length ?? 0, LONG_WAIT).toBe(0);
    const docs = await savedDocuments(opened);
    expect(saves).toBeLessThanOrEqual(docs.length);
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("adds, moves, resizes, merges and deletes cuts with the pointer", async () => {
    const opened = await openEditor({ zoom_load_edit_document: ok(EMPTY_EDITS) });
    await waitReady(opened);
    const { page } = opened;
    // Without pointer data the take opens in "Trim" mode.
    expect(await page.getByRole("radio", { name: "Trim" }).getAttribute("aria-checked")).toBe("true");

    await page.getByRole("button", { name: "Add cut" }).click();
    expect(await spans(page, "cut")).toEqual([[0, 2000]]);
    expect(await page.getByTestId("cut").first().getAttribute("aria-label")).toBe("Cut 2.0s");

    // Moved right by a second.
    await drag(page, await laneX(page, "cut-lane", 1000), (await laneX(page, "cut-lane", 2000)).x);
    let [cut] = await spans(page, "cut");
    expect(cut && near(cut[0], 1000) && near(cut[1], 3000)).toBe(true);

    // Its start pulled back to half a second.
    await drag(page, await laneX(page, "cut-lane", cut![0] + 20), (await laneX(page, "cut-lane", 500)).x);
    [cut] = await spans(page, "cut");
    expect(cut && near(cut[0], 500) && near(cut[1], cut![1], 5)).toBe(true);

    // A double-click at 4.5 s scrubs there and adds a cut ending at the take's end; dragged over
    // the first, the two merge on release.
    const at = await laneX(page, "cut-lane", 4500);
    await page.mouse.dblclick(at.x, at.y);
    await expect.poll(() => page.getByTestId("transport-time").innerText()).toMatch(/^0:04\.5/);
    await expect.poll(() => spans(page, "cut")).toEqual([cut, [4000, 6000]]);
    await drag(page, await laneX(page, "cut-lane", 5000), (await laneX(page, "cut-lane", 3000)).x);
    await expect.poll(() => page.getByTestId("cut").count()).toBe(1);
    [cut] = await spans(page, "cut");
    expect(cut && near(cut[0], 500) && near(cut[1], 4000, 120)).toBe(true);

    await page.getByTestId("cut").click();
    await page.getByRole("button", { name: "Delete cut" }).click();
    await expect.poll(() => page.getByTestId("cut").count()).toBe(0);
    // Edits quicker than the autosave delay end where the take began, which is never written.
    await expect.poll(async () => (await savedDocuments(opened)).at(-1)?.cuts.length ?? 0, LONG_WAIT).toBe(0);
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("a close that comes right after an edit saves it before the window goes", async () => {
    const opened = await openEditor({ zoom_load_edit_document: ok(EMPTY_EDITS), "shell:window.intercept_close": ok(null), "shell:window.destroy": ok(null) });
    await waitReady(opened);
    const { page } = opened;
    await expect.poll(async () => (await opened.calls()).some((c) => c.command === "shell:window.intercept_close")).toBe(true);
    await page.getByRole("button", { name: "Add cut" }).click();
    // Well within the autosave delay: only the close can have saved it.
    await opened.push("window-close-requested");
    await expect.poll(async () => (await opened.calls()).filter((c) => c.command === "shell:window.destroy").length).toBe(1);
    const calls = (await opened.calls()).map((c) => c.command);
    const saved = calls.indexOf("zoom_save_edit_document");
    expect(saved).toBeGreaterThanOrEqual(0);
    expect(saved).toBeLessThan(calls.indexOf("shell:window.destroy"));
    expect((await savedDocuments(opened)).at(-1)?.cuts.map((c) => [c.startMs, c.endMs])).toEqual([[0, 2000]]);
    // The take is released before the window goes too.
    const releases = (await opened.calls()).filter((c) => c.command === "zoom_set_active_take" && (c.args as { recordingId: unknown }).recordingId === null);
    expect(releases.length).toBeGreaterThanOrEqual(1);
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("acts once on an open request, ignores older ones and marks takes that are not here", async () => {
    const second = recording("rec_bbbbbbbbbbbbbbbb");
    const unfinished = { ...recording("rec_dddddddddddddddd"), hasVideoInit: false };
    const opened = await openEditor({ zoom_list_recordings: ok([recording(), second, unfinished]) });
    await waitReady(opened);
    // A take without its video set-up is listed but cannot be chosen.
    await opened.page.getByRole("combobox", { name: "Take" }).click();
    const unavailable = opened.page.getByRole("option").nth(2);
    expect(await unavailable.innerText()).toContain("Unavailable");
    expect(await unavailable.getAttribute("aria-disabled")).toBe("true");
    await opened.page.keyboard.press("Escape");
    await opened.answer("take_zoom_editor_open_request", ok({ requestId: 5, recordingId: second.id, timestampSeconds: 2.5 }));
    await opened.push("quillo-zoom-editor-open-recording");
    await waitReady(opened, second.id);
    await expect.poll(() => opened.page.getByTestId("transport-time").innerText(), LONG_WAIT).toMatch(/^0:02\.5/);
    // The same id again and an older one: nothing happens.
    await opened.page.getByRole("combobox", { name: "Take" }).click();
    await opened.page.getByRole("option").first().click();
    await waitReady(opened, TAKE_ID);
    for (const requestId of [5, 4]) {
      await opened.answer("take_zoom_editor_open_request", ok({ requestId, recordingId: second.id, timestampSeconds: null }));
      await opened.push("quillo-zoom-editor-open-recording");
    }
    await opened.answer("take_zoom_editor_open_request", ok({ requestId: 6, recordingId: "rec_cccccccccccccccc", timestampSeconds: null }));
    await opened.push("quillo-zoom-editor-open-recording");
    await opened.page.getByText("This recording isn’t on this computer").waitFor(LONG_WAIT);
    const listed = (await opened.calls()).filter((c) => c.command === "zoom_list_recordings").length;
    // Start-up, request 5 and request 6 list the takes; the ignored ones do not.
    expect(listed).toBe(3);
    await saveThemeScreenshots(opened.page, "zoom-editor", "missing-take");
    // Once it is listed, the next focus opens it.
    await opened.answer("zoom_list_recordings", ok([recording(), second, recording("rec_cccccccccccccccc")]));
    await opened.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitReady(opened, "rec_cccccccccccccccc");
    await opened.close();
  });

  it.each([
    ["empty", ok([]), "No editable takes on this device"],
    ["list-failed", fail("Could not read the recordings folder."), "Couldn’t load your recordings. Could not read the recordings folder."],
  ])("shows the %s state", async (name, answer, text) => {
    const opened = await openPage(EDITOR, { answers: { ...BASE, zoom_list_recordings: answer } });
    await opened.page.getByText(text).first().waitFor();
    await saveThemeScreenshots(opened.page, "zoom-editor", name);
    await opened.close();
  });

  it("says why a take does not open and offers another try", async () => {
    const broken = { ...recording(), videoSegments: recording().videoSegments.slice(1) };
    const opened = await openPage(EDITOR, { answers: { ...BASE, zoom_list_recordings: ok([broken]) } });
    await opened.page.getByText("Couldn’t open this recording. Recording has no segments/video/init.mp4 — cannot demux CMAF fragments.").waitFor();
    await opened.page.getByRole("button", { name: "Retry" }).waitFor();
    await saveThemeScreenshots(opened.page, "zoom-editor", "take-failed");
    await opened.close();
  });

  it("shows why pointer data and saved edits were set aside", async () => {
    const bad = JSON.stringify({ version: 1, clock: {}, display: {}, cursorHidden: false, events: [{ t: 0, k: "move", x: 1.2, y: 0 }] });
    writeFileSync(join(dir, "events.json"), bad);
    const opened = await openEditor({ zoom_file_size: ok(bad.length), zoom_load_edit_document: ok('{"version":2}') });
    await waitReady(opened);
    const notice = opened.page.getByTestId("notice");
    await expect.poll(() => notice.innerText()).toContain("Pointer events could not be read. The saved video is available without automatic zoom.");
    // The newer-document notice joins the data-loss notice instead of replacing it.
    await expect.poll(() => notice.innerText()).toContain("written by a newer version of Quillo");
    expect(await notice.getAttribute("data-kind")).toBe("data-loss");
    await saveThemeScreenshots(opened.page, "zoom-editor", "take-warnings");
    // Autosave is off for the newer document: nothing is ever written.
    await opened.page.getByRole("button", { name: "Add cut" }).click();
    await opened.page.getByTestId("cut").waitFor();
    // Hiding the page flushes autosave at once.
    await opened.page.evaluate(() => window.dispatchEvent(new Event("pagehide")));
    await opened.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    expect((await opened.calls()).filter((c) => c.command === "zoom_save_edit_document")).toEqual([]);
    rmSync(join(dir, "events.json"));
    await opened.close();
  });
});

describe("automation calls", () => {
  // A tool call as the desktop program sends it to the window, and the page's answer.
  async function toolCall(opened: OpenedPage, requestId: string, tool: string, args: Record<string, unknown> = {}, recordingId: string | null = null) {
    await opened.push("quillo-zoom-mcp-request", { requestId, tool, recordingId, args });
    let answer: { requestId: string; result: Record<string, unknown> | null; error: string | null } | undefined;
    await expect
      .poll(async () => {
        answer = (await opened.calls()).find((c) => c.command === "zoom_mcp_respond" && c.args.requestId === requestId)?.args as typeof answer;
        return answer !== undefined;
        // An export or publish renders the take before it answers.
      }, { timeout: 90_000 })
      .toBe(true);
    return answer!;
  }

  it("are carried out on the open take, show in the editor and are answered through the bridge", async () => {
    writeEvents();
    const opened = await openEditor({ ...withEvents, ...EXPORTS, ...PUBLISH, zoom_export_finish: EXPORTS.zoom_export_finish });
    await waitReady(opened);
    await expect.poll(async () => (await opened.calls()).filter((c) => c.command === "zoom_mcp_ready").map((c) => c.args.ready)).toEqual([true]);

    const state = await toolCall(opened, "r1", "get_edit_state", {}, TAKE_ID);
    expect(state.error).toBeNull();
    expect(state.result).toMatchObject({ recordingId: TAKE_ID, mode: "zoom", cutRanges: [], zoomBlocks: [], hasRealEvents: true, clicks: { count: 1, firstMs: 1200, lastMs: 1200 } });
    const durationMs = state.result!.durationMs as number;
    expect(durationMs).toBeCloseTo(DURATION_MS, -2);

    const cut = await toolCall(opened, "r2", "set_cut_ranges", { ranges: [{ start_ms: 0, end_ms: 1000 }, { start_ms: 1000, end_ms: 2000 }] });
    expect(cut.result).toEqual({ recordingId: TAKE_ID, durationMs, cutRanges: [{ start_ms: 0, end_ms: 2000 }], keptDurationMs: durationMs - 2000 });
    await opened.page.locator("main[data-cuts='1']").waitFor();
    await expect.poll(async () => (await savedDocuments(opened)).at(-1)?.cuts.map((c) => [c.startMs, c.endMs]), LONG_WAIT).toEqual([[0, 2000]]);

    // Inside the cut the source frame still renders, off-screen and at 960 px.
    const frame = await toolCall(opened, "r3", "render_preview_frame", { timeMs: 1500 });
    expect(frame.error).toBeNull();
    const png = PNG.sync.read(Buffer.from(frame.result!.pngBase64 as string, "base64"));
    expect([png.width, png.height]).toEqual([960, 540]);
    const centre = ((png.height / 2) * png.width + png.width / 2) * 4;
    expect(png.data[centre]! + png.data[centre + 1]! + png.data[centre + 2]!).toBeGreaterThan(120);

    const bad = await toolCall(opened, "r4", "export", { format: "webm" });
    expect(bad).toEqual({ requestId: "r4", result: null, error: 'format must be "mp4" or "gif", not "webm".' });
    // Both render the edit for real; the export stays in the export folder without a save panel.
    const sink = await routeExportSink(opened);
    const exported = await toolCall(opened, "r5", "export", { format: "mp4" });
    expect(exported.error).toBeNull();
    expect(exported.result).toMatchObject({ recordingId: TAKE_ID, path: "/exports/rec-zoom-1.mp4", bytes: 3000 });
    expect(exported.result!.durationSec as number).toBeCloseTo((DURATION_MS - 2000) / 1000, 1);
    expect(sink.bytes("zoom-export-0").subarray(4, 8).toString("latin1")).toBe("ftyp");
    // Output 1 s is source 3 s, after the cut.
    expectUprightFrame(sink.bytes("zoom-export-0"), 1, 3);
    expect((await opened.calls()).some((c) => c.command === "zoom_choose_save_destination")).toBe(false);
    await opened.answer("zoom_export_finish", [ok({ path: "/exports/rec-zoom-2.mp4", size: 3000 }), ok({ path: "/exports/rec-thumb-2.jpg", size: 100 })]);
    const published = await toolCall(opened, "r6", "publish", {});
    expect(published).toEqual({ requestId: "r6", result: { recordingId: "cloud_9", url: "https://quillo.app/recordings/cloud_9", takeId: TAKE_ID }, error: null });
    expect(opened.pageErrors).toEqual([]);
    rmSync(join(dir, "events.json"));
    await opened.close();
  }, 240_000);
});

describe("saving and sharing", () => {
  // Renders run in the page's own encoders, slowly on a busy machine.
  const RENDER_WAIT = { timeout: 90_000 };
  const RENDER_TEST_MS = 180_000;
  const notices = (opened: OpenedPage) => opened.page.getByRole("region", { name: /^Notifications/ }).locator("li");
  const notice = (opened: OpenedPage, title: string | RegExp) => notices(opened).filter({ hasText: title });
  const exportMenu = async (opened: OpenedPage, item: "Save MP4…" | "Save GIF…") => {
    await opened.page.getByRole("button", { name: "More export options" }).click();
    await opened.page.getByRole("menuitem", { name: item }).click();
  };

  it("Share shows its progress with a bar, then the ready panel copies the public link", async () => {
    const opened = await openEditor({ ...EXPORTS, ...PUBLISH }, EDITOR, { zoom_put_part: [0, 12_000] });
    await waitReady(opened);
    const { page } = opened;
    const sink = await routeExportSink(opened);
    await page.getByRole("button", { name: "Share" }).click();
    // The second part takes a while, so the notice stays half way through the video's upload.
    const progress = notice(opened, "Uploading video… (50%)");
    await progress.waitFor(RENDER_WAIT);
    expect(await progress.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("50");
    expect(await progress.getByRole("button", { name: "Cancel" }).isVisible()).toBe(true);
    expect(await page.getByRole("combobox", { name: "Take" }).isDisabled()).toBe(true);
    expect(await page.getByRole("button", { name: "Share" }).isDisabled()).toBe(true);
    await saveThemeScreenshots(page, "zoom-editor", "share-progress");
    await page.locator("header span:has(> [aria-label=Take])").hover();
    await page.getByText("Finish or cancel the current render before switching takes.").first().waitFor();
    await saveThemeScreenshots(page, "zoom-editor", "share-busy-take-hint");

    await notice(opened, "Recording ready").waitFor(RENDER_WAIT);
    const panel = page.getByTestId("ready-panel");
    await panel.waitFor();
    expect(sink.bytes("zoom-export-0").subarray(4, 8).toString("latin1")).toBe("ftyp");
    expectUprightFrame(sink.bytes("zoom-export-0"), 2, 2);
    const calls = await opened.calls();
    const parts = calls.filter((c) => c.command === "zoom_put_part").map((c) => [c.args.offset, c.args.bytes]);
    expect(parts).toEqual([[0, 1500], [1500, 1500]]);
    expect(calls.find((c) => c.command === "zoom_rendered_complete")?.args).toMatchObject({ recordingId: "cloud_9", finalMp4Bytes: 3000, thumbnailBytes: 100 });
    await saveThemeScreenshots(page, "zoom-editor", "share-ready");

    await panel.getByRole("button", { name: "Open recording" }).click();
    await expect
      .poll(async () => (await opened.calls()).filter((c) => c.command === "shell:opener.open_url").map((c) => c.args), RENDER_WAIT)
      .toEqual([{ url: "https://quillo.app/recordings/cloud_9" }]);
    await panel.getByRole("button", { name: "Copy link" }).click();
    await notice(opened, "Link copied").waitFor(RENDER_WAIT);
    expect((await opened.calls()).filter((c) => c.command === "copy_text_to_clipboard").map((c) => c.args)).toEqual([{ text: "https://quillo.app/share/cloud_9" }]);
    const visibility = (await opened.calls()).find((c) => c.command === "set_recording_visibility");
    expect(visibility?.args).toEqual({ request: { accessKey: null, apiBaseUrl: "https://quillo.app", isPublic: true, recordingId: "cloud_9" } });
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  }, RENDER_TEST_MS);

  it("an upload that fails after the render offers a local copy, which asks for a destination first", async () => {
    const opened = await openEditor({ ...EXPORTS, ...PUBLISH, zoom_put_part: fail("Video upload failed with HTTP 500: No response body."), zoom_choose_save_destination: ok(null) });
    await waitReady(opened);
    await routeExportSink(opened);
    await opened.page.getByRole("button", { name: "Share" }).click();
    const failed = notice(opened, "Video upload failed with HTTP 500: No response body.");
    await failed.waitFor(RENDER_WAIT);
    expect(await failed.innerText()).toContain("The render finished but the upload failed.");
    await saveThemeScreenshots(opened.page, "zoom-editor", "share-failed");
    await failed.getByRole("button", { name: "Save local copy" }).click();
    await expect.poll(async () => (await opened.calls()).filter((c) => c.command === "zoom_choose_save_destination").map((c) => c.args), RENDER_WAIT).toEqual([{ recordingId: TAKE_ID, format: "mp4" }]);
    // The panel was cancelled: no render, no notice.
    await opened.page.locator("main[data-render=idle]").waitFor();
    expect((await opened.calls()).filter((c) => c.command === "zoom_export_open")).toHaveLength(2);
    expect(await notices(opened).count()).toBe(0);
    await opened.close();
  }, RENDER_TEST_MS);

  // The file's own signature shows it is the format asked for.
  const SIGNATURES = { mp4: [4, "ftyp"], gif: [0, "GIF89a"] } as const;
  it.each([
    ["mp4", "Save MP4…", "Video saved"],
    ["gif", "Save GIF…", "GIF saved"],
  ] as const)("%s: %s renders into the chosen place and offers to show it in its folder", async (format, item, title) => {
    const rendered = `/exports/rec-zoom-1.${format}`;
    const savedPath = `/home/u/Downloads/quillo-rec.${format}`;
    const opened = await openEditor({
      ...EXPORTS,
      zoom_export_finish: ok({ path: rendered, size: 3000 }),
      zoom_choose_save_destination: ok("zoom-save-0"),
      zoom_save_export: ok(savedPath),
      zoom_reveal_saved_export: ok(null),
    });
    await waitReady(opened);
    const sink = await routeExportSink(opened);
    await exportMenu(opened, item);
    const saved = notice(opened, title);
    await saved.waitFor(RENDER_WAIT);
    expect(await saved.innerText()).toContain(`quillo-rec.${format}`);
    const [at, signature] = SIGNATURES[format];
    expect(sink.bytes("zoom-export-0").subarray(at, at + signature.length).toString("latin1")).toBe(signature);
    const calls = await opened.calls();
    expect(calls.find((c) => c.command === "zoom_choose_save_destination")?.args).toEqual({ recordingId: TAKE_ID, format });
    expect(calls.find((c) => c.command === "zoom_save_export")?.args).toEqual({ token: "zoom-save-0", exportPath: rendered });
    await saveThemeScreenshots(opened.page, "zoom-editor", `${format}-saved`);
    await saved.getByRole("button", { name: "Show in folder" }).click();
    await expect.poll(async () => (await opened.calls()).filter((c) => c.command === "zoom_reveal_saved_export").map((c) => c.args.path)).toEqual([savedPath]);
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  }, RENDER_TEST_MS);

  it("Cancel stops a save before its frames render and removes the partial file", async () => {
    // The sink opens slowly, so Cancel comes while the render waits for it.
    const opened = await openEditor({ ...EXPORTS, zoom_choose_save_destination: ok("zoom-save-0") }, EDITOR, { zoom_export_open: 3_000 });
    await waitReady(opened);
    await exportMenu(opened, "Save MP4…");
    await notices(opened).getByRole("button", { name: "Cancel" }).click(RENDER_WAIT);
    await notice(opened, "Export cancelled").waitFor(RENDER_WAIT);
    const calls = await opened.calls();
    expect(calls.filter((c) => c.command === "zoom_export_abort").map((c) => c.args.handle)).toEqual(["zoom-export-0"]);
    expect(calls.some((c) => c.command === "zoom_export_finish" || c.command === "zoom_save_export")).toBe(false);
    await opened.page.locator("main[data-render=idle]").waitFor();
    await opened.close();
  }, RENDER_TEST_MS);

  it("Save MP4… without an H.264 encoder says so in an error notice", async () => {
    const opened = await openEditor({ ...EXPORTS, zoom_choose_save_destination: ok("zoom-save-0") });
    await opened.page.addInitScript(() => {
      delete (window as unknown as { VideoEncoder?: unknown }).VideoEncoder;
    });
    await opened.page.reload();
    await waitReady(opened);
    await exportMenu(opened, "Save MP4…");
    const error = notice(opened, "H.264 encode unavailable: VideoEncoder is unavailable in this window.");
    await error.waitFor(RENDER_WAIT);
    expect((await opened.calls()).some((c) => c.command === "zoom_export_open")).toBe(false);
    await saveThemeScreenshots(opened.page, "zoom-editor", "save-error");
    await opened.close();
  }, RENDER_TEST_MS);
});

describe("the compositor in Chromium", () => {
  it("draws the known scenes with the expected pixels", async () => {
    const opened = await openPage("pw/pages/compositorProbes.html");
    const text = await opened.page.locator("#probes").textContent();
    const report = JSON.parse(text ?? "{}") as { ok: boolean; error?: string; results?: ProbeResult[] };
    expect(report.error ?? null).toBeNull();
    expect(report.results!.length).toBeGreaterThan(10);
    // The scenes are drawn from an RGB picture, again from decoded YUV planes, and from those as
    // the I420 planes an MP4 export hands its encoder.
    expect(report.results!.filter((r) => r.scene.endsWith(" (I420)")).length).toBe(report.results!.length / 3);
    expect(report.results!.filter((r) => r.scene.endsWith("(drawn as I420)")).length).toBe(report.results!.length / 3);
    expect(failedProbes(report.results!)).toEqual([]);
    await opened.close();
  });
});
