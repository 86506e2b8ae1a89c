import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function CaptureBoundsApp() {
  return <PlaceholderApp app="CaptureBoundsApp" label={currentWindowLabel()} />;
}
