export { LOCAL_RECORDINGS, LOCAL_SCREENSHOTS } from "./libraries";
export { useLocalLibrary } from "./useLocalLibrary";
export { LocalSearchBox } from "./LocalLibraryParts";
export { LocalScreenshotsLibrary } from "./LocalScreenshotsLibrary";
export { LocalRecordingsLibrary } from "./LocalRecordingsLibrary";
export { OfflineSearchCard } from "./OfflineSearchCard";
