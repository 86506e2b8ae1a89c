import type { SyntheticEvent } from "react";
import { AppWindow, Crop, Monitor } from "lucide-react";
import { Button, SegmentedControl, cn } from "../../components";
import { CancelSelectionButton } from "./CaptureSelectionFrame";
import { modeBarStyle, type BarPosition, type PickerMode } from "./pickerRules";

export interface CaptureModeBarProps {
  mode: PickerMode;
  position: BarPosition;
  busy: boolean;
  onModeChange: (mode: PickerMode) => void;
  onFullScreen: () => void;
  onCancel: () => void;
}

const stop = (e: SyntheticEvent) => e.stopPropagation();

export function CaptureModeBar({ mode, position, busy, onModeChange, onFullScreen, onCancel }: CaptureModeBarProps) {
  const { style, vertical } = modeBarStyle(position);
  return (
    <div
      role="toolbar"
      aria-label="Capture mode"
      aria-orientation={vertical ? "vertical" : "horizontal"}
      data-bar-position={position}
      className={cn(
        "pointer-events-auto absolute flex items-center gap-1.5 rounded-2xl border border-border bg-popover/90 p-1.5 text-popover-foreground",
        "shadow-xl shadow-black/40 backdrop-blur-md",
        vertical ? "flex-col overflow-y-auto" : "flex-row flex-wrap justify-center",
      )}
      style={{ ...style, cursor: "default" }}
      onPointerDown={stop}
      onClick={stop}
    >
      <SegmentedControl<PickerMode>
        aria-label="Capture area"
        value={mode}
        onValueChange={(v) => {
          if (!busy) onModeChange(v);
        }}
        className={cn(vertical && "flex-col")}
        options={[
          { value: "region", label: "Area", icon: <Crop aria-hidden="true" />, disabled: busy },
          { value: "window", label: "Window", icon: <AppWindow aria-hidden="true" />, disabled: busy },
        ]}
      />
      <Button variant="secondary" size="md" disabled={busy} onClick={onFullScreen}>
        <Monitor aria-hidden="true" />
        Full screen
      </Button>
      <CancelSelectionButton busy={busy} onCancel={onCancel} />
    </div>
  );
}
