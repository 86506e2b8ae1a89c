import type { ReactNode } from "react";
import { UpdateBadge } from "../views/Update";

// The title bar and the view below it. The window manager keeps its own decorations; the bar is
// still the page's drag region inside them.
export function WindowFrame({ children }: { children: ReactNode }) {
  return (
    <main data-app="MainApp" className="flex h-screen flex-col bg-background text-foreground">
      <header
        data-drag-region=""
        className="grid h-10 shrink-0 grid-cols-[1fr_auto_1fr] items-center border-b border-border bg-sidebar/60 px-3 select-none"
      >
        <div />
        <span className="text-[13px] font-semibold tracking-tight max-[520px]:hidden">Quillo</span>
        <div className="flex justify-end">
          <UpdateBadge />
        </div>
      </header>
      <div className="relative min-h-0 flex-1">{children}</div>
    </main>
  );
}

export function LoadingView() {
  return (
    <div role="status" aria-label="Loading Quillo" className="flex h-full flex-col items-center justify-center gap-3 text-sm text-muted-foreground">
      <div aria-hidden="true" className="size-10 animate-pulse rounded-xl bg-muted" />
      <span>Opening Quillo…</span>
    </div>
  );
}
