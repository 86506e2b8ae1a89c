// Dragging a file out of a window: the press has to travel this far before the drag starts, and
// the native drag that the desktop answers once the file was dropped or the drag given up.
import { invoke } from "../shell";

// Pixels the pointer moves with the primary button held before a press becomes a drag.
export const DRAG_START_DISTANCE = 6;

export type FileDragResult = "dropped" | "cancelled";

export function dragDistanceReached(from: { x: number; y: number }, to: { x: number; y: number }): boolean {
  return Math.hypot(to.x - from.x, to.y - from.y) >= DRAG_START_DISTANCE;
}

// Drags the files (paths the desktop prepared, inside its drag cache or screenshot library) out
// of this window as a copy; the icon is an image file shown under the pointer (the first file
// when none is given).
export async function startFileDrag(paths: string[], icon?: string): Promise<FileDragResult> {
  const answer = await invoke<{ result: FileDragResult }>("shell:drag.start_drag", {
    item: paths,
    icon: icon ?? null,
    mode: "copy",
  });
  return answer.result;
}
