// The Debug logs page: the log live (every second and after a clear), counters, the full log newest
// first, and the report copy; plus the two copy controls of the account menu and the
// "Can't reach Quillo" page, which share one copy state held by the main window.
import { useCallback, useEffect, useRef, useState } from "react";
import { Check, ClipboardCopy, RefreshCw, RotateCcw, ScrollText, Trash2, TriangleAlert } from "lucide-react";
import { Button, Card, CardContent, CardHeader, CardTitle, EmptyState, MenuItem, cn } from "../../../components";
import { clearDebugLogEntries, readDebugLogEntries, recordDebugLog, subscribeDebugLogUpdates, type DebugLogEntry } from "../../../lib/debugLog";
import { failureText, type DebugReportInputs } from "./debugReport";
import { useDebugReportCopy, type CopyControl } from "./useDebugReportCopy";

const READ_FAILED = "Could not read debug logs.";
const CLEAR_FAILED = "Could not clear debug logs.";

export function updatedTimeText(at: Date): string {
  return at.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

export function entryTimeText(timestamp: string): string {
  const at = new Date(timestamp);
  if (Number.isNaN(at.getTime())) return timestamp;
  return at.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", fractionalSecondDigits: 3 });
}

function messageOr(error: unknown, fallback: string): string {
  const text = failureText(error);
  return text === "" ? fallback : text;
}

const LEVEL_BADGE: Record<string, string> = {
  error: "bg-destructive/12 text-destructive border-destructive/30",
  warn: "bg-warning/12 text-warning border-warning/40",
};

function LevelBadge({ level }: { level: string }) {
  return (
    <span
      className={cn(
        "inline-flex h-5 min-w-12 items-center justify-center rounded-md border px-1.5 text-[0.6875rem] font-semibold tracking-wide",
        LEVEL_BADGE[level] ?? "border-border bg-muted text-muted-foreground",
      )}
    >
      {level.toUpperCase()}
    </span>
  );
}

function Counter({ label, value }: { label: string; value: string | number }) {
  return (
    <div className="flex min-w-0 flex-col gap-0.5 rounded-xl border border-border bg-card px-3.5 py-2.5">
      <span className="text-xs text-muted-foreground">{label}</span>
      <span className="truncate text-lg font-semibold tabular-nums" title={String(value)}>
        {value}
      </span>
    </div>
  );
}

function EntryRow({ entry }: { entry: DebugLogEntry }) {
  return (
    <li className="flex flex-col gap-1.5 px-4 py-3" data-testid="debug-log-entry">
      <div className="flex flex-wrap items-center gap-x-2.5 gap-y-1 text-xs">
        <LevelBadge level={entry.level} />
        <time className="font-mono tabular-nums text-muted-foreground" dateTime={entry.timestamp}>
          {entryTimeText(entry.timestamp)}
        </time>
        <span className="rounded bg-secondary px-1.5 py-0.5 text-secondary-foreground">{entry.windowMode}</span>
        <span className="font-medium text-foreground">{entry.category}</span>
      </div>
      <p className="text-sm break-words whitespace-pre-wrap">{entry.message}</p>
      {entry.data !== null ? (
        <pre className="max-h-48 overflow-auto rounded-lg bg-muted px-3 py-2 font-mono text-xs leading-relaxed text-muted-foreground">{entry.data}</pre>
      ) : null}
    </li>
  );
}

export interface DebugReportViewProps {
  // The main window's state of this moment, read anew for every copy.
  inputs: () => DebugReportInputs;
  // Where the page's Back button leads; no button without it.
  onBack?: () => void;
}

export function DebugReportView({ inputs, onBack }: DebugReportViewProps) {
  const [entries, setEntries] = useState<DebugLogEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [updatedAt, setUpdatedAt] = useState<Date | null>(null);
  const [loaded, setLoaded] = useState(false);
  const loading = useRef(false);
  const live = useRef(true);
  const copy = useDebugReportCopy(inputs, {
    onCopied: (o) =>
      recordDebugLog("info", "debug.report.copy", "Copied debug report", { chars: o.chars, copyMethod: o.copyMethod, logCount: entriesRef.current.length }),
    onFailed: (message) => recordDebugLog("error", "debug.report.copy", message, { error: message }),
  });
  const entriesRef = useRef(entries);
  entriesRef.current = entries;

  const load = useCallback(async () => {
    if (loading.current) return;
    loading.current = true;
    try {
      const next = await readDebugLogEntries();
      if (!live.current) return;
      setEntries(next);
      setUpdatedAt(new Date());
      setLoaded(true);
    } catch (e) {
      if (live.current) setError(messageOr(e, READ_FAILED));
    } finally {
      loading.current = false;
    }
  }, []);

  useEffect(() => {
    live.current = true;
    void load();
    const stop = subscribeDebugLogUpdates(() => void load());
    return () => {
      live.current = false;
      stop();
    };
  }, [load]);

  const refresh = () => {
    recordDebugLog("info", "debug.screen.refresh", "Debug logs refreshed");
    setError(null);
    void load();
  };

  const [clearing, setClearing] = useState(false);
  const clear = async () => {
    setClearing(true);
    try {
      await clearDebugLogEntries();
      if (!live.current) return;
      setEntries([]);
      setError(null);
      copy.reset();
      setUpdatedAt(new Date());
    } catch (e) {
      if (live.current) setError(messageOr(e, CLEAR_FAILED));
    } finally {
      if (live.current) setClearing(false);
    }
  };

  const warnings = entries.filter((e) => e.level === "warn").length;
  const errors = entries.filter((e) => e.level === "error").length;
  const state = inputs();
  const newestFirst = [...entries].reverse();

  return (
    <div className="flex h-full min-h-0 flex-col gap-4 p-6" data-testid="debug-report-view">
      <header className="flex flex-wrap items-center gap-3">
        <div className="mr-auto flex min-w-0 flex-col">
          <h1 className="font-heading text-2xl leading-tight font-bold">Debug logs</h1>
          <p className="text-sm text-muted-foreground" aria-live="polite">
            {updatedAt ? `Updated ${updatedTimeText(updatedAt)}` : "Loading…"}
          </p>
        </div>
        <Button variant="primary" size="md" busy={copy.state === "copying"} onClick={() => void copy.copy()}>
          {copy.state === "copied" ? <Check aria-hidden="true" /> : <ClipboardCopy aria-hidden="true" />}
          {copy.state === "copied" ? "Copied report" : "Copy debug report"}
        </Button>
        <Button variant="outline" size="md" onClick={refresh}>
          <RefreshCw aria-hidden="true" />
          Refresh
        </Button>
        <Button variant="outline" size="md" busy={clearing} disabled={entries.length === 0} onClick={() => void clear()}>
          <Trash2 aria-hidden="true" />
          Clear logs
        </Button>
        {onBack ? (
          <button type="button" onClick={onBack} className="text-sm font-medium text-muted-foreground hover:text-foreground">
            Back
          </button>
        ) : null}
      </header>

      {error !== null || copy.error !== null ? (
        <div role="alert" className="flex items-start gap-2.5 rounded-xl border border-destructive/30 bg-destructive/10 px-4 py-3 text-sm text-destructive">
          <TriangleAlert className="mt-0.5 size-4 shrink-0" aria-hidden="true" />
          <p className="break-words">{error ?? copy.error}</p>
        </div>
      ) : null}

      <div className="grid grid-cols-5 gap-3">
        <Counter label="Logs" value={entries.length} />
        <Counter label="Warnings" value={warnings} />
        <Counter label="Errors" value={errors} />
        <Counter label="Screenshots" value={`${state.screenshotsState.screenshots.length} ${state.screenshotsState.status}`} />
        <Counter label="Recordings" value={`${state.recordingsState.recordings.length} ${state.recordingsState.status}`} />
      </div>

      <Card className="flex min-h-0 flex-1 flex-col overflow-hidden">
        <CardHeader className="flex flex-row items-center justify-between gap-3 border-b border-border">
          <CardTitle>Full log</CardTitle>
          <span className="rounded-full bg-secondary px-2.5 py-0.5 text-xs font-medium text-secondary-foreground tabular-nums">
            {entries.length} entries
          </span>
        </CardHeader>
        <CardContent className="min-h-0 flex-1 overflow-y-auto p-0">
          {newestFirst.length === 0 && loaded ? (
            <EmptyState icon={<ScrollText />} title="No debug events yet" description="Use Quillo normally, then return here if you need diagnostics." />
          ) : (
            <ol className="divide-y divide-border">
              {newestFirst.map((entry) => (
                <EntryRow key={`${entry.id}-${entry.timestamp}`} entry={entry} />
              ))}
            </ol>
          )}
        </CardContent>
      </Card>
    </div>
  );
}

const MENU_TEXT: Record<CopyControl["state"], string> = {
  idle: "Copy debug report",
  copying: "Copying debug report",
  copied: "Debug report copied",
  failed: "Retry debug report copy",
};

// The account-menu item; choosing it leaves the menu open.
export function DebugReportMenuItem({ control }: { control: CopyControl }) {
  const icon = control.state === "copied" ? <Check /> : control.state === "failed" ? <RotateCcw /> : <ClipboardCopy />;
  return (
    <MenuItem
      icon={icon}
      disabled={control.state === "copying"}
      onSelect={(e) => {
        e.preventDefault();
        void control.copy();
      }}
    >
      {MENU_TEXT[control.state]}
    </MenuItem>
  );
}

const BUTTON_TEXT: Record<CopyControl["state"], string> = {
  idle: "Copy debug report",
  copying: "Copy debug report",
  copied: "Copied report",
  failed: "Retry debug report",
};

// The button of the "Can't reach Quillo" page.
export function DebugReportButton({ control }: { control: CopyControl }) {
  return (
    <Button variant="ghost" size="sm" busy={control.state === "copying"} onClick={() => void control.copy()}>
      {control.state === "copied" ? <Check aria-hidden="true" /> : <ClipboardCopy aria-hidden="true" />}
      {BUTTON_TEXT[control.state]}
    </Button>
  );
}
