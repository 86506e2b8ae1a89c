// Picks the page's app by its window label; each app is its own chunk, loaded on first use.
import { lazy, Suspense, useEffect, type ComponentType, type LazyExoticComponent } from "react";
import { currentWindowLabel } from "./windowLabel";
import { ToastArea } from "./ToastArea";
import { AnnounceMounted } from "./AnnounceMounted";

type App = LazyExoticComponent<ComponentType>;

const MainApp: App = lazy(() => import("../apps/MainApp/MainApp"));

export const WINDOW_APPS: Record<string, App> = {
  "screenshot-editor": lazy(() => import("../apps/ScreenshotEditorApp/ScreenshotEditorApp")),
  recorder: lazy(() => import("../apps/RecorderApp/RecorderApp")),
  "recorder-camera": lazy(() => import("../apps/CameraPreviewApp/CameraPreviewApp")),
  "recording-overlay": lazy(() => import("../apps/RecordingOverlayApp/RecordingOverlayApp")),
  "capture-bounds": lazy(() => import("../apps/CaptureBoundsApp/CaptureBoundsApp")),
  "capture-picker": lazy(() => import("../apps/CapturePickerApp/CapturePickerApp")),
  "menu-bar-popover": lazy(() => import("../apps/MenuBarPopoverApp/MenuBarPopoverApp")),
  "screenshot-actions": lazy(() => import("../apps/ScreenshotActionsApp/ScreenshotActionsApp")),
  "scrolling-capture-frame": lazy(() => import("../apps/ScrollingCaptureFrameApp/ScrollingCaptureFrameApp")),
  "scrolling-capture-controls": lazy(() => import("../apps/ScrollingCaptureControlsApp/ScrollingCaptureControlsApp")),
  "zoom-editor": lazy(() => import("../apps/ZoomEditorApp/ZoomEditorApp")),
};

export function appForLabel(label: string | null): App {
  if (label !== null && Object.hasOwn(WINDOW_APPS, label)) return WINDOW_APPS[label]!;
  return MainApp;
}

function OpeningQuillo() {
  return (
    <div
      role="status"
      aria-busy="true"
      aria-label="Opening Quillo"
      className="flex h-screen flex-col items-center justify-center gap-3 text-sm text-muted-foreground"
    >
      <div className="size-8 animate-pulse rounded-lg bg-muted" />
      <span>Opening Quillo…</span>
    </div>
  );
}

export function WindowRouter() {
  const label = currentWindowLabel();
  useEffect(() => {
    // No page moves focus with Tab.
    const onKeyDown = (e: KeyboardEvent) => {
      if (e.key === "Tab") {
        e.preventDefault();
        e.stopPropagation();
      }
    };
    document.addEventListener("keydown", onKeyDown, true);
    return () => document.removeEventListener("keydown", onKeyDown, true);
  }, []);
  const Selected = appForLabel(label);
  const isMain = label === null;
  return (
    <>
      <Suspense fallback={isMain ? <OpeningQuillo /> : null}>
        <Selected />
        <AnnounceMounted />
      </Suspense>
      {isMain ? <ToastArea /> : null}
    </>
  );
}
