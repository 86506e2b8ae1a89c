// "Effects": output size, background, framing, cursor and motion, applied to the preview at once.
import { Check } from "lucide-react";
import { cn, focusRing, SegmentedControl, Slider, Switch, Tooltip } from "../../components";
import { BACKGROUND_PRESETS, presetSwatch } from "./backgroundPresets";
import type { EffectSettings, OutputAspect } from "./editDocument";

const SIZES: { value: OutputAspect; label: string }[] = [
  { value: "source", label: "Original" },
  { value: "16:9", label: "16:9" },
  { value: "1:1", label: "1:1" },
  { value: "9:16", label: "9:16" },
];

export interface EffectsPanelProps {
  effects: EffectSettings;
  onChange(effects: EffectSettings): void;
}

export function EffectsPanel({ effects, onChange }: EffectsPanelProps) {
  const set = <K extends keyof EffectSettings>(group: K, patch: Partial<EffectSettings[K]>) => onChange({ ...effects, [group]: { ...effects[group], ...patch } });
  const bg = effects.background;
  return (
    <div data-testid="effects-panel" className="flex flex-col gap-4">
      <h2 className="font-heading text-sm font-bold">Effects</h2>
      <div className="flex flex-col gap-1.5">
        <span className="text-sm font-medium">Size</span>
        <SegmentedControl aria-label="Size" size="sm" value={effects.output.aspect} options={SIZES} onValueChange={(aspect) => set("output", { aspect })} />
      </div>
      <div className="flex flex-col gap-1.5">
        <span className="text-sm font-medium">Background</span>
        <div role="radiogroup" aria-label="Background" className="flex flex-wrap gap-1">
          {BACKGROUND_PRESETS.map((p) => (
            <Tooltip key={p.id} content={p.name}>
              <button
                type="button"
                role="radio"
                aria-checked={bg.preset === p.id}
                aria-label={p.name}
                onClick={() => set("background", { preset: p.id })}
                className={cn(
                  "flex size-7 items-center justify-center rounded-md border border-border shadow-xs transition-transform hover:scale-105",
                  bg.preset === p.id && "ring-2 ring-primary ring-offset-1 ring-offset-card",
                  focusRing,
                )}
                style={{ backgroundImage: presetSwatch(p) }}
              >
                {bg.preset === p.id ? <Check aria-hidden="true" className="size-3.5 text-white mix-blend-difference" /> : null}
              </button>
            </Tooltip>
          ))}
        </div>
      </div>
      <Slider
        label="Background padding"
        aria-label="Background padding"
        min={0}
        max={0.25}
        step={0.01}
        value={bg.padding}
        valueText={`${Math.round(bg.padding * 100)}%`}
        onValueChange={(padding) => set("background", { padding })}
      />
      <Slider
        label="Corner radius"
        aria-label="Corner radius"
        min={0}
        max={48}
        step={1}
        value={bg.cornerRadius}
        valueText={`${Math.round(bg.cornerRadius)} px`}
        onValueChange={(cornerRadius) => set("background", { cornerRadius })}
      />
      <Slider
        label="Shadow"
        aria-label="Shadow"
        min={0}
        max={1}
        step={0.05}
        value={bg.shadow}
        valueText={`${Math.round(bg.shadow * 100)}%`}
        onValueChange={(shadow) => set("background", { shadow })}
      />
      <Slider
        label="Cursor size"
        aria-label="Cursor size"
        min={0.8}
        max={3}
        step={0.1}
        value={effects.cursor.size}
        valueText={`${effects.cursor.size.toFixed(1)}×`}
        onValueChange={(size) => set("cursor", { size })}
      />
      <Switch label="Click ripples" checked={effects.clicks.ripple} onCheckedChange={(ripple) => set("clicks", { ripple })} />
      <Switch label="Motion blur" checked={effects.camera.motionBlur} onCheckedChange={(motionBlur) => set("camera", { motionBlur })} />
    </div>
  );
}
