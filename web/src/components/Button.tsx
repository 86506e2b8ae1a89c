import { forwardRef, type ButtonHTMLAttributes } from "react";
import { Slot } from "radix-ui";
import { cn, focusRing } from "./cn";
import { Spinner } from "./Spinner";

export type ButtonVariant = "primary" | "secondary" | "outline" | "ghost" | "destructive";
// Every size is at least 28 px high, the smallest hit target of the floating windows.
export type ButtonSize = "sm" | "md" | "lg";

export const buttonVariants: Record<ButtonVariant, string> = {
  primary: "bg-primary text-primary-foreground shadow-sm shadow-primary/25 hover:bg-primary/90 active:bg-primary/85",
  secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/75 active:bg-secondary/60",
  outline: "border border-border bg-card text-foreground shadow-xs hover:bg-accent hover:text-accent-foreground",
  ghost: "text-foreground hover:bg-accent hover:text-accent-foreground active:bg-accent/80",
  destructive: "bg-destructive text-destructive-foreground shadow-sm shadow-destructive/25 hover:bg-destructive/90",
};

export const buttonSizes: Record<ButtonSize, string> = {
  sm: "h-7 gap-1.5 rounded-md px-2.5 text-xs [&_svg]:size-3.5",
  md: "h-9 gap-2 rounded-lg px-3.5 text-sm [&_svg]:size-4",
  lg: "h-11 gap-2 rounded-lg px-5 text-[0.9375rem] [&_svg]:size-[1.125rem]",
};

export const buttonBase = cn(
  "relative inline-flex shrink-0 select-none items-center justify-center font-medium whitespace-nowrap",
  "transition-[background-color,color,box-shadow,transform] duration-150 active:scale-[0.98]",
  "disabled:pointer-events-none disabled:opacity-50 [&_svg]:shrink-0",
  focusRing,
);

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: ButtonSize;
  // Work under way: the button keeps its width, shows a spinner and takes no clicks.
  busy?: boolean;
  // Renders the single child (a link, say) with the button's look.
  asChild?: boolean;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = "primary", size = "md", busy = false, asChild = false, className, children, disabled, type, ...rest },
  ref,
) {
  const classes = cn(buttonBase, buttonVariants[variant], buttonSizes[size], busy && "cursor-progress", className);
  if (asChild) {
    return (
      <Slot.Root ref={ref} className={classes} {...rest}>
        {children}
      </Slot.Root>
    );
  }
  return (
    <button
      ref={ref}
      type={type ?? "button"}
      className={classes}
      disabled={disabled || busy}
      aria-busy={busy || undefined}
      {...rest}
    >
      {busy ? (
        <>
          <span className="invisible inline-flex items-center gap-[inherit]">{children}</span>
          <span className="absolute inset-0 inline-flex items-center justify-center">
            <Spinner label="" size={size === "sm" ? "sm" : "md"} />
          </span>
        </>
      ) : (
        children
      )}
    </button>
  );
});
