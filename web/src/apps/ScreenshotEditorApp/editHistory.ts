// Undo and redo over whole edit states: at most 100 earlier states, a step equal to the present
// one (as JSON text) is not recorded, a new step clears what was undone.
import type { EditState } from "./editDocument";

export const HISTORY_LIMIT = 100;

export interface History {
  past: EditState[];
  present: EditState;
  future: EditState[];
}

export const startHistory = (present: EditState): History => ({ past: [], present, future: [] });

export function commit(h: History, next: EditState, limit = HISTORY_LIMIT): History {
  if (JSON.stringify(next) === JSON.stringify(h.present)) return h;
  const past = [...h.past, h.present];
  if (past.length > limit) past.splice(0, past.length - limit);
  return { past, present: next, future: [] };
}

export function undo(h: History): History {
  if (h.past.length === 0) return h;
  return { past: h.past.slice(0, -1), present: h.past[h.past.length - 1]!, future: [h.present, ...h.future] };
}

export function redo(h: History): History {
  if (h.future.length === 0) return h;
  return { past: [...h.past, h.present], present: h.future[0]!, future: h.future.slice(1) };
}
