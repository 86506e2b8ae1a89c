import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function ScreenshotActionsApp() {
  return <PlaceholderApp app="ScreenshotActionsApp" label={currentWindowLabel()} />;
}
