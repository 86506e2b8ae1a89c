// Mounted once by the editor page: automation calls act on the editor's latest state and
// operations, which the page hands over afresh on every update.
import { useEffect, useRef } from "react";
import type { EditorOperations, EditorSnapshot } from "./editorAutomation";
import { startMcpBridge } from "./mcpBridge";
import { realClock } from "./mcpTools";
import { PreviewRenderer } from "./previewSurface";

export function McpBridge({ snapshot, operations }: { snapshot: () => EditorSnapshot; operations: EditorOperations }) {
  const latest = useRef({ snapshot, operations });
  latest.current = { snapshot, operations };
  useEffect(() => {
    // The surface and the decoder live as long as the page.
    const preview = new PreviewRenderer();
    return startMcpBridge({
      snapshot: () => latest.current.snapshot(),
      operations: () => latest.current.operations,
      renderPreview: (take, edits, timeMs) => preview.render(take, edits, timeMs),
      clock: realClock,
    });
  }, []);
  return null;
}
