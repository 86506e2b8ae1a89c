// The page's user interface: the root with its error hooks, the error boundary, the tooltip
// provider and the window router. The shell loads this chunk (React and the UI kit with it) while
// its own start-up runs, so that start-up does not wait for their scripts to be parsed.
import { createRoot } from "react-dom/client";
import type { ComponentType } from "react";
import { TooltipProvider, TOOLTIP_DELAY_MS } from "../components/Tooltip";
import { AnnounceMounted } from "./AnnounceMounted";
import { rendererRootErrorHook } from "./crashReporting";
import { ErrorBoundary } from "./ErrorBoundary";
import { RestartScreen } from "./RestartScreen";
import { WindowRouter } from "./WindowRouter";

export function mountPage(element: HTMLElement, windowTag: string, isMainWindow: boolean, Router: ComponentType = WindowRouter): void {
  createRoot(element, {
    onCaughtError: rendererRootErrorHook(windowTag, "caught"),
    onRecoverableError: rendererRootErrorHook(windowTag, "recoverable"),
    onUncaughtError: rendererRootErrorHook(windowTag, "uncaught"),
  }).render(
    <ErrorBoundary windowTag={windowTag} fallback={isMainWindow ? <RestartScreenShown /> : null}>
      <TooltipProvider delayDuration={TOOLTIP_DELAY_MS}>
        <Router />
      </TooltipProvider>
    </ErrorBoundary>,
  );
}

// The failure path's plain root: no hooks, no boundary, no router.
export function mountRestartScreen(element: HTMLElement): void {
  createRoot(element).render(<RestartScreenShown />);
}

// The restart screen ends a page's start-up as much as its app does.
function RestartScreenShown() {
  return (
    <>
      <RestartScreen />
      <AnnounceMounted />
    </>
  );
}
