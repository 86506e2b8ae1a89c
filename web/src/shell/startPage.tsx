// What runs first on every load of the page, in every window.
import { createRoot } from "react-dom/client";
import type { ComponentType } from "react";
import { TooltipProvider, TOOLTIP_DELAY_MS } from "../components/Tooltip";
import { installDebugLogging } from "../lib/debugLog";
import { applyAnalyticsStateOp, startPageAnalytics } from "../lib/analytics";
import { applyAppTheme, readAppTheme } from "./theme";
import { initRendererCrashReporting, rendererRootErrorHook, rendererWindowTag, type CrashReportingOptions } from "./crashReporting";
import { currentWindowLabel } from "./windowLabel";
import { migrateStoredCredential } from "./migrateStoredCredential";
import { ErrorBoundary } from "./ErrorBoundary";
import { RestartScreen } from "./RestartScreen";
import { WindowRouter } from "./WindowRouter";

export interface StartPageOptions {
  // The tree inside the boundary; test pages put their own in place of the window router.
  Router?: ComponentType;
  crashReporting?: CrashReportingOptions;
}

export async function startPage(options: StartPageOptions = {}): Promise<void> {
  const Router = options.Router ?? WindowRouter;
  applyAppTheme(readAppTheme());
  installDebugLogging();
  const windowTag = rendererWindowTag();
  initRendererCrashReporting(windowTag, options.crashReporting);
  const label = currentWindowLabel();
  try {
    await migrateStoredCredential();
    startPageAnalytics(label === null);
    applyAnalyticsStateOp({ op: "ensureFirstLaunch", at: new Date().toISOString() }).catch((error: unknown) =>
      console.warn("[analytics] ensureFirstLaunch failed", error),
    );
    if (label !== null) document.documentElement.classList.add("recorder-window", `${label}-window`);
    const element = document.getElementById("root");
    if (!element) throw new Error("Missing #root element");
    createRoot(element, {
      onCaughtError: rendererRootErrorHook(windowTag, "caught"),
      onRecoverableError: rendererRootErrorHook(windowTag, "recoverable"),
      onUncaughtError: rendererRootErrorHook(windowTag, "uncaught"),
    }).render(
      <ErrorBoundary windowTag={windowTag} fallback={label === null ? <RestartScreen /> : null}>
        <TooltipProvider delayDuration={TOOLTIP_DELAY_MS}>
          <Router />
        </TooltipProvider>
      </ErrorBoundary>,
    );
  } catch (error) {
    console.error("Could not move desktop sign-in to Keychain.", error);
    const element = document.getElementById("root");
    if (element) createRoot(element).render(<RestartScreen />);
  }
}
