import { Settings } from "lucide-react";
import { IconButton } from "../../../components";

// Stands in for the local search controls of a library header; its settings button is real.
export function LocalSearchControls({ onOpenSettings, label }: { onOpenSettings: () => void; label: string }) {
  return <IconButton label={label} icon={<Settings />} variant="outline" onClick={onOpenSettings} />;
}
