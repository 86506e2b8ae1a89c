import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function ScreenshotEditorApp() {
  return <PlaceholderApp app="ScreenshotEditorApp" label={currentWindowLabel()} />;
}
