import { describe, expect, it, vi } from "vitest";
import { defaultEffectSettings, type CutRange } from "./editDocument";
import { noPointerData } from "./pointerTrack";
import { ALL_CUT, EXPORT_CANCELLED, type ExportOptions, type ExportProgress } from "./renderTypes";
import type { LoadedTake } from "./takeLoader";
import { createTakeRenderer, GIF_BATCH_BYTES, type AudioPacketLike, type RenderParts } from "./zoomRender";

function fakeTake(durationSec: number, firstTimestampSec = 0.25): LoadedTake {
  return {
    recording: { id: "rec_test", path: "/t", modifiedMs: 0, videoSegmentCount: 1, hasVideoInit: true, hasManifest: true, videoSegments: [], audioSegments: [] },
    geometry: { codedWidth: 320, codedHeight: 240, displayWidth: 320, displayHeight: 240, aspect: 4 / 3, firstTimestampSec, durationSec },
    events: noPointerData(),
    warnings: [],
  } as unknown as LoadedTake;
}

interface Log {
  calls: string[];
  appends: { position: number; length: number }[];
  frames: number[];
  decoded: number[];
  audio: { ts: number; seq: number; config: boolean }[];
}

interface FakeOptions {
  encoder?: RenderParts["videoEncoder"];
  audio?: { codec: string; timestamps: number[] };
  appendFails?: boolean;
  no2d?: boolean;
  onFrame?: (k: number) => void;
  gifFrameBytes?: number;
}

function fakeParts(o: FakeOptions = {}): { parts: RenderParts; log: Log } {
  const log: Log = { calls: [], appends: [], frames: [], decoded: [], audio: [] };
  let end = 0;
  const surface = { canvas: {} as HTMLCanvasElement, upload: () => undefined, render: () => undefined, dispose: () => log.calls.push("dispose") };
  const parts: RenderParts = {
    sink: {
      async open(name) {
        log.calls.push(`open ${name}`);
        return "zoom-export-0";
      },
      async append(_h, position, bytes) {
        if (o.appendFails) throw new Error("Could not write export file: disk full");
        log.appends.push({ position, length: bytes.length });
        end = Math.max(end, position + bytes.length);
      },
      async finish() {
        log.calls.push("finish");
        return { path: "/exports/x.mp4", size: end };
      },
      async abort() {
        log.calls.push("abort");
      },
    },
    unixMs: () => 1_700_000_000_000,
    nowMs: () => 0,
    videoEncoder: o.encoder ?? (() => ({ isConfigSupported: async () => ({ supported: true }) })),
    canDecode: async () => true,
    surface: () => surface,
    frames: (_take, timestamps) => {
      let i = 0;
      return {
        async next() {
          log.decoded.push(timestamps[i++]!);
          return { close: () => undefined };
        },
        close: () => log.calls.push("frames closed"),
      };
    },
    frameAt: async (_take, ts) => {
      log.decoded.push(ts);
      return { close: () => undefined };
    },
    audio: async () => {
      if (!o.audio) return null;
      const packets: AudioPacketLike[] = o.audio.timestamps.map((timestamp) => ({ timestamp, duration: 0.02 }));
      return { codec: o.audio.codec, decoderConfig: { codec: "mp4a.40.2", sampleRate: 48000, numberOfChannels: 2 }, next: async () => packets.shift() ?? null, close: () => log.calls.push("audio closed") };
    },
    mp4Writer: (_s, _c, write) => {
      let position = 0;
      const put = async (n: number) => {
        await write(new Uint8Array(n), position);
        position += n;
      };
      return {
        start: () => put(100),
        async addFrame(ts) {
          log.frames.push(ts);
          o.onFrame?.(log.frames.length - 1);
          await put(10);
        },
        async addAudio(_p, ts, seq, config) {
          log.audio.push({ ts, seq, config: config !== null });
        },
        finalize: () => put(50),
        async cancel() {
          log.calls.push("cancel");
        },
      };
    },
    gifEncoder: () => ({ addFrame: () => new Uint8Array(o.gifFrameBytes ?? 1000), finish: () => new Uint8Array([0x3b]) }),
    readBack: () => (o.no2d ? null : () => new Uint8ClampedArray(4)),
    encodeJpeg: async () => new Uint8Array(1234),
    yieldToPage: async () => undefined,
  };
  return { parts, log };
}

function options(extra: Partial<ExportOptions> = {}, cuts: CutRange[] = []): ExportOptions & { progress: ExportProgress[] } {
  const progress: ExportProgress[] = [];
  return { effects: defaultEffectSettings(), segments: [], cutRangesMs: cuts, fps: 30, onProgress: (p) => progress.push(p), progress, ...extra };
}

describe("MP4 render", () => {
  it("encodes every output frame, reports progress and finishes the sink", async () => {
    const { parts, log } = fakeParts();
    const o = options();
    const result = await createTakeRenderer(parts).renderMp4(fakeTake(2), o);
    expect(result).toMatchObject({ ok: true, path: "/exports/x.mp4", framesEncoded: 60, durationSec: 2, audioCodec: null, error: null });
    expect(result.bytes).toBe(100 + 60 * 10 + 50);
    expect(log.frames[59]).toBeCloseTo(59 / 30);
    expect(log.calls[0]).toBe("open rec_test-zoom-1700000000000.mp4");
    expect(log.calls).toContain("finish");
    expect(log.calls).not.toContain("abort");
    // Appends come in order at their positions.
    log.appends.forEach((a, i) => i > 0 && expect(a.position).toBe(log.appends[i - 1]!.position + log.appends[i - 1]!.length));
    expect(o.progress.map((p) => p.phase)).toEqual(["probing", "encoding", "encoding", "finalizing", "done"]);
    expect(o.progress.filter((p) => p.phase === "encoding").map((p) => p.message)).toEqual(["Encoding 30/60 frames…", "Encoding 60/60 frames…"]);
  });

  it("renders the whole take when no limit is given, and only the limit when one is", async () => {
    for (const [maxSeconds, frames] of [[undefined, 400 * 30], [300, 300 * 30]] as const) {
      const { parts, log } = fakeParts();
      const result = await createTakeRenderer(parts).renderMp4(fakeTake(400), options({ maxSeconds }));
      expect(result.framesEncoded).toBe(frames);
      expect(log.frames).toHaveLength(frames);
    }
  });

  it("decodes across a cut and copies audio without the packets inside it", async () => {
    // Video from media time 0.25 s; kept 0..1 s and 2..3 s of source time.
    const cut = [{ id: "c", startMs: 1000, endMs: 2000 }];
    const audioTimes = [0.25, 0.75, 1.0, 1.25, 1.75, 2.25, 2.75, 3.25, 3.5];
    const { parts, log } = fakeParts({ audio: { codec: "aac", timestamps: audioTimes } });
    const result = await createTakeRenderer(parts).renderMp4(fakeTake(3), options({}, cut));
    expect(result).toMatchObject({ ok: true, framesEncoded: 60, durationSec: 2, audioCodec: "aac" });
    expect(log.decoded[30]).toBeCloseTo(2.25);
    // 1.25 and 1.75 start inside the cut; 3.25 is past the end (source 3.0 s).
    expect(log.audio.map((a) => Number(a.ts.toFixed(3)))).toEqual([0, 0.5, 0.75, 1, 1.5]);
    expect(log.audio.map((a) => a.seq)).toEqual([0, 1, 2, 3, 4]);
    expect(log.audio.map((a) => a.config)).toEqual([true, false, false, false, false]);
    expect(log.calls).toContain("audio closed");
  });

  it("keeps back-to-back audio frames back to back across a cut", async () => {
    // 20 ms frames from media time 0.25 s; the cut 0.51..1.0 s of source time starts inside a frame.
    const frame = 0.02;
    const times = Array.from({ length: 60 }, (_, i) => 0.25 + i * frame);
    const { parts, log } = fakeParts({ audio: { codec: "aac", timestamps: times } });
    await createTakeRenderer(parts).renderMp4(fakeTake(1.2), options({}, [{ id: "c", startMs: 510, endMs: 1000 }]));
    const ts = log.audio.map((a) => a.ts);
    expect(ts.length).toBeGreaterThan(30);
    ts.forEach((t, i) => i > 0 && expect(t - ts[i - 1]!).toBeCloseTo(frame, 9));
  });

  it("reports a null audio codec for copied audio that is not AAC", async () => {
    const { parts, log } = fakeParts({ audio: { codec: "opus", timestamps: [0.25, 0.5] } });
    const result = await createTakeRenderer(parts).renderMp4(fakeTake(1), options());
    expect(result).toMatchObject({ ok: true, audioCodec: null });
    expect(log.audio).toHaveLength(2);
  });

  it("fails before any file opens when everything is cut", async () => {
    const { parts, log } = fakeParts();
    const o = options({}, [{ id: "c", startMs: 0, endMs: 5000 }]);
    const result = await createTakeRenderer(parts).renderMp4(fakeTake(3), o);
    expect(result).toMatchObject({ ok: false, error: ALL_CUT, path: null });
    expect(log.calls.filter((c) => c.startsWith("open"))).toEqual([]);
    expect(o.progress.at(-1)).toMatchObject({ phase: "error", message: ALL_CUT, fraction: null });
  });

  it.each<[string, RenderParts["videoEncoder"], string]>([
    ["no VideoEncoder", () => null, "H.264 encode unavailable: VideoEncoder is unavailable in this window."],
    ["a refused config", () => ({ isConfigSupported: async () => ({ supported: false }) }), "H.264 encode unavailable: Encoder config not supported."],
    ["a probe that throws", () => ({ isConfigSupported: () => Promise.reject(new TypeError("bad codec")) }), "H.264 encode unavailable: bad codec"],
  ])("%s fails the export before any file opens", async (_name, encoder, message) => {
    const { parts, log } = fakeParts({ encoder });
    const o = options();
    const result = await createTakeRenderer(parts).renderMp4(fakeTake(2), o);
    expect(result).toMatchObject({ ok: false, error: message });
    expect(log.calls.some((c) => c.startsWith("open"))).toBe(false);
    expect(o.progress.at(-1)?.phase).toBe("error");
  });

  it("gives up a probe that never answers after 4 s", async () => {
    vi.useFakeTimers();
    try {
      const { parts } = fakeParts({ encoder: () => ({ isConfigSupported: () => new Promise(() => undefined) }) });
      const pending = createTakeRenderer(parts).renderMp4(fakeTake(2), options());
      await vi.advanceTimersByTimeAsync(4_100);
      expect((await pending).error).toBe("H.264 encode unavailable: isConfigSupported timed out");
    } finally {
      vi.useRealTimers();
    }
  });

  it("cancelling during encoding aborts the sink, writes nothing more and says so", async () => {
    const controller = new AbortController();
    let appendsAtAbort = -1;
    const { parts, log } = fakeParts({
      onFrame: (k) => {
        if (k === 40) {
          controller.abort();
          appendsAtAbort = log.appends.length;
        }
      },
    });
    const o = options({ signal: controller.signal });
    const result = await createTakeRenderer(parts).renderMp4(fakeTake(5), o);
    expect(result).toMatchObject({ ok: false, error: EXPORT_CANCELLED, path: null });
    expect(log.calls).toContain("cancel");
    expect(log.calls).toContain("abort");
    expect(log.calls).not.toContain("finish");
    // The frame being added when the signal came may still land; nothing after it.
    expect(log.appends.length).toBeLessThanOrEqual(appendsAtAbort + 1);
    expect(log.frames.length).toBe(41);
    expect(o.progress.at(-1)).toMatchObject({ phase: "aborted", message: EXPORT_CANCELLED, fraction: null });
  });

  it("a failed append aborts the sink and reports the sink's error", async () => {
    const { parts, log } = fakeParts({ appendFails: true });
    const result = await createTakeRenderer(parts).renderMp4(fakeTake(1), options());
    expect(result).toMatchObject({ ok: false, error: "Could not write export file: disk full" });
    expect(log.calls).toContain("abort");
    expect(log.calls).not.toContain("finish");
  });
});

describe("GIF render", () => {
  it("renders at 15 fps and appends in batches of at least 1 MiB, then the rest", async () => {
    const frameBytes = 300_000;
    const { parts, log } = fakeParts({ gifFrameBytes: frameBytes });
    const o = options();
    const result = await createTakeRenderer(parts).renderGif(fakeTake(2), o);
    expect(result).toMatchObject({ ok: true, framesEncoded: 30, durationSec: 2 });
    expect(log.calls[0]).toBe("open rec_test-zoom-1700000000000.gif");
    const lengths = log.appends.map((a) => a.length);
    lengths.slice(0, -1).forEach((n) => expect(n).toBeGreaterThanOrEqual(GIF_BATCH_BYTES));
    expect(lengths.reduce((a, b) => a + b, 0)).toBe(30 * frameBytes + 1);
    expect(o.progress.filter((p) => p.phase === "finalizing").map((p) => p.message)).toEqual(["Finalizing GIF…"]);
  });

  it("fails with its message and no file when there is no 2D canvas", async () => {
    const { parts, log } = fakeParts({ no2d: true });
    const result = await createTakeRenderer(parts).renderGif(fakeTake(2), options());
    expect(result).toMatchObject({ ok: false, error: "2D canvas is not available for the GIF render." });
    expect(log.calls).toContain("abort");
  });
});

describe("thumbnail", () => {
  it("shows the middle of the output and writes one append at 0", async () => {
    const { parts, log } = fakeParts();
    const thumb = await createTakeRenderer(parts).renderThumbnail(fakeTake(4, 0), options({}, [{ id: "c", startMs: 1000, endMs: 3000 }]));
    expect(thumb).toEqual({ path: "/exports/x.mp4", bytes: 1234 });
    expect(log.decoded).toEqual([3]);
    expect(log.appends).toEqual([{ position: 0, length: 1234 }]);
    expect(log.calls[0]).toBe("dispose");
    expect(log.calls[1]).toBe("open rec_test-thumb-1700000000000.jpg");
  });

  it("throws the abort error when cancelled", async () => {
    const controller = new AbortController();
    controller.abort();
    const { parts, log } = fakeParts();
    await expect(createTakeRenderer(parts).renderThumbnail(fakeTake(4), options({ signal: controller.signal }))).rejects.toMatchObject({ name: "AbortError", message: "aborted" });
    expect(log.calls.some((c) => c.startsWith("open"))).toBe(false);
  });
});
