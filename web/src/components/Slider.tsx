import { Slider as S } from "radix-ui";
import { cn, focusRing } from "./cn";

export interface SliderProps {
  value: number;
  min: number;
  max: number;
  step: number;
  onValueChange: (value: number) => void;
  onValueCommit?: (value: number) => void;
  "aria-label": string;
  // The value as read out and shown beside the label ("40%", "2.0×").
  valueText?: string;
  label?: string;
  disabled?: boolean;
  className?: string;
}

// One value on a track; with a label, the label and the shown value sit above the track.
export function Slider({ value, min, max, step, onValueChange, onValueCommit, valueText, label, disabled, className, ...rest }: SliderProps) {
  const track = (
    <S.Root
      value={[value]}
      min={min}
      max={max}
      step={step}
      disabled={disabled}
      onValueChange={(v) => onValueChange(v[0]!)}
      onValueCommit={onValueCommit ? (v) => onValueCommit(v[0]!) : undefined}
      className={cn("relative flex h-5 w-full touch-none select-none items-center data-[disabled]:opacity-50", !label && className)}
    >
      <S.Track className="relative h-1.5 grow overflow-hidden rounded-full bg-muted">
        <S.Range className="absolute h-full bg-primary" />
      </S.Track>
      <S.Thumb
        aria-label={rest["aria-label"]}
        aria-valuetext={valueText}
        className={cn("block size-4 rounded-full border border-primary/60 bg-card shadow-sm shadow-black/20 transition-transform hover:scale-110", focusRing)}
      />
    </S.Root>
  );
  if (!label) return track;
  return (
    <div className={cn("flex flex-col gap-1.5", className)}>
      <div className="flex items-center justify-between text-sm">
        <span className="font-medium">{label}</span>
        {valueText ? <span className="tabular-nums text-muted-foreground">{valueText}</span> : null}
      </div>
      {track}
    </div>
  );
}
