import { Progress } from "radix-ui";
import { cn } from "./cn";

export interface ProgressBarProps {
  // 0 to 100; null while the amount of work is not known yet.
  value: number | null;
  label?: string;
  // The label for assistive technology only, when the text is shown beside the bar already.
  labelHidden?: boolean;
  showPercent?: boolean;
  tone?: "primary" | "success" | "destructive";
  className?: string;
}

const TONES = { primary: "bg-primary", success: "bg-success", destructive: "bg-destructive" } as const;

export function ProgressBar({ value, label, labelHidden = false, showPercent = false, tone = "primary", className }: ProgressBarProps) {
  const clamped = value === null ? null : Math.max(0, Math.min(100, value));
  const percent = clamped === null ? null : Math.round(clamped);
  return (
    <div className={cn("flex flex-col gap-1.5", className)}>
      {(label && !labelHidden) || showPercent ? (
        <div className="flex items-baseline justify-between gap-3 text-xs">
          {label && !labelHidden ? <span className="font-medium">{label}</span> : <span />}
          {showPercent && percent !== null ? <span className="text-muted-foreground tabular-nums">{percent}%</span> : null}
        </div>
      ) : null}
      <Progress.Root
        value={clamped}
        aria-label={label}
        className="relative h-1.5 w-full overflow-hidden rounded-full bg-muted"
      >
        <Progress.Indicator
          className={cn(
            "h-full rounded-full transition-[width] duration-300 ease-out",
            TONES[tone],
            clamped === null && "absolute w-1/3 animate-progress-indeterminate",
          )}
          style={clamped === null ? undefined : { width: `${clamped}%` }}
        />
      </Progress.Root>
    </div>
  );
}
