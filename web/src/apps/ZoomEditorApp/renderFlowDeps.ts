// The render flows bound to the desktop program's commands, the page's notices, clipboard,
// analytics and stored credential reference.
import { noticeId, pageNotices } from "../../components/pageNotices";
import { createOutcomeCapture, reportShareCreated } from "../../lib/analytics";
import { reportProductionActivated } from "../../lib/analyticsFunnel";
import { readCredentialReference } from "../../lib/credentials";
import { invoke } from "../../shell/bridge";
import { commands } from "../../shell/generated/commands";
import { unwrapCommand } from "../../shell/errors";
import type { FlowDeps } from "./renderFlows";
import { createTakeRenderer } from "./zoomRender";
import type { UploadPart } from "./zoomPublish";

function record(value: unknown, what: string): Record<string, unknown> {
  if (!value || typeof value !== "object" || Array.isArray(value)) throw new Error(`${what} is not a record.`);
  return value as Record<string, unknown>;
}

function text(value: unknown, what: string): string {
  if (typeof value !== "string" || value === "") throw new Error(`${what} is missing.`);
  return value;
}

function count(value: unknown, what: string): number {
  if (typeof value !== "number" || !Number.isSafeInteger(value) || value < 0) throw new Error(`${what} is not a byte count.`);
  return value;
}

export function readUploadPlan(value: unknown): { thumbnailUrl: string; resultParts: UploadPart[] } {
  const plan = record(value, "The upload plan");
  if (!Array.isArray(plan.resultParts)) throw new Error("The upload plan has no parts.");
  return {
    thumbnailUrl: text(plan.thumbnailUrl, "The thumbnail upload URL"),
    resultParts: plan.resultParts.map((p, i) => {
      const part = record(p, `Upload part ${i + 1}`);
      return { number: count(part.number, "The part number"), offset: count(part.offset, "The part offset"), bytes: count(part.bytes, "The part size"), url: text(part.url, "The part URL") };
    }),
  };
}

export function editorFlowDeps(): FlowDeps {
  return {
    renderer: createTakeRenderer(),
    publish: {
      createRecording: async (apiBaseUrl, accessKey) => ({
        recordingId: text(record(await unwrapCommand(commands.zoomCreateRecording(apiBaseUrl, accessKey)), "The created recording").recordingId, "The new recording's id"),
      }),
      uploadPlan: async (apiBaseUrl, accessKey, recordingId, mp4Bytes, thumbnailBytes) =>
        readUploadPlan(await unwrapCommand(commands.zoomRenderedUploadPlan(apiBaseUrl, accessKey, recordingId, mp4Bytes, thumbnailBytes))),
      putObject: async (localPath, url) => void (await unwrapCommand(commands.zoomPutObject(localPath, url))),
      putPart: async (localPath, url, offset, bytes) => void (await unwrapCommand(commands.zoomPutPart(localPath, url, offset, bytes))),
      complete: (apiBaseUrl, accessKey, recordingId, mp4Bytes, thumbnailBytes, durationSec, audioCodec) =>
        unwrapCommand(commands.zoomRenderedComplete(apiBaseUrl, accessKey, recordingId, mp4Bytes, thumbnailBytes, durationSec, audioCodec)),
    },
    save: {
      chooseDestination: (recordingId, format) => unwrapCommand(commands.zoomChooseSaveDestination(recordingId, format)),
      saveExport: (token, exportPath) => unwrapCommand(commands.zoomSaveExport(token, exportPath)),
      reveal: async (path) => void (await unwrapCommand(commands.zoomRevealSavedExport(path))),
    },
    setRecordingVisibility: (request) => unwrapCommand(commands.setRecordingVisibility(request)),
    notices: pageNotices,
    newNoticeId: noticeId,
    analytics: {
      begin: createOutcomeCapture,
      shareCreated: reportShareCreated,
      productionActivated: reportProductionActivated,
    },
    // The desktop program owns text copies: WebKitGTK refuses a page's clipboard write once the
    // click's activation has passed, and the link is only known after the visibility call.
    clipboard: () => ({ writeText: async (text) => void (await unwrapCommand(commands.copyTextToClipboard(text))) }),
    // The shell's opener hands the link to the user's browser (as the recorder bar's links go),
    // and refuses a URL outside its scope with an answer rather than silently.
    openInBrowser: (url) => void invoke("shell:opener.open_url", { url }).catch(() => undefined),
    accessKey: () => readCredentialReference() || null,
  };
}
