#!/usr/bin/env node
// Frame rate of the zoom editor's preview while it plays a 1920 x 1080, 60 fps take with one zoom
// block, against Chromium's own <video> element playing the same H.264 stream, both in Debian's
// Chromium in the same run.
//
//   node bench/zoom_preview_fps.mjs [build folder] [seconds measured] [runs]
//
// The editor's rate is the number of new video frames (as frames, bitmaps or their luma planes) it
// uploads to its compositor per second;
// the peer's is the number of frames the <video> element presents (requestVideoFrameCallback).
// Both are counted in one-second windows; the report gives the median window.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { createReadStream, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readSync, closeSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "web");
const require = createRequire(join(web, "package.json"));
const { chromium } = require("playwright-core");

const build = resolve(process.argv[2] ?? join(here, "..", "build"));
const seconds = Number(process.argv[3] ?? 10);
const runs = Number(process.argv[4] ?? 2);
const pages = join(build, "web-pw");
const TAKE_SECONDS = seconds + 4;

if (!existsSync(join(pages, "index.html")) || process.env.QUILLO_BENCH_BUILD === "1") {
  const { build: viteBuild } = await import(require.resolve("vite"));
  await viteBuild({ root: web, configFile: join(web, "vite.pw.config.ts"), logLevel: "error", build: { outDir: pages } });
}

// The take as the capture program lays it out: fragmented MP4 segments of one second.
const dir = mkdtempSync(join(tmpdir(), "quillo-bench-zoom-"));
const video = join(dir, "segments", "video");
mkdirSync(video, { recursive: true });
execFileSync("ffmpeg", [
  "-v", "error", "-f", "lavfi", "-i", `testsrc2=size=1920x1080:rate=60:duration=${TAKE_SECONDS}`,
  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "60", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
  "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
  "-hls_segment_filename", join(video, "segment_%03d.m4s"), join(video, "playlist.m3u8"),
]);
const peerFile = join(dir, "peer.mp4");
execFileSync("ffmpeg", ["-v", "error", "-i", join(video, "playlist.m3u8"), "-c", "copy", "-movflags", "+faststart", peerFile]);

const files = readdirSync(video).filter((f) => f === "init.mp4" || f.endsWith(".m4s")).sort((a, b) => (a === "init.mp4" ? -1 : b === "init.mp4" ? 1 : a.localeCompare(b)));
const segments = files.map((f) => ({ relativePath: `segments/video/${f}`, path: join(video, f), size: statSync(join(video, f)).size }));
const TAKE = { id: "rec_bench000000000000", path: dir, modifiedMs: Date.now(), videoSegmentCount: segments.length - 1, hasVideoInit: true, hasManifest: false, videoSegments: segments, audioSegments: [] };
const EDITS = JSON.stringify({
  version: 1,
  zoomBlocks: [{ id: "zs_bench_1", source: "manual", startMs: 1000, endMs: TAKE_SECONDS * 1000 - 1000, scale: 2, cx: 0.4, cy: 0.45 }],
  cuts: [],
  effectSettings: {},
});
const ANSWERS = {
  get_desktop_context: { webUrl: "https://quillo.app", recordingCommand: "" },
  zoom_list_recordings: [TAKE],
  zoom_load_edit_document: EDITS,
  take_zoom_editor_open_request: null,
  zoom_file_size: null,
};

const PEER = `<!doctype html><html><body style="margin:0;background:#111">
<video id="v" muted playsinline style="width:1280px;height:720px" src="/__peer.mp4"></video></body></html>`;

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".mp4": "video/mp4" };
const server = createServer((req, res) => {
  const url = new URL(req.url ?? "/", "http://x");
  const path = normalize(decodeURIComponent(url.pathname));
  if (path === "/peer.html") return void res.writeHead(200, { "Content-Type": TYPES[".html"] }).end(PEER);
  if (path === "/__peer.mp4") {
    const size = statSync(peerFile).size;
    const range = /bytes=(\d+)-(\d*)/.exec(req.headers.range ?? "");
    const start = range ? Number(range[1]) : 0;
    const end = range && range[2] ? Number(range[2]) : size - 1;
    res.writeHead(range ? 206 : 200, { "Content-Type": "video/mp4", "Accept-Ranges": "bytes", "Content-Length": end - start + 1, ...(range ? { "Content-Range": `bytes ${start}-${end}/${size}` } : {}) });
    return void createReadStream(peerFile, { start, end }).pipe(res);
  }
  if (path.startsWith("/__bridge/zoom_read_range")) {
    const args = JSON.parse(url.searchParams.get("args") ?? "{}");
    const bytes = Buffer.alloc(args.len);
    const fd = openSync(args.path, "r");
    const n = readSync(fd, bytes, 0, args.len, args.offset);
    closeSync(fd);
    return void res.writeHead(200, { "Content-Type": "application/octet-stream" }).end(bytes.subarray(0, n));
  }
  const file = join(pages, path);
  if (!file.startsWith(pages) || !existsSync(file) || !statSync(file).isFile()) return void res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
  createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.QUILLO_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--autoplay-policy=no-user-gesture-required"],
});

// In every page: a bridge that answers the editor's commands, and a counter of the video frames
// uploaded to WebGL textures.
function probes(answers) {
  window.webkit = {
    messageHandlers: {
      quillo: { postMessage: async (m) => ({ ok: true, value: m.command in answers ? answers[m.command] : null }) },
    },
  };
  const b = (window.__bench = { frames: [] });
  // A full-size frame: a VideoFrame or bitmap, or the luma plane of one (1920 texels wide).
  const frameWidth = (args) => {
    const s = args.length === 6 ? args[5] : null;
    if ((typeof VideoFrame !== "undefined" && s instanceof VideoFrame) || s instanceof ImageBitmap) return 1920;
    return args.length === 9 ? args[3] : 0;
  };
  for (const name of ["texImage2D", "texSubImage2D"]) {
    const upload = WebGLRenderingContext.prototype[name];
    WebGLRenderingContext.prototype[name] = function (...args) {
      if ((name === "texImage2D" ? frameWidth(args) : args.length === 9 ? args[4] : 0) >= 1920) b.frames.push(performance.now());
      return upload.apply(this, args);
    };
  }
}

function windows(stamps, from, count) {
  const out = [];
  for (let i = 0; i < count; i++) out.push(stamps.filter((t) => t >= from + i * 1000 && t < from + (i + 1) * 1000).length);
  return out;
}

async function editorRun() {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, deviceScaleFactor: 1 });
  await context.addInitScript(probes, ANSWERS);
  const page = await context.newPage();
  await page.goto(`${origin}/index.html?window=zoom-editor`);
  await page.locator("main[data-zoom-state=ready]").waitFor({ timeout: 120_000 });
  await page.getByRole("button", { name: "Play" }).click();
  await page.locator("main[data-playing=true]").waitFor();
  // The first second warms the decoder; the next ones are counted.
  const from = (await page.evaluate(() => performance.now())) + 1000;
  await page.waitForTimeout((seconds + 1) * 1000 + 200);
  const stamps = await page.evaluate(() => window.__bench.frames);
  await context.close();
  return windows(stamps, from, seconds);
}

async function peerRun() {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  await page.goto(`${origin}/peer.html`);
  const out = await page.evaluate(async (n) => {
    const v = document.getElementById("v");
    const stamps = [];
    const onFrame = (now) => {
      stamps.push(now);
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
    await v.play();
    const from = performance.now() + 1000;
    await new Promise((r) => setTimeout(r, (n + 1) * 1000 + 200));
    return { stamps, from };
  }, seconds);
  await context.close();
  return windows(out.stamps, out.from, seconds);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const all = { editor: [], peer: [] };
try {
  for (let r = 0; r < runs; r++) {
    // Alternate the order so neither side always runs on a warmer machine.
    for (const which of r % 2 === 0 ? ["editor", "peer"] : ["peer", "editor"]) all[which].push(...(which === "editor" ? await editorRun() : await peerRun()));
  }
  const e = median(all.editor);
  const p = median(all.peer);
  console.log(`zoom editor preview, 1920x1080 60 fps take with one zoom block (${runs} runs of ${seconds} one-second windows)`);
  console.log(`  editor preview  median ${e.toFixed(1)} fps  windows ${all.editor.join(" ")}`);
  console.log(`  <video> peer    median ${p.toFixed(1)} fps  windows ${all.peer.join(" ")}`);
  console.log(`  ratio editor / peer: ${(e / p).toFixed(2)}`);
} finally {
  await browser.close();
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
