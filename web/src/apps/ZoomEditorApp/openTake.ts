// Opening a take in the editor: its media and pointer events, then its saved edits (or automatic
// zooms when there are none), with the autosave baseline set to what was opened.
import type { EditAutosave } from "./editAutosave";
import { serializeEditDocument, type CutRange, type EditDocumentReading, type EffectSettings, type ZoomBlock } from "./editDocument";
import { commandTakeFiles, loadTake, type LoadedTake, type TakeFiles, type ZoomRecording } from "./takeLoader";
import { automaticZoomBlocks, clickList } from "./zoomEngine";

export interface OpenedTake {
  take: LoadedTake;
  durationMs: number;
  blocks: ZoomBlock[];
  cuts: CutRange[];
  effects: EffectSettings;
  reading: EditDocumentReading;
}

// The saved edits, or automatic zooms from the take's clicks when there are none; without usable
// saved edits the previous take's settings carry over.
export function editsFor(take: LoadedTake, reading: EditDocumentReading, currentEffects: EffectSettings): { blocks: ZoomBlock[]; cuts: CutRange[]; effects: EffectSettings } {
  const doc = reading.document;
  if (doc.kind === "present") return { blocks: doc.blocks, cuts: doc.cuts, effects: doc.effects };
  return { blocks: automaticZoomBlocks(clickList(take.events), currentEffects.zoom.intensity), cuts: [], effects: currentEffects };
}

// The take asked for, else the newest one.
export function chooseRecording(list: readonly ZoomRecording[], requestedId: string | null): ZoomRecording | null {
  if (requestedId) return list.find((r) => r.id === requestedId) ?? null;
  return list[0] ?? null;
}

export async function openTake(
  recording: ZoomRecording,
  autosave: EditAutosave,
  currentEffects: EffectSettings,
  files: TakeFiles = commandTakeFiles,
): Promise<OpenedTake> {
  const take = await loadTake(recording, files);
  try {
    const durationMs = take.geometry.durationSec * 1000;
    const reading = await autosave.load(recording.id, durationMs);
    const opened: OpenedTake = { take, durationMs, ...editsFor(take, reading, currentEffects), reading };
    autosave.loaded(recording.id, serializeEditDocument(opened.blocks, opened.cuts, opened.effects), reading);
    return opened;
  } catch (error) {
    take.release();
    throw error;
  }
}
