// The screenshot section of the settings: capture actions, offline search, the markup editor,
// watermark, folder, preview auto-hide and the global shortcuts with their recorder.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { ChevronDown, Folder, Keyboard, TriangleAlert } from "lucide-react";
import {
  Button,
  Card,
  CardContent,
  CardDescription,
  CardHeader,
  CardTitle,
  Menu,
  MenuCheckboxItem,
  MenuContent,
  MenuTrigger,
  SegmentedControl,
  Switch,
  Tooltip,
  cn,
} from "../../../components";
import {
  EDITOR_COLORS,
  EDITOR_TOOLS,
  LINE_WIDTHS,
  TEXT_SIZES,
  readEditorSettings,
  writeEditorSettings,
  type ScreenshotEditorSettings,
} from "../../../lib/screenshotEditorSettings";
import { recordKeyPress } from "../../../lib/shortcutKeys";
import { recordDebugLog } from "../../../lib/debugLog";
import { OfflineSearchCard } from "../localSearch/OfflineSearchCard";
import { LOAD_FAILED_FALLBACK, useScreenshotSettings, type ShortcutName, type ShortcutStatus } from "./screenshotSettingsState";

const AUTO_HIDE_CHOICES = [5, 10, 20, 30, 60] as const;
const SHORTCUT_ROWS: ReadonlyArray<{ name: ShortcutName; label: string }> = [
  { name: "fullScreen", label: "Full screen" },
  { name: "region", label: "Area" },
  { name: "scrolling", label: "Scrolling" },
  { name: "recording", label: "Recording" },
];
const DISABLED_ERROR = "Shortcuts are disabled.";

function Section({ title, description, children }: { title: string; description?: string; children: ReactNode }) {
  return (
    <Card>
      <CardHeader>
        <CardTitle>{title}</CardTitle>
        {description ? <CardDescription>{description}</CardDescription> : null}
      </CardHeader>
      <CardContent className="flex flex-col gap-4">{children}</CardContent>
    </Card>
  );
}

function Alert({ title, text, action }: { title: string; text: string; action?: ReactNode }) {
  // A change made far down the page fails up here: bring the sentence into view.
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    ref.current?.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
  }, [text]);
  return (
    <div ref={ref} role="alert" className="flex gap-3 rounded-xl border border-destructive/40 bg-destructive/10 p-4">
      <TriangleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-destructive" />
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <p className="text-sm font-semibold">{title}</p>
        {text ? <p className="text-sm break-words text-muted-foreground select-text">{text}</p> : null}
        {action ? <div className="mt-2">{action}</div> : null}
      </div>
    </div>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex min-h-8 flex-wrap items-center justify-between gap-3">
      <span className="text-sm font-medium">{label}</span>
      {children}
    </div>
  );
}

// A labelled choice among a few numbers (line widths, text sizes).
function NumberChoice<T extends number>({
  label,
  value,
  choices,
  onChange,
}: {
  label: string;
  value: T;
  choices: ReadonlyArray<{ value: T; label: string }>;
  onChange: (value: T) => void;
}) {
  return (
    <Row label={label}>
      <SegmentedControl
        aria-label={label}
        size="sm"
        value={String(value)}
        onValueChange={(v) => onChange(choices.find((c) => String(c.value) === v)!.value)}
        options={choices.map((c) => ({ value: String(c.value), label: c.label }))}
      />
    </Row>
  );
}

function MarkupEditorSection() {
  const [editor, setEditor] = useState<ScreenshotEditorSettings>(() => readEditorSettings());
  const change = (patch: Partial<ScreenshotEditorSettings>) => setEditor(writeEditorSettings(patch));
  const tool = EDITOR_TOOLS.find((t) => t.value === editor.tool)!;
  return (
    <Section title="Markup editor" description="How the editor starts when you open a screenshot.">
      <Row label="Starting tool">
        <Menu>
          <MenuTrigger asChild>
            <Button variant="outline" size="sm" aria-label={`Starting tool: ${tool.label}`}>
              {tool.label}
              <ChevronDown aria-hidden="true" />
            </Button>
          </MenuTrigger>
          <MenuContent align="end">
            {EDITOR_TOOLS.map((t) => (
              <MenuCheckboxItem key={t.value} checked={t.value === editor.tool} onCheckedChange={() => change({ tool: t.value })}>
                {t.label}
              </MenuCheckboxItem>
            ))}
          </MenuContent>
        </Menu>
      </Row>
      <Row label="Color">
        <SegmentedControl
          aria-label="Color"
          size="sm"
          value={editor.color}
          onValueChange={(color) => change({ color })}
          options={EDITOR_COLORS.map((c) => ({
            value: c.value,
            label: (
              <Tooltip content={c.label}>
                <span aria-label={c.label} className="block size-4 rounded-full border border-black/20 dark:border-white/25" style={{ background: c.hex }} />
              </Tooltip>
            ),
          }))}
        />
      </Row>
      <NumberChoice label="Line width" value={editor.strokeWidth} choices={LINE_WIDTHS} onChange={(strokeWidth) => change({ strokeWidth })} />
      <NumberChoice label="Text size" value={editor.fontSize} choices={TEXT_SIZES} onChange={(fontSize) => change({ fontSize })} />
      <Switch label="Keep tool after drawing" checked={editor.keepToolAfterDrawing} onCheckedChange={(keepToolAfterDrawing) => change({ keepToolAfterDrawing })} />
    </Section>
  );
}

function ShortcutRow({
  name,
  label,
  status,
  disabled,
  listening,
  onListen,
  onRecord,
}: {
  name: ShortcutName;
  label: string;
  status: ShortcutStatus | null;
  disabled: boolean;
  listening: boolean;
  onListen: (name: ShortcutName | null) => void;
  onRecord: (name: ShortcutName, accelerator: string) => void;
}) {
  const registration = status?.[name];
  useEffect(() => {
    if (!listening) return;
    // While listening every key press belongs to this row.
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const recorded = recordKeyPress(e);
      if (recorded.kind === "cancel") onListen(null);
      else if (recorded.kind === "accelerator") {
        onListen(null);
        onRecord(name, recorded.accelerator);
      }
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [listening, name, onListen, onRecord]);
  const unavailable = !disabled && registration && !registration.registered && registration.error && registration.error !== DISABLED_ERROR;
  return (
    <div data-shortcut={name} className={cn("flex min-h-9 items-center justify-between gap-3", disabled && "opacity-60")}>
      <span className="text-sm font-medium">{label}</span>
      <div className="flex items-center gap-2">
        {unavailable ? (
          <Tooltip content={registration.error}>
            <span tabIndex={0} className="rounded-full bg-warning/15 px-2 py-0.5 text-xs font-semibold text-warning">
              Unavailable
            </span>
          </Tooltip>
        ) : null}
        <kbd
          data-registered={registration?.registered ? "true" : "false"}
          aria-live="polite"
          className={cn(
            "min-w-24 rounded-md border px-2 py-1 text-center font-sans text-xs font-medium",
            listening ? "border-primary bg-primary/10 text-primary" : "border-border bg-muted text-foreground",
            !listening && !registration?.registered && "text-muted-foreground",
          )}
        >
          {listening ? "Press keys…" : registration?.label || "Not set"}
        </kbd>
        <Button variant={listening ? "secondary" : "outline"} size="sm" disabled={disabled} onClick={() => onListen(listening ? null : name)}>
          {listening ? "Stop listening" : "Change"}
        </Button>
      </div>
    </div>
  );
}

export function ScreenshotSettingsView() {
  const { settings, status, loading, choosingFolder, error, load, save, chooseFolder } = useScreenshotSettings();
  const [listening, setListening] = useState<ShortcutName | null>(null);
  const shortcutsEnabled = settings?.shortcuts?.enabled ?? true;
  useEffect(() => {
    if (!shortcutsEnabled) setListening(null);
  }, [shortcutsEnabled]);

  if (!settings) {
    if (loading || !error) {
      return (
        <div role="status" aria-label="Loading screenshot settings" className="flex flex-col gap-4">
          {[0, 1, 2, 3].map((i) => (
            <div key={i} className="h-28 animate-pulse rounded-xl border border-border bg-card" />
          ))}
        </div>
      );
    }
    return (
      <Alert
        title="Screenshot settings couldn’t be loaded"
        text={error.text || LOAD_FAILED_FALLBACK}
        action={
          <Button variant="outline" size="sm" onClick={() => void load()}>
            Try again
          </Button>
        }
      />
    );
  }

  const actions = settings.defaultActions ?? {};
  const record = (name: ShortcutName, accelerator: string) => {
    recordDebugLog("info", "screenshot.settings", "Recorded shortcut", { name, accelerator });
    void save({ shortcuts: { [name]: accelerator } });
  };
  return (
    <div data-testid="screenshot-settings" className="flex flex-col gap-4">
      {error ? <Alert title="Screenshot settings couldn’t be saved" text={error.text} /> : null}
      <Section title="Capture actions" description="What happens after every screenshot.">
        <Switch label="Copy image" checked={actions.copyImage ?? true} onCheckedChange={(copyImage) => void save({ defaultActions: { copyImage } })} />
        <Switch label="Save to folder" checked={actions.saveOffline ?? true} onCheckedChange={(saveOffline) => void save({ defaultActions: { saveOffline } })} />
        <Switch label="Upload to Quillo" checked={actions.upload ?? false} onCheckedChange={(upload) => void save({ defaultActions: { upload } })} />
      </Section>
      <OfflineSearchCard initial={settings.offlineSearchEnabled ?? false} />
      <MarkupEditorSection />
      <Section title="Watermark">
        <Switch label="Include Quillo watermark" checked={settings.includeWatermark ?? true} onCheckedChange={(includeWatermark) => void save({ includeWatermark })} />
      </Section>
      <Section title="Screenshot folder">
        <div className="flex flex-wrap items-center justify-between gap-3">
          <p className={cn("flex min-w-0 items-center gap-2 text-sm", !settings.offlineFolder && "text-muted-foreground")}>
            <Folder aria-hidden="true" className="size-4 shrink-0 text-muted-foreground" />
            <span data-testid="screenshot-folder" className="truncate select-text">
              {settings.offlineFolder || "No folder selected"}
            </span>
          </p>
          <Button variant="outline" size="sm" busy={choosingFolder} onClick={() => void chooseFolder()}>
            Choose folder
          </Button>
        </div>
      </Section>
      <Section title="Preview auto-hide" description="How long the preview stays after a capture.">
        <SegmentedControl
          aria-label="Preview auto-hide"
          value={String(settings.autoHideSeconds ?? 10)}
          onValueChange={(v) => void save({ autoHideSeconds: Number(v) })}
          options={AUTO_HIDE_CHOICES.map((s) => ({ value: String(s), label: `${s}s` }))}
        />
      </Section>
      <Section title="Shortcuts">
        <Switch
          label="Enable shortcuts"
          checked={shortcutsEnabled}
          onCheckedChange={(enabled) => void save({ shortcuts: { enabled } })}
        />
        <div className="flex flex-col gap-2 border-t border-border pt-3">
          {SHORTCUT_ROWS.map((row) => (
            <ShortcutRow
              key={row.name}
              name={row.name}
              label={row.label}
              status={status}
              disabled={!shortcutsEnabled}
              listening={listening === row.name}
              onListen={setListening}
              onRecord={record}
            />
          ))}
        </div>
        <p className="flex items-center gap-2 text-xs text-muted-foreground">
          <Keyboard aria-hidden="true" className="size-3.5" />
          Use at least one of Ctrl, Alt, Shift or Super with a letter, digit, function key or arrow.
        </p>
      </Section>
    </div>
  );
}
