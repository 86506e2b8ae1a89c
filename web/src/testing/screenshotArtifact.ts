// A screenshot artifact as the desktop program sends it, for page tests; `over` replaces fields.
export function artifactRecord(id: string, over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    artifactId: id,
    actions: { copiedImage: false, savedOffline: false, uploaded: false },
    byteSize: 1000,
    captureKind: "display",
    createdAt: "2026-12-17T10:00:00.000Z",
    fileName: `${id}.png`,
    format: "png",
    height: 900,
    savedPath: null,
    shareUrl: null,
    target: null,
    tempPath: `/home/u/.local/share/quillo/Screenshots/Temporary/${id}.png`,
    uploadState: { state: "idle" },
    width: 1600,
    ...over,
  };
}

export const UPLOADED = (screenshotId: string) => ({
  uploadState: { state: "uploaded", screenshotId, shareUrl: `https://quillo.app/s/${screenshotId}` },
  actions: { copiedImage: false, savedOffline: false, uploaded: true },
});
