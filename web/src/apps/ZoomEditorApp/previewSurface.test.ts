import { afterEach, describe, expect, it, vi } from "vitest";
import { defaultEffectSettings, type EffectSettings, type OutputAspect } from "./editDocument";
import { McpToolError } from "./mcpTools";
import { base64Of, PreviewRenderer, type PreviewCompositor, type PreviewParts } from "./previewSurface";
import type { TakeFrameReader } from "./takeFrames";
import type { LoadedTake } from "./takeLoader";
import { outputSizeForAspect, type FrameState } from "./zoomEngine";

afterEach(() => vi.useRealTimers());

describe("preview frame size", () => {
  it.each([
    ["source", 16 / 9, 960, 540],
    ["source", 4 / 3, 960, 720],
    ["source", 9 / 16, 960, 1706],
    ["9:16", 16 / 9, 540, 960],
    ["1:1", 16 / 9, 960, 960],
    ["16:9", 4 / 3, 960, 540],
    ["source", 1000, 960, 2],
  ] as const)("%s of a %f source is %i × %i", (aspect, source, width, height) => {
    expect(outputSizeForAspect(aspect, source, 960)).toEqual({ width, height });
  });
});

describe("base64", () => {
  it("matches the standard encoding across chunk boundaries, with padding", () => {
    for (const length of [0, 1, 2, 32_767, 32_768, 32_769, 100_001]) {
      const bytes = Uint8Array.from({ length }, (_, i) => (i * 131 + 7) & 0xff);
      expect(base64Of(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    }
  });
});

function take(id: string, aspect = 16 / 9): LoadedTake {
  return { recording: { id }, geometry: { aspect, firstTimestampSec: 0, durationSec: 5 }, events: { hasRecordedInput: false, cursorHidden: false, events: [] } } as unknown as LoadedTake;
}

// Parts that record what the renderer built, used and released.
function parts(over: { frameAt?: TakeFrameReader["frameAt"]; encode?: () => Promise<Uint8Array>; decoder?: () => Promise<TakeFrameReader> } = {}) {
  const built: { width: number; height: number; aspect: number; disposed: boolean | null; uploads: number; renders: FrameState[] }[] = [];
  const decoders: string[] = [];
  const times: number[] = [];
  const p: PreviewParts = {
    canvas: (width, height) => ({ width, height }) as HTMLCanvasElement,
    compositor(canvas, aspect): PreviewCompositor {
      const entry = { width: canvas.width, height: canvas.height, aspect, disposed: null as boolean | null, uploads: 0, renders: [] as FrameState[] };
      built.push(entry);
      return {
        uploadFrame: () => void (entry.uploads += 1),
        render: (s) => void entry.renders.push(s),
        dispose: (lose) => void (entry.disposed = lose ?? false),
      };
    },
    decoder: over.decoder
      ? over.decoder
      : async (t) => {
          decoders.push(t.recording.id);
          return {
            frameAt:
              over.frameAt ??
              (async (ms) => {
                times.push(ms);
                return {} as HTMLCanvasElement;
              }),
          };
        },
    encodePng: over.encode ?? (async () => Uint8Array.of(0x89, 0x50, 0x4e, 0x47)),
    frameState: (_t, _a, edits, timeMs) => ({ timeMs, effects: edits.effects }) as unknown as FrameState,
  };
  return { p, built, decoders, times };
}

const edits = (aspect: OutputAspect = "source"): { effects: EffectSettings; segments: []; cuts: [] } => {
  const effects = defaultEffectSettings();
  effects.output.aspect = aspect;
  return { effects, segments: [], cuts: [] };
};

async function failure(work: Promise<unknown>): Promise<string> {
  try {
    await work;
  } catch (e) {
    return (e as Error).message;
  }
  throw new Error("the render succeeded");
}

describe("the preview renderer", () => {
  it("draws the frame state at the time on a 960 px surface and answers the PNG as base64", async () => {
    const { p, built, times } = parts();
    const r = new PreviewRenderer(p);
    expect(await r.render(take("a"), edits(), 1500)).toBe("iVBORw==");
    expect(built).toMatchObject([{ width: 960, height: 540, aspect: 16 / 9, disposed: null, uploads: 1 }]);
    expect(built[0]!.renders).toMatchObject([{ timeMs: 1500 }]);
    expect(times).toEqual([1500]);
  });

  it("keeps one surface and one decoder while size, aspects and take stay the same", async () => {
    const { p, built, decoders } = parts();
    const r = new PreviewRenderer(p);
    const a = take("a");
    await r.render(a, edits(), 0);
    await r.render(a, edits(), 100);
    expect(built).toHaveLength(1);
    expect(decoders).toEqual(["a"]);
    // Another output shape: a new surface, and the old one released with its context.
    await r.render(a, edits("1:1"), 100);
    expect(built.map((b) => [b.width, b.height, b.disposed])).toEqual([
      [960, 540, true],
      [960, 960, null],
    ]);
    // Another take of the same shape keeps the surface but opens its own decoder.
    await r.render(take("b"), edits("1:1"), 0);
    expect(built).toHaveLength(2);
    expect(decoders).toEqual(["a", "b"]);
    // A take with another source aspect needs a compositor for it.
    await r.render(take("c", 4 / 3), edits("1:1"), 0);
    expect(built.map((b) => b.aspect)).toEqual([16 / 9, 16 / 9, 4 / 3]);
  });

  it("disposes a replaced surface only once the render using it has finished", async () => {
    let finish: () => void = () => {};
    let first = true;
    const { p, built } = parts({
      encode: () =>
        first
          ? ((first = false), new Promise<Uint8Array>((resolve) => (finish = () => resolve(Uint8Array.of(1)))))
          : Promise.resolve(Uint8Array.of(2)),
    });
    const r = new PreviewRenderer(p);
    const slow = r.render(take("a"), edits(), 0);
    await vi.waitFor(() => expect(built[0]?.renders).toHaveLength(1));
    await r.render(take("a"), edits("9:16"), 0);
    expect(built[0]!.disposed).toBe(null);
    finish();
    await slow;
    expect(built[0]!.disposed).toBe(true);
    expect(built[1]!.disposed).toBe(null);
  });

  it.each([
    [
      "a decode that stalls",
      { frameAt: () => new Promise<null>(() => {}) },
      "the preview decode stalled after 10000ms.",
    ],
    ["an encode that stalls", { encode: () => new Promise<Uint8Array>(() => {}) }, "the preview encode stalled after 10000ms."],
  ])("fails after 10 s for %s and releases its surface", async (_name, over, text) => {
    vi.useFakeTimers();
    const { p, built } = parts(over);
    const r = new PreviewRenderer(p);
    const result = failure(r.render(take("a"), edits(), 0));
    await vi.advanceTimersByTimeAsync(9_999);
    let settled = false;
    void result.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await result).toBe(text);
    expect(r.currentSurface?.activeRenders).toBe(0);
    expect(built).toHaveLength(1);
  });

  it("fails when no frame comes at the time, and when the take has no decodable track", async () => {
    const none = new PreviewRenderer(parts({ frameAt: async () => null }).p);
    expect(await failure(none.render(take("a"), edits(), 2500))).toBe("The editor could not decode a source frame at 2500ms.");

    let asked = 0;
    const broken = new PreviewRenderer(
      parts({
        decoder: async () => {
          asked += 1;
          throw new McpToolError("This take has no decodable video track.");
        },
      }).p,
    );
    expect(await failure(broken.render(take("a"), edits(), 0))).toBe("This take has no decodable video track.");
    // A failed open is not kept: the next call tries again.
    await failure(broken.render(take("a"), edits(), 0));
    expect(asked).toBe(2);
    expect(broken.currentSurface?.activeRenders).toBe(0);
  });
});
