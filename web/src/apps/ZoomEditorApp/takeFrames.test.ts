import { describe, expect, it } from "vitest";
import type { EncodedPacket } from "mediabunny";
import { pictureStream, type StreamParts } from "./takeFrames";

// A decoder that answers each packet once the test lets it, in presentation order (as WebCodecs
// does), and packets with decode-order timestamps in ms; frames record when they are closed.
function fakeParts(ptsMs: number[], options: { failAt?: number } = {}) {
  const closed: number[] = [];
  const decoded: number[] = [];
  let outputs = 0;
  const held: { timestamp: number }[] = [];
  let output: ((frame: VideoFrame) => void) | null = null;
  let error: ((e: DOMException) => void) | null = null;
  let state: CodecState = "unconfigured";
  const frame = (us: number) => ({ timestamp: us, duration: 16_667, close: () => void closed.push(us / 1000) }) as unknown as VideoFrame;
  // Emits what a decoder with no reordering window left would: every held frame up to the
  // newest packet whose earlier-presented neighbours are all in.
  const emit = (all: boolean) => {
    held.sort((a, b) => a.timestamp - b.timestamp);
    while (held.length > 0 && (all || held.length > 2)) {
      outputs += 1;
      output?.(frame(held.shift()!.timestamp));
    }
  };
  const parts: StreamParts = {
    decoder(init) {
      output = init.output as (frame: VideoFrame) => void;
      error = init.error as (e: DOMException) => void;
      return {
        configure: () => void (state = "configured"),
        decode(chunk: EncodedVideoChunk) {
          decoded.push(chunk.timestamp / 1000);
          if (options.failAt !== undefined && chunk.timestamp / 1000 === options.failAt) {
            error?.(new DOMException("Decoding failed"));
            return;
          }
          held.push({ timestamp: chunk.timestamp });
          queueMicrotask(() => emit(false));
        },
        flush: async () => emit(true),
        close: () => void (state = "closed"),
        get decodeQueueSize() {
          return 0;
        },
        get state() {
          return state;
        },
      } as unknown as ReturnType<StreamParts["decoder"]>;
    },
    config: async () => ({ codec: "avc1.640028" }),
    async packets() {
      async function* all() {
        for (const ms of ptsMs) yield { timestamp: ms / 1000, toEncodedVideoChunk: () => ({ timestamp: ms * 1000 }) } as unknown as EncodedPacket;
      }
      return all();
    },
  };
  return { parts, closed, decoded, outputs: () => outputs, state: () => state };
}

async function take(stream: ReturnType<typeof pictureStream>, n = Infinity): Promise<number[]> {
  const out: number[] = [];
  while (out.length < n) {
    const next = await stream.next();
    if (next.done) break;
    out.push(Math.round(next.value.timestamp * 1000));
    next.value.close();
  }
  return out;
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the playback picture stream", () => {
  it.each([
    ["in decode order without B-frames", [0, 17, 33, 50, 67, 83], [0, 17, 33, 50, 67, 83]],
    ["in presentation order with B-frames", [0, 50, 17, 33, 100, 67, 83], [0, 17, 33, 50, 67, 83, 100]],
  ])("yields every picture %s, then ends", async (_name, packets, shown) => {
    const f = fakeParts(packets);
    expect(await take(pictureStream(f.parts, 0, 4))).toEqual(shown);
  });

  it("keeps at most its allowance of frames decoding or waiting while nobody takes them", async () => {
    const f = fakeParts(Array.from({ length: 40 }, (_, i) => i * 10));
    const stream = pictureStream(f.parts, 0, 6);
    for (let i = 0; i < 10; i++) await settle();
    expect(f.decoded.length).toBe(6);
    // Taking two frees room for two more.
    expect(await take(stream, 2)).toEqual([0, 10]);
    for (let i = 0; i < 10; i++) await settle();
    expect(f.decoded.length).toBe(8);
    await stream.return();
  });

  it("closes the pictures nobody took and the decoder when it is returned", async () => {
    const f = fakeParts(Array.from({ length: 20 }, (_, i) => i * 10));
    const stream = pictureStream(f.parts, 0, 8);
    expect(await take(stream, 1)).toEqual([0]);
    for (let i = 0; i < 10; i++) await settle();
    expect(f.outputs()).toBeGreaterThan(2);
    await stream.return();
    expect(f.state()).toBe("closed");
    // The one taken was closed by the test, the rest by the stream; nothing is decoded after.
    expect(f.closed.length).toBe(f.outputs());
    const decoded = f.decoded.length;
    for (let i = 0; i < 10; i++) await settle();
    expect(f.decoded.length).toBe(decoded);
    expect((await stream.next()).done).toBe(true);
  });

  it("hands a picture over as a frame the caller owns", async () => {
    const f = fakeParts([0, 17]);
    const stream = pictureStream(f.parts, 0);
    const first = await stream.next();
    if (first.done) throw new Error("no picture");
    const frame = first.value.toVideoFrame();
    first.value.close();
    // Closing the picture after the hand-over leaves the frame alone.
    expect(f.closed).toEqual([]);
    frame.close();
    expect(f.closed).toEqual([0]);
    await stream.return();
  });

  // The fake decoder holds two packets before its first picture: with room for only two, the
  // stream still feeds it while the reader waits.
  it("ends with the decoder's error after the pictures before it", async () => {
    const f = fakeParts([0, 17, 33, 50, 67], { failAt: 50 });
    const stream = pictureStream(f.parts, 0, 2);
    const shown: number[] = [];
    await expect(
      (async () => {
        for (;;) {
          const next = await stream.next();
          if (next.done) return;
          shown.push(Math.round(next.value.timestamp * 1000));
          next.value.close();
        }
      })(),
    ).rejects.toThrow("Decoding failed");
    expect(shown.length).toBeLessThanOrEqual(3);
    expect(f.state()).toBe("closed");
  });
});
