#!/usr/bin/env node
// Time per frame of the editor's GIF frame encoder on 960 x 600 frames, against gifenc used
// plainly (its quantiser, palette lookup and frame writer, no dither and no transparency) on
// the same frames in the same run.
//
//   node bench/gif_frames.mjs [frames] [runs] [--webkit]
//
// Three scenes: "pan" moves the whole picture every frame (every pixel changes, as while the
// camera glides), "still" changes only the cursor (the common case between zooms), "photo"
// shows a photo-like picture in the window, whose thousands of colours are the quantiser's
// worst case. With --webkit the same code runs in WebKitGTK's MiniBrowser on a private Xvfb
// (the engine the editor page runs in) instead of Node.
import { spawn } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "web");
const require = createRequire(join(web, "package.json"));
const args = process.argv.slice(2);
const webkit = args.includes("--webkit");
const [frames = 30, runs = 3] = args.filter((a) => !a.startsWith("--")).map(Number);
const MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";

const out = mkdtempSync(join(tmpdir(), "quillo-bench-gif-"));
try {
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  await build({
    configFile: false,
    logLevel: "error",
    resolve: { alias: { gifenc: join(web, "node_modules/gifenc/dist/gifenc.esm.js") } },
    build: {
      outDir: out,
      minify: false,
      lib: { entry: join(here, "gif_frames_run.mjs"), formats: ["es"], fileName: () => "run.mjs" },
    },
  });
  const lines = webkit ? await inWebKit() : (await import(pathToFileURL(join(out, "run.mjs")).href)).runGifBench(frames, runs, `node ${process.version}`);
  console.log(lines.join("\n"));
} finally {
  rmSync(out, { recursive: true, force: true });
}

async function inWebKit() {
  writeFileSync(
    join(out, "index.html"),
    `<!doctype html><script type="module">
      import { runGifBench } from "./run.mjs";
      const send = (body) => fetch("/result", { method: "POST", body });
      setTimeout(() => {
        try { send(JSON.stringify(runGifBench(${frames}, ${runs}, "WebKitGTK " + navigator.userAgent.match(/AppleWebKit\\/[\\d.]+/)))); }
        catch (e) { send(JSON.stringify(["failed: " + e])); }
      }, 500);
    </script>`,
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
        const name = req.url === "/" ? "index.html" : req.url.slice(1);
        if (name !== "index.html" && name !== "run.mjs") return res.writeHead(404).end();
        res.writeHead(200, { "content-type": name.endsWith(".html") ? "text/html" : "text/javascript" });
        res.end(readFileSync(join(out, name)));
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
