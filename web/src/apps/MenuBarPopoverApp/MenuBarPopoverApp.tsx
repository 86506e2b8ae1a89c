import { PlaceholderApp } from "../../shell/PlaceholderApp";
import { currentWindowLabel } from "../../shell/windowLabel";

// Stands in until this window's app lands.
export default function MenuBarPopoverApp() {
  return <PlaceholderApp app="MenuBarPopoverApp" label={currentWindowLabel()} />;
}
