import type { ReactNode } from "react";
import {
  AlertCircle,
  Camera,
  FolderOpen,
  Maximize,
  MousePointerSquareDashed,
  Power,
  ScanText,
  ScrollText,
  Settings,
  Video,
  X,
} from "lucide-react";
import { Button, IconButton, SegmentedControl, Spinner, Switch, TabPanel, Tabs, TooltipProvider, cn, focusRing } from "../../components";
import type { BarPosition } from "../../lib/recorderSettings";
import { AUTO_HIDE_CHOICES, BUSY, shortcutHint, type AutoHideSeconds, type BusyLabel, type PopoverTab } from "./popoverModel";
import { useMenuBarPopover, type MenuBarPopover } from "./useMenuBarPopover";
import { useWindowOutline } from "../../lib/windowOutline";

const TABS = [
  { value: "record", label: "Record", icon: <Video /> },
  { value: "capture", label: "Capture", icon: <Camera /> },
  { value: "settings", label: "Settings", icon: <Settings /> },
] as const satisfies ReadonlyArray<{ value: PopoverTab; label: string; icon: ReactNode }>;

const BAR_POSITIONS: ReadonlyArray<{ value: BarPosition; label: string }> = [
  { value: "top", label: "Top" },
  { value: "right", label: "Right" },
  { value: "bottom", label: "Bottom" },
  { value: "left", label: "Left" },
];

function Logo() {
  return (
    <svg viewBox="0 0 32 32" aria-hidden="true" className="size-7 shrink-0">
      <rect width="32" height="32" rx="8" className="fill-primary" />
      <circle cx="15" cy="15" r="7.5" fill="none" strokeWidth="3" className="stroke-primary-foreground" />
      <path d="M19.5 19.5 24 24" strokeWidth="3" strokeLinecap="round" className="stroke-primary-foreground" />
    </svg>
  );
}

function KeyHint({ children }: { children?: string }) {
  if (!children) return null;
  return (
    <kbd className="rounded border border-border bg-background/60 px-1.5 py-0.5 font-sans text-[0.6875rem] font-medium text-muted-foreground">
      {children}
    </kbd>
  );
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h2 className="text-[0.6875rem] font-semibold tracking-wide text-muted-foreground uppercase">{title}</h2>
      {children}
    </section>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex min-h-7 items-center justify-between gap-3">
      <span className="text-sm font-medium">{label}</span>
      {children}
    </div>
  );
}

function RecordTab({ p }: { p: MenuBarPopover }) {
  const label = p.signedIn ? "Start recording" : "Sign in to record";
  const own: BusyLabel = p.signedIn ? BUSY.startRecording : BUSY.openQuillo;
  return (
    <div className="flex flex-col gap-4">
      <Button
        size="lg"
        className="w-full justify-between"
        busy={p.busy === own}
        disabled={p.busy !== null && p.busy !== own}
        onClick={p.startRecording}
      >
        <span className="inline-flex items-center gap-2">
          <Video />
          {label}
        </span>
        {p.signedIn ? <KeyHint>{shortcutHint(p.shortcuts?.recording)}</KeyHint> : null}
      </Button>
      <Section title="Capture sources">
        <Switch
          label="System audio"
          checked={p.recorder.includeSystemAudio}
          onCheckedChange={(v) => p.changeRecorder({ includeSystemAudio: v })}
        />
        <Switch label="Camera" checked={p.recorder.includeCamera} onCheckedChange={(v) => p.changeRecorder({ includeCamera: v })} />
      </Section>
    </div>
  );
}

function Tile({ icon, label, hint, busy, disabled, onClick }: {
  icon: ReactNode;
  label: string;
  hint?: string;
  busy: boolean;
  disabled: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      aria-busy={busy || undefined}
      className={cn(
        "flex h-[5.5rem] flex-col items-start justify-between rounded-xl border border-border bg-card p-3 text-left text-card-foreground",
        "transition-[background-color,transform] duration-150 hover:bg-accent active:scale-[0.98]",
        "disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-5",
        focusRing,
      )}
    >
      <span className="flex w-full items-center justify-between text-primary">
        {busy ? <Spinner label="" size="md" /> : icon}
        <KeyHint>{hint}</KeyHint>
      </span>
      <span className="text-sm font-medium">{label}</span>
    </button>
  );
}

function CaptureTab({ p }: { p: MenuBarPopover }) {
  const tile = (label: string, busy: BusyLabel, icon: ReactNode, onClick: () => void, hint?: string) => (
    <Tile icon={icon} label={label} hint={hint} busy={p.busy === busy} disabled={p.busy !== null} onClick={onClick} />
  );
  return (
    <div className="grid grid-cols-2 gap-2">
      {tile("Full screen", BUSY.fullScreen, <Maximize />, p.fullScreen, shortcutHint(p.shortcuts?.fullScreen))}
      {tile("Area", BUSY.area, <MousePointerSquareDashed />, p.area, shortcutHint(p.shortcuts?.region))}
      {tile("Scrolling", BUSY.scrolling, <ScrollText />, p.scrolling, shortcutHint(p.shortcuts?.scrolling))}
      {tile("Extract text", BUSY.extractText, <ScanText />, p.extractText)}
    </div>
  );
}

// Two switches to a row: their labels stay on one line beside the switch.
const GRID_SWITCH = "gap-2 [&_label]:whitespace-nowrap";

function SettingsTab({ p }: { p: MenuBarPopover }) {
  const s = p.screenshot;
  const off = s === null;
  const actions = s?.defaultActions ?? {};
  const autoHide = (s?.autoHideSeconds ?? 10) as AutoHideSeconds;
  const folder = s?.offlineFolder ?? null;
  return (
    // Sized to the menu: everything, "Quit Quillo" included, is in view without scrolling, so no
    // scrollbar lays itself over the controls' right edge.
    <div className="flex flex-col gap-3">
      <Section title="Recording">
        <Row label="Recorder bar">
          <SegmentedControl
            size="sm"
            aria-label="Recorder bar"
            value={p.recorder.barPosition}
            onValueChange={(v) => p.changeRecorder({ barPosition: v })}
            options={BAR_POSITIONS}
          />
        </Row>
      </Section>
      <Section title="Screenshots">
        <div className="grid grid-cols-2 gap-x-4 gap-y-2">
          <Switch
            label="Watermark"
            className={GRID_SWITCH}
            disabled={off}
            checked={s?.includeWatermark !== false}
            onCheckedChange={(v) => p.changeScreenshot({ includeWatermark: v })}
          />
          <Switch
            label="Copy image"
            className={GRID_SWITCH}
            disabled={off}
            checked={actions.copyImage === true}
            onCheckedChange={(v) => p.changeScreenshot({ defaultActions: { copyImage: v } })}
          />
          <Switch
            label="Save to folder"
            className={GRID_SWITCH}
            disabled={off}
            checked={actions.saveOffline === true}
            onCheckedChange={(v) => p.changeScreenshot({ defaultActions: { saveOffline: v } })}
          />
          <Switch
            label="Upload to Quillo"
            className={GRID_SWITCH}
            disabled={off}
            checked={actions.upload === true}
            onCheckedChange={(v) => p.changeScreenshot({ defaultActions: { upload: v } })}
          />
        </div>
        <div className="flex items-center justify-between gap-3">
          <div className="flex min-w-0 flex-col">
            <span className="text-sm font-medium">Screenshot folder</span>
            <span className="truncate text-xs text-muted-foreground" title={folder ?? undefined} data-testid="screenshot-folder">
              {folder ?? "No folder selected"}
            </span>
          </div>
          <Button
            size="sm"
            variant="outline"
            disabled={off || (p.busy !== null && p.busy !== BUSY.chooseFolder)}
            busy={p.busy === BUSY.chooseFolder}
            onClick={p.chooseFolder}
          >
            <FolderOpen />
            Choose
          </Button>
        </div>
        <div className="flex items-center justify-between gap-3">
          <span className="text-sm font-medium whitespace-nowrap">Preview auto-hide</span>
          <SegmentedControl
            size="sm"
            aria-label="Preview auto-hide"
            value={String(autoHide)}
            onValueChange={(v) => p.changeScreenshot({ autoHideSeconds: Number(v) as AutoHideSeconds })}
            options={AUTO_HIDE_CHOICES.map((n) => ({ value: String(n), label: `${n}s`, disabled: off }))}
            className="[&>button]:px-2"
          />
        </div>
      </Section>
      <div className="border-t border-border pt-2">
        <Button
          variant="ghost"
          size="sm"
          className="w-full justify-start text-destructive hover:text-destructive"
          busy={p.busy === BUSY.quit}
          disabled={p.busy !== null && p.busy !== BUSY.quit}
          onClick={p.quit}
        >
          <Power />
          Quit Quillo
        </Button>
      </div>
    </div>
  );
}

export default function MenuBarPopoverApp() {
  const p = useMenuBarPopover();
  useWindowOutline();
  return (
    <TooltipProvider>
      <main
        data-app="MenuBarPopoverApp"
        data-window-outline=""
        className="flex h-screen flex-col gap-3 overflow-hidden rounded-2xl border border-border bg-popover/95 p-3 text-popover-foreground shadow-xl backdrop-blur-xl"
      >
        <header className="flex items-center gap-2">
          <Logo />
          <h1 className="flex-1 text-[0.9375rem] font-semibold tracking-tight">Quillo</h1>
          {p.signedIn ? (
            <Button
              size="sm"
              variant="secondary"
              busy={p.busy === BUSY.openQuillo}
              disabled={p.busy !== null && p.busy !== BUSY.openQuillo}
              onClick={p.openQuillo}
            >
              Open Quillo
            </Button>
          ) : null}
          <IconButton label="Close" icon={<X />} size="sm" tooltipSide="bottom" onClick={p.close} />
        </header>
        <Tabs aria-label="Quillo menu" value={p.tab} onValueChange={p.setTab} tabs={TABS} className="flex-1 gap-3">
          <TabPanel value="record">
            <RecordTab p={p} />
          </TabPanel>
          <TabPanel value="capture">
            <CaptureTab p={p} />
          </TabPanel>
          <TabPanel value="settings" className="overflow-y-auto">
            <SettingsTab p={p} />
          </TabPanel>
        </Tabs>
        {p.error ? (
          <div
            role="alert"
            title={p.error}
            className="flex items-center gap-2 rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm text-destructive"
          >
            <AlertCircle className="size-4 shrink-0" />
            <span className="truncate">{p.error}</span>
          </div>
        ) : null}
      </main>
    </TooltipProvider>
  );
}
