// The copy state of one copy control: "copying" serialises requests, "copied" falls back to idle
// after a moment, "failed" stays until the next attempt.
import { useCallback, useEffect, useRef, useState } from "react";
import { recordDebugLog } from "../../../lib/debugLog";
import { buildDebugReport, copyDebugReport, COPIED_RESET_MS, failureText, type CopyMethod, type DebugReportInputs } from "./debugReport";

export type CopyState = "idle" | "copying" | "copied" | "failed";

export interface CopyOutcome {
  chars: number;
  copyMethod: CopyMethod;
}

export interface CopyControl {
  state: CopyState;
  error: string | null;
  copy(): Promise<CopyOutcome | null>;
  reset(): void;
}

export function useDebugReportCopy(
  inputs: () => DebugReportInputs,
  hooks: { onStart?: () => void; onCopied?: (o: CopyOutcome) => void; onFailed?: (message: string) => void } = {},
): CopyControl {
  const [state, setState] = useState<CopyState>("idle");
  const [error, setError] = useState<string | null>(null);
  const busy = useRef(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const live = useRef(true);
  const latest = useRef({ inputs, hooks });
  latest.current = { inputs, hooks };

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, []);

  const copy = useCallback(async (): Promise<CopyOutcome | null> => {
    if (busy.current) return null;
    busy.current = true;
    if (timer.current !== null) clearTimeout(timer.current);
    setState("copying");
    setError(null);
    latest.current.hooks.onStart?.();
    try {
      const text = await buildDebugReport(latest.current.inputs());
      const copyMethod = await copyDebugReport(text);
      const outcome = { chars: text.length, copyMethod };
      latest.current.hooks.onCopied?.(outcome);
      if (live.current) {
        setState("copied");
        timer.current = setTimeout(() => {
          if (live.current) setState("idle");
        }, COPIED_RESET_MS);
      }
      return outcome;
    } catch (e) {
      const message = failureText(e) || "Could not copy debug report.";
      latest.current.hooks.onFailed?.(message);
      if (live.current) {
        setError(message);
        setState("failed");
      }
      return null;
    } finally {
      busy.current = false;
    }
  }, []);

  const reset = useCallback(() => {
    if (timer.current !== null) clearTimeout(timer.current);
    setState("idle");
    setError(null);
  }, []);

  return { state, error, copy, reset };
}

// The account menu and the "Can't reach Quillo" page share one control and log the same way.
export function useMenuDebugReportCopy(inputs: () => DebugReportInputs): CopyControl {
  return useDebugReportCopy(inputs, {
    onStart: () => recordDebugLog("info", "debug.report.menu", "Copying debug report from user menu"),
    onCopied: (o) => recordDebugLog("info", "debug.report.menu", "Copied debug report from user menu", { chars: o.chars, copyMethod: o.copyMethod }),
    onFailed: (message) => recordDebugLog("error", "debug.report.menu", "Debug report copy failed", { error: message }),
  });
}
