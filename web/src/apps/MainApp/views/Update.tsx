import { BUILD_VERSION } from "../../../lib/updateStore";
import { MenuItem } from "../../../components";
import { RefreshCw } from "lucide-react";

// Stand in for the update badge of the title bar and the update item of the account menu; the
// update store exists but the updater's page side does not yet.
export function UpdateBadge() {
  return <span data-update-badge="" className="min-w-0" />;
}

export function UpdateMenuItem() {
  return (
    <MenuItem icon={<RefreshCw />} disabled>
      Check for updates
    </MenuItem>
  );
}

export const APP_VERSION = BUILD_VERSION;
