// The GIF export's frame encoder on a worker thread, so the editor page stays responsive while
// frames are quantised and compressed. Requests are answered one by one, in order.
import { createGifFrameEncoder, type GifFrameEncoder } from "./gifFrames";

export type GifWorkerRequest =
  | { type: "start"; width: number; height: number }
  | { type: "frame"; rgba: Uint8Array | Uint8ClampedArray }
  | { type: "finish" };

export type GifWorkerReply = { type: "ready" } | { type: "bytes"; bytes: Uint8Array } | { type: "error"; message: string };

export interface GifWorkerScope {
  postMessage(message: GifWorkerReply, transfer?: Transferable[]): void;
  onmessage: ((event: MessageEvent<GifWorkerRequest>) => void) | null;
}

export function serveGifFrames(scope: GifWorkerScope) {
  let encoder: GifFrameEncoder | null = null;
  const answer = (produce: () => Uint8Array) => {
    try {
      const bytes = produce();
      scope.postMessage({ type: "bytes", bytes }, [bytes.buffer]);
    } catch (error) {
      scope.postMessage({ type: "error", message: error instanceof Error ? error.message : String(error) });
    }
  };
  scope.onmessage = ({ data }) => {
    if (data.type === "start") {
      try {
        encoder = createGifFrameEncoder(data.width, data.height);
        scope.postMessage({ type: "ready" });
      } catch (error) {
        scope.postMessage({ type: "error", message: error instanceof Error ? error.message : String(error) });
      }
      return;
    }
    const started = encoder;
    if (!started) {
      scope.postMessage({ type: "error", message: "The GIF worker was not started." });
      return;
    }
    answer(() => (data.type === "frame" ? started.addFrame(data.rgba) : started.finish()));
  };
}

const workerScope = (globalThis as { WorkerGlobalScope?: abstract new () => unknown }).WorkerGlobalScope;
if (workerScope && globalThis instanceof workerScope) serveGifFrames(globalThis as unknown as GifWorkerScope);
