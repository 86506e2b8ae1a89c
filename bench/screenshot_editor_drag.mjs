#!/usr/bin/env node
// Frame time while dragging a rectangle over a 3840 x 2160 screenshot in the editor page, against
// a bare canvas page that draws the whole image and the rectangle every frame (drawImage +
// strokeRect), both in Debian's Chromium, driven by the same real pointer moves in the same run.
//
//   node bench/screenshot_editor_drag.mjs [build folder] [moves per run] [runs]
//
// Per frame it reports the work of the frame (pointer handlers plus the redraw, with the canvas
// drawing carried out) and the interval between animation frames, as median and 95th percentile.
import { createServer } from "node:http";
import { createReadStream, existsSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "web");
const require = createRequire(join(web, "package.json"));
const { chromium } = require("playwright-core");
const { PNG } = require("pngjs");

const build = resolve(process.argv[2] ?? join(here, "..", "build"));
const moves = Number(process.argv[3] ?? 240);
const runs = Number(process.argv[4] ?? 3);
const pages = join(build, "web-pw");
const W = 3840;
const H = 2160;

if (!existsSync(join(pages, "index.html")) || process.env.QUILLO_BENCH_BUILD === "1") {
  const { build: viteBuild } = await import(require.resolve("vite"));
  await viteBuild({ root: web, configFile: join(web, "vite.pw.config.ts"), logLevel: "error", build: { outDir: pages } });
}

const dir = mkdtempSync(join(tmpdir(), "quillo-bench-editor-"));
const shot = join(dir, "Quillo 2026-12-17 at 10.00.00.png");
{
  const png = new PNG({ width: W, height: H });
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const bar = (y - 80) % 40 < 14 && x > 60 && x < 700 + ((y * 13) % 2800);
      const i = (y * W + x) * 4;
      png.data[i] = bar ? 40 : 80 + ((x * 7) % 150);
      png.data[i + 1] = bar ? 44 : 90 + ((y * 5) % 140);
      png.data[i + 2] = bar ? 40 : 120 + (((x + y) * 3) % 120);
      png.data[i + 3] = 255;
    }
  }
  writeFileSync(shot, PNG.sync.write(png));
}

const PEER = `<!doctype html><html><body style="margin:0;background:#eee;overflow:hidden">
<canvas id="c" width="${W}" height="${H}" style="position:absolute;left:32px;top:32px"></canvas>
<script>
  const c = document.getElementById("c");
  const ctx = c.getContext("2d");
  const img = new Image();
  let from = null, to = null, frame = 0;
  const fit = Math.min(1, (innerWidth - 64) / ${W}, (innerHeight - 64) / ${H});
  c.style.width = ${W} * fit + "px";
  c.style.height = ${H} * fit + "px";
  const toImage = (e) => { const r = c.getBoundingClientRect(); return { x: (e.clientX - r.left) / fit, y: (e.clientY - r.top) / fit }; };
  const paint = () => {
    frame = 0;
    const start = performance.now();
    ctx.drawImage(img, 0, 0);
    if (from && to) { ctx.strokeStyle = "#ef4444"; ctx.lineWidth = 4; ctx.strokeRect(from.x, from.y, to.x - from.x, to.y - from.y); }
    performance.measure("peer-frame", { start, end: performance.now() });
  };
  c.addEventListener("pointerdown", (e) => { from = to = toImage(e); c.setPointerCapture(e.pointerId); });
  c.addEventListener("pointermove", (e) => { if (!from) return; to = toImage(e); if (!frame) frame = requestAnimationFrame(paint); });
  c.addEventListener("pointerup", () => { from = null; });
  img.onload = () => { ctx.drawImage(img, 0, 0); document.body.dataset.ready = "1"; };
  img.src = "/__asset${encodeURI(shot)}";
</script></body></html>`;

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".png": "image/png" };
const server = createServer((req, res) => {
  const url = new URL(req.url ?? "/", "http://x");
  const path = normalize(decodeURIComponent(url.pathname));
  if (path === "/peer.html") return void res.writeHead(200, { "Content-Type": TYPES[".html"] }).end(PEER);
  const file = path.startsWith("/__asset/") ? path.slice("/__asset".length) : join(pages, path);
  if ((!path.startsWith("/__asset/") && !file.startsWith(pages)) || !existsSync(file) || !statSync(file).isFile()) return void res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
  createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.QUILLO_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
});

// In every page: a bridge that answers every command, asset addresses mapped to the server, and
// the probes: time spent in pointer handlers (window capture to window bubble), the redraw
// measures, and the interval between animation frames.
function probes() {
  window.webkit = { messageHandlers: { quillo: { postMessage: async () => ({ ok: true, value: null }) } } };
  const d = Object.getOwnPropertyDescriptor(HTMLImageElement.prototype, "src");
  Object.defineProperty(HTMLImageElement.prototype, "src", {
    ...d,
    set(v) {
      d.set.call(this, v.startsWith("asset://localhost") ? `${location.origin}/__asset${v.slice("asset://localhost".length)}` : v);
    },
  });
  const b = (window.__bench = { handler: 0, started: 0, work: [], intervals: [], on: false });
  window.addEventListener("pointermove", () => (b.started = performance.now()), true);
  window.addEventListener("pointermove", () => (b.handler += performance.now() - b.started), false);
  // A 2D canvas records its drawing and rasters it later, off this thread: reading one pixel of
  // every canvas makes the frame's drawing happen before its end is taken.
  const measure = performance.measure.bind(performance);
  performance.measure = (name, options) => {
    if ((name === "quillo-editor-frame" || name === "peer-frame") && b.on && options && typeof options.start === "number") {
      for (const c of document.querySelectorAll("canvas")) c.getContext("2d")?.getImageData(0, 0, 1, 1);
      b.work.push(b.handler + performance.now() - options.start);
      b.handler = 0;
    }
    return measure(name, options);
  };
  let last = 0;
  const tick = (t) => {
    if (b.on && last) b.intervals.push(t - last);
    last = t;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
}

async function measure(url, target, prepare) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, deviceScaleFactor: 1 });
  await context.addInitScript(probes);
  const page = await context.newPage();
  await page.goto(url);
  await prepare(page);
  const box = await page.locator(target).boundingBox();
  const x0 = box.x + box.width * 0.1;
  const y0 = box.y + box.height * 0.1;
  await page.mouse.move(x0, y0);
  await page.mouse.down();
  await page.evaluate(() => {
    window.__bench.on = true;
  });
  for (let i = 1; i <= moves; i++) {
    const t = i / moves;
    await page.mouse.move(x0 + box.width * 0.75 * t, y0 + box.height * (0.2 + 0.55 * Math.sin(t * Math.PI)));
  }
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const out = await page.evaluate(() => {
    window.__bench.on = false;
    return { work: window.__bench.work, intervals: window.__bench.intervals };
  });
  await page.mouse.up();
  await context.close();
  return out;
}

const editor = (page) =>
  page
    .locator("[data-testid=editor-canvas]")
    .waitFor({ timeout: 60_000 })
    .then(() => page.keyboard.press("r"));
const peer = (page) => page.locator("body[data-ready='1']").waitFor({ state: "attached", timeout: 60_000 });

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * (s.length - 1)))];
  return { n: s.length, median: q(0.5), p95: q(0.95) };
};

const all = { editor: { work: [], intervals: [] }, peer: { work: [], intervals: [] } };
try {
  for (let r = 0; r < runs; r++) {
    // Alternate the order so neither side always runs on a warmer machine.
    const order = r % 2 === 0 ? ["editor", "peer"] : ["peer", "editor"];
    for (const which of order) {
      const res =
        which === "editor"
          ? await measure(`${origin}/index.html?window=screenshot-editor&file=${encodeURIComponent(shot)}`, "[data-testid=editor-canvas]", editor)
          : await measure(`${origin}/peer.html`, "#c", peer);
      all[which].work.push(...res.work);
      all[which].intervals.push(...res.intervals);
    }
  }
  const e = { work: stats(all.editor.work), intervals: stats(all.editor.intervals) };
  const p = { work: stats(all.peer.work), intervals: stats(all.peer.intervals) };
  const f = (v) => v.toFixed(2);
  console.log(`screenshot editor, dragging a rectangle over ${W}x${H} (${runs} runs of ${moves} pointer moves)`);
  console.log(`  editor  frame work   median ${f(e.work.median)} ms  p95 ${f(e.work.p95)} ms  (${e.work.n} frames)`);
  console.log(`  peer    frame work   median ${f(p.work.median)} ms  p95 ${f(p.work.p95)} ms  (${p.work.n} frames)`);
  console.log(`  editor  frame interval median ${f(e.intervals.median)} ms  p95 ${f(e.intervals.p95)} ms`);
  console.log(`  peer    frame interval median ${f(p.intervals.median)} ms  p95 ${f(p.intervals.p95)} ms`);
  console.log(`  ratio editor / peer: work median ${f(e.work.median / p.work.median)}  p95 ${f(e.work.p95 / p.work.p95)};` +
    ` interval median ${f(e.intervals.median / p.intervals.median)}  p95 ${f(e.intervals.p95 / p.intervals.p95)}`);
} finally {
  await browser.close();
  server.close();
  rmSync(dir, { recursive: true, force: true });
}
