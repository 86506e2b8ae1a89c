// A card's image from the web service: asked for only while the window is visible (or was hidden
// less than 30 s ago), replaced by the card's placeholder when it fails, and tried again only with
// a changed link, a limited number of times.
import { useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { cn } from "../../../components";

export const HIDDEN_IMAGE_GRACE_MS = 30_000;

let allowed = typeof document === "undefined" || !document.hidden;
let graceTimer: ReturnType<typeof setTimeout> | null = null;
const listeners = new Set<() => void>();

function onVisibility() {
  if (graceTimer !== null) clearTimeout(graceTimer);
  graceTimer = null;
  const set = (v: boolean) => {
    if (allowed === v) return;
    allowed = v;
    for (const l of listeners) l();
  };
  if (!document.hidden) set(true);
  else graceTimer = setTimeout(() => set(false), HIDDEN_IMAGE_GRACE_MS);
}

function subscribe(listener: () => void) {
  if (listeners.size === 0) {
    document.addEventListener("visibilitychange", onVisibility);
    // A page loaded in a hidden window and shown before any image asked saw no change.
    if (!document.hidden) allowed = true;
  }
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) document.removeEventListener("visibilitychange", onVisibility);
  };
}

export function useImagesAllowed(): boolean {
  return useSyncExternalStore(subscribe, () => allowed);
}

export function CloudImage({
  src,
  retries,
  onBroken,
  placeholder,
  className,
}: {
  src: string | null;
  // How many changed links are tried after the first failure.
  retries: number;
  onBroken: () => void;
  placeholder: ReactNode;
  className?: string;
}) {
  const imagesAllowed = useImagesAllowed();
  const [failed, setFailed] = useState<{ src: string | null; count: number }>({ src: null, count: 0 });
  const [loaded, setLoaded] = useState(false);
  useEffect(() => setLoaded(false), [src]);
  const broken = src !== null && (failed.src === src || failed.count > retries);
  if (src === null || broken || !imagesAllowed) {
    return (
      <div data-image-state={broken ? "broken" : "none"} className="absolute inset-0 flex items-center justify-center text-muted-foreground">
        {placeholder}
      </div>
    );
  }
  return (
    <>
      {loaded ? null : <div aria-hidden="true" className="absolute inset-0 animate-pulse bg-muted" />}
      <img
        src={src}
        alt=""
        draggable={false}
        decoding="async"
        data-image-state={loaded ? "loaded" : "loading"}
        onLoad={() => setLoaded(true)}
        onError={() => {
          setFailed((f) => ({ src, count: f.count + 1 }));
          if (failed.count === 0) onBroken();
        }}
        className={cn("absolute inset-0 size-full object-cover transition-opacity", loaded ? "opacity-100" : "opacity-0", className)}
      />
    </>
  );
}
