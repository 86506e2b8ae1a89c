import { ClipboardCopy } from "lucide-react";
import { Button, MenuItem } from "../../../components";

// Stands in for the debug-report copy action (a button, and an item that keeps the menu open).
export function DebugReportButton() {
  return (
    <Button variant="ghost" size="sm" disabled>
      <ClipboardCopy aria-hidden="true" />
      Copy debug report
    </Button>
  );
}

export function DebugReportMenuItem() {
  return (
    <MenuItem icon={<ClipboardCopy />} disabled onSelect={(e) => e.preventDefault()}>
      Copy debug report
    </MenuItem>
  );
}
