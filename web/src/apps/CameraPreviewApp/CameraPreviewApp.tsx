import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function CameraPreviewApp() {
  return <PlaceholderApp app="CameraPreviewApp" label={currentWindowLabel()} />;
}
