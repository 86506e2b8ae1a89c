// The setup checklist's rows and their order, which follows the onboarding answer.
import type { Intent } from "../../../lib/intentRecord";

export type SetupRowKey = "camera" | "output" | "share";

export interface SetupRow {
  key: SetupRowKey;
  label: string;
  done: boolean;
  action: string | null;
}

export interface SetupInputs {
  includeCamera: boolean;
  setupItemsDone: readonly string[];
  folderChangedHere: boolean;
  productionActivatedAt: string | null;
}

export function setupRows(intent: Intent | null, v: SetupInputs): SetupRow[] {
  const rows: Record<SetupRowKey, SetupRow> = {
    camera: { key: "camera", label: "Camera", done: v.includeCamera, action: "Turn on" },
    output: {
      key: "output",
      label: "Screenshot folder",
      done: v.setupItemsDone.includes("default_output_set") || v.folderChangedHere,
      action: "Choose folder",
    },
    share: { key: "share", label: "First share or export", done: !!v.productionActivatedAt, action: null },
  };
  const order: SetupRowKey[] = intent === "screenshots" ? ["output", "camera", "share"] : ["camera", "output", "share"];
  return order.map((k) => rows[k]);
}
