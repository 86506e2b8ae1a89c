// The offline search status while a local list or the offline search card is shown: one load at
// a time (a request meanwhile runs one more), a delayed load after focus, visibility and library
// events, and polling every second while indexing is busy or the switch is not yet in effect.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands, errorMessage, events, listen, unwrapCommand, type UnlistenFn } from "../../../shell";
import { recordDebugLog } from "../../../lib/debugLog";
import { friendlyErrorText } from "../friendlyErrorText";
import { isBusy, type SearchStatus } from "./searchStatus";

export const STATUS_REFRESH_MS = 150;
export const STATUS_POLL_MS = 1_000;

export interface SearchStatusWatch {
  status: SearchStatus | null;
  error: string | null;
  reload: () => void;
}

const hidden = () => document.visibilityState === "hidden";

export function useSearchStatus(active: boolean, expected: boolean | null = null): SearchStatusWatch {
  const [status, setStatus] = useState<SearchStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const flight = useRef({ running: false, again: false, live: false });
  const delayed = useRef<ReturnType<typeof setTimeout> | null>(null);

  const load = useCallback(() => {
    const f = flight.current;
    if (!f.live) return;
    if (f.running) {
      f.again = true;
      return;
    }
    f.running = true;
    unwrapCommand(commands.getScreenshotSearchStatus()).then(
      (value) => {
        if (!f.live) return;
        setStatus(value as unknown as SearchStatus);
        setError(null);
      },
      (e: unknown) => {
        if (!f.live) return;
        const text = errorMessage(e, "");
        recordDebugLog("warn", "screenshots.search-status", "Offline search status failed", { error: text });
        setError(friendlyErrorText(text.trim() === "" ? "Could not read offline search status." : text));
      },
    ).finally(() => {
      f.running = false;
      if (f.again && f.live) {
        f.again = false;
        load();
      }
    });
  }, []);

  useEffect(() => {
    if (!active) return;
    const f = flight.current;
    f.live = true;
    const later = () => {
      if (hidden() || delayed.current !== null) return;
      delayed.current = setTimeout(() => {
        delayed.current = null;
        load();
      }, STATUS_REFRESH_MS);
    };
    load();
    window.addEventListener("focus", later);
    document.addEventListener("visibilitychange", later);
    const stops: UnlistenFn[] = [];
    let stopped = false;
    const attach = (start: () => Promise<UnlistenFn>, source: string) => {
      start().then(
        (stop) => (stopped ? stop() : void stops.push(stop)),
        (e: unknown) => recordDebugLog("warn", "screenshots.search-status", `${source} events unavailable`, { error: errorMessage(e, "") }),
      );
    };
    attach(() => events.screenshotArtifact.listen(later), "Screenshot");
    attach(
      () =>
        events.recordingStatus.listen(({ payload }) => {
          const kind = (payload as { kind?: unknown } | null)?.kind;
          if (kind === "stopped" || kind === "finalized") later();
        }),
      "Recording",
    );
    attach(() => listen("screenshot-settings-updated", later), "Screenshot settings");
    return () => {
      f.live = false;
      f.again = false;
      stopped = true;
      for (const stop of stops) stop();
      window.removeEventListener("focus", later);
      document.removeEventListener("visibilitychange", later);
      if (delayed.current !== null) clearTimeout(delayed.current);
      delayed.current = null;
    };
  }, [active, load]);

  // Polling while busy, or while the switch's value is not yet what the status says.
  const poll = active && status !== null && (isBusy(status) || (expected !== null && status.enabled !== expected));
  useEffect(() => {
    if (!poll) return;
    const id = setInterval(() => {
      if (!hidden()) load();
    }, STATUS_POLL_MS);
    return () => clearInterval(id);
  }, [poll, load]);

  return { status, error, reload: load };
}
