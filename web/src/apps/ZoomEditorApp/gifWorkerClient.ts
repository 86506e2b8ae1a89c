// The GIF frame encoder driven from the page: frames go to a worker (their buffers transferred,
// not copied) and the encoded bytes come back in order. Where no worker starts within the
// limit, the same encoder runs on the page's thread instead.
import { checkGifSize, createGifFrameEncoder, gifFrameLengthError, type GifFrameEncoder } from "./gifFrames";
import type { GifWorkerReply, GifWorkerRequest } from "./gifWorker";

export interface GifWorkerEncoder {
  // Encodes the next frame. A frame that spans its whole buffer hands the buffer over (it is
  // detached once sent); a view into a larger buffer is copied.
  addFrame(rgba: Uint8Array | Uint8ClampedArray): Promise<Uint8Array>;
  finish(): Promise<Uint8Array>;
  // Stops the worker; calls still waiting fail.
  close(): void;
}

// The parts of a Worker the encoder uses, so tests can stand in for one.
export interface GifWorkerPort {
  postMessage(message: GifWorkerRequest, transfer: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: MessageEvent<GifWorkerReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  onmessageerror: ((event: MessageEvent) => void) | null;
}

export interface GifWorkerOptions {
  startWorker?: () => GifWorkerPort;
  // How long the worker may take to answer its start before the page's thread takes over.
  startLimitMs?: number;
  // Told why frames are encoded on the page's thread after all (for the debug log).
  onFallback?: (reason: string) => void;
}

const START_LIMIT_MS = 5000;

const startGifWorker = (): GifWorkerPort => new Worker(new URL("./gifWorker.ts", import.meta.url), { type: "module" });

interface Queued {
  // Null for the trailer.
  rgba: Uint8Array | Uint8ClampedArray | null;
  resolve(bytes: Uint8Array): void;
  reject(error: Error): void;
}

const wholeBuffer = (rgba: Uint8Array | Uint8ClampedArray) =>
  rgba.buffer instanceof ArrayBuffer && rgba.byteOffset === 0 && rgba.byteLength === rgba.buffer.byteLength;

export function createGifWorkerEncoder(width: number, height: number, options: GifWorkerOptions = {}): GifWorkerEncoder {
  checkGifSize(width, height);
  let state: "starting" | "worker" | "inline" | "failed" | "closed" = "starting";
  let failure: Error | null = null;
  let worker: GifWorkerPort | null = null;
  let inline: GifFrameEncoder | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // Requests made before the worker answered its start, and requests the worker still owes.
  const queued: Queued[] = [];
  const waiting: Queued[] = [];

  const stopWorker = () => {
    clearTimeout(timer);
    if (!worker) return;
    worker.onmessage = worker.onerror = worker.onmessageerror = null;
    worker.terminate();
    worker = null;
  };

  const post = (request: Queued) => {
    waiting.push(request);
    if (!request.rgba) {
      worker!.postMessage({ type: "finish" }, []);
      return;
    }
    const rgba = wholeBuffer(request.rgba) ? request.rgba : request.rgba.slice();
    worker!.postMessage({ type: "frame", rgba }, [rgba.buffer as ArrayBuffer]);
  };

  const runInline = (request: Queued) => {
    try {
      request.resolve(request.rgba ? inline!.addFrame(request.rgba) : inline!.finish());
    } catch (error) {
      request.reject(error instanceof Error ? error : new Error(String(error)));
    }
  };

  const fallBack = (reason: string) => {
    if (state !== "starting") return;
    options.onFallback?.(reason);
    stopWorker();
    state = "inline";
    inline = createGifFrameEncoder(width, height);
    for (const request of queued.splice(0)) runInline(request);
  };

  const fail = (error: Error) => {
    stopWorker();
    state = "failed";
    failure = error;
    for (const request of [...waiting.splice(0), ...queued.splice(0)]) request.reject(error);
  };

  const onReply = (reply: GifWorkerReply) => {
    if (state === "starting") {
      if (reply.type !== "ready") return fallBack(reply.type === "error" ? reply.message : "the worker answered out of turn");
      clearTimeout(timer);
      state = "worker";
      for (const request of queued.splice(0)) post(request);
      return;
    }
    const request = waiting.shift();
    if (!request) return;
    if (reply.type === "bytes") {
      if (!request.rgba) {
        // The trailer is out; the worker has nothing left to do.
        stopWorker();
        state = "failed";
        failure = new Error("The GIF is already finished; no frame can follow.");
      }
      request.resolve(reply.bytes);
    } else request.reject(new Error(reply.type === "error" ? reply.message : "The GIF worker answered out of turn."));
  };

  try {
    worker = (options.startWorker ?? startGifWorker)();
    worker.onmessage = ({ data }) => onReply(data);
    worker.onerror = (event) => {
      event.preventDefault?.();
      if (state === "starting") fallBack(`the worker failed to start: ${event.message || "unknown error"}`);
      else fail(new Error(`The GIF worker stopped: ${event.message || "unknown error"}`));
    };
    worker.onmessageerror = () => fail(new Error("The GIF worker sent a message that could not be read."));
    const limit = options.startLimitMs ?? START_LIMIT_MS;
    timer = setTimeout(() => fallBack(`the worker did not start within ${limit} ms`), limit);
    worker.postMessage({ type: "start", width, height }, []);
  } catch (error) {
    fallBack(`no worker could be made: ${error instanceof Error ? error.message : String(error)}`);
  }

  const request = (rgba: Uint8Array | Uint8ClampedArray | null) =>
    new Promise<Uint8Array>((resolve, reject) => {
      const entry: Queued = { rgba, resolve, reject };
      if (state === "closed") return reject(new Error("The GIF encoder is closed."));
      if (state === "failed") return reject(failure!);
      if (state === "inline") return runInline(entry);
      if (state === "worker") return post(entry);
      // The caller may reuse its buffer once this returns, and the worker is not there yet.
      if (rgba) entry.rgba = rgba.slice();
      queued.push(entry);
    });

  return {
    addFrame(rgba) {
      const wrongLength = gifFrameLengthError(width, height, rgba.length);
      return wrongLength ? Promise.reject(wrongLength) : request(rgba);
    },
    finish() {
      return request(null);
    },
    close() {
      if (state === "closed") return;
      const error = new Error("The GIF encoder is closed.");
      stopWorker();
      for (const entry of [...waiting.splice(0), ...queued.splice(0)]) entry.reject(error);
      state = "closed";
    },
  };
}
