import { describe, expect, it } from "vitest";
import { readUploadPlan } from "./renderFlowDeps";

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
