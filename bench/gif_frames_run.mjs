// The timed part of bench/gif_frames.mjs, bundled with the encoder and gifenc so that the same
// code runs in Node and in a WebKitGTK page.
import { createGifFrameEncoder } from "../web/src/apps/ZoomEditorApp/gifFrames.ts";
import { GIFEncoder, applyPalette, quantize } from "gifenc";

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

function time(fn, list, runs) {
  const best = { ms: Infinity, bytes: 0 };
  for (let r = 0; r < runs; r++) {
    const start = performance.now();
    const bytes = fn(list);
    const ms = (performance.now() - start) / list.length;
    if (ms < best.ms) Object.assign(best, { ms, bytes });
  }
  return best;
}

export function runGifBench(frames, runs, engine) {
  const scenes = {
    pan: Array.from({ length: frames }, (_, k) => scene(k * 3, 400 + k * 3)),
    still: Array.from({ length: frames }, (_, k) => scene(0, 400 + k * 3)),
    photo: Array.from({ length: Math.min(frames, 5) }, (_, k) => scene(k * 3, 400 + k * 3, true)),
  };
  ours(scenes.still.slice(0, 3));
  peer(scenes.still.slice(0, 3));
  const lines = [`GIF frames ${W}x${H}, ${frames} frames (photo: ${scenes.photo.length}), best of ${runs} runs (${engine})`];
  for (const [name, list] of Object.entries(scenes)) {
    const a = time(ours, list, runs);
    const p = time(peer, list, runs);
    lines.push(
      `${name.padEnd(6)} ours ${a.ms.toFixed(1)} ms/frame, ${(a.bytes / 1024).toFixed(0)} KiB; ` +
        `plain gifenc ${p.ms.toFixed(1)} ms/frame, ${(p.bytes / 1024).toFixed(0)} KiB; ` +
        `time ratio ${(a.ms / p.ms).toFixed(2)}, size ratio ${(a.bytes / p.bytes).toFixed(2)}`,
    );
  }
  return lines;
}
