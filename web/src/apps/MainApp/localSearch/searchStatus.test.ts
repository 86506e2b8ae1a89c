import { describe, expect, it } from "vitest";
import { clockTime, countRows, failureSummary, fileSize, modelBytes, problems, progressLine, type SearchStatus } from "./searchStatus";

const base: SearchStatus = {
  enabled: true,
  indexed: 10,
  total: 10,
  pending: 0,
  failed: 0,
  indexing: false,
  discovering: false,
  error: null,
  model: { ready: true, downloading: false, downloadedBytes: 0, totalBytes: 2_401_510_640, error: null },
  videos: { recordings: 2, indexedFrames: 40, totalFrames: 40, failedFrames: 0, pendingFrames: 0, pendingRecordings: 0 },
};
type Patch = Partial<Omit<SearchStatus, "model" | "videos">> & { model?: Partial<SearchStatus["model"]>; videos?: Partial<SearchStatus["videos"]> };
const status = (patch: Patch = {}): SearchStatus => ({
  ...base,
  ...patch,
  model: { ...base.model, ...patch.model },
  videos: { ...base.videos, ...patch.videos },
});

describe("offline search status texts", () => {
  it.each([
    ["off until the status says on", status({ enabled: false }), { text: "Starting", fraction: null }],
    ["model download", status({ model: { ready: false, downloading: true, downloadedBytes: 600_000_000 } }), { text: "Preparing search model", detail: "572 MB of 2.24 GB", fraction: 600_000_000 / 2_401_510_640 }],
    ["model download, total unknown", status({ model: { ready: false, downloading: true, downloadedBytes: 2_000, totalBytes: 0 } }), { detail: "2 KB", fraction: null }],
    ["discovery", status({ discovering: true, indexing: true }), { text: "Finding screenshots and recordings" }],
    ["indexing with frames", status({ indexing: true, indexed: 5, pending: 5, videos: { indexedFrames: 10, pendingFrames: 20 } }), { text: "Indexing", fraction: 15 / 40, counts: true }],
    ["indexing with nothing counted", status({ indexing: true, indexed: 0, videos: { indexedFrames: 0 } , pending: 0}), { text: "Indexing", fraction: null }],
    ["recordings waiting", status({ videos: { pendingRecordings: 1 } }), { kind: "counts", text: null }],
    ["failed frames", status({ videos: { failedFrames: 2 } }), { kind: "counts" }],
    ["all done", status(), { kind: "done", text: "Up to date", counts: true }],
    ["model not set up yet", status({ model: { ready: false } }), { kind: "counts", text: null }],
    // The program counts text search alone there: every text read is all there is to do.
    ["a build without the model, texts read", status({ model: { ready: false, configured: false } }), { kind: "done", text: "Up to date" }],
  ])("%s", (_, s, want) => {
    expect(progressLine(s)).toMatchObject(want);
  });

  it("counts, failure summary and the problem beside each retry", () => {
    expect(countRows(status({ pending: 3, indexed: 7, videos: { indexedFrames: 1200, pendingFrames: 34, pendingRecordings: 2 } }))).toEqual({
      screenshots: "7 of 10",
      recordings: `${(1200).toLocaleString()} of ${(1234).toLocaleString()} frames · 2 recordings waiting to index`,
    });
    expect(countRows(status({ videos: { pendingRecordings: 1 } })).recordings).toBe("1 recording waiting to index");
    expect(countRows(status()).recordings).toBe("2");
    expect(failureSummary(status({ failed: 1, videos: { failedFrames: 3 } }))).toBe("1 screenshot and 3 video frames couldn’t be indexed");
    expect(failureSummary(status())).toBeNull();

    const three = "3 screenshots could not be indexed. Retry indexing.";
    expect(problems(status({ failed: 3, error: three }))).toEqual({ model: null, index: three });
    expect(problems(status({ failed: 3, error: three, model: { ready: false } }))).toEqual({ model: three, index: three });
    expect(problems(status({ model: { ready: false, error: "Download failed: HTTP 503" } })).model).toBe("Download failed: HTTP 503");
    expect(problems(status({ failed: 3, indexing: true }))).toEqual({ model: null, index: null });
    // A build without model pins has no model to retry, whatever the last setup said.
    expect(problems(status({ model: { ready: false, configured: false, error: "Download failed: HTTP 503" } })).model).toBeNull();
  });

  it.each([
    [modelBytes, 0, "1 KB"],
    [modelBytes, 1_048_575, "1024 KB"],
    [modelBytes, 1_048_576, "1 MB"],
    [modelBytes, 1_073_741_824, "1.00 GB"],
    [fileSize, null, "—"],
    [fileSize, Number.NaN, "—"],
    [fileSize, 1023, "1023 B"],
    [fileSize, 1024 * 1023, "1023 KB"],
    [fileSize, 1024 * 1024 * 2.25, "2.3 MB"],
    [clockTime, 65.4, "1:05"],
    [clockTime, -3, "0:00"],
    [clockTime, 3723, "1:02:03"],
  ] as const)("%o(%s) = %s", (fn, value, want) => {
    expect((fn as (v: number | null) => string)(value)).toBe(want);
  });
});
