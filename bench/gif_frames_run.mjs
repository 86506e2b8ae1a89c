// The timed part of bench/gif_frames.mjs, bundled with the encoder and gifenc so that the same
// code runs in Node and in a WebKitGTK page.
import { createGifFrameEncoder } from "../web/src/apps/ZoomEditorApp/gifFrames.ts";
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
