// The gradient backgrounds behind the framed video; colours are red, green, blue fractions.
import type { BackgroundPresetId } from "./editDocument";

export type Rgb = readonly [number, number, number];

export interface BackgroundPreset {
  id: BackgroundPresetId;
  name: string;
  top: Rgb;
  bottom: Rgb;
}

export const BACKGROUND_PRESETS: readonly BackgroundPreset[] = [
  { id: "midnight", name: "Midnight", top: [0.07, 0.08, 0.13], bottom: [0.13, 0.09, 0.19] },
  { id: "graphite", name: "Graphite", top: [0.2, 0.21, 0.23], bottom: [0.09, 0.09, 0.1] },
  { id: "ocean", name: "Ocean", top: [0.24, 0.47, 0.93], bottom: [0.1, 0.2, 0.52] },
  { id: "forest", name: "Forest", top: [0.2, 0.6, 0.45], bottom: [0.06, 0.28, 0.22] },
  { id: "sunset", name: "Sunset", top: [0.98, 0.69, 0.45], bottom: [0.86, 0.29, 0.43] },
  { id: "mist", name: "Mist", top: [0.94, 0.95, 0.97], bottom: [0.81, 0.84, 0.89] },
  { id: "white", name: "White", top: [1, 1, 1], bottom: [1, 1, 1] },
  { id: "black", name: "Black", top: [0, 0, 0], bottom: [0, 0, 0] },
];

export const DEFAULT_BACKGROUND_PRESET: BackgroundPresetId = "midnight";

export function backgroundPreset(id: string): BackgroundPreset {
  const preset = BACKGROUND_PRESETS.find((p) => p.id === id);
  if (!preset) throw new Error(`Unknown background preset: ${id}`);
  return preset;
}

function cssRgb([r, g, b]: Rgb): string {
  return `rgb(${r * 255} ${g * 255} ${b * 255})`;
}

export function presetSwatch(preset: BackgroundPreset): string {
  return `linear-gradient(to bottom, ${cssRgb(preset.top)}, ${cssRgb(preset.bottom)})`;
}
