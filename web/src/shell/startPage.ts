// What runs first on every load of the page, in every window.
import type { ComponentType } from "react";
import { installDebugLogging } from "../lib/debugLog";
import { applyAnalyticsStateOp, startPageAnalytics } from "../lib/analytics";
import { applyAppTheme, readAppTheme } from "./theme";
import { initRendererCrashReporting, rendererWindowTag, type CrashReportingOptions } from "./crashReporting";
import { currentWindowLabel } from "./windowLabel";
import { migrateStoredCredential } from "./migrateStoredCredential";

export interface StartPageOptions {
  // The tree inside the boundary; test pages put their own in place of the window router.
  Router?: ComponentType;
  crashReporting?: CrashReportingOptions;
}

type MountModule = typeof import("./mountPage");

export async function startPage(options: StartPageOptions = {}): Promise<void> {
  // The user interface's chunk loads while the steps before it run; only mounting waits for it.
  const mount: Promise<MountModule> = import("./mountPage");
  // Handled where it is awaited; until then its failure is not an unhandled one.
  mount.catch(() => undefined);
  // The theme is drawn at once; a storage that refuses its write fails the start-up below, so the
  // window shows the restart screen instead of staying blank.
  let themeFailure: { error: unknown } | null = null;
  try {
    applyAppTheme(readAppTheme());
  } catch (error) {
    themeFailure = { error };
  }
  installDebugLogging();
  const windowTag = rendererWindowTag();
  initRendererCrashReporting(windowTag, options.crashReporting);
  const label = currentWindowLabel();
  try {
    if (themeFailure) throw themeFailure.error;
    await migrateStoredCredential();
    startPageAnalytics(label === null);
    applyAnalyticsStateOp({ op: "ensureFirstLaunch", at: new Date().toISOString() }).catch((error: unknown) =>
      console.warn("[analytics] ensureFirstLaunch failed", error),
    );
    if (label !== null) document.documentElement.classList.add("recorder-window", `${label}-window`);
    const element = document.getElementById("root");
    if (!element) throw new Error("Missing #root element");
    (await mount).mountPage(element, windowTag, label === null, options.Router);
  } catch (error) {
    console.error("Could not move desktop sign-in to Keychain.", error);
    const element = document.getElementById("root");
    // Without its chunk the page cannot draw even the restart screen: the rejection then reaches
    // crash reporting as an unhandled one and the page stays empty.
    if (element) (await mount).mountRestartScreen(element);
  }
}
