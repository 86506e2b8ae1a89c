// "Zoom block": the selected block's times, its zoom and focus, and deleting it.
import { Trash2 } from "lucide-react";
import { Button, Slider } from "../../components";
import type { OutputAspect, ZoomBlock } from "./editDocument";
import { blockSummary, type BlockChange } from "./editOperations";
import { FocusPicker } from "./FocusPicker";

export interface BlockInspectorProps {
  block: ZoomBlock;
  sourceAspect: number;
  outputAspect: OutputAspect;
  frameVersion: number;
  drawFrame(canvas: HTMLCanvasElement): void;
  onChange(change: BlockChange): void;
  onDelete(): void;
}

export function BlockInspector({ block, sourceAspect, outputAspect, frameVersion, drawFrame, onChange, onDelete }: BlockInspectorProps) {
  return (
    <div data-testid="block-inspector" className="flex flex-col gap-4">
      <div>
        <h2 className="font-heading text-sm font-bold">Zoom block</h2>
        <p className="text-xs tabular-nums text-muted-foreground">{blockSummary(block)}</p>
      </div>
      <Slider
        label="Zoom"
        aria-label="Zoom"
        min={1.1}
        max={4}
        step={0.1}
        value={block.scale}
        valueText={`${block.scale.toFixed(1)}×`}
        onValueChange={(scale) => onChange({ scale: Math.round(scale * 10) / 10 })}
      />
      <FocusPicker
        cx={block.cx}
        cy={block.cy}
        scale={block.scale}
        sourceAspect={sourceAspect}
        outputAspect={outputAspect}
        frameVersion={frameVersion}
        drawFrame={drawFrame}
        onChange={(cx, cy) => onChange({ cx, cy })}
      />
      <Button variant="outline" size="sm" className="self-start text-destructive hover:text-destructive" onClick={onDelete}>
        <Trash2 aria-hidden="true" />
        Delete zoom
      </Button>
    </div>
  );
}
