import { useId, type ReactNode } from "react";
import { Switch as S } from "radix-ui";
import { cn, focusRing } from "./cn";

export interface SwitchProps {
  checked?: boolean;
  defaultChecked?: boolean;
  onCheckedChange?: (checked: boolean) => void;
  disabled?: boolean;
  label?: ReactNode;
  description?: ReactNode;
  id?: string;
  className?: string;
  "aria-label"?: string;
}

export function Switch({ label, description, id, className, ...rest }: SwitchProps) {
  const auto = useId();
  const switchId = id ?? auto;
  const control = (
    <S.Root
      id={switchId}
      className={cn(
        "peer relative inline-flex h-6 w-10 shrink-0 cursor-pointer items-center rounded-full border border-transparent p-0.5",
        "bg-input transition-colors duration-150 dark:bg-muted-foreground/30 data-[state=checked]:bg-primary",
        "disabled:cursor-not-allowed disabled:opacity-50",
        focusRing,
        !label && className,
      )}
      {...rest}
    >
      <S.Thumb
        className={cn(
          "block size-[1.125rem] rounded-full bg-white shadow-sm shadow-black/20 transition-transform duration-150",
          "data-[state=checked]:translate-x-4",
        )}
      />
    </S.Root>
  );
  if (!label) return control;
  return (
    <div className={cn("flex min-h-7 items-center justify-between gap-4", className)}>
      <label htmlFor={switchId} className="flex cursor-pointer flex-col gap-0.5">
        <span className="text-sm font-medium">{label}</span>
        {description ? <span className="text-xs text-muted-foreground">{description}</span> : null}
      </label>
      {control}
    </div>
  );
}
