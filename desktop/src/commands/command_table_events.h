// Events to the pages: the name check, the typed events (named after their payload type) and the
// plain events with fixed names, sent to every page or to the pages of one window label.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::command_table {

// Letters, digits, '-', '/', ':' and '_' only; anything else refuses the send.
Status check_event_name(std::string_view name);

// Plain events. The payload is serialised once; null for a unit payload.
Status emit(shell::Application& app, std::string_view event, const nlohmann::json& payload);
Status emit_to(shell::Application& app, std::string_view label, std::string_view event,
               const nlohmann::json& payload);

// The typed events' payload types, in registration order.
inline constexpr std::array<std::string_view, 10> kTypedEventTypes = {
    "RecordingLog",
    "RecordingStatus",
    "ScreenshotActionsWindowShown",
    "ScreenshotArtifact",
    "ScreenshotTextExtracted",
    "ScreenshotCaptureHistory",
    "ScreenshotStackDismissRequested",
    "ScreenshotShortcutStatus",
    "ScrollingCaptureUpdated",
    "VideoUploadProgress",
};

// "ScreenshotArtifact" -> "screenshot-artifact".
std::string kebab_case(std::string_view type_name);

// Fills the typed event table (once; later calls change nothing).
void register_events(shell::Application& app);
bool typed_event_registered(std::string_view type_name);

// Sends a typed event to every page; a type that was never registered is refused.
Status emit_typed(shell::Application& app, std::string_view type_name, const nlohmann::json& payload);

// Payload types join by specialising TypedEvent with their type name and giving a to_json.
template <class T>
struct TypedEvent;

template <class T>
Status emit_typed(shell::Application& app, const T& payload) {
    return emit_typed(app, TypedEvent<T>::type_name, nlohmann::json(payload));
}

// The two payloads without fields: they reach the pages as {} (never null).
struct ScreenshotActionsWindowShown {};
struct ScreenshotStackDismissRequested {};
inline void to_json(nlohmann::json& j, const ScreenshotActionsWindowShown&) { j = nlohmann::json::object(); }
inline void to_json(nlohmann::json& j, const ScreenshotStackDismissRequested&) { j = nlohmann::json::object(); }
template <>
struct TypedEvent<ScreenshotActionsWindowShown> {
    static constexpr std::string_view type_name = "ScreenshotActionsWindowShown";
};
template <>
struct TypedEvent<ScreenshotStackDismissRequested> {
    static constexpr std::string_view type_name = "ScreenshotStackDismissRequested";
};

// Plain event names sent by native code.
namespace plain_events {
inline constexpr std::string_view kAppControlPending = "quillo-app-control-pending";
inline constexpr std::string_view kRecorderWindowVisible = "quillo-recorder-window-visible";
inline constexpr std::string_view kCameraPreviewWindowVisible = "quillo-camera-preview-window-visible";
inline constexpr std::string_view kCaptureBoundsWindowVisible = "quillo-capture-bounds-window-visible";
inline constexpr std::string_view kRecordingOverlayWindowVisible = "quillo-recording-overlay-window-visible";
inline constexpr std::string_view kCapturePickerWindowVisible = "quillo-capture-picker-window-visible";
inline constexpr std::string_view kRecordingPickerFlowEnded = "quillo-recording-picker-flow-ended";
inline constexpr std::string_view kRecorderCaptureTargetUpdated = "quillo-recorder-capture-target-updated";
inline constexpr std::string_view kScreenshotRegionFlowEnded = "quillo-screenshot-region-flow-ended";
inline constexpr std::string_view kRecordingFlowError = "quillo-recording-flow-error";
inline constexpr std::string_view kScreenshotFlowError = "quillo-screenshot-flow-error";
inline constexpr std::string_view kScreenshotSettingsUpdated = "screenshot-settings-updated";
inline constexpr std::string_view kZoomEditorOpenRecording = "quillo-zoom-editor-open-recording";
inline constexpr std::string_view kZoomMcpRequest = "quillo-zoom-mcp-request";
// The targets of the capture-target update, in sending order.
inline constexpr std::array<std::string_view, 3> kCaptureTargetLabels = {"recorder", "recording-overlay",
                                                                        "capture-bounds"};
}  // namespace plain_events

// Sends one event to several labels, one send each in the given order; the first failure stops.
template <class Labels>
Status emit_to_each(shell::Application& app, const Labels& labels, std::string_view event,
                    const nlohmann::json& payload) {
    for (const auto& label : labels) TRY(emit_to(app, label, event, payload));
    return {};
}

}  // namespace quillo::desktop::command_table
