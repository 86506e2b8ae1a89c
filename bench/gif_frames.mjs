#!/usr/bin/env node
// Time per frame, size and picture error of the editor's GIF frame encoder on 960 x 600 frames,
// against the previous encoder (gifenc's own quantiser and palette lookup, the same dither and
// transparency) on the same frames in the same run.
//
//   node bench/gif_frames.mjs [frames] [runs] [--webkit | --scheme]
//
// Three scenes: "pan" moves the whole picture every frame (every pixel changes, as while the
// camera glides), "still" changes only the cursor (the common case between zooms), "photo"
// shows a photo-like picture in the window, whose thousands of colours are the quantiser's
// worst case. With --webkit the same code runs in WebKitGTK's MiniBrowser on a private Xvfb
// (the engine the editor page runs in) instead of Node, from a loopback page served with the
// desktop's script policy, and the worker encoder is measured there too. With --scheme only the
// worker run is made, in a WebKitGTK view that serves the page from the desktop's own custom
// URI scheme (bench/webkit_scheme_page.c, built here with gcc) under the desktop's policy.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "web");
const require = createRequire(join(web, "package.json"));
const args = process.argv.slice(2);
const scheme = args.includes("--scheme");
const webkit = scheme || args.includes("--webkit");
const [frames = 30, runs = 3] = args.filter((a) => !a.startsWith("--")).map(Number);
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
// The policy the desktop sends with its pages, with the build's origins left out.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; object-src 'none';";


const out = mkdtempSync(join(tmpdir(), "quillo-bench-gif-"));
try {
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  await build({
    configFile: false,
    logLevel: "error",
    resolve: {
      alias: {
        gifenc: join(web, "node_modules/gifenc/dist/gifenc.esm.js"),
        omggif: join(web, "node_modules/omggif/omggif.js"),
      },
    },
    build: {
      outDir: out,
      minify: false,
      lib: { entry: join(here, "gif_frames_run.mjs"), formats: ["es"], fileName: () => "run.mjs" },
    },
  });
  const lines = scheme ? await inSchemePage() : webkit ? await inWebKit() : (await import(pathToFileURL(join(out, "run.mjs")).href)).runGifBench(frames, runs, `node ${process.version}`);
  console.log(lines.join("\n"));
} finally {
  rmSync(out, { recursive: true, force: true });
}

async function inWebKit() {
  // The page's script is a file of its own, as the content security policy below allows no inline script.
  writeFileSync(join(out, "index.html"), `<!doctype html><script type="module" src="./main.mjs"></script>`);
  writeFileSync(
    join(out, "main.mjs"),
    `import { runGifBench, runGifWorkerBench } from "./run.mjs";
      const send = (body) => fetch("/result", { method: "POST", body });
      const engine = "WebKitGTK " + navigator.userAgent.match(/AppleWebKit\\/[\\d.]+/);
      setTimeout(async () => {
        try { send(JSON.stringify([...runGifBench(${frames}, ${runs}, engine), ...(await runGifWorkerBench(${frames}, engine))])); }
        catch (e) { send(JSON.stringify(["failed: " + e])); }
      }, 500);`,
  );
  const procs = [];
  let server;
  try {
    const result = new Promise((resolveResult, reject) => {
      server = createServer((req, res) => {
        if (req.method === "POST") {
          let body = "";
          req.on("data", (c) => (body += c));
          req.on("end", () => { res.end(); resolveResult(JSON.parse(body)); });
          return;
        }
        const name = req.url === "/" ? "index.html" : decodeURIComponent(req.url.slice(1));
        const file = resolve(out, name);
        if (!file.startsWith(out + "/") || !existsSync(file)) return res.writeHead(404).end();
        // Scripts and workers from the page's own origin only, as in the desktop.
        res.writeHead(200, { "content-type": name.endsWith(".html") ? "text/html" : "text/javascript", "content-security-policy": POLICY });
        res.end(readFileSync(file));
      }).listen(0, "127.0.0.1");
      setTimeout(() => reject(new Error("the WebKit run gave no result within 10 minutes")), 600_000).unref();
    });
    await new Promise((r) => server.once("listening", r));
    const display = await startXvfb(procs);
    const browser = spawn(MINIBROWSER, [`http://127.0.0.1:${server.address().port}/`], {
      // Only our own loopback page is loaded; the web-process sandbox does not start in containers.
      env: { ...process.env, DISPLAY: display, GDK_BACKEND: "x11", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1" },
      stdio: "ignore",
    });
    procs.push(browser);
    return await result;
  } finally {
    server?.close();
    for (const p of procs.reverse()) p.kill();
  }
}

async function inSchemePage() {
  writeFileSync(join(out, "index.html"), `<!doctype html><script type="module" src="./main.mjs"></script>`);
  writeFileSync(
    join(out, "main.mjs"),
    `import { runGifWorkerBench } from "./run.mjs";
      const engine = "WebKitGTK " + navigator.userAgent.match(/AppleWebKit\\/[\\d.]+/) + ", " + location.origin;
      runGifWorkerBench(${frames}, engine)
        .then((lines) => { document.title = JSON.stringify(lines); })
        .catch((e) => { document.title = JSON.stringify(["failed: " + e]); })
        .finally(() => setTimeout(() => { document.title = "done"; }, 100));`,
  );
  const harness = join(out, "webkit_scheme_page");
  await new Promise((resolveBuild, reject) => {
    const gcc = spawn("sh", ["-c", `gcc -O1 -o '${harness}' '${join(here, "webkit_scheme_page.c")}' $(pkg-config --cflags --libs webkit2gtk-4.1)`], { stdio: "inherit" });
    gcc.on("exit", (code) => (code === 0 ? resolveBuild() : reject(new Error("the WebKitGTK page harness did not build"))));
  });
  const procs = [];
  try {
    const display = await startXvfb(procs);
    const page = spawn(harness, [out, POLICY], {
      env: { ...process.env, DISPLAY: display, GDK_BACKEND: "x11", WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: "1" },
      stdio: ["ignore", "pipe", "ignore"],
    });
    procs.push(page);
    let text = "";
    page.stdout.on("data", (c) => (text += c));
    await new Promise((resolveRun, reject) => {
      page.on("exit", resolveRun);
      setTimeout(() => reject(new Error("the WebKitGTK page gave no result within 5 minutes")), 300_000).unref();
    });
    return text.split("\n").filter((l) => l.startsWith("[")).flatMap((l) => JSON.parse(l));
  } finally {
    for (const p of procs.reverse()) p.kill();
  }
}

function startXvfb(procs) {
  return new Promise((resolveDisplay, reject) => {
    const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
    procs.push(xvfb);
    let text = "";
    xvfb.stdio[3].on("data", (c) => {
      text += c;
      if (text.includes("\n")) resolveDisplay(`:${text.trim()}`);
    });
    xvfb.on("exit", () => reject(new Error("Xvfb did not start")));
    setTimeout(() => reject(new Error("Xvfb did not start within 10 s")), 10_000).unref();
  });
}
