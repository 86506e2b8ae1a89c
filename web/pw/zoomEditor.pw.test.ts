import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { fail, ok } from "../src/testing/fakeBridge";
import { failedProbes, type ProbeResult } from "../src/testing/compositorProbes";
import { closeBrowser, openPage, saveThemeScreenshots, type OpenedPage } from "./harness";

afterAll(closeBrowser);

const TAKE_ID = "rec_aaaaaaaaaaaaaaaa";
let dir = "";

// A take laid out as the capture program writes it: H.264 in fragmented MP4, 1 s segments.
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), "quillo-pw-take-"));
  const video = join(dir, "segments", "video");
  mkdirSync(video, { recursive: true });
  execFileSync("ffmpeg", [
    "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=3",
    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
    "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
    "-hls_segment_filename", join(video, "segment_%03d.m4s"), join(video, "playlist.m3u8"),
  ]);
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

function recording() {
  const video = join(dir, "segments", "video");
  const files = readdirSync(video).filter((f) => f === "init.mp4" || f.endsWith(".m4s")).sort((a, b) => (a === "init.mp4" ? -1 : b === "init.mp4" ? 1 : a.localeCompare(b)));
  const segments = files.map((f) => ({ relativePath: `segments/video/${f}`, path: join(video, f), size: statSync(join(video, f)).size }));
  return { id: TAKE_ID, path: dir, modifiedMs: 1, videoSegmentCount: segments.length - 1, hasVideoInit: true, hasManifest: false, videoSegments: segments, audioSegments: [] };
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
const BASE = { take_zoom_editor_open_request: ok(null), zoom_load_edit_document: ok(null), zoom_file_size: ok(null) };

describe("the zoom editor page", () => {
  it("opens the newest take and draws its frame", async () => {
    const opened = await openPage(EDITOR, { answers: { ...BASE, zoom_list_recordings: ok([recording()]) }, viewport: { width: 1100, height: 820 } });
    await serveReads(opened);
    await opened.page.reload();
    const main = opened.page.locator("main[data-app=ZoomEditorApp]");
    await main.locator("[data-testid=zoom-frame][data-rendered=yes]").waitFor({ timeout: 20_000 }).catch(async (e: unknown) => {
      throw new Error(`${String(e)}\n${await opened.page.locator("main").innerText()}\n${opened.pageErrors.join("\n")}\n${opened.consoleLines.join("\n")}`);
    });
    expect(await main.getAttribute("data-zoom-state")).toBe("ready");
    expect(Number(await main.getAttribute("data-duration-sec"))).toBeCloseTo(3, 1);
    expect(await main.getAttribute("data-display-size")).toBe("640x360");
    await opened.page.getByText(/no pointer data/).waitFor();
    // The middle of the canvas is the test pattern, not the dark background or black.
    const centre = await opened.page.evaluate(() => {
      const canvas = document.querySelector<HTMLCanvasElement>("[data-testid=zoom-frame]")!;
      const gl = canvas.getContext("webgl")!;
      const px = new Uint8Array(4);
      gl.readPixels(Math.floor(canvas.width / 2) - 100, Math.floor(canvas.height / 2), 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
      return [...px];
    });
    expect(centre.slice(0, 3).reduce((a, b) => a + b, 0)).toBeGreaterThan(120);
    await saveThemeScreenshots(opened.page, "zoom-editor", "take-frame");
    expect(opened.pageErrors).toEqual([]);
    await opened.close();
  });

  it("shows why pointer data and saved edits were set aside", async () => {
    const events = JSON.stringify({ version: 1, clock: {}, display: {}, cursorHidden: false, events: [{ t: 0, k: "move", x: 1.2, y: 0 }] });
    writeFileSync(join(dir, "events.json"), events);
    const opened = await openPage(EDITOR, {
      answers: { ...BASE, zoom_list_recordings: ok([recording()]), zoom_file_size: ok(events.length), zoom_load_edit_document: ok('{"version":2}') },
      viewport: { width: 1100, height: 820 },
    });
    await serveReads(opened);
    await opened.page.reload();
    await opened.page.getByText("Pointer events could not be read. The saved video is available without automatic zoom.").waitFor({ timeout: 20_000 });
    await opened.page.getByText(/written by a newer version of Quillo/).waitFor();
    await opened.page.locator("[data-testid=zoom-frame][data-rendered=yes]").waitFor({ timeout: 20_000 });
    await saveThemeScreenshots(opened.page, "zoom-editor", "take-warnings");
    // Autosave is off for the newer document: nothing is ever written.
    expect((await opened.calls()).filter((c) => c.command === "zoom_save_edit_document")).toEqual([]);
    rmSync(join(dir, "events.json"));
    await opened.close();
  });

  it("switches to the take asked for while the window is open", async () => {
    const second = { ...recording(), id: "rec_bbbbbbbbbbbbbbbb" };
    const opened = await openPage(EDITOR, { answers: { ...BASE, zoom_list_recordings: ok([recording(), second]) } });
    await serveReads(opened);
    await opened.page.reload();
    const main = opened.page.locator("main[data-app=ZoomEditorApp]");
    await opened.page.locator("main[data-take-id=rec_aaaaaaaaaaaaaaaa]").waitFor({ timeout: 20_000 });
    await opened.answer("take_zoom_editor_open_request", ok({ requestId: 2, recordingId: second.id, timestampSeconds: null }));
    await opened.push("quillo-zoom-editor-open-recording");
    await opened.page.locator("main[data-take-id=rec_bbbbbbbbbbbbbbbb][data-zoom-state=ready]").waitFor({ timeout: 20_000 });
    expect(await main.locator("h1").textContent()).toBe(second.id);
    await opened.close();
  });

  it.each([
    ["empty", ok([]), "No takes on this computer yet"],
    ["list-failed", fail("Could not read the recordings folder."), "Could not read the recordings folder."],
  ])("shows the %s state", async (name, answer, text) => {
    const opened = await openPage(EDITOR, { answers: { ...BASE, zoom_list_recordings: answer } });
    await opened.page.getByText(text).waitFor();
    await saveThemeScreenshots(opened.page, "zoom-editor", name);
    await opened.close();
  });

  it("says why a take does not open and offers another try", async () => {
    const broken = { ...recording(), videoSegments: recording().videoSegments.slice(1) };
    const opened = await openPage(EDITOR, { answers: { ...BASE, zoom_list_recordings: ok([broken]) } });
    await opened.page.getByText("Recording has no segments/video/init.mp4 — cannot demux CMAF fragments.").waitFor();
    await opened.page.getByRole("button", { name: "Try again" }).waitFor();
    await saveThemeScreenshots(opened.page, "zoom-editor", "take-failed");
    await opened.close();
  });
});

describe("the compositor in Chromium", () => {
  it("draws the known scenes with the expected pixels", async () => {
    const opened = await openPage("pw/pages/compositorProbes.html");
    const text = await opened.page.locator("#probes").textContent();
    const report = JSON.parse(text ?? "{}") as { ok: boolean; error?: string; results?: ProbeResult[] };
    expect(report.error ?? null).toBeNull();
    expect(report.results!.length).toBeGreaterThan(10);
    expect(failedProbes(report.results!)).toEqual([]);
    await opened.close();
  });
});
