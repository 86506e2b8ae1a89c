import type { ReactNode } from "react";
import { DropdownMenu as M } from "radix-ui";
import { Check } from "lucide-react";
import { cn } from "./cn";
import { floatingSurface } from "./surface";

export const Menu = M.Root;
export const MenuTrigger = M.Trigger;
export const MenuGroup = M.Group;

export function MenuContent({
  children,
  align = "start",
  side = "bottom",
  className,
}: {
  children: ReactNode;
  align?: "start" | "center" | "end";
  side?: "top" | "right" | "bottom" | "left";
  className?: string;
}) {
  return (
    <M.Portal>
      <M.Content
        align={align}
        side={side}
        sideOffset={6}
        collisionPadding={8}
        data-window-outline=""
        className={cn(floatingSurface, "min-w-48 p-1", className)}
      >
        {children}
      </M.Content>
    </M.Portal>
  );
}

const itemBase = cn(
  "relative flex min-h-8 cursor-default items-center gap-2 rounded-md px-2 text-sm outline-none select-none",
  "data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground",
  "data-[disabled]:pointer-events-none data-[disabled]:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0",
);

export interface MenuItemProps {
  children: ReactNode;
  onSelect?: (event: Event) => void;
  icon?: ReactNode;
  shortcut?: string;
  destructive?: boolean;
  disabled?: boolean;
}

export function MenuItem({ children, onSelect, icon, shortcut, destructive, disabled }: MenuItemProps) {
  return (
    <M.Item
      onSelect={onSelect}
      disabled={disabled}
      className={cn(
        itemBase,
        destructive && "text-destructive data-[highlighted]:bg-destructive/10 data-[highlighted]:text-destructive",
      )}
    >
      {icon ? <span className="text-muted-foreground [[data-highlighted]_&]:text-current">{icon}</span> : null}
      <span className="flex-1">{children}</span>
      {shortcut ? <kbd className="ml-4 font-sans text-xs text-muted-foreground">{shortcut}</kbd> : null}
    </M.Item>
  );
}

export function MenuCheckboxItem({
  children,
  checked,
  onCheckedChange,
  disabled,
}: {
  children: ReactNode;
  checked: boolean;
  onCheckedChange: (checked: boolean) => void;
  disabled?: boolean;
}) {
  return (
    <M.CheckboxItem
      checked={checked}
      onCheckedChange={onCheckedChange}
      disabled={disabled}
      onSelect={(e) => e.preventDefault()}
      className={cn(itemBase, "pl-8")}
    >
      <M.ItemIndicator className="absolute left-2 inline-flex">
        <Check aria-hidden="true" />
      </M.ItemIndicator>
      {children}
    </M.CheckboxItem>
  );
}

export function MenuLabel({ children }: { children: ReactNode }) {
  return <M.Label className="px-2 pt-1.5 pb-1 text-xs font-medium text-muted-foreground">{children}</M.Label>;
}

export function MenuSeparator() {
  return <M.Separator className="-mx-1 my-1 h-px bg-border" />;
}
