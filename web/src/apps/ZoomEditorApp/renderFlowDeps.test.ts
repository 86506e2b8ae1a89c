import { describe, expect, it } from "vitest";
import { fail, fakeBridge, ok } from "../../testing/fakeBridge";
import { editorFlowDeps, readUploadPlan } from "./renderFlowDeps";

const part = { number: 1, offset: 0, bytes: 10, url: "https://quillo.app/media/p1" };

describe("the upload plan as the page reads it", () => {
  it("keeps the thumbnail URL and the parts in order", () => {
    const plan = { thumbnailUrl: "https://quillo.app/media/t", resultParts: [part, { ...part, number: 2, offset: 10, url: "https://quillo.app/media/p2" }] };
    expect(readUploadPlan(plan)).toEqual(plan);
  });

  it.each([
    ["no record", null, "The upload plan is not a record."],
    ["no parts", { thumbnailUrl: "https://quillo.app/media/t" }, "The upload plan has no parts."],
    ["no thumbnail URL", { resultParts: [part] }, "The thumbnail upload URL is missing."],
    ["a part without a size", { thumbnailUrl: "t", resultParts: [{ ...part, bytes: undefined }] }, "The part size is not a byte count."],
    ["a negative offset", { thumbnailUrl: "t", resultParts: [{ ...part, offset: -1 }] }, "The part offset is not a byte count."],
    ["a part without a URL", { thumbnailUrl: "t", resultParts: [{ ...part, url: "" }] }, "The part URL is missing."],
  ])("refuses %s before anything uploads", (_name, plan, error) => {
    expect(() => readUploadPlan(plan)).toThrow(error);
  });
});

describe("the ready panel's ways out of the page", () => {
  it("copies the link through the desktop program and opens the recording with the shell's opener", async () => {
    const bridge = fakeBridge({ copy_text_to_clipboard: ok(null), "shell:opener.open_url": ok(null) });
    const deps = editorFlowDeps();
    await deps.clipboard()!.writeText("https://quillo.app/share/cloud_9");
    deps.openInBrowser("https://quillo.app/recordings/cloud_9");
    await expect.poll(() => bridge.calls.map((c) => [c.command, c.args])).toEqual([
      ["copy_text_to_clipboard", { text: "https://quillo.app/share/cloud_9" }],
      ["shell:opener.open_url", { url: "https://quillo.app/recordings/cloud_9" }],
    ]);
  });

  it("a copy the desktop program refuses rejects, so the page says the recording is published", async () => {
    fakeBridge({ copy_text_to_clipboard: fail("xclip could not copy text to the clipboard.") });
    await expect(editorFlowDeps().clipboard()!.writeText("https://quillo.app/share/cloud_9")).rejects.toThrow("xclip could not copy text to the clipboard.");
  });
});
