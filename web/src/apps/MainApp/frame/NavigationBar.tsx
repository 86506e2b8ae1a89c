import { useRef, useState } from "react";
import { Camera, CircleDot, Image, Video } from "lucide-react";
import { Button, cn, IconButton, Tooltip } from "../../../components";
import type { LaunchState } from "../appControl";
import type { ActivePage } from "../viewSelection";
import { FeatureTour } from "../tour/FeatureTour";
import type { CopyControl } from "../debugReport";
import { AccountMenu } from "./AccountMenu";

export function screenshotLabel(s: LaunchState): string {
  return s === "checking" ? "Checking access" : s === "opening" ? "Opening screenshot" : "Screenshot";
}
export function recorderLabel(s: LaunchState): string {
  return s === "checking" ? "Checking access" : s === "opening" ? "Opening recorder" : "Open recorder";
}

export function NavigationBar({
  page,
  launchState,
  busy,
  name,
  initial,
  onNavigate,
  onSettings,
  onLogOut,
  onScreenshot,
  onRecord,
  debugCopy,
}: {
  page: ActivePage;
  launchState: LaunchState;
  busy: boolean;
  name: string;
  initial: string;
  onNavigate: (page: "recordings" | "screenshots") => void;
  onSettings: () => void;
  onLogOut: () => void;
  onScreenshot: () => void;
  onRecord: () => void;
  debugCopy: CopyControl;
}) {
  const [tourOpen, setTourOpen] = useState(false);
  const accountRef = useRef<HTMLButtonElement>(null);
  const pages = [
    { key: "recordings" as const, label: "Recordings", icon: <Video /> },
    { key: "screenshots" as const, label: "Screenshots", icon: <Image /> },
  ];
  return (
    <>
      <nav
        aria-label="Quillo navigation"
        className={cn(
          "fixed bottom-4 left-1/2 z-40 flex -translate-x-1/2 items-center gap-1 rounded-full border border-border p-1.5 sm:bottom-6",
          "bg-popover/85 shadow-xl shadow-black/15 backdrop-blur-md",
        )}
      >
        <AccountMenu
          name={name}
          initial={initial}
          triggerRef={accountRef}
          onSettings={onSettings}
          onSeeFeatures={() => setTourOpen(true)}
          onLogOut={onLogOut}
          debugCopy={debugCopy}
        />
        {pages.map((p) => (
          <IconButton
            key={p.key}
            label={p.label}
            icon={p.icon}
            tooltipSide="top"
            className="rounded-full"
            pressed={page === p.key}
            aria-current={page === p.key ? "page" : undefined}
            onClick={() => onNavigate(p.key)}
          />
        ))}
        <span aria-hidden="true" className="mx-1 h-6 w-px bg-border" />
        <Tooltip content={screenshotLabel(launchState)}>
          <Button variant="outline" className="rounded-full px-3 max-[520px]:px-2.5" disabled={busy} onClick={onScreenshot} aria-label={screenshotLabel(launchState)} data-testid="navigation-screenshot">
            <Camera aria-hidden="true" />
            <span className="max-[520px]:sr-only">{screenshotLabel(launchState)}</span>
          </Button>
        </Tooltip>
        <Tooltip content={recorderLabel(launchState)}>
          <Button className="rounded-full px-3 max-[520px]:px-2.5" disabled={busy} onClick={onRecord} aria-label={recorderLabel(launchState)} data-testid="navigation-record">
            <CircleDot aria-hidden="true" />
            <span className="max-[520px]:sr-only">{recorderLabel(launchState)}</span>
          </Button>
        </Tooltip>
      </nav>
      <FeatureTour
        open={tourOpen}
        onOpenChange={(open) => {
          setTourOpen(open);
          if (!open) setTimeout(() => accountRef.current?.focus(), 0);
        }}
      />
    </>
  );
}
