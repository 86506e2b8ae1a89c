// What the main window uses of the debug report.
export { DebugReportView, DebugReportMenuItem, DebugReportButton, type DebugReportViewProps } from "./DebugReportView";
export { useMenuDebugReportCopy, useDebugReportCopy, type CopyControl, type CopyState } from "./useDebugReportCopy";
export { buildDebugReport, copyDebugReport, type DebugReportInputs } from "./debugReport";
