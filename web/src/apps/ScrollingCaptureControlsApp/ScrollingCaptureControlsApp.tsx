import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function ScrollingCaptureControlsApp() {
  return <PlaceholderApp app="ScrollingCaptureControlsApp" label={currentWindowLabel()} />;
}
