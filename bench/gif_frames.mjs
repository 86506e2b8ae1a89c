#!/usr/bin/env node
// Time per frame of the editor's GIF frame encoder on 960 x 600 frames, against gifenc used
// plainly (its quantiser, palette lookup and frame writer, no dither and no transparency) on
// the same frames in the same run.
//
//   node bench/gif_frames.mjs [frames] [runs]
//
// Three scenes: "pan" moves the whole picture every frame (every pixel changes, as while the
// camera glides), "still" changes only the cursor (the common case between zooms), "photo"
// shows a photo-like picture in the window, whose thousands of colours are the quantiser's
// worst case.
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, "..", "web");
const require = createRequire(join(web, "package.json"));
const frames = Number(process.argv[2] ?? 30);
const runs = Number(process.argv[3] ?? 3);
const W = 960;
const H = 600;

const out = mkdtempSync(join(tmpdir(), "quillo-bench-gif-"));
const { build } = await import(pathToFileURL(require.resolve("vite")).href);
await build({
  configFile: false,
  logLevel: "error",
  build: {
    outDir: out,
    minify: false,
    lib: { entry: join(web, "src/apps/ZoomEditorApp/gifFrames.ts"), formats: ["es"], fileName: () => "gifFrames.mjs" },
  },
});
const { createGifFrameEncoder } = await import(pathToFileURL(join(out, "gifFrames.mjs")).href);
const { GIFEncoder, quantize, applyPalette } = require("gifenc");
rmSync(out, { recursive: true, force: true });

// A screen-like picture: gradient backdrop, a light window with rows of dark "text", a cursor.
function scene(shift, cursorX, photo = false) {
  const rgba = new Uint8Array(W * H * 4);
  for (let y = 0; y < H; y++) {
    for (let x = 0; x < W; x++) {
      const i = (y * W + x) * 4;
      const sx = x + shift;
      let r = 40 + (y * 80) / H, g = 60 + (y * 60) / H, b = 140 + (y * 90) / H;
      if (sx > 80 && sx < 880 && y > 60 && y < 540) {
        const text = (y % 18) < 10 && ((sx * 7 + y * 3) % 23) < 14 && (sx % 200) < 170;
        r = g = b = text ? 40 : 245;
        if (y < 90) { r = 225; g = 228; b = 232; }
        else if (photo && sx > 120 && sx < 840 && y > 110 && y < 500) {
          const n = ((sx * 2654435761 + y * 40503) >>> 0) % 9;
          r = 128 + 100 * Math.sin(sx / 53) + n;
          g = 110 + 90 * Math.cos(y / 37 + sx / 151) - n;
          b = 120 + 80 * Math.sin((sx + y) / 71) + n;
        }
      }
      if (x >= cursorX && x < cursorX + 12 && y >= 300 && y < 318 && x - cursorX <= y - 300) r = g = b = 0;
      rgba[i] = r; rgba[i + 1] = g; rgba[i + 2] = b; rgba[i + 3] = 255;
    }
  }
  return rgba;
}

const scenes = {
  pan: Array.from({ length: frames }, (_, k) => scene(k * 3, 400 + k * 3)),
  still: Array.from({ length: frames }, (_, k) => scene(0, 400 + k * 3)),
  photo: Array.from({ length: Math.min(frames, 5) }, (_, k) => scene(k * 3, 400 + k * 3, true)),
};

function ours(list) {
  const encoder = createGifFrameEncoder(W, H);
  let bytes = 0;
  for (const f of list) bytes += encoder.addFrame(f).length;
  return bytes + encoder.finish().length;
}

function peer(list) {
  const gif = GIFEncoder();
  for (const f of list) {
    const palette = quantize(f, 256, { format: "rgb565" });
    gif.writeFrame(applyPalette(f, palette, "rgb565"), W, H, { palette, delay: 70, repeat: 0 });
  }
  gif.finish();
  return gif.bytesView().length;
}

function time(fn, list) {
  const best = { ms: Infinity, bytes: 0 };
  for (let r = 0; r < runs; r++) {
    const start = performance.now();
    const bytes = fn(list);
    const ms = (performance.now() - start) / list.length;
    if (ms < best.ms) Object.assign(best, { ms, bytes });
  }
  return best;
}

ours(scenes.still.slice(0, 3));
peer(scenes.still.slice(0, 3));
console.log(`GIF frames ${W}x${H}, ${frames} frames, best of ${runs} runs (node ${process.version})`);
for (const [name, list] of Object.entries(scenes)) {
  const a = time(ours, list);
  const p = time(peer, list);
  console.log(
    `${name.padEnd(6)} ours ${a.ms.toFixed(1)} ms/frame, ${(a.bytes / 1024).toFixed(0)} KiB; ` +
      `plain gifenc ${p.ms.toFixed(1)} ms/frame, ${(p.bytes / 1024).toFixed(0)} KiB; ` +
      `time ratio ${(a.ms / p.ms).toFixed(2)}, size ratio ${(a.bytes / p.bytes).toFixed(2)}`,
  );
}
