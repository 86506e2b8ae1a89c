// A LocalList for a component: made once, active while its library is on screen, told of the
// library's change events, of focus and visibility, and of every search status.
import { useEffect, useState, useSyncExternalStore } from "react";
import { events, listenUntilCleanup } from "../../../shell";
import { recordDebugLog } from "../../../lib/debugLog";
import { errorMessage } from "../../../shell";
import { LocalList, type LocalListConfig, type LocalListSnapshot } from "./localList";
import type { SearchStatus } from "./searchStatus";

export interface LocalLibraryKind<T> extends LocalListConfig<T> {
  kind: "screenshots" | "recordings";
  key(status: SearchStatus): string;
  progress(status: SearchStatus): number;
  // The library's own change events.
  changes(onChange: () => void): Promise<() => void>;
  eventsUnavailable: string;
}

export function useLocalList<T>(kind: LocalLibraryKind<T>, active: boolean, status: SearchStatus | null): [LocalList<T>, LocalListSnapshot<T>] {
  const [list] = useState(() => new LocalList<T>(kind));
  useEffect(() => () => list.dispose(), [list]);
  useEffect(() => {
    list.setActive(active);
  }, [list, active]);
  useEffect(() => {
    if (!active) return;
    const refresh = () => list.quickRefresh();
    window.addEventListener("focus", refresh);
    document.addEventListener("visibilitychange", refresh);
    const stop = listenUntilCleanup(
      () => kind.changes(refresh),
      (e) => recordDebugLog("warn", kind.category, kind.eventsUnavailable, { error: errorMessage(e, "") }),
    );
    return () => {
      window.removeEventListener("focus", refresh);
      document.removeEventListener("visibilitychange", refresh);
      stop();
    };
  }, [list, active, kind]);
  useEffect(() => {
    if (active && status) list.onStatus(status.enabled, kind.key(status), kind.progress(status));
  }, [list, active, status, kind]);
  const snap = useSyncExternalStore(list.subscribe, list.snapshot);
  return [list, snap];
}

export { events };
