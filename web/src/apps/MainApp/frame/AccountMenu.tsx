import { LogOut, Settings, Sparkles } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { cn, focusRing, MenuItem, MenuSeparator } from "../../../components";
import { floatingSurface } from "../../../components/surface";
import { DebugReportMenuItem, type CopyControl } from "../debugReport";
import { APP_VERSION, UpdateMenuItem } from "../views/Update";

// The account button and its menu, opening upward from the navigation bar.
export function AccountMenu({
  name,
  initial,
  onSettings,
  onSeeFeatures,
  onLogOut,
  triggerRef,
  debugCopy,
}: {
  name: string;
  initial: string;
  onSettings: () => void;
  onSeeFeatures: () => void;
  onLogOut: () => void;
  triggerRef: React.Ref<HTMLButtonElement>;
  debugCopy: CopyControl;
}) {
  return (
    <DropdownMenu.Root modal={false}>
      <DropdownMenu.Trigger asChild>
        <button
          ref={triggerRef}
          type="button"
          aria-label={name || "Account"}
          className={cn(
            "flex size-9 shrink-0 items-center justify-center rounded-full bg-primary text-sm font-semibold text-primary-foreground",
            "transition-transform hover:scale-105 active:scale-95",
            focusRing,
          )}
        >
          {initial}
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content side="top" align="start" sideOffset={8} collisionPadding={8} className={cn(floatingSurface, "w-72 p-1")}>
          {name ? <div className="truncate px-2 pt-1.5 pb-1 text-xs font-medium text-muted-foreground">{name}</div> : null}
          <MenuItem icon={<Settings />} onSelect={onSettings} shortcut="Ctrl+,">
            Settings
          </MenuItem>
          <MenuItem icon={<Sparkles />} onSelect={onSeeFeatures}>
            See features
          </MenuItem>
          <DebugReportMenuItem control={debugCopy} />
          <MenuSeparator />
          <div className="px-2 py-1.5 text-xs text-muted-foreground">Version {APP_VERSION}</div>
          <UpdateMenuItem />
          <MenuSeparator />
          <MenuItem icon={<LogOut />} destructive onSelect={onLogOut}>
            Log out
          </MenuItem>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
