import type { ReactNode } from "react";
import { cn } from "../../../components";

// The look every not-yet-built view of the main window shares, so each reads as what it will be.
export function ViewPlaceholder({ title, children, className }: { title: string; children?: ReactNode; className?: string }) {
  return (
    <div
      data-placeholder={title}
      className={cn("flex min-h-40 flex-col items-center justify-center gap-2 rounded-xl border border-dashed border-border p-6 text-center", className)}
    >
      <p className="text-sm font-medium">{title}</p>
      {children ? <div className="text-xs text-muted-foreground">{children}</div> : null}
    </div>
  );
}
