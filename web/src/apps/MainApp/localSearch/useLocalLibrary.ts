// A local library with its status watcher, active while the library is on screen.
import { useSearchStatus } from "./useSearchStatus";
import { useLocalList, type LocalLibraryKind } from "./useLocalList";

export function useLocalLibrary<T>(kind: LocalLibraryKind<T>, active: boolean) {
  const watch = useSearchStatus(active);
  const [list, snap] = useLocalList(kind, active, watch.status);
  return { list, snap };
}
