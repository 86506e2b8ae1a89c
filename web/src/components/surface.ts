import { cn } from "./cn";

// The floating surfaces of menus, popovers and dialogs share one look.
export const floatingSurface = cn(
  "z-50 rounded-xl border border-border bg-popover text-popover-foreground shadow-lg shadow-black/10",
  "data-[state=open]:animate-in-pop data-[state=closed]:animate-out-fade",
);
