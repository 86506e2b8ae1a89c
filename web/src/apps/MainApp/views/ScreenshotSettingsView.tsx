import { ViewPlaceholder } from "./Placeholder";

// Stands in for the screenshot settings.
export function ScreenshotSettingsView() {
  return <ViewPlaceholder title="Screenshot settings">Shortcuts, default actions, folder and offline search.</ViewPlaceholder>;
}
