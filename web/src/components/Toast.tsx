import { useSyncExternalStore, type CSSProperties, type ReactNode } from "react";
import { Toast as T } from "radix-ui";
import { CircleAlert, CircleCheck, Info, X } from "lucide-react";
import { cn, focusRing } from "./cn";

export type ToastTone = "neutral" | "success" | "error" | "info";

export interface ToastOptions {
  title: ReactNode;
  description?: ReactNode;
  tone?: ToastTone;
  // A button in the toast, as "Undo" or "Show in folder".
  action?: { label: string; onClick: () => void };
  durationMs?: number;
  // False hides the close button: the toast stays until the code replaces or dismisses it.
  dismissible?: boolean;
}

interface ToastRecord extends ToastOptions {
  id: number;
  open: boolean;
}

// One list of toasts per page, so any code (not only components) can show one.
let records: ToastRecord[] = [];
let nextId = 1;
const listeners = new Set<() => void>();

function publish(next: ToastRecord[]) {
  records = next;
  for (const l of listeners) l();
}

// A toast shown under the id of one still listed replaces it in place (a progress toast that
// becomes its outcome); otherwise it is added.
export function toast(options: ToastOptions, replaceId?: number): number {
  if (replaceId !== undefined && records.some((r) => r.id === replaceId)) {
    publish(records.map((r) => (r.id === replaceId ? { ...options, id: replaceId, open: true } : r)));
    return replaceId;
  }
  const id = nextId++;
  publish([...records, { ...options, id, open: true }]);
  return id;
}

export function dismissToast(id: number): void {
  publish(records.map((r) => (r.id === id ? { ...r, open: false } : r)));
}

function drop(id: number) {
  publish(records.filter((r) => r.id !== id));
}

function subscribe(l: () => void) {
  listeners.add(l);
  return () => listeners.delete(l);
}

const TONE_ICON: Record<ToastTone, ReactNode> = {
  neutral: null,
  success: <CircleCheck className="text-success" />,
  error: <CircleAlert className="text-destructive" />,
  info: <Info className="text-info" />,
};

export interface ToasterProps {
  className?: string;
  style?: CSSProperties;
  label?: string;
}

export function Toaster({ className, style, label = "Notifications" }: ToasterProps) {
  const list = useSyncExternalStore(subscribe, () => records);
  return (
    <T.Provider swipeDirection="right" label={label}>
      {list.map((r) => (
        <T.Root
          key={r.id}
          open={r.open}
          duration={r.durationMs ?? 5000}
          onOpenChange={(open) => (open ? undefined : dismissToast(r.id))}
          onAnimationEnd={() => (r.open ? undefined : drop(r.id))}
          className={cn(
            "pointer-events-auto relative flex w-80 items-start gap-3 rounded-xl border border-border bg-popover p-3.5",
            r.dismissible === false ? "pr-3.5" : "pr-10",
            "text-popover-foreground shadow-lg shadow-black/10 data-[state=open]:animate-in-slide data-[state=closed]:animate-out-fade",
            "data-[swipe=move]:translate-x-[var(--radix-toast-swipe-move-x)] data-[swipe=end]:animate-out-fade",
          )}
        >
          {TONE_ICON[r.tone ?? "neutral"] ? (
            <span aria-hidden="true" className="mt-0.5 [&_svg]:size-[1.125rem]">
              {TONE_ICON[r.tone ?? "neutral"]}
            </span>
          ) : null}
          <div className="flex min-w-0 flex-1 flex-col gap-0.5">
            <T.Title className="text-sm font-semibold">{r.title}</T.Title>
            {r.description ? <T.Description className="text-sm text-muted-foreground">{r.description}</T.Description> : null}
            {r.action ? (
              <T.Action altText={r.action.label} asChild>
                <button
                  type="button"
                  onClick={r.action.onClick}
                  className={cn("mt-1.5 self-start rounded-md text-sm font-semibold text-primary hover:underline", focusRing)}
                >
                  {r.action.label}
                </button>
              </T.Action>
            ) : null}
          </div>
          {r.dismissible === false ? null : (
          <T.Close
            aria-label="Close"
            className={cn(
              "absolute top-2.5 right-2.5 inline-flex size-7 items-center justify-center rounded-md text-muted-foreground",
              "hover:bg-accent hover:text-foreground [&_svg]:size-3.5",
              focusRing,
            )}
          >
            <X aria-hidden="true" />
          </T.Close>
          )}
        </T.Root>
      ))}
      <T.Viewport className={cn("fixed z-[100] flex flex-col gap-2 outline-none", className)} style={style} />
    </T.Provider>
  );
}

export function resetToastsForTests(): void {
  publish([]);
}
