// What the screenshot cards do with an image: this computer's copy (its artifact) first, the
// uploaded original when there is none or it fails, for uploaded items only.
import { dismissToast, toast } from "../../../components";
import { commands } from "../../../shell/generated/commands";
import { unwrapCommand } from "../../../shell/errors";
import type { JsonValue } from "../../../shell/bridge";
import { recordDebugLog } from "../../../lib/debugLog";
import { notifyError } from "./useCloudLibraries";
import { screenshotImageUrl, shareLink, type DesktopScreenshot } from "./records";

export interface ScreenshotAuth {
  accessKey: string;
  apiBaseUrl: string;
}

const DRAG_FILE_TTL_MS = 60 * 60 * 1000;

export const canUseImage = (s: DesktopScreenshot) => s.localArtifactId !== null || s.state === "uploaded";

async function withImage<T>(
  s: DesktopScreenshot,
  auth: () => ScreenshotAuth,
  local: (artifactId: string) => Promise<T>,
  uploaded: (request: ScreenshotAuth & { screenshotId: string }) => Promise<T>,
): Promise<T> {
  if (s.localArtifactId !== null) {
    try {
      return await local(s.localArtifactId);
    } catch (error) {
      if (s.state !== "uploaded") throw error;
    }
  }
  if (s.state !== "uploaded") throw new Error("Screenshot has no file to drag.");
  return uploaded({ ...auth(), screenshotId: s.screenshotId });
}

export function createScreenshotActions(auth: () => ScreenshotAuth) {
  const dragFiles = new Map<string, { path: string; at: number }>();
  const versionOf = (s: DesktopScreenshot) => `${s.screenshotId}\n${s.updatedAt}\n${s.localArtifactId ?? ""}`;

  const prepareFile = async (s: DesktopScreenshot): Promise<string> => {
    const known = dragFiles.get(versionOf(s));
    if (known && Date.now() - known.at < DRAG_FILE_TTL_MS) return known.path;
    const path = await withImage(
      s,
      auth,
      (id) => unwrapCommand(commands.prepareScreenshotDragFile(id)),
      (request) => unwrapCommand(commands.prepareUploadedScreenshotDragFile(request as unknown as JsonValue)),
    );
    dragFiles.set(versionOf(s), { path: String(path), at: Date.now() });
    return String(path);
  };

  const copyText = async (text: string, done: string) => {
    try {
      await unwrapCommand(commands.copyTextToClipboard(text));
      toast({ title: done, tone: "success" });
    } catch (error) {
      recordDebugLog("warn", "screenshots.library.copy", "Could not copy text", { error: String(error) });
    }
  };

  return {
    prepareFile,
    async edit(s: DesktopScreenshot) {
      try {
        const path = await prepareFile(s);
        await unwrapCommand(commands.openScreenshotEditor(path, s.screenshotId));
      } catch (error) {
        recordDebugLog("warn", "screenshots.library.edit", "Could not open the screenshot editor", { error: String(error) });
        notifyError("Could not open the screenshot editor.");
      }
    },
    async copyImage(s: DesktopScreenshot) {
      try {
        await withImage(
          s,
          auth,
          (id) => unwrapCommand(commands.copyScreenshotImageToClipboard(id)),
          (request) => unwrapCommand(commands.copyUploadedScreenshotImageToClipboard(request as unknown as JsonValue)),
        );
        toast({ title: "Image copied", tone: "success" });
      } catch (error) {
        recordDebugLog("warn", "screenshots.library.copy-image", "Could not copy the image", { error: String(error) });
      }
    },
    async extractText(s: DesktopScreenshot) {
      const notice = toast({ title: "Extracting…", tone: "info" });
      try {
        const text = await withImage(
          s,
          auth,
          (id) => unwrapCommand(commands.copyScreenshotTextToClipboard(id)),
          (request) => unwrapCommand(commands.copyUploadedScreenshotTextToClipboard(request as unknown as JsonValue)),
        );
        dismissToast(notice);
        toast({ title: String(text ?? "").trim() ? "Text copied" : "No text found", tone: String(text ?? "").trim() ? "success" : "neutral" });
      } catch (error) {
        dismissToast(notice);
        recordDebugLog("warn", "screenshots.library.extract-text", "Could not extract text", { error: String(error) });
      }
    },
    copyLink: (s: DesktopScreenshot) => copyText(shareLink(auth().apiBaseUrl, s.screenshotId), "Link copied"),
    copyImageUrl: (s: DesktopScreenshot) => copyText(screenshotImageUrl(auth().apiBaseUrl, s.screenshotId), "Image URL copied"),
    copyFilePath: (s: DesktopScreenshot) => (s.localFilePath ? copyText(s.localFilePath, "File path copied") : Promise.resolve()),
  };
}

export type ScreenshotActions = ReturnType<typeof createScreenshotActions>;
