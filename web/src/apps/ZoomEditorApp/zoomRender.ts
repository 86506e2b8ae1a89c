// Renders an edited take to MP4, GIF or a JPEG thumbnail inside the page.
import type { ExportOptions, ExportResult, TakeRenderer, ThumbnailResult } from "./renderTypes";
import type { LoadedTake } from "./takeLoader";

const UNAVAILABLE = "Rendering isn't available in this version of the editor yet.";

function failed(): ExportResult {
  return { ok: false, path: null, bytes: null, framesEncoded: 0, encodeWallClockSec: 0, encodeVsRealtime: 0, durationSec: null, audioCodec: null, error: UNAVAILABLE };
}

export function createTakeRenderer(): TakeRenderer {
  return {
    async renderMp4(_take: LoadedTake, _options: ExportOptions) {
      return failed();
    },
    async renderGif(_take: LoadedTake, _options: ExportOptions) {
      return failed();
    },
    async renderThumbnail(_take: LoadedTake, _options: ExportOptions): Promise<ThumbnailResult> {
      throw new Error(UNAVAILABLE);
    },
  };
}
