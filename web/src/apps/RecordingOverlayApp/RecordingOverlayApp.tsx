import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function RecordingOverlayApp() {
  return <PlaceholderApp app="RecordingOverlayApp" label={currentWindowLabel()} />;
}
