import { describe, expect, it } from "vitest";
import { defaultEffectSettings } from "./editDocument";
import { equalParts, FAKE_TAKE, failedRender, fakePublish, fakeRenderer, rendered } from "../../testing/renderFakes";
import { publishEdit, type PublishProgress } from "./zoomPublish";

function run(renderer = fakeRenderer(), commands = fakePublish(), controller = new AbortController()) {
  const progress: PublishProgress[] = [];
  const done = publishEdit(FAKE_TAKE, renderer, commands, {
    render: { effects: defaultEffectSettings(), segments: [], cutRangesMs: [], fps: 60, outputWidth: null },
    apiBaseUrl: "https://quillo.app",
    accessKey: null,
    signal: controller.signal,
    onProgress: (p) => progress.push(p),
  });
  return { done, progress, commands, renderer, controller };
}

describe("publishing an edit", () => {
  it("renders, creates, uploads every part in order and completes, reporting each step", async () => {
    const r = run();
    const result = await r.done;
    expect(result).toEqual({ ok: true, recordingId: "cloud_9", localMp4Path: "/data/Exports/rec_1-zoom-1.mp4", localMp4Bytes: 4000, durationSec: 5, aborted: false, error: null });
    expect(r.commands.log).toEqual([
      "create https://quillo.app null",
      "plan cloud_9 4000 120",
      "object /data/Exports/rec_1-thumb-1.jpg https://quillo.app/media/thumb",
      "part 1 /data/Exports/rec_1-zoom-1.mp4 0 1000",
      "part 2 /data/Exports/rec_1-zoom-1.mp4 1000 1000",
      "part 3 /data/Exports/rec_1-zoom-1.mp4 2000 1000",
      "part 4 /data/Exports/rec_1-zoom-1.mp4 3000 1000",
      "complete cloud_9 4000 120 5 aac",
    ]);
    expect(r.progress.map((p) => [p.phase, p.message, p.fraction])).toEqual([
      ["rendering", "Rendering…", 0],
      ["rendering", "Encoding 30/60 frames…", 0.5],
      ["thumbnail", "Rendering thumbnail…", null],
      ["creating", "Creating recording…", null],
      ["uploading", "Uploading thumbnail…", null],
      ["uploading", "Uploading video…", 0],
      ["uploading", "Uploading video…", 0.25],
      ["uploading", "Uploading video…", 0.5],
      ["uploading", "Uploading video…", 0.75],
      ["uploading", "Uploading video…", 1],
      ["finalizing", "Finalizing…", null],
      ["done", "Recording ready.", 1],
    ]);
    // The whole kept range renders: nothing caps the source time.
    expect(r.renderer.calls[0]!.options.maxSeconds).toBeUndefined();
  });

  it("stops before the next part when cancelled during the part uploads, keeping the cloud id", async () => {
    const commands = fakePublish();
    const controller = new AbortController();
    commands.afterPart = (n) => n === 2 && controller.abort();
    const r = run(fakeRenderer(), commands, controller);
    const result = await r.done;
    expect(result).toMatchObject({ ok: false, aborted: true, error: "Export cancelled.", recordingId: "cloud_9", localMp4Path: "/data/Exports/rec_1-zoom-1.mp4" });
    expect(commands.log.filter((l) => l.startsWith("part") || l.startsWith("complete"))).toHaveLength(2);
    expect(r.progress.at(-1)).toEqual({ phase: "aborted", message: "Export cancelled.", fraction: null });
  });

  it.each([
    ["with the render's error", failedRender("H.264 encode unavailable: Encoder config not supported."), false, "H.264 encode unavailable: Encoder config not supported."],
    ["without an error text", failedRender(null), false, "Render failed."],
    ["cancelled", failedRender("Export cancelled."), true, "Export cancelled."],
  ])("a failed render (%s) stops before any command", async (_name, answer, aborted, error) => {
    const r = run(fakeRenderer([answer]));
    const result = await r.done;
    expect(result).toMatchObject({ ok: false, aborted, error, recordingId: null, localMp4Path: null });
    expect(r.commands.log).toEqual([]);
    expect(r.progress.at(-1)).toEqual({ phase: aborted ? "aborted" : "error", message: error, fraction: null });
  });

  it("answers a failed command with its error and the MP4 it left in the export folder", async () => {
    const commands = fakePublish(equalParts(2, 2000));
    commands.failPart = { number: 2, error: "Video upload failed with HTTP 500: No response body." };
    const result = await run(fakeRenderer(), commands).done;
    expect(result).toMatchObject({ ok: false, aborted: false, error: "Video upload failed with HTTP 500: No response body.", recordingId: "cloud_9", localMp4Bytes: 4000 });
    expect(commands.log.some((l) => l.startsWith("complete"))).toBe(false);
  });

  it("treats an abort raised by the thumbnail render as a cancel", async () => {
    const abort = Object.assign(new Error("aborted"), { name: "AbortError" });
    const result = await run(fakeRenderer([rendered()], () => Promise.reject(abort))).done;
    expect(result).toMatchObject({ ok: false, aborted: true, error: "Export cancelled.", recordingId: null });
  });
});
