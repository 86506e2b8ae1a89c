import { forwardRef, type ButtonHTMLAttributes, type ReactNode } from "react";
import { cn } from "./cn";
import { buttonBase, buttonVariants, type ButtonVariant } from "./Button";
import { Spinner } from "./Spinner";
import { Tooltip } from "./Tooltip";

export type IconButtonSize = "sm" | "md" | "lg";
// 28 px is the smallest hit target of the floating windows.
const SIZES: Record<IconButtonSize, string> = {
  sm: "size-7 rounded-md [&_svg]:size-3.5",
  md: "size-9 rounded-lg [&_svg]:size-4",
  lg: "size-11 rounded-lg [&_svg]:size-5",
};

export interface IconButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "aria-label" | "children"> {
  // Names the button for assistive technology and is its tooltip.
  label: string;
  icon: ReactNode;
  variant?: ButtonVariant;
  size?: IconButtonSize;
  shortcut?: string;
  tooltipSide?: "top" | "right" | "bottom" | "left";
  busy?: boolean;
  // A toggle's state ("pressed").
  pressed?: boolean;
  // Off where the label is obvious and focus lands on the button by itself (a dialog's close).
  tooltip?: boolean;
}

export const IconButton = forwardRef<HTMLButtonElement, IconButtonProps>(function IconButton(
  { label, icon, variant = "ghost", size = "md", shortcut, tooltipSide, busy = false, pressed, tooltip = true, className, disabled, type, ...rest },
  ref,
) {
  const button = (
    <button
      ref={ref}
      type={type ?? "button"}
      aria-label={label}
      aria-pressed={pressed}
      aria-busy={busy || undefined}
      disabled={disabled || busy}
      className={cn(
        buttonBase,
        buttonVariants[variant],
        SIZES[size],
        "p-0",
        pressed && "bg-accent text-accent-foreground",
        className,
      )}
      {...rest}
    >
      {busy ? <Spinner label="" size={size === "lg" ? "lg" : "sm"} /> : icon}
    </button>
  );
  if (!tooltip) return button;
  return (
    <Tooltip content={label} shortcut={shortcut} side={tooltipSide}>
      {button}
    </Tooltip>
  );
});
