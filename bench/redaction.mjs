#!/usr/bin/env node
// Time of the pages' redaction chain on adversarial texts of 24,000 characters (the longest
// message a debug-log entry keeps), against the chain it replaced, both in Debian's Chromium in
// the same run. The previous chain runs in a worker that is stopped after a time limit, since on
// some of these texts it takes minutes.
//
//   node bench/redaction.mjs [runs] [limit of the previous chain, ms]
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { cpus, loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "web");
const require = createRequire(join(web, "package.json"));
const { chromium } = require("playwright-core");
const runs = Number(process.argv[2] ?? 21);
const limit = Number(process.argv[3] ?? 5_000);

const out = mkdtempSync(join(tmpdir(), "quillo-bench-redaction-"));
try {
  const { build } = await import(pathToFileURL(require.resolve("vite")).href);
  await build({
    configFile: false,
    logLevel: "error",
    build: {
      outDir: out,
      minify: false,
      lib: { entry: join(here, "redaction_run.ts"), formats: ["iife"], name: "RedactionBench", fileName: () => "run.js" },
    },
  });
  const bundle = readFileSync(join(out, "run.js"), "utf8");
  const browser = await chromium.launch({
    executablePath: process.env.QUILLO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  try {
    const page = await browser.newPage();
    await page.setContent("<!doctype html><title>redaction</title>");
    await page.addScriptTag({ content: bundle });
    const names = await page.evaluate(() => Object.keys(window.RedactionBench.INPUTS));
    console.log(`Chromium ${browser.version()}, ${cpus().length} x ${cpus()[0]?.model}, load ${loadavg().map((l) => l.toFixed(1)).join(" ")}`);
    console.log(`median of ${runs} runs (best in brackets); previous chain: one run, stopped after ${limit} ms`);
    let worst = 0;
    for (const name of names) {
      const now = await page.evaluate(([n, r]) => window.RedactionBench.time("current", window.RedactionBench.INPUTS[n], r), [name, runs]);
      const before = await page.evaluate(
        ([n, ms, source]) =>
          new Promise((done) => {
            const url = URL.createObjectURL(new Blob([`${source}\nonmessage = (e) => postMessage(RedactionBench.time("previous", RedactionBench.INPUTS[e.data], 1).best);`]));
            const worker = new Worker(url);
            const timer = setTimeout(() => (worker.terminate(), done(null)), ms);
            worker.onmessage = (e) => (clearTimeout(timer), worker.terminate(), done(e.data));
            worker.postMessage(n);
          }),
        [name, limit, bundle],
      );
      const same = before === null ? "not compared" : (await page.evaluate((n) => window.RedactionBench.sameOutput(window.RedactionBench.INPUTS[n]), name)) ? "same output" : "OUTPUT DIFFERS";
      worst = Math.max(worst, now.median);
      const peer = before === null ? `> ${limit} ms (stopped): > ${Math.round(limit / now.median)} x the time` : `${before.toFixed(1)} ms: ${(before / now.median).toFixed(1)} x the time`;
      console.log(`${name.padEnd(32)} ${now.median.toFixed(2).padStart(7)} ms (${now.best.toFixed(2)})   previous ${peer}; ${same}`);
    }
    console.log(`slowest median: ${worst.toFixed(2)} ms`);
  } finally {
    await browser.close();
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
