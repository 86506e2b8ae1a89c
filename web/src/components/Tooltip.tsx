import type { ReactNode } from "react";
import { Tooltip as T } from "radix-ui";
import { cn } from "./cn";

export const TOOLTIP_DELAY_MS = 300;

// A tooltip holds only text: it closes as soon as the pointer leaves its button, so a pointer
// that jumps to the next button gets that one's tooltip (a hoverable tooltip would wait for the
// pointer to settle on its way to it and hold the next one back).
export function TooltipProvider({ children, delayDuration = TOOLTIP_DELAY_MS }: { children: ReactNode; delayDuration?: number }) {
  return (
    <T.Provider delayDuration={delayDuration} disableHoverableContent>
      {children}
    </T.Provider>
  );
}

export interface TooltipProps {
  content: ReactNode;
  children: ReactNode;
  side?: "top" | "right" | "bottom" | "left";
  // Keyboard shortcut shown beside the text, as "Ctrl+Shift+2".
  shortcut?: string;
  open?: boolean;
}

export function Tooltip({ content, children, side = "top", shortcut, open }: TooltipProps) {
  return (
    <T.Root open={open}>
      <T.Trigger asChild>{children}</T.Trigger>
      <T.Portal>
        <T.Content
          side={side}
          sideOffset={6}
          collisionPadding={6}
          // A window cut to its page's outline keeps the tooltip in it; a long one wraps in the room
          // the window leaves it.
          data-window-outline=""
          className={cn(
            "pointer-events-none z-50 flex max-w-(--radix-tooltip-content-available-width) items-center gap-2 rounded-md bg-foreground px-2 py-1 text-xs font-medium text-background shadow-md",
            "data-[state=delayed-open]:animate-in-fade",
          )}
        >
          {content}
          {shortcut ? <kbd className="font-sans text-[0.6875rem] text-background/65">{shortcut}</kbd> : null}
        </T.Content>
      </T.Portal>
    </T.Root>
  );
}
