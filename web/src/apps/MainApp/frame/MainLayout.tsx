import type { ReactNode } from "react";
import { cn } from "../../../components";

// A page of the main layout: title, header actions, and content that leaves room for the bar.
export function PageScaffold({ title, actions, narrow, children }: { title: string; actions?: ReactNode; narrow: boolean; children: ReactNode }) {
  return (
    <div data-scroll-root="" className="h-full overflow-y-auto">
      <div className={cn("mx-auto flex w-full flex-col gap-5 px-5 pt-6 pb-28 sm:px-8", narrow ? "max-w-2xl" : "max-w-6xl")}>
        <div className="flex min-h-9 flex-wrap items-center justify-between gap-3">
          <h1 className="font-heading text-3xl font-bold">{title}</h1>
          {actions ? <div className="flex max-w-full flex-wrap items-center justify-end gap-2">{actions}</div> : null}
        </div>
        {children}
      </div>
    </div>
  );
}

// A signed-out page with a "Back" button (local libraries and their settings).
export function BackPage({ title, onBack, actions, children }: { title: string; onBack: () => void; actions?: ReactNode; children: ReactNode }) {
  return (
    <div className="h-full overflow-y-auto">
      <div className="mx-auto flex w-full max-w-4xl flex-col gap-5 px-5 py-6 sm:px-8">
        <div className="flex flex-wrap items-center justify-between gap-3">
          <h1 className="font-heading text-3xl font-bold">{title}</h1>
          <div className="flex max-w-full flex-wrap items-center justify-end gap-2">
            {actions}
            <button type="button" onClick={onBack} className="text-sm font-medium text-muted-foreground hover:text-foreground">
              Back
            </button>
          </div>
        </div>
        {children}
      </div>
    </div>
  );
}
