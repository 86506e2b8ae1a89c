import { ViewPlaceholder } from "./Placeholder";

// Stands in for the local recordings and screenshots libraries with their search.
export function LocalRecordingsLibrary() {
  return <ViewPlaceholder title="Local recordings">Recordings on this computer, searchable offline.</ViewPlaceholder>;
}

export function LocalScreenshotsLibrary() {
  return <ViewPlaceholder title="Local screenshots">Screenshots on this computer, searchable offline.</ViewPlaceholder>;
}
