import type { ReactNode } from "react";
import { Popover as P } from "radix-ui";
import { cn } from "./cn";
import { floatingSurface } from "./surface";

export const Popover = P.Root;
export const PopoverTrigger = P.Trigger;
export const PopoverClose = P.Close;
export const PopoverAnchor = P.Anchor;

export function PopoverContent({
  children,
  className,
  side = "bottom",
  align = "center",
}: {
  children: ReactNode;
  className?: string;
  side?: "top" | "right" | "bottom" | "left";
  align?: "start" | "center" | "end";
}) {
  return (
    <P.Portal>
      <P.Content
        // Focus goes into the popover, not onto its first button.
        onOpenAutoFocus={(e) => {
          e.preventDefault();
          (e.currentTarget as HTMLElement | null)?.focus();
        }}
        side={side} align={align} sideOffset={8} collisionPadding={8} className={cn(floatingSurface, "w-72 p-4 outline-none", className)}>
        {children}
      </P.Content>
    </P.Portal>
  );
}
