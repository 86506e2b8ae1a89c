// What both cloud libraries share: the placeholders while the first page loads, the empty state,
// the notice of a stale list, "Loading more…", and the confirmation dialog of a delete.
import { useState, type ReactNode } from "react";
import { TriangleAlert } from "lucide-react";
import { Button, Dialog, DialogContent, EmptyState, Spinner } from "../../../components";
import type { ListState } from "./cloudList";

export function LoadingCards({ label, aspect }: { label: string; aspect: string }) {
  return (
    <div role="status" aria-label={label} className="grid grid-cols-[repeat(auto-fill,minmax(240px,1fr))] gap-4">
      {[0, 1, 2].map((i) => (
        <div key={i} aria-hidden="true" className="flex flex-col gap-2">
          <div className={`${aspect} w-full animate-pulse rounded-xl bg-muted`} />
          <div className="h-4 w-2/3 animate-pulse rounded bg-muted" />
          <div className="h-3 w-1/3 animate-pulse rounded bg-muted" />
        </div>
      ))}
    </div>
  );
}

// The list body for each state; the grid itself comes from the caller.
export function LibraryBody<T>({
  state,
  kind,
  loadingLabel,
  aspect,
  empty,
  children,
}: {
  state: ListState<T>;
  kind: "recordings" | "screenshots";
  loadingLabel: string;
  aspect: string;
  empty: ReactNode;
  children: ReactNode;
}) {
  if (state.items.length === 0) {
    if (state.status === "loading" || state.status === "idle") return <LoadingCards label={loadingLabel} aspect={aspect} />;
    if (state.status === "failed") return <LoadingCards label={loadingLabel} aspect={aspect} />;
    return <>{empty}</>;
  }
  return (
    <div data-list-status={state.status} className="flex flex-col gap-3">
      {state.status === "ready" && state.error ? (
        <p role="status" className="flex items-center gap-2 rounded-lg border border-warning/30 bg-warning/10 px-3 py-2 text-sm text-foreground">
          <TriangleAlert aria-hidden="true" className="size-4 shrink-0 text-warning" />
          {state.error}
        </p>
      ) : null}
      {children}
      {state.isLoadingMore ? (
        <p className="flex items-center justify-center gap-2 py-3 text-sm text-muted-foreground">
          <Spinner size="sm" label="" />
          Loading more {kind}…
        </p>
      ) : null}
    </div>
  );
}

export function LibraryEmpty({ icon, title, action, onAction, disabled }: { icon: ReactNode; title: string; action: string; onAction: () => void; disabled: boolean }) {
  return (
    <EmptyState
      icon={icon}
      title={title}
      className="rounded-2xl border border-dashed border-border"
      action={
        <Button onClick={onAction} disabled={disabled}>
          {action}
        </Button>
      }
    />
  );
}

// "Delete recording?" or "Delete screenshot?": closes once the delete went through.
export function DeleteDialog({
  noun,
  name,
  busy,
  onCancel,
  onConfirm,
}: {
  noun: "recording" | "screenshot";
  name: string | null;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog open={name !== null} onOpenChange={(open) => (open ? undefined : onCancel())}>
      <DialogContent
        title={`Delete ${noun}?`}
        description={`This will permanently delete ${name ?? ""}. This cannot be undone.`}
        hideClose
        footer={
          <>
            <Button variant="outline" onClick={onCancel}>
              Keep {noun}
            </Button>
            <Button variant="destructive" busy={busy} onClick={onConfirm}>
              Delete {noun}
            </Button>
          </>
        }
      />
    </Dialog>
  );
}

// The rename field: the current name, selected when focused, at most 120 characters.
export function RenameDialog({
  current,
  placeholder,
  onCancel,
  onSave,
}: {
  current: string | null;
  placeholder: string;
  onCancel: () => void;
  onSave: (name: string) => Promise<void>;
}) {
  const [value, setValue] = useState(current ?? "");
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    try {
      await onSave(value);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={current !== null} onOpenChange={(open) => (open ? undefined : onCancel())}>
      <DialogContent
        title="Rename recording"
        footer={
          <>
            <Button variant="outline" onClick={onCancel}>
              Cancel
            </Button>
            <Button type="submit" form="rename-recording" busy={busy}>
              Save
            </Button>
          </>
        }
      >
        <form
          id="rename-recording"
          onSubmit={(e) => {
            e.preventDefault();
            void save();
          }}
        >
          <input
            aria-label="Recording name"
            autoFocus
            maxLength={120}
            value={value}
            placeholder={placeholder}
            onChange={(e) => setValue(e.target.value)}
            onFocus={(e) => e.currentTarget.select()}
            className="h-10 w-full rounded-lg border border-input bg-background px-3 text-sm outline-none focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/40"
          />
        </form>
      </DialogContent>
    </Dialog>
  );
}
