import { useEffect, useSyncExternalStore } from "react";
import { captureGuide } from "../../../lib/captureGuide";
import { watchFirstActivation, watchGuidedRecording } from "./guideWatchers";

// The guide's watchers run while the recordings page shows.
export function useGuideWatchers(onRecordingsPage: boolean): void {
  const guide = useSyncExternalStore(captureGuide.subscribe, captureGuide.get);
  const status = guide?.status;
  const started = !!guide?.startedAt;
  useEffect(() => {
    if (!onRecordingsPage || status !== "recording" || !started) return;
    return watchGuidedRecording(captureGuide);
  }, [onRecordingsPage, status, started]);
  useEffect(() => {
    if (!onRecordingsPage || status !== "edit") return;
    return watchFirstActivation(captureGuide);
  }, [onRecordingsPage, status]);
}
