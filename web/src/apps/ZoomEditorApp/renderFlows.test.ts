import { describe, expect, it } from "vitest";
import { equalParts, FAKE_TAKE, failedRender, fakeNotices, fakePublish, fakeRenderer, rendered, type FakePublish, type FakeRenderer } from "../../testing/renderFakes";
import { defaultEffectSettings } from "./editDocument";
import type { ExportProgress } from "./renderTypes";
import { publishNoticeTitle, RenderFlows, saveNoticeTitle, type FlowCapture, type RenderBusy, type SaveCommands, type ShareState } from "./renderFlows";

interface Setup {
  renderer?: FakeRenderer;
  publish?: FakePublish;
  save?: Partial<SaveCommands>;
  origin?: string | null;
  clipboard?: "ok" | "refuses" | "none";
  visibility?: () => Promise<unknown>;
}

function editor(setup: Setup = {}) {
  const notices = fakeNotices();
  const events: [string, Record<string, unknown> | undefined][] = [];
  const saveCalls: string[] = [];
  const opened: string[] = [];
  const copied: string[] = [];
  const visibility: unknown[] = [];
  const busy: RenderBusy[] = [];
  const shares: ShareState[] = [];
  let paused = 0;
  let ids = 0;
  const capture: FlowCapture = Object.assign(
    async (event: string, properties?: Record<string, unknown>) => {
      events.push([event, properties]);
      return true;
    },
    { isCurrent: () => true },
  );
  const renderer = setup.renderer ?? fakeRenderer();
  const publish = setup.publish ?? fakePublish();
  const flows = new RenderFlows(
    {
      renderer,
      publish,
      save: {
        chooseDestination: async (id, format) => (saveCalls.push(`choose ${id} ${format}`), "zoom-save-0"),
        saveExport: async (token, path) => (saveCalls.push(`save ${token} ${path}`), "/home/u/Downloads/quillo-rec_1.mp4"),
        reveal: async (path) => void saveCalls.push(`reveal ${path}`),
        ...setup.save,
      },
      setRecordingVisibility: async (request) => {
        visibility.push(request);
        return setup.visibility ? setup.visibility() : { recordingId: "cloud_9", isPublic: true };
      },
      notices,
      newNoticeId: (prefix) => `${prefix}-${++ids}`,
      analytics: {
        begin: () => capture,
        shareCreated: async (id, properties) => void events.push(["share_created", { ...properties, id }]),
        productionActivated: async () => void events.push(["production_activated", undefined]),
      },
      clipboard: () =>
        setup.clipboard === "none"
          ? null
          : { writeText: async (text: string) => (setup.clipboard === "refuses" ? Promise.reject(new Error("NotAllowedError")) : void copied.push(text)) },
      openInBrowser: (url) => void opened.push(url),
      accessKey: () => null,
    },
    {
      take: () => FAKE_TAKE,
      edits: () => ({ effects: defaultEffectSettings(), segments: [], cuts: [{ id: "c1", startMs: 0, endMs: 500 }] }),
      webOrigin: () => ("origin" in setup ? setup.origin! : "https://quillo.app/"),
      pausePreview: () => void paused++,
      setBusy: (b) => void busy.push(b),
      setShareState: (s) => void shares.push(s),
      setCopyingLink: () => undefined,
    },
  );
  return { flows, notices, events, saveCalls, opened, copied, visibility, busy, shares, renderer, publish, paused: () => paused };
}

const titles = (e: ReturnType<typeof editor>) => e.notices.shown.map((n) => n.title);

describe("the progress notice's title", () => {
  const encoding: ExportProgress = { phase: "encoding", message: "Encoding 30/60 frames…", fraction: 0.504, framesEncoded: 30, totalFrames: 60 };
  it.each([
    ["the render's message while it encodes", { phase: "rendering", message: "Rendering…", fraction: 0 }, encoding, "Encoding 30/60 frames… (50%)"],
    ["the upload message with its share", { phase: "uploading", message: "Uploading video…", fraction: 0.746 }, encoding, "Uploading video… (75%)"],
    ["a message without a fraction as it is", { phase: "creating", message: "Creating recording…", fraction: null }, null, "Creating recording…"],
    ["the first step before the render reports", { phase: "rendering", message: "", fraction: null }, null, "Rendering…"],
  ] as const)("shows %s", (_name, publish, render, title) => {
    expect(publishNoticeTitle(publish, render)).toBe(title);
  });

  it.each([
    ["probing", null, "Probing H.264 encoder…"],
    ["encoding", 0.333, "Encoding… (33%)"],
    ["finalizing", 1, "Finalizing… (100%)"],
    ["done", 1, null],
  ] as const)("while saving, the render's %s step gives %j", (phase, fraction, title) => {
    const message = phase === "probing" ? "Probing H.264 encoder…" : phase === "encoding" ? "Encoding…" : "Finalizing…";
    expect(saveNoticeTitle({ phase, message, fraction, framesEncoded: 0, totalFrames: 0 })).toBe(title);
  });
});

describe("Share", () => {
  it("publishes the whole edit and ends in the ready state with its events", async () => {
    const e = editor();
    const result = await e.flows.share();
    expect(result).toMatchObject({ ok: true, recordingId: "cloud_9" });
    expect(e.paused()).toBe(1);
    expect(e.renderer.calls[0]!.options).toMatchObject({ fps: 60, outputWidth: null, cutRangesMs: [{ id: "c1", startMs: 0, endMs: 500 }] });
    expect(e.renderer.calls[0]!.options.maxSeconds).toBeUndefined();
    expect(e.notices.shown[0]).toMatchObject({ kind: "loading", title: "Rendering…" });
    expect(e.notices.shown[0]!.action?.label).toBe("Cancel");
    // After the third of four equal parts.
    expect(titles(e)).toContain("Uploading video… (75%)");
    expect(e.notices.last()).toMatchObject({ kind: "success", title: "Recording ready" });
    expect(new Set(e.notices.shown.map((n) => n.id)).size).toBe(1);
    expect(e.shares.at(-1)).toEqual({ kind: "ready", recordingId: "cloud_9" });
    expect(e.busy).toEqual(["publishing", null]);
    expect(e.events).toEqual([
      ["export_completed", { format: "mp4", destination: "upload", duration_seconds: 5, size_bytes: 4000 }],
      ["share_created", { media_type: "recording", operation: "upload", source: "editor", id: "cloud_9" }],
    ]);
  });

  it.each([null, "  "])("without a web origin (%j) shows the notice and starts nothing", async (origin) => {
    const e = editor({ origin });
    expect(await e.flows.share()).toBeUndefined();
    expect(e.notices.shown).toEqual([expect.objectContaining({ kind: "error", title: "Quillo web URL is not available yet. Try again in a moment." })]);
    expect(e.renderer.calls).toEqual([]);
    expect(e.busy).toEqual([]);
  });

  it("after an upload failure offers a local copy that asks for a destination and renders again", async () => {
    const publish = fakePublish();
    publish.failPart = { number: 1, error: "Video upload failed with HTTP 500: No response body." };
    const e = editor({ publish });
    const result = await e.flows.share();
    expect(result).toMatchObject({ ok: false, aborted: false, localMp4Bytes: 4000 });
    const failed = e.notices.last()!;
    expect(failed).toMatchObject({ kind: "error", title: "Video upload failed with HTTP 500: No response body.", description: "The render finished but the upload failed." });
    expect(failed.action?.label).toBe("Save local copy");
    expect(e.shares.at(-1)).toEqual({ kind: "idle" });
    expect(e.events.map(([name]) => name)).toEqual(["export_completed", "share_failed"]);

    failed.action!.onClick();
    await expect.poll(() => e.notices.last()?.title).toBe("Video saved");
    expect(e.notices.dismissed).toEqual([failed.id]);
    expect(e.saveCalls).toEqual(["choose rec_1 mp4", "save zoom-save-0 /data/Exports/rec_1-zoom-1.mp4"]);
    expect(e.renderer.calls.filter((c) => c.kind === "mp4")).toHaveLength(2);
  });

  it("a failed render reports the render stage and shows the friendly text, with no upload description", async () => {
    const e = editor({ renderer: fakeRenderer([failedRender("H.264 encode unavailable: VideoEncoder is unavailable in this window.")]) });
    await e.flows.share();
    expect(e.notices.last()).toMatchObject({ kind: "error", title: "H.264 encode unavailable: VideoEncoder is unavailable in this window.", description: undefined });
    expect(e.events).toEqual([["export_failed", { format: "mp4", destination: "upload", stage: "render" }]]);
  });

  it("Cancel aborts the publish, which ends as cancelled without failure events", async () => {
    const publish = fakePublish(equalParts(4, 1000));
    const e = editor({ publish });
    publish.afterPart = (n) => n === 1 && e.notices.last()!.action!.onClick();
    const result = await e.flows.share();
    expect(result).toMatchObject({ aborted: true, recordingId: "cloud_9" });
    expect(e.notices.last()).toMatchObject({ kind: "success", title: "Export cancelled" });
    expect(e.shares.at(-1)).toEqual({ kind: "idle" });
    expect(e.events.map(([name]) => name)).toEqual(["export_completed"]);
  });

  it("refuses a second render while one runs", async () => {
    const e = editor();
    const first = e.flows.share();
    expect(e.flows.rendering).toBe(true);
    expect(await e.flows.share()).toBeUndefined();
    expect(await e.flows.save("gif", false)).toBeUndefined();
    await first;
    expect(e.flows.rendering).toBe(false);
    expect(e.renderer.calls.filter((c) => c.kind !== "thumbnail")).toHaveLength(1);
  });
});

describe("the ready panel", () => {
  async function published(setup: Setup = {}) {
    const e = editor(setup);
    await e.flows.share();
    e.events.length = 0;
    return e;
  }

  it.each([
    ["ok", "Link copied", ["https://quillo.app/share/cloud_9"]],
    ["none", "Recording published", []],
    ["refuses", "Recording published", []],
  ] as const)("Copy link with clipboard %s makes the recording public and shows %j", async (clipboard, title, copied) => {
    const e = await published({ clipboard });
    await e.flows.copyLink();
    expect(e.visibility).toEqual([{ accessKey: null, apiBaseUrl: "https://quillo.app/", isPublic: true, recordingId: "cloud_9" }]);
    expect(e.notices.last()).toMatchObject({ kind: "success", title });
    expect(e.copied).toEqual(copied);
    expect(e.events).toEqual([["share_created", { media_type: "recording", operation: "make_public", source: "editor", id: "cloud_9" }], ["production_activated", undefined]]);
  });

  it.each([
    ["an answer that is not public", async () => ({ recordingId: "cloud_9", isPublic: false }), "Recording was not made public."],
    ["a refused change", () => Promise.reject(new Error("Recording visibility failed with HTTP 403: Forbidden")), "Your session expired or access was denied. Sign in again and retry."],
  ])("Copy link after %s shows the error and records the failure", async (_name, visibility, title) => {
    const e = await published({ visibility });
    await e.flows.copyLink();
    expect(e.notices.last()).toMatchObject({ kind: "error", title });
    expect(e.events).toEqual([["share_failed", { media_type: "recording", operation: "make_public", source: "editor" }]]);
  });

  it("Open recording opens the recording's page", async () => {
    const e = await published();
    e.flows.openRecording();
    expect(e.opened).toEqual(["https://quillo.app/recordings/cloud_9"]);
  });
});

describe("Save", () => {
  it("cancelling the save panel neither renders nor shows a notice", async () => {
    const e = editor({ save: { chooseDestination: async () => null } });
    expect(await e.flows.save("mp4", true)).toBeUndefined();
    expect(e.renderer.calls).toEqual([]);
    expect(e.notices.shown).toEqual([]);
    expect(e.busy).toEqual(["exporting", null]);
  });

  it("saves to the chosen place and offers to show it in its folder", async () => {
    const e = editor();
    const result = await e.flows.save("mp4", true);
    expect(result).toMatchObject({ ok: true, path: "/home/u/Downloads/quillo-rec_1.mp4" });
    expect(titles(e)).toEqual(["Preparing export…", "Probing H.264 encoder…", "Encoding 30/60 frames… (50%)", "Video saved"]);
    const saved = e.notices.last()!;
    expect(saved.description).toBe("quillo-rec_1.mp4");
    expect(saved.action?.label).toBe("Show in folder");
    saved.action!.onClick();
    await expect.poll(() => e.saveCalls.at(-1)).toBe("reveal /home/u/Downloads/quillo-rec_1.mp4");
    expect(e.events).toEqual([["export_completed", { format: "mp4", destination: "local", duration_seconds: 5, size_bytes: 4000 }], ["production_activated", undefined]]);
  });

  it("without a destination leaves the GIF in the export folder and names its path", async () => {
    const gif = rendered({ path: "/data/Exports/rec_1-zoom-1.gif", audioCodec: null });
    const e = editor({ renderer: fakeRenderer([gif]) });
    expect(await e.flows.save("gif", false)).toMatchObject({ ok: true, path: "/data/Exports/rec_1-zoom-1.gif" });
    expect(e.renderer.calls.map((c) => c.kind)).toEqual(["gif"]);
    expect(e.saveCalls).toEqual([]);
    expect(e.notices.last()).toMatchObject({ kind: "success", title: "GIF saved", description: "/data/Exports/rec_1-zoom-1.gif", action: undefined });
  });

  it.each([
    ["the save panel fails", { chooseDestination: () => Promise.reject(new Error("No save dialog is available.")) }, "No save dialog is available.", [], 0],
    ["the move fails", { saveExport: () => Promise.reject(new Error("The save destination expired. Choose it again.")) }, "The save destination expired. Choose it again.", [["export_failed", { format: "mp4", destination: "local", stage: "save" }]], 1],
    ["revealing fails", { reveal: () => Promise.reject(new Error("Could not show the file in its folder.")) }, "Could not show the file in its folder.", null, 1],
  ] as const)("shows an error notice when %s", async (_name, save, title, events, renders) => {
    const e = editor({ save });
    await e.flows.save("mp4", true);
    if (events === null) e.notices.last()!.action!.onClick();
    await expect.poll(() => e.notices.last()).toMatchObject({ kind: "error", title });
    if (events !== null) expect(e.events).toEqual(events);
    expect(e.renderer.calls).toHaveLength(renders);
  });

  it.each([
    ["with its friendly text", failedRender("Every part of this recording is cut — nothing left to export."), "Every part of this recording is cut — nothing left to export."],
    ["without an error text", failedRender(""), "Export failed."],
  ])("a failed render shows its error %s and records the render stage", async (_name, answer, title) => {
    const e = editor({ renderer: fakeRenderer([answer]) });
    expect(await e.flows.save("mp4", true)).toMatchObject({ ok: false });
    expect(e.notices.last()).toMatchObject({ kind: "error", title });
    expect(e.events).toEqual([["export_failed", { format: "mp4", destination: "local", stage: "render" }]]);
    expect(e.saveCalls).toEqual(["choose rec_1 mp4"]);
  });

  it("Cancel during the render ends with the cancelled notice and nothing saved", async () => {
    const e = editor({ renderer: fakeRenderer([rendered()], undefined, true) });
    const saving = e.flows.save("mp4", true);
    await expect.poll(() => e.notices.last()?.title).toBe("Encoding 30/60 frames… (50%)");
    e.notices.last()!.action!.onClick();
    expect(await saving).toMatchObject({ ok: false, error: "Export cancelled." });
    expect(e.notices.last()).toMatchObject({ kind: "success", title: "Export cancelled" });
    expect(e.saveCalls).toEqual(["choose rec_1 mp4"]);
    expect(e.events).toEqual([]);
  });

  it("a render that throws shows Export failed. and frees the editor", async () => {
    const renderer = fakeRenderer();
    renderer.renderMp4 = () => Promise.reject(new TypeError("x is undefined"));
    const e = editor({ renderer });
    expect(await e.flows.save("mp4", false)).toBeUndefined();
    expect(e.notices.last()).toMatchObject({ kind: "error", title: "Export failed." });
    expect(e.flows.rendering).toBe(false);
  });
});
