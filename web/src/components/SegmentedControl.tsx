import type { ReactNode } from "react";
import { ToggleGroup } from "radix-ui";
import { cn, focusRing } from "./cn";

export interface SegmentedOption<T extends string> {
  value: T;
  label: ReactNode;
  icon?: ReactNode;
  disabled?: boolean;
}

export interface SegmentedControlProps<T extends string> {
  value: T;
  onValueChange: (value: T) => void;
  options: ReadonlyArray<SegmentedOption<T>>;
  "aria-label": string;
  size?: "sm" | "md";
  className?: string;
}

// The look of a segment row, shared with the tab set: the chosen segment ("on" for a toggle
// group, "active" for a tab) stands out as a card.
export const segmentRowClass = "items-center gap-0.5 rounded-lg bg-muted p-0.5";
export function segmentClass(size: "sm" | "md"): string {
  return cn(
    "inline-flex items-center justify-center gap-1.5 rounded-md font-medium text-muted-foreground transition-colors duration-150",
    "hover:text-foreground disabled:pointer-events-none disabled:opacity-50 [&_svg]:shrink-0",
    "data-[state=on]:bg-card data-[state=on]:text-foreground data-[state=on]:shadow-sm data-[state=on]:shadow-black/10",
    "data-[state=active]:bg-card data-[state=active]:text-foreground data-[state=active]:shadow-sm data-[state=active]:shadow-black/10",
    size === "sm" ? "h-7 px-2.5 text-xs [&_svg]:size-3.5" : "h-8 px-3 text-sm [&_svg]:size-4",
    focusRing,
    "focus-visible:ring-offset-0",
  );
}

// One choice out of a few, always one chosen: a click on the chosen segment keeps it.
export function SegmentedControl<T extends string>({
  value,
  onValueChange,
  options,
  size = "md",
  className,
  ...rest
}: SegmentedControlProps<T>) {
  return (
    <ToggleGroup.Root
      type="single"
      value={value}
      onValueChange={(v: string) => {
        if (v) onValueChange(v as T);
      }}
      aria-label={rest["aria-label"]}
      className={cn("inline-flex w-fit", segmentRowClass, className)}
    >
      {options.map((o) => (
        <ToggleGroup.Item
          key={o.value}
          value={o.value}
          disabled={o.disabled}
          className={segmentClass(size)}
        >
          {o.icon}
          {o.label}
        </ToggleGroup.Item>
      ))}
    </ToggleGroup.Root>
  );
}
