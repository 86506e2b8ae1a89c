import { cn } from "./cn";

// The floating surfaces of menus, popovers and dialogs share one look.
export const floatingSurface = cn(
  "z-50 rounded-xl border border-border bg-popover text-popover-foreground shadow-lg shadow-black/10",
  "data-[state=open]:animate-in-pop data-[state=closed]:animate-out-fade",
);

// The floating bars of the recorder windows: a compact row (or column) of controls over the screen.
export const floatingBar = cn(
  "flex items-center gap-1 rounded-2xl border border-border bg-popover/95 p-1.5 text-popover-foreground",
  "shadow-lg shadow-black/25 backdrop-blur-md",
);
