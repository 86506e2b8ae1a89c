import type { ReactNode } from "react";
import { Tabs as T } from "radix-ui";
import { cn, focusRing } from "./cn";

export interface TabOption<T extends string> {
  value: T;
  label: ReactNode;
  icon?: ReactNode;
}

export interface TabsProps<T extends string> {
  value: T;
  onValueChange: (value: T) => void;
  tabs: ReadonlyArray<TabOption<T>>;
  "aria-label": string;
  className?: string;
  children: ReactNode;
}

// A tab set: the tab list looks like the segmented control and fills its row; each panel is a
// TabPanel with the tab's value.
export function Tabs<T extends string>({ value, onValueChange, tabs, className, children, ...rest }: TabsProps<T>) {
  return (
    <T.Root value={value} onValueChange={(v) => onValueChange(v as T)} className={cn("flex min-h-0 flex-col", className)}>
      <T.List aria-label={rest["aria-label"]} className="grid auto-cols-fr grid-flow-col gap-0.5 rounded-lg bg-muted p-0.5">
        {tabs.map((t) => (
          <T.Trigger
            key={t.value}
            value={t.value}
            className={cn(
              "inline-flex h-8 items-center justify-center gap-1.5 rounded-md px-3 text-sm font-medium text-muted-foreground",
              "transition-colors duration-150 hover:text-foreground [&_svg]:size-4 [&_svg]:shrink-0",
              "data-[state=active]:bg-card data-[state=active]:text-foreground data-[state=active]:shadow-sm data-[state=active]:shadow-black/10",
              focusRing,
              "focus-visible:ring-offset-0",
            )}
          >
            {t.icon}
            {t.label}
          </T.Trigger>
        ))}
      </T.List>
      {children}
    </T.Root>
  );
}

export function TabPanel({ value, className, children }: { value: string; className?: string; children: ReactNode }) {
  return (
    <T.Content value={value} className={cn("min-h-0 outline-none", className)}>
      {children}
    </T.Content>
  );
}
