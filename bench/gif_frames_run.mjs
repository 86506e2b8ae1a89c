// The timed part of bench/gif_frames.mjs, bundled with the encoder and gifenc so that the same
// code runs in Node and in a WebKitGTK page.
import { createGifFrameEncoder } from "../web/src/apps/ZoomEditorApp/gifFrames.ts";
import { createGifWorkerEncoder } from "../web/src/apps/ZoomEditorApp/gifWorkerClient.ts";
import { createPreviousGifFrameEncoder } from "./gif_frames_previous.ts";
import { GifReader } from "omggif";

const W = 960;
const H = 600;

// A screen-like picture: gradient backdrop, a light window with rows of dark "text", a cursor;
// with `photo`, a photo-like field of thousands of colours inside the window.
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

function run(create, list) {
  const encoder = create(W, H);
  const parts = list.map((f) => encoder.addFrame(f));
  parts.push(encoder.finish());
  const bytes = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    bytes.set(p, at);
    at += p.length;
  }
  return bytes;
}

// Mean squared RGB error of the pictures shown after each frame against the frames given.
function shownError(bytes, list) {
  const reader = new GifReader(bytes);
  const screen = new Uint8Array(W * H * 4);
  let sum = 0;
  for (let f = 0; f < list.length; f++) {
    reader.decodeAndBlitFrameRGBA(f, screen);
    const source = list[f];
    for (let i = 0; i < screen.length; i += 4) {
      for (let c = 0; c < 3; c++) sum += (screen[i + c] - source[i + c]) ** 2;
    }
  }
  return sum / (list.length * W * H * 3);
}

// Best of `runs` for each encoder, the two taking turns so that both see the same load.
function timePair(list, runs) {
  const best = [createGifFrameEncoder, createPreviousGifFrameEncoder].map(() => ({ ms: Infinity, bytes: null }));
  for (let r = 0; r < runs; r++) {
    [createGifFrameEncoder, createPreviousGifFrameEncoder].forEach((create, k) => {
      const start = performance.now();
      const bytes = run(create, list);
      const ms = (performance.now() - start) / list.length;
      if (ms < best[k].ms) Object.assign(best[k], { ms, bytes });
    });
  }
  return best.map(({ ms, bytes }) => ({ ms, size: bytes.length, mse: shownError(bytes, list) }));
}

export function runGifBench(frames, runs, engine) {
  const scenes = {
    pan: Array.from({ length: frames }, (_, k) => scene(k * 3, 400 + k * 3)),
    still: Array.from({ length: frames }, (_, k) => scene(0, 400 + k * 3)),
    photo: Array.from({ length: Math.min(frames, 5) }, (_, k) => scene(k * 3, 400 + k * 3, true)),
  };
  run(createGifFrameEncoder, scenes.still.slice(0, 3));
  run(createPreviousGifFrameEncoder, scenes.still.slice(0, 3));
  const lines = [`GIF frames ${W}x${H}, ${frames} frames (photo: ${scenes.photo.length}), best of ${runs} runs (${engine}); MSE of the shown pictures`];
  for (const [name, list] of Object.entries(scenes)) {
    const [a, p] = timePair(list, runs);
    lines.push(
      `${name.padEnd(6)} new ${a.ms.toFixed(1)} ms/frame, ${(a.size / 1024).toFixed(0)} KiB, MSE ${a.mse.toFixed(2)}; ` +
        `previous ${p.ms.toFixed(1)} ms/frame, ${(p.size / 1024).toFixed(0)} KiB, MSE ${p.mse.toFixed(2)}; ` +
        `ratios new/previous: time ${(a.ms / p.ms).toFixed(3)}, size ${(a.size / p.size).toFixed(2)}, MSE ${(a.mse / p.mse).toFixed(3)}`,
    );
  }
  return lines;
}

// Longest gap between ticks of a 5 ms timer on the page's thread while `work` runs.
async function stalls(work) {
  let last = performance.now();
  let worst = 0;
  const tick = setInterval(() => {
    const now = performance.now();
    worst = Math.max(worst, now - last);
    last = now;
  }, 5);
  const start = performance.now();
  const bytes = await work();
  const total = performance.now() - start;
  clearInterval(tick);
  return { total, worst: Math.max(worst, performance.now() - last), bytes };
}

// The photo scene through the worker encoder against the page-thread encoder yielding between
// frames: whether the worker started, time per frame and the page thread's longest stall.
export async function runGifWorkerBench(frames, engine) {
  const list = Array.from({ length: Math.min(frames, 5) }, (_, k) => scene(k * 3, 400 + k * 3, true));
  const reasons = [];
  const worker = await stalls(async () => {
    const encoder = createGifWorkerEncoder(W, H, { onFallback: (r) => reasons.push(r) });
    const parts = await Promise.all([...list.map((f) => encoder.addFrame(f.slice())), encoder.finish()]);
    return parts.reduce((n, p) => n + p.length, 0);
  });
  const thread = await stalls(async () => {
    const encoder = createGifFrameEncoder(W, H);
    let n = 0;
    for (const f of list) {
      n += encoder.addFrame(f).length;
      await new Promise((r) => setTimeout(r, 0));
    }
    return n + encoder.finish().length;
  });
  return [
    `GIF worker ${W}x${H}, photo scene, ${list.length} frames (${engine}): ` +
      (reasons.length ? `fell back to the page's thread: ${reasons.join("; ")}` : "worker started"),
    `worker ${(worker.total / list.length).toFixed(1)} ms/frame, longest page stall ${worker.worst.toFixed(1)} ms; ` +
      `page thread ${(thread.total / list.length).toFixed(1)} ms/frame, longest stall ${thread.worst.toFixed(1)} ms; ` +
      `ratios worker/thread: time ${(worker.total / thread.total).toFixed(2)}, longest stall ${(worker.worst / thread.worst).toFixed(3)}, ` +
      `same bytes ${worker.bytes === thread.bytes}`,
  ];
}
