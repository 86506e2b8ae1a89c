// What both local libraries share: the search box of the page header, the states of the list
// (failed, loading, no matches, empty) and the grid with its "more" sentinel.
import { useEffect, useRef, type ReactNode } from "react";
import { Search, Settings, TriangleAlert } from "lucide-react";
import { Button, EmptyState, ErrorState, Spinner, cn } from "../../../components";
import { LoadingCards } from "../library/LibraryParts";
import type { LocalList, LocalListSnapshot } from "./localList";

export function LocalSearchBox<T>({
  list,
  snap,
  kind,
  onOpenSettings,
}: {
  list: LocalList<T>;
  snap: LocalListSnapshot<T>;
  kind: "screenshots" | "recordings";
  onOpenSettings: () => void;
}) {
  return (
    <div className="flex min-w-0 items-center gap-2">
      <label className="relative flex h-9 w-64 min-w-0 shrink items-center">
        <span aria-hidden="true" className="pointer-events-none absolute left-2.5 flex text-muted-foreground">
          {snap.searching ? <Spinner size="sm" label="" /> : <Search className="size-4" />}
        </span>
        <input
          type="search"
          aria-label={`Search ${kind} on this computer`}
          aria-busy={snap.searching || undefined}
          placeholder={`Search ${kind}`}
          autoComplete="off"
          spellCheck={false}
          disabled={snap.enabled !== true}
          value={snap.boxText}
          onChange={(e) => list.type(e.target.value)}
          className={cn(
            "h-9 w-full rounded-lg border border-input bg-background pr-3 pl-8 text-sm text-foreground outline-none placeholder:text-muted-foreground",
            "focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/40 disabled:cursor-not-allowed disabled:opacity-60",
          )}
        />
      </label>
      <Button variant="outline" size="sm" onClick={onOpenSettings}>
        <Settings aria-hidden="true" />
        {snap.enabled === false ? "Turn on search" : "Search settings"}
      </Button>
    </div>
  );
}

export function LocalListBody<T>({
  list,
  snap,
  kind,
  aspect,
  emptyIcon,
  emptyAction,
  children,
}: {
  list: LocalList<T>;
  snap: LocalListSnapshot<T>;
  kind: "screenshots" | "recordings";
  aspect: string;
  emptyIcon: ReactNode;
  emptyAction: ReactNode;
  children: ReactNode;
}) {
  const label = kind === "screenshots" ? "Screenshots" : "Recordings";
  const alerts = (
    <>
      {snap.notice && snap.applied !== "" ? (
        <p role="alert" className="flex items-center gap-2 rounded-lg border border-warning/30 bg-warning/10 px-3 py-2 text-sm text-foreground">
          <TriangleAlert aria-hidden="true" className="size-4 shrink-0 text-warning" />
          {snap.notice}
        </p>
      ) : null}
      {snap.status === "ready" && snap.error ? (
        <div role="alert" className="flex flex-wrap items-center gap-3 rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-foreground">
          <TriangleAlert aria-hidden="true" className="size-4 shrink-0 text-destructive" />
          <span className="min-w-0 flex-1">{snap.error}</span>
          <Button size="sm" variant="outline" onClick={() => list.retry()}>
            Try again
          </Button>
        </div>
      ) : null}
    </>
  );
  let body: ReactNode;
  if (snap.status === "failed" && snap.items.length === 0) {
    body = (
      <ErrorState
        title={`Couldn't search ${kind}`}
        description={snap.error}
        className="rounded-2xl border border-dashed border-border"
        action={<Button onClick={() => list.retry()}>Try again</Button>}
      />
    );
  } else if (snap.items.length === 0 && (snap.status === "loading" || snap.status === "idle")) {
    body = <LoadingCards label={`Loading ${kind}`} aspect={aspect} />;
  } else if (snap.items.length === 0 && snap.applied !== "") {
    body = <EmptyState icon={<Search />} title={<span className="block max-w-sm truncate">No matches for “{snap.applied}”</span>} className="rounded-2xl border border-dashed border-border" />;
  } else if (snap.items.length === 0) {
    body = <EmptyState icon={emptyIcon} title={`No ${kind} on this computer`} className="rounded-2xl border border-dashed border-border" action={emptyAction} />;
  } else {
    body = (
      <>
        <ul
          aria-label={snap.applied !== "" ? `Matching ${kind}` : `${label} on this computer`}
          className="grid grid-cols-[repeat(auto-fill,minmax(240px,1fr))] gap-4"
        >
          {children}
        </ul>
        <Sentinel key={snap.items.length} onNear={() => list.more()} />
        {snap.loadingMore ? (
          <p role="status" className="flex items-center justify-center gap-2 py-3 text-sm text-muted-foreground">
            <Spinner size="sm" label="" />
            Loading more {kind}…
          </p>
        ) : null}
      </>
    );
  }
  return (
    <div data-local-list={kind} data-list-status={snap.status} className="flex flex-col gap-3">
      {alerts}
      {body}
    </div>
  );
}

// Asks for more when it comes within one viewport height of the visible area.
function Sentinel({ onNear }: { onNear: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const near = useRef(onNear);
  near.current = onNear;
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === "undefined") return;
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && near.current(), { rootMargin: "100% 0px" });
    io.observe(el);
    return () => io.disconnect();
  }, []);
  return <div ref={ref} aria-hidden="true" data-sentinel className="h-px" />;
}
