import { describe, expect, it } from "vitest";
import { exportLocally, publishTake, takeRequestResult, webLink, type ExportResult, type PublishResult, type RenderActions } from "./editorAutomation";

function actions(over: Partial<{ rendering: boolean; save: ExportResult | undefined; share: PublishResult | undefined; origin: string | null }>): RenderActions {
  return {
    rendering: () => over.rendering ?? false,
    save: async () => over.save,
    share: async () => over.share,
    webOrigin: () => ("origin" in over ? over.origin! : "https://quillo.app/ "),
  };
}

describe("a request for a take", () => {
  it.each([
    ["selected", { kind: "selected" }],
    ["current", { kind: "selected" }],
    ["stale", { kind: "superseded" }],
    [
      "busy",
      {
        kind: "refused",
        error: "busy: a render is in flight in the Quillo editor, which owns the take it is rendering. Finish or cancel the current render before switching takes.",
      },
    ],
    ["missing", { kind: "refused", error: "Recording rec_1 is not available for editing on this device — its editing data is not here." }],
  ] as const)("answered %s", (answer, result) => {
    expect(takeRequestResult(answer, "rec_1")).toEqual(result);
  });
});

const rendered: ExportResult = {
  ok: true,
  path: "/exports/a.mp4",
  bytes: 1234,
  durationSec: 4.5,
  framesEncoded: 270,
  encodeWallClockSec: 2,
  encodeVsRealtime: 2.25,
  audioCodec: "aac",
  error: null,
};

describe("exporting locally", () => {
  it.each([
    ["while a render runs", { rendering: true, save: rendered }, { ok: false, error: "busy: a render is already running in the Quillo editor." }],
    ["declined", { save: undefined }, { ok: false, error: "The Quillo editor declined the render — no take is loaded, or a render was already running." }],
    ["failed with its error", { save: { ...rendered, ok: false, path: null, error: "Encoder broke." } }, { ok: false, error: "Encoder broke." }],
    ["failed without one", { save: { ...rendered, ok: false, error: "" } }, { ok: false, error: "The render failed." }],
    ["rendered", { save: rendered }, { ok: true, path: "/exports/a.mp4", bytes: 1234, durationSec: 4.5 }],
  ] as const)("%s", async (_name, over, answer) => {
    expect(await exportLocally(actions(over), "mp4")).toEqual(answer);
  });
});

const published: PublishResult = { ok: true, recordingId: "abc/1", localMp4Path: "/exports/a.mp4", localMp4Bytes: 1234, durationSec: 4.5, aborted: false, error: null };

describe("publishing", () => {
  it.each([
    ["while a render runs", { rendering: true, share: published }, { ok: false, error: "busy: a render is already running in the Quillo editor." }],
    ["without a web origin", { origin: null, share: published }, { ok: false, error: "Quillo's web URL is not available yet, so a publish has nowhere to address. Try again in a moment." }],
    ["cancelled", { share: { ...published, ok: false, aborted: true, error: "Export cancelled." } }, { ok: false, error: "The publish was cancelled in the Quillo editor." }],
    ["failed with its error", { share: { ...published, ok: false, error: "HTTP 500" } }, { ok: false, error: "HTTP 500" }],
    ["failed without one", { share: { ...published, ok: false, error: null } }, { ok: false, error: "The publish failed." }],
    ["declined", { share: undefined }, { ok: false, error: "The Quillo editor declined the publish — no take is loaded, or a render was already running." }],
    ["published", { share: published }, { ok: true, recordingId: "abc/1", url: "https://quillo.app/recordings/abc%2F1" }],
  ] as const)("%s", async (_name, over, answer) => {
    expect(await publishTake(actions(over))).toEqual(answer);
  });

  it("builds links without the origin's trailing slash", () => {
    expect(webLink(" https://quillo.app// ", "share", "r 1")).toBe("https://quillo.app/share/r%201");
  });
});
