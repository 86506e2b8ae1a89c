import { useEffect, useState, useSyncExternalStore } from "react";
import { CircleAlert, CircleCheck, Download, LoaderCircle, RefreshCw } from "lucide-react";
import { Button, MenuItem, Tooltip, cn } from "../../../components";
import {
  BUILD_VERSION,
  downloadPercent,
  updateBadge,
  updateMenuItem,
  updateStore,
  watchDownloadProgress,
  type DownloadProgress,
  type UpdateMenuIcon,
  type UpdateState,
} from "../../../lib/updateStore";

// Subscribing is what starts the checks: the title bar renders the badge on every view.
export function useUpdateState(): UpdateState {
  const store = updateStore();
  return useSyncExternalStore(store.subscribe, store.getSnapshot);
}

// The download's progress while an install runs; cleared when it ends.
function useDownloadProgress(installing: boolean): DownloadProgress | null {
  const [progress, setProgress] = useState<DownloadProgress | null>(null);
  useEffect(() => {
    if (!installing) {
      setProgress(null);
      return;
    }
    return watchDownloadProgress(setProgress);
  }, [installing]);
  return progress;
}

export function UpdateBadge() {
  const state = useUpdateState();
  const badge = updateBadge(state);
  const percent = downloadPercent(useDownloadProgress(state.installState === "installing"));
  if (!badge) return <span data-update-badge="" className="min-w-0" />;
  return (
    <Tooltip content={badge.tooltip} side="bottom">
      <Button
        data-update-badge=""
        size="sm"
        variant={badge.outlined ? "outline" : "primary"}
        aria-label={badge.accessibleName}
        aria-busy={badge.loading || undefined}
        // Installing takes no second press, but the button stays focusable for its tooltip.
        aria-disabled={badge.loading || undefined}
        className={cn("h-7 min-w-[4.5rem] rounded-full tabular-nums", badge.loading && "cursor-progress")}
        onClick={() => {
          if (!badge.loading) void updateStore().installUpdate();
        }}
      >
        {badge.loading ? (
          <>
            <LoaderCircle aria-hidden="true" className="animate-spin" />
            <span data-update-progress="">{percent === null ? badge.label : `${percent}%`}</span>
          </>
        ) : (
          <>
            {badge.outlined ? <CircleAlert aria-hidden="true" className="text-destructive" /> : <Download aria-hidden="true" />}
            {badge.label}
          </>
        )}
      </Button>
    </Tooltip>
  );
}

const ICONS: Record<UpdateMenuIcon, React.ReactNode> = {
  spinner: <LoaderCircle aria-hidden="true" className="animate-spin" />,
  alert: <CircleAlert aria-hidden="true" />,
  download: <Download aria-hidden="true" />,
  check: <CircleCheck aria-hidden="true" />,
  refresh: <RefreshCw aria-hidden="true" />,
};

export function UpdateMenuItem() {
  const item = updateMenuItem(useUpdateState());
  const entry = (
    <MenuItem
      icon={ICONS[item.icon]}
      disabled={item.disabled}
      onSelect={(event) => {
        // The menu stays open so the outcome shows in the item itself.
        event.preventDefault();
        const store = updateStore();
        void (item.action === "install" ? store.installUpdate() : store.checkForUpdate());
      }}
    >
      <span data-update-item="">{item.label}</span>
    </MenuItem>
  );
  if (!item.tooltip) return entry;
  return (
    <Tooltip content={item.tooltip} side="right">
      <div>{entry}</div>
    </Tooltip>
  );
}

export const APP_VERSION = BUILD_VERSION;
