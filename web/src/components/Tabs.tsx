import type { ReactNode } from "react";
import { Tabs as T } from "radix-ui";
import { cn } from "./cn";
import { segmentClass, segmentRowClass, type SegmentedOption } from "./SegmentedControl";

export type TabOption<T extends string> = Omit<SegmentedOption<T>, "disabled">;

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
      <T.List aria-label={rest["aria-label"]} className={cn("grid auto-cols-fr grid-flow-col", segmentRowClass)}>
        {tabs.map((t) => (
          <T.Trigger key={t.value} value={t.value} className={segmentClass("md")}>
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
