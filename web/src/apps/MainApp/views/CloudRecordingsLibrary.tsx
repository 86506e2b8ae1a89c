import { ViewPlaceholder } from "./Placeholder";

// Stands in for the cloud recordings library.
export function CloudRecordingsLibrary() {
  return <ViewPlaceholder title="Recordings library">Your cloud recordings will be listed here.</ViewPlaceholder>;
}
