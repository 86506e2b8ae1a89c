import type { ReactNode } from "react";
import { Select as S } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";
import { cn, focusRing } from "./cn";
import { floatingSurface } from "./surface";

export interface SelectOption {
  value: string;
  label: ReactNode;
  // Shown after the label of an option that cannot be chosen.
  note?: ReactNode;
  disabled?: boolean;
}

export interface SelectProps {
  value: string | null;
  onValueChange: (value: string) => void;
  options: readonly SelectOption[];
  placeholder?: string;
  disabled?: boolean;
  "aria-label": string;
  className?: string;
}

export function Select({ value, onValueChange, options, placeholder, disabled, className, ...rest }: SelectProps) {
  return (
    <S.Root value={value ?? ""} onValueChange={onValueChange} disabled={disabled}>
      <S.Trigger
        aria-label={rest["aria-label"]}
        className={cn(
          "inline-flex h-9 min-w-0 items-center justify-between gap-2 rounded-lg border border-border bg-card px-3 text-sm shadow-xs",
          "hover:bg-accent disabled:pointer-events-none disabled:opacity-50 data-[placeholder]:text-muted-foreground",
          focusRing,
          className,
        )}
      >
        <span className="truncate">
          <S.Value placeholder={placeholder} />
        </span>
        <S.Icon asChild>
          <ChevronDown aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
        </S.Icon>
      </S.Trigger>
      <S.Portal>
        <S.Content position="popper" sideOffset={6} collisionPadding={8} className={cn(floatingSurface, "max-h-80 min-w-[var(--radix-select-trigger-width)] p-1")}>
          <S.Viewport>
            {options.map((o) => (
              <S.Item
                key={o.value}
                value={o.value}
                disabled={o.disabled}
                className={cn(
                  "relative flex min-h-8 cursor-default items-center gap-2 rounded-md py-1 pr-2 pl-7 text-sm outline-none select-none",
                  "data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[disabled]:opacity-50",
                )}
              >
                <S.ItemIndicator className="absolute left-2 inline-flex">
                  <Check aria-hidden="true" className="size-4" />
                </S.ItemIndicator>
                <S.ItemText>{o.label}</S.ItemText>
                {o.note ? <span className="ml-auto pl-3 text-xs text-muted-foreground">{o.note}</span> : null}
              </S.Item>
            ))}
          </S.Viewport>
        </S.Content>
      </S.Portal>
    </S.Root>
  );
}
