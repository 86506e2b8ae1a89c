import { MessageChannel } from "node:worker_threads";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createGifFrameEncoder } from "./gifFrames";
import { serveGifFrames, type GifWorkerScope } from "./gifWorker";
import { createGifWorkerEncoder, type GifWorkerPort } from "./gifWorkerClient";

const W = 6, H = 4;

function frame(seed: number): Uint8Array {
  return Uint8Array.from({ length: W * H * 4 }, (_, i) => (i % 4 === 3 ? 255 : (i * 37 + seed * 91) % 256));
}

function joined(parts: Uint8Array[]) {
  return Uint8Array.from(parts.flatMap((p) => [...p]));
}

function onThread(frames: Uint8Array[]) {
  const encoder = createGifFrameEncoder(W, H);
  return joined([...frames.map((f) => encoder.addFrame(f)), encoder.finish()]);
}

const open: { close(): void }[] = [];
afterEach(() => {
  for (const port of open.splice(0)) port.close();
  vi.unstubAllGlobals();
});

// A worker running the real worker module across a real message channel, so transfers detach.
function channelWorker(serve = true) {
  const { port1, port2 } = new MessageChannel();
  open.push(port1, port2);
  if (serve) serveGifFrames(port2 as unknown as GifWorkerScope);
  const worker: GifWorkerPort & { terminated: boolean } = {
    onmessage: null,
    onerror: null,
    onmessageerror: null,
    terminated: false,
    postMessage: (message, transfer) => port1.postMessage(message, transfer as never),
    terminate() {
      worker.terminated = true;
      port1.close();
    },
  };
  port1.on("message", (data) => worker.onmessage?.({ data } as MessageEvent));
  return worker;
}

describe("GIF worker encoder", () => {
  it("encodes in the worker to the bytes of the page-thread encoder, handing whole buffers over", async () => {
    const worker = channelWorker();
    const encoder = createGifWorkerEncoder(W, H, { startWorker: () => worker });
    const frames = [frame(1), frame(2), frame(3)];

    // Sent before the worker answered: copied, so the caller may reuse it at once.
    const early = frames[0]!.slice();
    const first = encoder.addFrame(early);
    early.fill(0);
    const parts = [await first];

    const whole = frames[1]!.slice();
    parts.push(await encoder.addFrame(whole));
    expect(whole.byteLength).toBe(0);

    const backing = new Uint8Array(W * H * 4 + 8);
    backing.set(frames[2]!, 8);
    parts.push(await encoder.addFrame(backing.subarray(8)));
    expect([...backing.subarray(8)]).toEqual([...frames[2]!]);

    parts.push(await encoder.finish());
    expect(joined(parts)).toEqual(onThread(frames));
    expect(worker.terminated).toBe(true);
    await expect(encoder.addFrame(frame(4))).rejects.toThrow("The GIF is already finished; no frame can follow.");
  });

  it.each([
    ["no Worker in the page", undefined, "no worker could be made: Worker is not a constructor"],
    ["a worker that cannot be made", () => { throw new Error("blocked"); }, "no worker could be made: blocked"],
    ["a worker that never answers", () => channelWorker(false), "the worker did not start within 200 ms"],
    ["a worker that fails to load", () => {
      const worker = channelWorker(false);
      setTimeout(() => worker.onerror?.({ message: "load failed", preventDefault() {} } as ErrorEvent), 1);
      return worker;
    }, "the worker failed to start: load failed"],
  ])("falls back to the page's thread with %s", async (_, startWorker, reason) => {
    if (!startWorker) vi.stubGlobal("Worker", undefined);
    const reasons: string[] = [];
    const encoder = createGifWorkerEncoder(W, H, { startWorker, startLimitMs: 200, onFallback: (r) => reasons.push(r) });
    const frames = [frame(5), frame(6)];
    const parts = await Promise.all([...frames.map((f) => encoder.addFrame(f)), encoder.finish()]);
    expect(joined(parts)).toEqual(onThread(frames));
    expect(reasons).toEqual([reason]);
  });

  it("passes the encoder's refusals back and keeps the file whole", async () => {
    const encoder = createGifWorkerEncoder(W, H, { startWorker: () => channelWorker() });
    const short = frame(1).subarray(0, 20);
    await expect(encoder.addFrame(short)).rejects.toThrow("A 6x4 GIF frame needs 96 RGBA bytes, not 20.");
    await expect(encoder.finish()).rejects.toThrow("A GIF needs at least one frame.");
    const parts = [await encoder.addFrame(frame(1)), await encoder.finish()];
    expect(joined(parts)).toEqual(onThread([frame(1)]));
    expect(() => createGifWorkerEncoder(0, 4)).toThrow("GIF width must be a whole number from 1 to 65535, not 0.");
  });

  it("fails waiting calls when the worker dies or the encoder is closed", async () => {
    const dying = channelWorker(false);
    dying.postMessage = () => {};
    const encoder = createGifWorkerEncoder(W, H, { startWorker: () => dying });
    dying.onmessage!({ data: { type: "ready" } } as MessageEvent);
    const pending = encoder.addFrame(frame(1));
    dying.onerror!({ message: "out of memory", preventDefault() {} } as ErrorEvent);
    await expect(pending).rejects.toThrow("The GIF worker stopped: out of memory");
    await expect(encoder.finish()).rejects.toThrow("The GIF worker stopped: out of memory");

    const closing = createGifWorkerEncoder(W, H, { startWorker: () => channelWorker(false) });
    const waiting = closing.addFrame(frame(1));
    closing.close();
    await expect(waiting).rejects.toThrow("The GIF encoder is closed.");
    await expect(closing.addFrame(frame(1))).rejects.toThrow("The GIF encoder is closed.");
  });
});
