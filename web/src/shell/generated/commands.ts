// Generated from the native command table by scripts/gen-commands.mjs; do not edit.
// Regenerate: node scripts/gen-commands.mjs --table-program <build>/desktop/quillo-command-table
import { invoke, wrapResult, type CommandResult, type JsonValue } from "../bridge";
import { typedEvent } from "../events";

// Records the table describes.
export type ScreenshotOutputPreset = "default" | "copy" | "save" | "upload";
export type AppControlSettingsSection = "app" | "recording" | "screenshot";
export type AppControlSource = "deep-link";
export type AppControlAction =
  | { kind: "capture-area"; output: ScreenshotOutputPreset }
  | { kind: "capture-scrolling"; output: ScreenshotOutputPreset }
  | { kind: "capture-fullscreen"; output: ScreenshotOutputPreset }
  | { kind: "capture-history" }
  | { kind: "start-recording" }
  | { kind: "stop-recording" }
  | { kind: "open-recordings" }
  | { kind: "open-screenshots" }
  | { kind: "open-settings"; section: AppControlSettingsSection }
  | { kind: "open-debug-logs" };
export type AppControlRequest = { id: string; source: AppControlSource; action: AppControlAction; receivedAtMs: number };

// Records are defined by their owners; until then they travel as plain JSON.
export type AccessCheckRequest = JsonValue;
export type AccessCheckResult = JsonValue;
export type AnalyticsState = JsonValue;
export type AnalyticsStateApplied = JsonValue;
export type AnalyticsStateOp = JsonValue;
export type BarPosition = JsonValue;
export type CaptureDevicesResult = JsonValue;
export type CapturePermissions = JsonValue;
export type CapturePickerSession = JsonValue;
export type CapturePoint = JsonValue;
export type CaptureWindowCandidate = JsonValue;
export type DesktopContext = JsonValue;
export type LocalScreenshotSearchResult = JsonValue;
export type LocalVideoSearchResult = JsonValue;
export type MediaVisibilityResult = JsonValue;
export type PrivacySettingsPane = JsonValue;
export type RecordingCaptureTarget = JsonValue;
export type RecordingDeleteRequest = JsonValue;
export type RecordingDeleteResult = JsonValue;
export type RecordingListRequest = JsonValue;
export type RecordingListResult = JsonValue;
export type RecordingPickerFlowId = JsonValue;
export type RecordingRenameRequest = JsonValue;
export type RecordingRenameResult = JsonValue;
export type RecordingRequest = JsonValue;
export type RecordingShortcutContextRequest = JsonValue;
export type RecordingStatusSnapshot = JsonValue;
export type RecordingVideoSaveRequest = JsonValue;
export type RecordingVideoSaveResult = JsonValue;
export type RecordingVisibilityError = JsonValue;
export type RecordingVisibilityRequest = JsonValue;
export type ScreenshotActionOverrides = JsonValue;
export type ScreenshotArtifact = JsonValue;
export type ScreenshotAuthContextRequest = JsonValue;
export type ScreenshotCaptureRequest = JsonValue;
export type ScreenshotDeleteRequest = JsonValue;
export type ScreenshotFullScreenRequest = JsonValue;
export type ScreenshotListRequest = JsonValue;
export type ScreenshotListResult = JsonValue;
export type ScreenshotOriginalClipboardRequest = JsonValue;
export type ScreenshotOriginalDragRequest = JsonValue;
export type ScreenshotOriginalTextRequest = JsonValue;
export type ScreenshotPickerOptions = JsonValue;
export type ScreenshotRegionFlowId = JsonValue;
export type ScreenshotSearchStatus = JsonValue;
export type ScreenshotSettings = JsonValue;
export type ScreenshotSettingsPatch = JsonValue;
export type ScreenshotShortcutStatus = JsonValue;
export type ScreenshotVisibilityRequest = JsonValue;
export type ScrollingCaptureSnapshot = JsonValue;
export type StartRecordingResult = JsonValue;
export type VantrelSignInError = JsonValue;
export type VantrelSignInRequest = JsonValue;
export type VantrelSignInResult = JsonValue;
export type VideoUploadRequest = JsonValue;
export type VideoUploadResult = JsonValue;
export type ZoomCreatedRecording = JsonValue;
export type ZoomEditorOpenRequest = JsonValue;
export type ZoomExportFinishResult = JsonValue;
export type ZoomRecording = JsonValue;
export type ZoomRenderedCompleteResult = JsonValue;
export type ZoomRenderedUploadPlan = JsonValue;
export type ZoomSaveFormat = JsonValue;
export type RecordingLog = JsonValue;
export type RecordingStatus = JsonValue;
export type ScreenshotActionsWindowShown = JsonValue;
export type ScreenshotTextExtracted = JsonValue;
export type ScreenshotCaptureHistory = JsonValue;
export type ScreenshotStackDismissRequested = JsonValue;
export type ScrollingCaptureUpdated = JsonValue;
export type VideoUploadProgress = JsonValue;

export const commandNames = [
  "quit_quillo",
  "hide_recorder_window",
  "mark_recorder_window_manually_positioned",
  "set_recorder_bar_position",
  "fit_recorder_bar_window",
  "set_recorder_source_menu_open",
  "show_recorder_window",
  "hide_camera_preview_window",
  "hide_recording_overlay_window",
  "hide_capture_bounds_window",
  "show_camera_preview_window",
  "show_recording_overlay_window",
  "show_capture_bounds_window",
  "ensure_screenshot_actions_key",
  "hide_screenshot_actions_window",
  "set_screenshot_stack_layout",
  "get_capture_permissions",
  "request_screen_recording_access",
  "request_microphone_access",
  "request_camera_access",
  "open_privacy_settings",
  "hide_menu_bar_popover_window",
  "show_main_window",
  "list_capture_devices",
  "get_capture_picker_session",
  "hide_capture_picker_window",
  "hide_capture_picker_window_quietly",
  "show_capture_picker_window",
  "show_capture_picker_window_for_app_control",
  "show_screenshot_capture_picker",
  "show_screenshot_capture_picker_with_options",
  "show_screenshot_capture_picker_from_shortcut",
  "show_scrolling_capture_picker_from_shortcut",
  "capture_window_at_point",
  "finish_capture_picker_selection",
  "get_recording_capture_target",
  "claim_app_control_request",
  "complete_app_control_request",
  "prepare_updater_relaunch",
  "capture_screenshot",
  "capture_screenshot_full_screen",
  "copy_screenshot_image_to_clipboard",
  "open_screenshot_editor",
  "export_screenshot_edit",
  "copy_uploaded_screenshot_image_to_clipboard",
  "copy_screenshot_text_to_clipboard",
  "copy_uploaded_screenshot_text_to_clipboard",
  "copy_text_to_clipboard",
  "cleanup_old_screenshot_drag_files",
  "delete_screenshot_artifact",
  "finish_screenshot_picker_selection",
  "get_latest_screenshot_artifact",
  "prepare_screenshot_drag_file",
  "prepare_uploaded_screenshot_drag_file",
  "reveal_screenshot_file",
  "set_screenshot_auth_context",
  "resume_screenshot_uploads",
  "show_screenshot_capture_history",
  "upload_screenshot_artifact",
  "choose_screenshot_folder",
  "get_screenshot_settings",
  "update_screenshot_settings",
  "capture_screenshot_full_screen_from_shortcut",
  "get_screenshot_shortcut_status",
  "get_current_screenshot_shortcut_status",
  "get_scrolling_capture_session",
  "finish_scrolling_capture",
  "finish_running_scrolling_capture",
  "cancel_scrolling_capture",
  "fit_scrolling_capture_controls",
  "get_desktop_context",
  "set_recording_shortcut_context",
  "run_recording",
  "start_recording",
  "pause_recording",
  "resume_recording",
  "stop_recording",
  "cancel_recording",
  "get_recording_status",
  "upload_video",
  "open_zoom_editor",
  "open_zoom_editor_at",
  "take_zoom_editor_open_request",
  "zoom_list_recordings",
  "zoom_local_recording_ids",
  "zoom_set_active_take",
  "zoom_load_edit_document",
  "zoom_save_edit_document",
  "zoom_file_size",
  "zoom_read_range",
  "zoom_export_open",
  "zoom_export_append",
  "zoom_export_finish",
  "zoom_export_abort",
  "zoom_choose_save_destination",
  "zoom_save_export",
  "zoom_reveal_saved_export",
  "zoom_create_recording",
  "zoom_rendered_upload_plan",
  "zoom_rendered_complete",
  "zoom_put_object",
  "zoom_put_part",
  "check_access",
  "list_recordings",
  "delete_recording",
  "save_recording_video",
  "list_screenshots",
  "delete_screenshot",
  "set_recording_visibility",
  "rename_recording",
  "set_screenshot_visibility",
  "start_vantrel_sign_in",
  "migrate_desktop_credential",
  "clear_desktop_credential",
  "updater_proxy",
  "get_screenshot_search_status",
  "search_local_screenshots",
  "prepare_screenshot_search",
  "reindex_local_screenshots",
  "delete_local_screenshot",
  "local_screenshot_path",
  "copy_local_screenshot_image",
  "copy_local_screenshot_text",
  "search_local_videos",
  "zoom_mcp_respond",
  "zoom_mcp_ready",
  "analytics_state_read",
  "analytics_state_apply",
  "append_debug_logs",
  "read_debug_logs",
  "clear_debug_logs",
] as const;
export type CommandName = (typeof commandNames)[number];

export const commands = {
  /** `quit_quillo` (sync, command_table) */
  async quitQuillo(): Promise<void> {
    await invoke<null>("quit_quillo", {});
  },
  /** `hide_recorder_window` (sync, window_management) */
  hideRecorderWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_recorder_window", {}));
  },
  /** `mark_recorder_window_manually_positioned` (sync, window_management) */
  async markRecorderWindowManuallyPositioned(): Promise<void> {
    await invoke<null>("mark_recorder_window_manually_positioned", {});
  },
  /** `set_recorder_bar_position` (sync, window_management) */
  setRecorderBarPosition(position: BarPosition): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("set_recorder_bar_position", { position }));
  },
  /** `fit_recorder_bar_window` (sync, window_management) */
  fitRecorderBarWindow(width: number, height: number): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("fit_recorder_bar_window", { width, height }));
  },
  /** `set_recorder_source_menu_open` (sync, window_management) */
  setRecorderSourceMenuOpen(open: boolean): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("set_recorder_source_menu_open", { open }));
  },
  /** `show_recorder_window` (sync, window_management) */
  showRecorderWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("show_recorder_window", {}));
  },
  /** `hide_camera_preview_window` (sync, window_management) */
  hideCameraPreviewWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_camera_preview_window", {}));
  },
  /** `hide_recording_overlay_window` (sync, window_management) */
  hideRecordingOverlayWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_recording_overlay_window", {}));
  },
  /** `hide_capture_bounds_window` (sync, window_management) */
  hideCaptureBoundsWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_capture_bounds_window", {}));
  },
  /** `show_camera_preview_window` (sync, window_management) */
  showCameraPreviewWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("show_camera_preview_window", {}));
  },
  /** `show_recording_overlay_window` (sync, window_management) */
  showRecordingOverlayWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("show_recording_overlay_window", {}));
  },
  /** `show_capture_bounds_window` (sync, window_management) */
  showCaptureBoundsWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("show_capture_bounds_window", {}));
  },
  /** `ensure_screenshot_actions_key` (async, window_management) */
  ensureScreenshotActionsKey(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("ensure_screenshot_actions_key", {}));
  },
  /** `hide_screenshot_actions_window` (sync, window_management) */
  hideScreenshotActionsWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_screenshot_actions_window", {}));
  },
  /** `set_screenshot_stack_layout` (sync, window_management) */
  setScreenshotStackLayout(cardCount: number): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("set_screenshot_stack_layout", { cardCount }));
  },
  /** `get_capture_permissions` (async, permissions) */
  getCapturePermissions(): Promise<CommandResult<CapturePermissions, string>> {
    return wrapResult<CapturePermissions, string>(invoke<CapturePermissions>("get_capture_permissions", {}));
  },
  /** `request_screen_recording_access` (async, permissions) */
  requestScreenRecordingAccess(): Promise<CommandResult<boolean, string>> {
    return wrapResult<boolean, string>(invoke<boolean>("request_screen_recording_access", {}));
  },
  /** `request_microphone_access` (async, permissions) */
  requestMicrophoneAccess(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("request_microphone_access", {}));
  },
  /** `request_camera_access` (async, permissions) */
  requestCameraAccess(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("request_camera_access", {}));
  },
  /** `open_privacy_settings` (async, permissions) */
  openPrivacySettings(pane: PrivacySettingsPane): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("open_privacy_settings", { pane }));
  },
  /** `hide_menu_bar_popover_window` (sync, menu_bar) */
  hideMenuBarPopoverWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_menu_bar_popover_window", {}));
  },
  /** `show_main_window` (sync, menu_bar) */
  showMainWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("show_main_window", {}));
  },
  /** `list_capture_devices` (async, devices) */
  listCaptureDevices(): Promise<CommandResult<CaptureDevicesResult, string>> {
    return wrapResult<CaptureDevicesResult, string>(invoke<CaptureDevicesResult>("list_capture_devices", {}));
  },
  /** `get_capture_picker_session` (sync, capture_picker) */
  getCapturePickerSession(): Promise<CommandResult<CapturePickerSession, string>> {
    return wrapResult<CapturePickerSession, string>(invoke<CapturePickerSession>("get_capture_picker_session", {}));
  },
  /** `hide_capture_picker_window` (sync, capture_picker) */
  hideCapturePickerWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_capture_picker_window", {}));
  },
  /** `hide_capture_picker_window_quietly` (sync, capture_picker) */
  hideCapturePickerWindowQuietly(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("hide_capture_picker_window_quietly", {}));
  },
  /** `show_capture_picker_window` (async, capture_picker) */
  showCapturePickerWindow(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("show_capture_picker_window", {}));
  },
  /** `show_capture_picker_window_for_app_control` (async, capture_picker) */
  showCapturePickerWindowForAppControl(): Promise<CommandResult<RecordingPickerFlowId, string>> {
    return wrapResult<RecordingPickerFlowId, string>(invoke<RecordingPickerFlowId>("show_capture_picker_window_for_app_control", {}));
  },
  /** `show_screenshot_capture_picker` (sync, capture_picker) */
  showScreenshotCapturePicker(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("show_screenshot_capture_picker", {}));
  },
  /** `show_screenshot_capture_picker_with_options` (sync, capture_picker) */
  showScreenshotCapturePickerWithOptions(options: ScreenshotPickerOptions): Promise<CommandResult<ScreenshotRegionFlowId | null, string>> {
    return wrapResult<ScreenshotRegionFlowId | null, string>(invoke<ScreenshotRegionFlowId | null>("show_screenshot_capture_picker_with_options", { options }));
  },
  /** `show_screenshot_capture_picker_from_shortcut` (sync, capture_picker) */
  showScreenshotCapturePickerFromShortcut(actions?: ScreenshotActionOverrides | null): Promise<CommandResult<ScreenshotRegionFlowId | null, string>> {
    return wrapResult<ScreenshotRegionFlowId | null, string>(invoke<ScreenshotRegionFlowId | null>("show_screenshot_capture_picker_from_shortcut", { actions }));
  },
  /** `show_scrolling_capture_picker_from_shortcut` (sync, capture_picker) */
  showScrollingCapturePickerFromShortcut(actions?: ScreenshotActionOverrides | null): Promise<CommandResult<ScreenshotRegionFlowId | null, string>> {
    return wrapResult<ScreenshotRegionFlowId | null, string>(invoke<ScreenshotRegionFlowId | null>("show_scrolling_capture_picker_from_shortcut", { actions }));
  },
  /** `capture_window_at_point` (sync, capture_picker) */
  captureWindowAtPoint(point: CapturePoint): Promise<CommandResult<CaptureWindowCandidate | null, string>> {
    return wrapResult<CaptureWindowCandidate | null, string>(invoke<CaptureWindowCandidate | null>("capture_window_at_point", { point }));
  },
  /** `finish_capture_picker_selection` (async, capture_picker) */
  finishCapturePickerSelection(target: RecordingCaptureTarget, sessionId: number): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("finish_capture_picker_selection", { target, sessionId }));
  },
  /** `get_recording_capture_target` (sync, capture_picker) */
  getRecordingCaptureTarget(): Promise<CommandResult<RecordingCaptureTarget, string>> {
    return wrapResult<RecordingCaptureTarget, string>(invoke<RecordingCaptureTarget>("get_recording_capture_target", {}));
  },
  /** `claim_app_control_request` (sync, app_control) */
  claimAppControlRequest(): Promise<CommandResult<AppControlRequest | null, string>> {
    return wrapResult<AppControlRequest | null, string>(invoke<AppControlRequest | null>("claim_app_control_request", {}));
  },
  /** `complete_app_control_request` (sync, app_control) */
  completeAppControlRequest(id: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("complete_app_control_request", { id }));
  },
  /** `prepare_updater_relaunch` (sync, app_control) */
  prepareUpdaterRelaunch(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("prepare_updater_relaunch", {}));
  },
  /** `capture_screenshot` (async, screenshot) */
  captureScreenshot(request: ScreenshotCaptureRequest): Promise<CommandResult<ScreenshotArtifact, string>> {
    return wrapResult<ScreenshotArtifact, string>(invoke<ScreenshotArtifact>("capture_screenshot", { request }));
  },
  /** `capture_screenshot_full_screen` (async, screenshot) */
  captureScreenshotFullScreen(request: ScreenshotFullScreenRequest): Promise<CommandResult<ScreenshotArtifact, string>> {
    return wrapResult<ScreenshotArtifact, string>(invoke<ScreenshotArtifact>("capture_screenshot_full_screen", { request }));
  },
  /** `copy_screenshot_image_to_clipboard` (async, screenshot) */
  copyScreenshotImageToClipboard(artifactId: string): Promise<CommandResult<ScreenshotArtifact, string>> {
    return wrapResult<ScreenshotArtifact, string>(invoke<ScreenshotArtifact>("copy_screenshot_image_to_clipboard", { artifactId }));
  },
  /** `open_screenshot_editor` (async, screenshot) */
  openScreenshotEditor(filePath: string, screenshotId: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("open_screenshot_editor", { filePath, screenshotId }));
  },
  /** `export_screenshot_edit` (async, screenshot) */
  exportScreenshotEdit(pngBase64: string, saveCopy: boolean): Promise<CommandResult<string | null, string>> {
    return wrapResult<string | null, string>(invoke<string | null>("export_screenshot_edit", { pngBase64, saveCopy }));
  },
  /** `copy_uploaded_screenshot_image_to_clipboard` (async, screenshot) */
  copyUploadedScreenshotImageToClipboard(request: ScreenshotOriginalClipboardRequest): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("copy_uploaded_screenshot_image_to_clipboard", { request }));
  },
  /** `copy_screenshot_text_to_clipboard` (async, screenshot) */
  copyScreenshotTextToClipboard(artifactId: string): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("copy_screenshot_text_to_clipboard", { artifactId }));
  },
  /** `copy_uploaded_screenshot_text_to_clipboard` (async, screenshot) */
  copyUploadedScreenshotTextToClipboard(request: ScreenshotOriginalTextRequest): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("copy_uploaded_screenshot_text_to_clipboard", { request }));
  },
  /** `copy_text_to_clipboard` (sync, screenshot) */
  copyTextToClipboard(text: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("copy_text_to_clipboard", { text }));
  },
  /** `cleanup_old_screenshot_drag_files` (async, screenshot) */
  cleanupOldScreenshotDragFiles(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("cleanup_old_screenshot_drag_files", {}));
  },
  /** `delete_screenshot_artifact` (async, screenshot) */
  deleteScreenshotArtifact(artifactId: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("delete_screenshot_artifact", { artifactId }));
  },
  /** `finish_screenshot_picker_selection` (async, screenshot) */
  finishScreenshotPickerSelection(request: ScreenshotCaptureRequest): Promise<CommandResult<ScreenshotArtifact | null, string>> {
    return wrapResult<ScreenshotArtifact | null, string>(invoke<ScreenshotArtifact | null>("finish_screenshot_picker_selection", { request }));
  },
  /** `get_latest_screenshot_artifact` (sync, screenshot) */
  getLatestScreenshotArtifact(): Promise<CommandResult<ScreenshotArtifact | null, string>> {
    return wrapResult<ScreenshotArtifact | null, string>(invoke<ScreenshotArtifact | null>("get_latest_screenshot_artifact", {}));
  },
  /** `prepare_screenshot_drag_file` (async, screenshot) */
  prepareScreenshotDragFile(artifactId: string): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("prepare_screenshot_drag_file", { artifactId }));
  },
  /** `prepare_uploaded_screenshot_drag_file` (async, screenshot) */
  prepareUploadedScreenshotDragFile(request: ScreenshotOriginalDragRequest): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("prepare_uploaded_screenshot_drag_file", { request }));
  },
  /** `reveal_screenshot_file` (async, screenshot) */
  revealScreenshotFile(artifactId: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("reveal_screenshot_file", { artifactId }));
  },
  /** `set_screenshot_auth_context` (sync, screenshot) */
  setScreenshotAuthContext(request: ScreenshotAuthContextRequest): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("set_screenshot_auth_context", { request }));
  },
  /** `resume_screenshot_uploads` (sync, screenshot) */
  async resumeScreenshotUploads(): Promise<void> {
    await invoke<null>("resume_screenshot_uploads", {});
  },
  /** `show_screenshot_capture_history` (sync, screenshot) */
  showScreenshotCaptureHistory(): Promise<CommandResult<number, string>> {
    return wrapResult<number, string>(invoke<number>("show_screenshot_capture_history", {}));
  },
  /** `upload_screenshot_artifact` (async, screenshot) */
  uploadScreenshotArtifact(artifactId: string, accessKey?: string | null, apiBaseUrl?: string | null): Promise<CommandResult<ScreenshotArtifact, string>> {
    return wrapResult<ScreenshotArtifact, string>(invoke<ScreenshotArtifact>("upload_screenshot_artifact", { artifactId, accessKey, apiBaseUrl }));
  },
  /** `choose_screenshot_folder` (async, screenshot_settings) */
  chooseScreenshotFolder(): Promise<CommandResult<string | null, string>> {
    return wrapResult<string | null, string>(invoke<string | null>("choose_screenshot_folder", {}));
  },
  /** `get_screenshot_settings` (sync, screenshot_settings) */
  getScreenshotSettings(): Promise<CommandResult<ScreenshotSettings, string>> {
    return wrapResult<ScreenshotSettings, string>(invoke<ScreenshotSettings>("get_screenshot_settings", {}));
  },
  /** `update_screenshot_settings` (async, screenshot_settings) */
  updateScreenshotSettings(patch: ScreenshotSettingsPatch): Promise<CommandResult<ScreenshotSettings, string>> {
    return wrapResult<ScreenshotSettings, string>(invoke<ScreenshotSettings>("update_screenshot_settings", { patch }));
  },
  /** `capture_screenshot_full_screen_from_shortcut` (async, screenshot_shortcuts) */
  captureScreenshotFullScreenFromShortcut(actions?: ScreenshotActionOverrides | null): Promise<CommandResult<ScreenshotArtifact, string>> {
    return wrapResult<ScreenshotArtifact, string>(invoke<ScreenshotArtifact>("capture_screenshot_full_screen_from_shortcut", { actions }));
  },
  /** `get_screenshot_shortcut_status` (sync, screenshot_shortcuts) */
  getScreenshotShortcutStatus(): Promise<ScreenshotShortcutStatus> {
    return invoke<ScreenshotShortcutStatus>("get_screenshot_shortcut_status", {});
  },
  /** `get_current_screenshot_shortcut_status` (sync, screenshot_shortcuts) */
  getCurrentScreenshotShortcutStatus(): Promise<ScreenshotShortcutStatus> {
    return invoke<ScreenshotShortcutStatus>("get_current_screenshot_shortcut_status", {});
  },
  /** `get_scrolling_capture_session` (sync, scrolling_capture) */
  getScrollingCaptureSession(): Promise<ScrollingCaptureSnapshot | null> {
    return invoke<ScrollingCaptureSnapshot | null>("get_scrolling_capture_session", {});
  },
  /** `finish_scrolling_capture` (sync, scrolling_capture) */
  async finishScrollingCapture(sessionId: number): Promise<void> {
    await invoke<null>("finish_scrolling_capture", { sessionId });
  },
  /** `finish_running_scrolling_capture` (sync, scrolling_capture) */
  finishRunningScrollingCapture(): Promise<boolean> {
    return invoke<boolean>("finish_running_scrolling_capture", {});
  },
  /** `cancel_scrolling_capture` (sync, scrolling_capture) */
  async cancelScrollingCapture(sessionId: number): Promise<void> {
    await invoke<null>("cancel_scrolling_capture", { sessionId });
  },
  /** `fit_scrolling_capture_controls` (sync, scrolling_capture) */
  fitScrollingCaptureControls(height: number): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("fit_scrolling_capture_controls", { height }));
  },
  /** `get_desktop_context` (sync, recording_process) */
  getDesktopContext(): Promise<DesktopContext> {
    return invoke<DesktopContext>("get_desktop_context", {});
  },
  /** `set_recording_shortcut_context` (sync, recording_process) */
  setRecordingShortcutContext(request: RecordingShortcutContextRequest): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("set_recording_shortcut_context", { request }));
  },
  /** `run_recording` (async, recording_process) */
  runRecording(request: RecordingRequest): Promise<CommandResult<StartRecordingResult, string>> {
    return wrapResult<StartRecordingResult, string>(invoke<StartRecordingResult>("run_recording", { request }));
  },
  /** `start_recording` (async, recording_process) */
  startRecording(request: RecordingRequest): Promise<CommandResult<StartRecordingResult, string>> {
    return wrapResult<StartRecordingResult, string>(invoke<StartRecordingResult>("start_recording", { request }));
  },
  /** `pause_recording` (sync, recording_process) */
  pauseRecording(recordingId?: string | null): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("pause_recording", { recordingId }));
  },
  /** `resume_recording` (sync, recording_process) */
  resumeRecording(recordingId?: string | null): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("resume_recording", { recordingId }));
  },
  /** `stop_recording` (sync, recording_process) */
  stopRecording(recordingId?: string | null): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("stop_recording", { recordingId }));
  },
  /** `cancel_recording` (sync, recording_process) */
  cancelRecording(recordingId?: string | null): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("cancel_recording", { recordingId }));
  },
  /** `get_recording_status` (sync, recording_process) */
  getRecordingStatus(recordingId?: string | null): Promise<CommandResult<RecordingStatusSnapshot | null, string>> {
    return wrapResult<RecordingStatusSnapshot | null, string>(invoke<RecordingStatusSnapshot | null>("get_recording_status", { recordingId }));
  },
  /** `upload_video` (async, video_upload) */
  uploadVideo(request: VideoUploadRequest): Promise<CommandResult<VideoUploadResult, string>> {
    return wrapResult<VideoUploadResult, string>(invoke<VideoUploadResult>("upload_video", { request }));
  },
  /** `open_zoom_editor` (sync, zoom) */
  openZoomEditor(recordingId?: string | null): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("open_zoom_editor", { recordingId }));
  },
  /** `open_zoom_editor_at` (sync, zoom) */
  openZoomEditorAt(recordingId: string, timestampSeconds: number): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("open_zoom_editor_at", { recordingId, timestampSeconds }));
  },
  /** `take_zoom_editor_open_request` (sync, zoom) */
  takeZoomEditorOpenRequest(): Promise<CommandResult<ZoomEditorOpenRequest | null, string>> {
    return wrapResult<ZoomEditorOpenRequest | null, string>(invoke<ZoomEditorOpenRequest | null>("take_zoom_editor_open_request", {}));
  },
  /** `zoom_list_recordings` (sync, zoom) */
  zoomListRecordings(): Promise<CommandResult<ZoomRecording[], string>> {
    return wrapResult<ZoomRecording[], string>(invoke<ZoomRecording[]>("zoom_list_recordings", {}));
  },
  /** `zoom_local_recording_ids` (sync, zoom) */
  zoomLocalRecordingIds(): Promise<CommandResult<string[], string>> {
    return wrapResult<string[], string>(invoke<string[]>("zoom_local_recording_ids", {}));
  },
  /** `zoom_set_active_take` (sync, zoom) */
  zoomSetActiveTake(recordingId: string | null, onlyIfCurrent: string | null, epoch: number): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_set_active_take", { recordingId, onlyIfCurrent, epoch }));
  },
  /** `zoom_load_edit_document` (sync, zoom) */
  zoomLoadEditDocument(recordingId: string): Promise<CommandResult<string | null, string>> {
    return wrapResult<string | null, string>(invoke<string | null>("zoom_load_edit_document", { recordingId }));
  },
  /** `zoom_save_edit_document` (sync, zoom) */
  zoomSaveEditDocument(recordingId: string, document: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_save_edit_document", { recordingId, document }));
  },
  /** `zoom_file_size` (sync, zoom) */
  zoomFileSize(path: string): Promise<CommandResult<number | null, string>> {
    return wrapResult<number | null, string>(invoke<number | null>("zoom_file_size", { path }));
  },
  /** `zoom_read_range` (sync, zoom) */
  zoomReadRange(path: string, offset: number, len: number): Promise<CommandResult<Uint8Array, string>> {
    return wrapResult<Uint8Array, string>(invoke<Uint8Array>("zoom_read_range", { path, offset, len }));
  },
  /** `zoom_export_open` (sync, zoom) */
  zoomExportOpen(filename: string): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("zoom_export_open", { filename }));
  },
  /** `zoom_export_append` (sync, zoom) */
  zoomExportAppend(handle: string, position: number, bytes: Uint8Array | number[]): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_export_append", { handle, position, bytes }));
  },
  /** `zoom_export_finish` (sync, zoom) */
  zoomExportFinish(handle: string): Promise<CommandResult<ZoomExportFinishResult, string>> {
    return wrapResult<ZoomExportFinishResult, string>(invoke<ZoomExportFinishResult>("zoom_export_finish", { handle }));
  },
  /** `zoom_export_abort` (sync, zoom) */
  zoomExportAbort(handle: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_export_abort", { handle }));
  },
  /** `zoom_choose_save_destination` (async, zoom) */
  zoomChooseSaveDestination(recordingId: string, format: ZoomSaveFormat): Promise<CommandResult<string | null, string>> {
    return wrapResult<string | null, string>(invoke<string | null>("zoom_choose_save_destination", { recordingId, format }));
  },
  /** `zoom_save_export` (async, zoom) */
  zoomSaveExport(token: string, exportPath: string): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("zoom_save_export", { token, exportPath }));
  },
  /** `zoom_reveal_saved_export` (async, zoom) */
  zoomRevealSavedExport(path: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_reveal_saved_export", { path }));
  },
  /** `zoom_create_recording` (async, zoom) */
  zoomCreateRecording(apiBaseUrl: string, accessKey?: string | null): Promise<CommandResult<ZoomCreatedRecording, string>> {
    return wrapResult<ZoomCreatedRecording, string>(invoke<ZoomCreatedRecording>("zoom_create_recording", { apiBaseUrl, accessKey }));
  },
  /** `zoom_rendered_upload_plan` (async, zoom) */
  zoomRenderedUploadPlan(apiBaseUrl: string, accessKey: string | null, recordingId: string, finalMp4Bytes: number, thumbnailBytes: number): Promise<CommandResult<ZoomRenderedUploadPlan, string>> {
    return wrapResult<ZoomRenderedUploadPlan, string>(invoke<ZoomRenderedUploadPlan>("zoom_rendered_upload_plan", { apiBaseUrl, accessKey, recordingId, finalMp4Bytes, thumbnailBytes }));
  },
  /** `zoom_rendered_complete` (async, zoom) */
  zoomRenderedComplete(apiBaseUrl: string, accessKey: string | null, recordingId: string, finalMp4Bytes: number, thumbnailBytes: number, durationSeconds: number, audioCodec?: string | null): Promise<CommandResult<ZoomRenderedCompleteResult, string>> {
    return wrapResult<ZoomRenderedCompleteResult, string>(invoke<ZoomRenderedCompleteResult>("zoom_rendered_complete", { apiBaseUrl, accessKey, recordingId, finalMp4Bytes, thumbnailBytes, durationSeconds, audioCodec }));
  },
  /** `zoom_put_object` (async, zoom) */
  zoomPutObject(localPath: string, url: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_put_object", { localPath, url }));
  },
  /** `zoom_put_part` (async, zoom) */
  zoomPutPart(localPath: string, url: string, offset: number, bytes: number): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_put_part", { localPath, url, offset, bytes }));
  },
  /** `check_access` (async, access_control) */
  checkAccess(request: AccessCheckRequest): Promise<CommandResult<AccessCheckResult, string>> {
    return wrapResult<AccessCheckResult, string>(invoke<AccessCheckResult>("check_access", { request }));
  },
  /** `list_recordings` (async, access_control) */
  listRecordings(request: RecordingListRequest): Promise<CommandResult<RecordingListResult, string>> {
    return wrapResult<RecordingListResult, string>(invoke<RecordingListResult>("list_recordings", { request }));
  },
  /** `delete_recording` (async, access_control) */
  deleteRecording(request: RecordingDeleteRequest): Promise<CommandResult<RecordingDeleteResult, string>> {
    return wrapResult<RecordingDeleteResult, string>(invoke<RecordingDeleteResult>("delete_recording", { request }));
  },
  /** `save_recording_video` (async, access_control) */
  saveRecordingVideo(request: RecordingVideoSaveRequest): Promise<CommandResult<RecordingVideoSaveResult, string>> {
    return wrapResult<RecordingVideoSaveResult, string>(invoke<RecordingVideoSaveResult>("save_recording_video", { request }));
  },
  /** `list_screenshots` (async, access_control) */
  listScreenshots(request: ScreenshotListRequest): Promise<CommandResult<ScreenshotListResult, string>> {
    return wrapResult<ScreenshotListResult, string>(invoke<ScreenshotListResult>("list_screenshots", { request }));
  },
  /** `delete_screenshot` (async, access_control) */
  deleteScreenshot(request: ScreenshotDeleteRequest): Promise<CommandResult<RecordingDeleteResult, string>> {
    return wrapResult<RecordingDeleteResult, string>(invoke<RecordingDeleteResult>("delete_screenshot", { request }));
  },
  /** `set_recording_visibility` (async, access_control) */
  setRecordingVisibility(request: RecordingVisibilityRequest): Promise<CommandResult<MediaVisibilityResult, RecordingVisibilityError>> {
    return wrapResult<MediaVisibilityResult, RecordingVisibilityError>(invoke<MediaVisibilityResult>("set_recording_visibility", { request }));
  },
  /** `rename_recording` (async, access_control) */
  renameRecording(request: RecordingRenameRequest): Promise<CommandResult<RecordingRenameResult, string>> {
    return wrapResult<RecordingRenameResult, string>(invoke<RecordingRenameResult>("rename_recording", { request }));
  },
  /** `set_screenshot_visibility` (async, access_control) */
  setScreenshotVisibility(request: ScreenshotVisibilityRequest): Promise<CommandResult<MediaVisibilityResult, string>> {
    return wrapResult<MediaVisibilityResult, string>(invoke<MediaVisibilityResult>("set_screenshot_visibility", { request }));
  },
  /** `start_vantrel_sign_in` (async, vantrel_auth) */
  startVantrelSignIn(request: VantrelSignInRequest): Promise<CommandResult<VantrelSignInResult, VantrelSignInError>> {
    return wrapResult<VantrelSignInResult, VantrelSignInError>(invoke<VantrelSignInResult>("start_vantrel_sign_in", { request }));
  },
  /** `migrate_desktop_credential` (async, desktop_credentials) */
  migrateDesktopCredential(accessKey: string): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("migrate_desktop_credential", { accessKey }));
  },
  /** `clear_desktop_credential` (async, desktop_credentials) */
  clearDesktopCredential(credentialReference: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("clear_desktop_credential", { credentialReference }));
  },
  /** `updater_proxy` (async, system_proxy) */
  updaterProxy(): Promise<CommandResult<string | null, string>> {
    return wrapResult<string | null, string>(invoke<string | null>("updater_proxy", {}));
  },
  /** `get_screenshot_search_status` (async, screenshot_search) */
  getScreenshotSearchStatus(): Promise<CommandResult<ScreenshotSearchStatus, string>> {
    return wrapResult<ScreenshotSearchStatus, string>(invoke<ScreenshotSearchStatus>("get_screenshot_search_status", {}));
  },
  /** `search_local_screenshots` (async, screenshot_search) */
  searchLocalScreenshots(query: string, limit: number, offset: number): Promise<CommandResult<LocalScreenshotSearchResult, string>> {
    return wrapResult<LocalScreenshotSearchResult, string>(invoke<LocalScreenshotSearchResult>("search_local_screenshots", { query, limit, offset }));
  },
  /** `prepare_screenshot_search` (async, screenshot_search) */
  prepareScreenshotSearch(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("prepare_screenshot_search", {}));
  },
  /** `reindex_local_screenshots` (async, screenshot_search) */
  reindexLocalScreenshots(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("reindex_local_screenshots", {}));
  },
  /** `delete_local_screenshot` (async, screenshot_search) */
  deleteLocalScreenshot(screenshotId: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("delete_local_screenshot", { screenshotId }));
  },
  /** `local_screenshot_path` (async, screenshot_search) */
  localScreenshotPath(screenshotId: string): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("local_screenshot_path", { screenshotId }));
  },
  /** `copy_local_screenshot_image` (async, screenshot_search) */
  copyLocalScreenshotImage(screenshotId: string): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("copy_local_screenshot_image", { screenshotId }));
  },
  /** `copy_local_screenshot_text` (async, screenshot_search) */
  copyLocalScreenshotText(screenshotId: string): Promise<CommandResult<string, string>> {
    return wrapResult<string, string>(invoke<string>("copy_local_screenshot_text", { screenshotId }));
  },
  /** `search_local_videos` (async, video_search) */
  searchLocalVideos(query: string, limit: number, offset: number): Promise<CommandResult<LocalVideoSearchResult, string>> {
    return wrapResult<LocalVideoSearchResult, string>(invoke<LocalVideoSearchResult>("search_local_videos", { query, limit, offset }));
  },
  /** `zoom_mcp_respond` (sync, zoom_mcp) */
  zoomMcpRespond(requestId: string, result?: JsonValue | null, error?: string | null): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_mcp_respond", { requestId, result, error }));
  },
  /** `zoom_mcp_ready` (sync, zoom_mcp) */
  zoomMcpReady(ready: boolean, instance?: string | null): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("zoom_mcp_ready", { ready, instance }));
  },
  /** `analytics_state_read` (sync, analytics_state) */
  analyticsStateRead(): Promise<CommandResult<AnalyticsState, string>> {
    return wrapResult<AnalyticsState, string>(invoke<AnalyticsState>("analytics_state_read", {}));
  },
  /** `analytics_state_apply` (sync, analytics_state) */
  analyticsStateApply(op: AnalyticsStateOp): Promise<CommandResult<AnalyticsStateApplied, string>> {
    return wrapResult<AnalyticsStateApplied, string>(invoke<AnalyticsStateApplied>("analytics_state_apply", { op }));
  },
  /** `append_debug_logs` (async, debug_logs) */
  appendDebugLogs(entries: string[]): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("append_debug_logs", { entries }));
  },
  /** `read_debug_logs` (async, debug_logs) */
  readDebugLogs(): Promise<CommandResult<string[], string>> {
    return wrapResult<string[], string>(invoke<string[]>("read_debug_logs", {}));
  },
  /** `clear_debug_logs` (async, debug_logs) */
  clearDebugLogs(): Promise<CommandResult<null, string>> {
    return wrapResult<null, string>(invoke<null>("clear_debug_logs", {}));
  },
};

export const events = {
  recordingLog: typedEvent<RecordingLog>("recording-log"),
  recordingStatus: typedEvent<RecordingStatus>("recording-status"),
  screenshotActionsWindowShown: typedEvent<ScreenshotActionsWindowShown>("screenshot-actions-window-shown"),
  screenshotArtifact: typedEvent<ScreenshotArtifact>("screenshot-artifact"),
  screenshotTextExtracted: typedEvent<ScreenshotTextExtracted>("screenshot-text-extracted"),
  screenshotCaptureHistory: typedEvent<ScreenshotCaptureHistory>("screenshot-capture-history"),
  screenshotStackDismissRequested: typedEvent<ScreenshotStackDismissRequested>("screenshot-stack-dismiss-requested"),
  screenshotShortcutStatus: typedEvent<ScreenshotShortcutStatus>("screenshot-shortcut-status"),
  scrollingCaptureUpdated: typedEvent<ScrollingCaptureUpdated>("scrolling-capture-updated"),
  videoUploadProgress: typedEvent<VideoUploadProgress>("video-upload-progress"),
};
