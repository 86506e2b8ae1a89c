import type { ReactNode } from "react";
import { Dialog as D } from "radix-ui";
import { X } from "lucide-react";
import { cn } from "./cn";
import { IconButton } from "./IconButton";

export const Dialog = D.Root;
export const DialogTrigger = D.Trigger;
export const DialogClose = D.Close;

export interface DialogContentProps {
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
  // A dialog the user must answer (a confirmation) has no close button.
  hideClose?: boolean;
}

export function DialogContent({ title, description, children, footer, className, hideClose }: DialogContentProps) {
  return (
    <D.Portal>
      <D.Overlay className="fixed inset-0 z-50 bg-black/40 backdrop-blur-[2px] data-[state=open]:animate-in-fade data-[state=closed]:animate-out-fade" />
      <D.Content
        className={cn(
          "fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100vh-2rem)] w-[calc(100vw-2rem)] max-w-md -translate-x-1/2 -translate-y-1/2 flex-col",
          "rounded-2xl border border-border bg-popover text-popover-foreground shadow-2xl shadow-black/20 outline-none",
          "data-[state=open]:animate-in-pop data-[state=closed]:animate-out-fade",
          className,
        )}
        {...(description ? {} : { "aria-describedby": undefined })}
      >
        <div className="flex items-start gap-3 px-6 pt-5 pb-2">
          <div className="flex flex-1 flex-col gap-1.5">
            <D.Title className="font-heading text-xl leading-tight font-bold">{title}</D.Title>
            {description ? <D.Description className="text-sm text-muted-foreground">{description}</D.Description> : null}
          </div>
          {hideClose ? null : (
            <D.Close asChild>
              <IconButton label="Close" icon={<X />} size="sm" tooltip={false} className="-mt-0.5 -mr-2" />
            </D.Close>
          )}
        </div>
        {children ? <div className="overflow-y-auto px-6 py-2 text-sm">{children}</div> : null}
        {footer ? <div className="flex justify-end gap-2 px-6 pt-3 pb-5">{footer}</div> : null}
      </D.Content>
    </D.Portal>
  );
}
