// "Offline search": the switch of local search, and while it is on the indexing and model
// download progress with the retries.
import { useCallback, useEffect, useRef, useState } from "react";
import { CircleCheck, Info, RotateCw } from "lucide-react";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, ProgressBar, Spinner, Switch } from "../../../components";
import { commands, errorMessage, unwrapCommand } from "../../../shell";
import { recordDebugLog } from "../../../lib/debugLog";
import { friendlyErrorText } from "../friendlyErrorText";
import { useSearchStatus, type SearchStatusWatch } from "./useSearchStatus";
import { NOT_CONFIGURED_TEXT, countRows, percent, problems, progressLine, type SearchStatus } from "./searchStatus";

const CATEGORY = "screenshot.settings.offline-search";
const clean = (e: unknown, fallback: string) => {
  const text = errorMessage(e, "");
  return friendlyErrorText(text.trim() === "" ? fallback : text);
};

export function OfflineSearchCard({ initial }: { initial?: boolean }) {
  const [value, setValue] = useState<boolean | null>(initial ?? null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const changes = useRef(0);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const loadValue = useCallback(async () => {
    setLoadError(null);
    try {
      const s = (await unwrapCommand(commands.getScreenshotSettings())) as { offlineSearchEnabled?: boolean } | null;
      if (live.current) setValue(s?.offlineSearchEnabled ?? false);
    } catch (e) {
      recordDebugLog("error", CATEGORY, "Offline search setting load failed", { error: errorMessage(e, "") });
      if (live.current) setLoadError(clean(e, "Could not read screenshot settings."));
    }
  }, []);
  useEffect(() => {
    if (initial === undefined) void loadValue();
  }, [initial, loadValue]);

  const watch = useSearchStatus(value === true, value);

  const change = (next: boolean) => {
    setValue(next);
    setSaveError(null);
    recordDebugLog("info", CATEGORY, "Updating offline search", { enabled: next });
    const n = ++changes.current;
    chain.current = chain.current.then(async () => {
      try {
        const saved = (await unwrapCommand(commands.updateScreenshotSettings({ offlineSearchEnabled: next } as never))) as {
          offlineSearchEnabled?: boolean;
        } | null;
        if (live.current && n === changes.current) setValue(saved?.offlineSearchEnabled ?? next);
      } catch (e) {
        recordDebugLog("error", CATEGORY, "Offline search update failed", { error: errorMessage(e, "") });
        if (live.current && n === changes.current) {
          setSaveError(clean(e, "Could not save offline search."));
          void loadValue();
        }
      }
      watch.reload();
    });
  };

  return (
    <Card data-testid="offline-search-card">
      <CardHeader>
        <CardTitle>Offline search</CardTitle>
        <CardDescription>Find screenshots and recordings on this computer by their text and content.</CardDescription>
      </CardHeader>
      <CardContent className="flex flex-col gap-4">
        {loadError ? (
          <div role="alert" className="flex flex-wrap items-center justify-between gap-3 text-sm text-destructive">
            {loadError}
            <Button size="sm" variant="outline" onClick={() => void loadValue()}>
              Try again
            </Button>
          </div>
        ) : value === null ? (
          <div aria-hidden="true" className="h-6 w-2/3 animate-pulse rounded bg-muted" />
        ) : (
          <Switch label="Enable offline search" checked={value} onCheckedChange={change} />
        )}
        {saveError ? (
          <p role="alert" className="text-sm text-destructive">
            {saveError}
          </p>
        ) : null}
        {value === true ? <StatusPart watch={watch} /> : null}
      </CardContent>
    </Card>
  );
}

function StatusPart({ watch }: { watch: SearchStatusWatch }) {
  const [retrying, setRetrying] = useState<"model" | "index" | null>(null);
  const [retryError, setRetryError] = useState<string | null>(null);
  const running = useRef(false);
  const retry = async (kind: "model" | "index") => {
    if (running.current) return;
    running.current = true;
    setRetrying(kind);
    setRetryError(null);
    recordDebugLog("info", CATEGORY, "Retrying offline search", { kind });
    try {
      await unwrapCommand(kind === "model" ? commands.prepareScreenshotSearch() : commands.reindexLocalScreenshots());
    } catch (e) {
      recordDebugLog("warn", CATEGORY, "Offline search retry failed", { kind, error: errorMessage(e, "") });
      setRetryError(clean(e, kind === "model" ? "Could not set up offline search." : "Could not index screenshots and recordings."));
    } finally {
      running.current = false;
      setRetrying(null);
      watch.reload();
    }
  };
  const { status, error } = watch;
  if (!status) {
    return error ? (
      <div role="alert" className="flex flex-wrap items-center justify-between gap-3 text-sm text-destructive">
        {error}
        <Button size="sm" variant="outline" onClick={watch.reload}>
          Try again
        </Button>
      </div>
    ) : null;
  }
  const { model, index } = problems(status);
  return (
    <div data-testid="offline-search-status" className="flex flex-col gap-3 rounded-lg border border-border bg-muted/40 p-3">
      <Progress status={status} />
      {status.model.configured === false ? (
        <p data-testid="offline-search-not-configured" className="flex items-start gap-2 text-sm text-muted-foreground">
          <Info aria-hidden="true" className="mt-0.5 size-4 shrink-0" />
          {NOT_CONFIGURED_TEXT}
        </p>
      ) : null}
      {model ? (
        <Problem text={model} action="Retry" busy={retrying === "model"} onRetry={() => void retry("model")} />
      ) : index ? (
        <Problem text={index} action="Retry indexing" busy={retrying === "index"} onRetry={() => void retry("index")} />
      ) : null}
      {retryError ? (
        <p role="alert" className="text-sm text-destructive">
          {retryError}
        </p>
      ) : null}
    </div>
  );
}

function Problem({ text, action, busy, onRetry }: { text: string; action: string; busy: boolean; onRetry: () => void }) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-3">
      <p role="alert" className="min-w-0 flex-1 text-sm text-destructive">
        {text}
      </p>
      <Button size="sm" variant="outline" busy={busy} onClick={onRetry}>
        <RotateCw aria-hidden="true" />
        {action}
      </Button>
    </div>
  );
}

function Progress({ status }: { status: SearchStatus }) {
  const line = progressLine(status);
  const label = line.text ? (line.detail ? `${line.text}, ${line.detail}` : line.text) : undefined;
  return (
    <div className="flex flex-col gap-2">
      {line.text ? (
        <p className="flex items-center gap-2 text-sm font-medium">
          {line.kind === "done" ? <CircleCheck aria-hidden="true" className="size-4 text-success" /> : <Spinner size="sm" label="" />}
          <span>{line.text}</span>
          {line.detail ? <span className="font-normal text-muted-foreground tabular-nums">{line.detail}</span> : null}
        </p>
      ) : null}
      {line.fraction !== null ? <ProgressBar value={percent(line.fraction)} label={label} labelHidden showPercent /> : null}
      {line.counts ? <Counts status={status} /> : null}
    </div>
  );
}

function Counts({ status }: { status: SearchStatus }) {
  const rows = countRows(status);
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-4 gap-y-1 text-sm">
      <dt className="text-muted-foreground">Screenshots</dt>
      <dd className="tabular-nums">{rows.screenshots}</dd>
      <dt className="text-muted-foreground">Recordings</dt>
      <dd className="tabular-nums">{rows.recordings}</dd>
    </dl>
  );
}
