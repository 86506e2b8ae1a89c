import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function ScrollingCaptureFrameApp() {
  return <PlaceholderApp app="ScrollingCaptureFrameApp" label={currentWindowLabel()} />;
}
