/*
 * Keeps one list of the commands a page may call and routes each call through it. The short rows
 * are expanded once into full Row records, which feed the dispatcher, the exported signatures and
 * the JSON description alike. build creates a Table, lets the registering functions fill its
 * operation slots and aborts on the first error. A later call is looked up by name, run on the
 * spot or in a spawned task, and its result goes to the reply. A listed command without an
 * operation still has its arguments checked and then answers that it is not available yet.
 */
#include "commands/command_table.h"

#include <array>
#include <exception>

#include <fmt/format.h>

#include "app/app_control.h"
#include "commands/account_commands.h"
#include "commands/analytics_commands.h"
#include "commands/automation_commands.h"
#include "commands/command_table_events.h"
#include "commands/device_commands.h"
#include "commands/screenshots_commands.h"
#include "commands/search_commands.h"
#include "commands/capture_picker_commands.h"
#include "commands/recording_commands.h"
#include "commands/window_management_commands.h"
#include "commands/zoom_commands.h"
#include "quillo/common/diagnostic.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::command_table {

namespace {

// One row in short form: mode ("S" sync, "A" async, "V" after it for a value command), the
// arguments ("key:type" separated by commas, "?" after an optional one; the types string, bool,
// u32, u64, f64, strings, bytes, any, or a record name), the result, the error record (empty for
// strings) and the owning module.
struct ShortRow {
    const char* name;
    const char* mode;
    // Order counts, because check_signature compares the operation's types with these by position.
    // The keys are spelled as the page sends them; parse_arg derives the snake_case name.
    const char* args;
    // Copied through without parsing, so it is written in the exported spelling: boolean and
    // string[] here, where args says bool and strings.
    const char* result;
    const char* error;
    const char* owner;
};

// A command exists only through its row: Table::add refuses a name that is not listed, and
// dispatch does not know it. A change of args or of the V in the mode has to go together with a
// change of the registered operation, or check_signature rejects the pair. As an example,
// stop_recording with "S" and "recordingId:string?" is a synchronous command that can fail and
// takes one string that may be left out.
constexpr ShortRow kRows[] = {
    {"quit_quillo", "SV", "", "null", "", "command_table"},
    {"hide_recorder_window", "S", "", "null", "", "window_management"},
    {"mark_recorder_window_manually_positioned", "SV", "", "null", "", "window_management"},
    {"set_recorder_bar_position", "S", "position:BarPosition", "null", "", "window_management"},
    {"fit_recorder_bar_window", "S", "width:f64,height:f64", "null", "", "window_management"},
    {"set_recorder_source_menu_open", "S", "open:bool", "null", "", "window_management"},
    {"show_recorder_window", "S", "", "null", "", "window_management"},
    {"hide_camera_preview_window", "S", "", "null", "", "window_management"},
    {"hide_recording_overlay_window", "S", "", "null", "", "window_management"},
    {"hide_capture_bounds_window", "S", "", "null", "", "window_management"},
    {"show_camera_preview_window", "S", "", "null", "", "window_management"},
    {"show_recording_overlay_window", "S", "", "null", "", "window_management"},
    {"show_capture_bounds_window", "S", "", "null", "", "window_management"},
    {"ensure_screenshot_actions_key", "A", "", "null", "", "window_management"},
    {"hide_screenshot_actions_window", "S", "", "null", "", "window_management"},
    {"set_screenshot_stack_layout", "S", "cardCount:u32", "null", "", "window_management"},
    {"get_capture_permissions", "A", "", "CapturePermissions", "", "permissions"},
    {"request_screen_recording_access", "A", "", "boolean", "", "permissions"},
    {"request_microphone_access", "A", "", "null", "", "permissions"},
    {"request_camera_access", "A", "", "null", "", "permissions"},
    {"open_privacy_settings", "A", "pane:PrivacySettingsPane", "null", "", "permissions"},
    {"hide_menu_bar_popover_window", "S", "", "null", "", "menu_bar"},
    {"show_main_window", "S", "", "null", "", "menu_bar"},
    {"list_capture_devices", "A", "", "CaptureDevicesResult", "", "devices"},
    {"get_capture_picker_session", "S", "", "CapturePickerSession", "", "capture_picker"},
    {"hide_capture_picker_window", "S", "", "null", "", "capture_picker"},
    {"hide_capture_picker_window_quietly", "S", "", "null", "", "capture_picker"},
    {"show_capture_picker_window", "A", "", "null", "", "capture_picker"},
    {"show_capture_picker_window_for_app_control", "A", "", "RecordingPickerFlowId", "", "capture_picker"},
    {"show_screenshot_capture_picker", "S", "", "null", "", "capture_picker"},
    {"show_screenshot_capture_picker_with_options", "S", "options:ScreenshotPickerOptions", "ScreenshotRegionFlowId|null", "", "capture_picker"},
    {"show_screenshot_capture_picker_from_shortcut", "S", "actions:ScreenshotActionOverrides?", "ScreenshotRegionFlowId|null", "", "capture_picker"},
    {"show_scrolling_capture_picker_from_shortcut", "S", "actions:ScreenshotActionOverrides?", "ScreenshotRegionFlowId|null", "", "capture_picker"},
    {"capture_window_at_point", "S", "point:CapturePoint", "CaptureWindowCandidate|null", "", "capture_picker"},
    {"finish_capture_picker_selection", "A", "target:RecordingCaptureTarget,sessionId:u32", "null", "", "capture_picker"},
    {"get_recording_capture_target", "S", "", "RecordingCaptureTarget", "", "capture_picker"},
    {"claim_app_control_request", "S", "", "AppControlRequest|null", "", "app_control"},
    {"complete_app_control_request", "S", "id:string", "null", "", "app_control"},
    {"prepare_updater_relaunch", "S", "", "null", "", "app_control"},
    {"capture_screenshot", "A", "request:ScreenshotCaptureRequest", "ScreenshotArtifact", "", "screenshot"},
    {"capture_screenshot_full_screen", "A", "request:ScreenshotFullScreenRequest", "ScreenshotArtifact", "", "screenshot"},
    {"copy_screenshot_image_to_clipboard", "A", "artifactId:string", "ScreenshotArtifact", "", "screenshot"},
    {"open_screenshot_editor", "A", "filePath:string,screenshotId:string", "null", "", "screenshot"},
    {"export_screenshot_edit", "A", "pngBase64:string,saveCopy:bool", "string|null", "", "screenshot"},
    {"copy_uploaded_screenshot_image_to_clipboard", "A", "request:ScreenshotOriginalClipboardRequest", "null", "", "screenshot"},
    {"copy_screenshot_text_to_clipboard", "A", "artifactId:string", "string", "", "screenshot"},
    {"copy_uploaded_screenshot_text_to_clipboard", "A", "request:ScreenshotOriginalTextRequest", "string", "", "screenshot"},
    {"copy_text_to_clipboard", "S", "text:string", "null", "", "screenshot"},
    {"cleanup_old_screenshot_drag_files", "A", "", "null", "", "screenshot"},
    {"delete_screenshot_artifact", "A", "artifactId:string", "null", "", "screenshot"},
    {"finish_screenshot_picker_selection", "A", "request:ScreenshotCaptureRequest", "ScreenshotArtifact|null", "", "screenshot"},
    {"get_latest_screenshot_artifact", "S", "", "ScreenshotArtifact|null", "", "screenshot"},
    {"prepare_screenshot_drag_file", "A", "artifactId:string", "string", "", "screenshot"},
    {"prepare_uploaded_screenshot_drag_file", "A", "request:ScreenshotOriginalDragRequest", "string", "", "screenshot"},
    {"reveal_screenshot_file", "A", "artifactId:string", "null", "", "screenshot"},
    {"set_screenshot_auth_context", "S", "request:ScreenshotAuthContextRequest", "null", "", "screenshot"},
    {"resume_screenshot_uploads", "SV", "", "null", "", "screenshot"},
    {"show_screenshot_capture_history", "S", "", "u32", "", "screenshot"},
    {"upload_screenshot_artifact", "A", "artifactId:string,accessKey:string?,apiBaseUrl:string?", "ScreenshotArtifact", "", "screenshot"},
    {"choose_screenshot_folder", "A", "", "string|null", "", "screenshot_settings"},
    {"get_screenshot_settings", "S", "", "ScreenshotSettings", "", "screenshot_settings"},
    {"update_screenshot_settings", "A", "patch:ScreenshotSettingsPatch", "ScreenshotSettings", "", "screenshot_settings"},
    {"capture_screenshot_full_screen_from_shortcut", "A", "actions:ScreenshotActionOverrides?", "ScreenshotArtifact", "", "screenshot_shortcuts"},
    {"get_screenshot_shortcut_status", "SV", "", "ScreenshotShortcutStatus", "", "screenshot_shortcuts"},
    {"get_current_screenshot_shortcut_status", "SV", "", "ScreenshotShortcutStatus", "", "screenshot_shortcuts"},
    {"get_scrolling_capture_session", "SV", "", "ScrollingCaptureSnapshot|null", "", "scrolling_capture"},
    {"finish_scrolling_capture", "SV", "sessionId:u32", "null", "", "scrolling_capture"},
    {"finish_running_scrolling_capture", "SV", "", "boolean", "", "scrolling_capture"},
    {"cancel_scrolling_capture", "SV", "sessionId:u32", "null", "", "scrolling_capture"},
    {"fit_scrolling_capture_controls", "S", "height:f64", "null", "", "scrolling_capture"},
    {"get_desktop_context", "SV", "", "DesktopContext", "", "recording_process"},
    {"set_recording_shortcut_context", "S", "request:RecordingShortcutContextRequest", "null", "", "recording_process"},
    {"run_recording", "A", "request:RecordingRequest", "StartRecordingResult", "", "recording_process"},
    {"start_recording", "A", "request:RecordingRequest", "StartRecordingResult", "", "recording_process"},
    {"pause_recording", "S", "recordingId:string?", "null", "", "recording_process"},
    {"resume_recording", "S", "recordingId:string?", "null", "", "recording_process"},
    {"stop_recording", "S", "recordingId:string?", "null", "", "recording_process"},
    {"cancel_recording", "S", "recordingId:string?", "null", "", "recording_process"},
    {"get_recording_status", "S", "recordingId:string?", "RecordingStatusSnapshot|null", "", "recording_process"},
    {"upload_video", "A", "request:VideoUploadRequest", "VideoUploadResult", "", "video_upload"},
    {"open_zoom_editor", "S", "recordingId:string?", "null", "", "zoom"},
    {"open_zoom_editor_at", "S", "recordingId:string,timestampSeconds:f64", "null", "", "zoom"},
    {"take_zoom_editor_open_request", "S", "", "ZoomEditorOpenRequest|null", "", "zoom"},
    {"zoom_list_recordings", "S", "", "ZoomRecording[]", "", "zoom"},
    {"zoom_local_recording_ids", "S", "", "string[]", "", "zoom"},
    {"zoom_set_active_take", "S", "recordingId:string?,onlyIfCurrent:string?,epoch:u64", "null", "", "zoom"},
    {"zoom_load_edit_document", "S", "recordingId:string", "string|null", "", "zoom"},
    {"zoom_save_edit_document", "S", "recordingId:string,document:string", "null", "", "zoom"},
    {"zoom_file_size", "S", "path:string", "u64|null", "", "zoom"},
    {"zoom_read_range", "S", "path:string,offset:u64,len:u64", "bytes", "", "zoom"},
    {"zoom_export_open", "S", "filename:string", "string", "", "zoom"},
    {"zoom_export_append", "S", "handle:string,position:u64,bytes:bytes", "null", "", "zoom"},
    {"zoom_export_finish", "S", "handle:string", "ZoomExportFinishResult", "", "zoom"},
    {"zoom_export_abort", "S", "handle:string", "null", "", "zoom"},
    {"zoom_choose_save_destination", "A", "recordingId:string,format:ZoomSaveFormat", "string|null", "", "zoom"},
    {"zoom_save_export", "A", "token:string,exportPath:string", "string", "", "zoom"},
    {"zoom_reveal_saved_export", "A", "path:string", "null", "", "zoom"},
    {"zoom_create_recording", "A", "apiBaseUrl:string,accessKey:string?", "ZoomCreatedRecording", "", "zoom"},
    {"zoom_rendered_upload_plan", "A", "apiBaseUrl:string,accessKey:string?,recordingId:string,finalMp4Bytes:u64,thumbnailBytes:u64", "ZoomRenderedUploadPlan", "", "zoom"},
    {"zoom_rendered_complete", "A", "apiBaseUrl:string,accessKey:string?,recordingId:string,finalMp4Bytes:u64,thumbnailBytes:u64,durationSeconds:f64,audioCodec:string?", "ZoomRenderedCompleteResult", "", "zoom"},
    {"zoom_put_object", "A", "localPath:string,url:string", "null", "", "zoom"},
    {"zoom_put_part", "A", "localPath:string,url:string,offset:u64,bytes:u64", "null", "", "zoom"},
    {"check_access", "A", "request:AccessCheckRequest", "AccessCheckResult", "", "access_control"},
    {"list_recordings", "A", "request:RecordingListRequest", "RecordingListResult", "", "access_control"},
    {"delete_recording", "A", "request:RecordingDeleteRequest", "RecordingDeleteResult", "", "access_control"},
    {"save_recording_video", "A", "request:RecordingVideoSaveRequest", "RecordingVideoSaveResult", "", "access_control"},
    {"list_screenshots", "A", "request:ScreenshotListRequest", "ScreenshotListResult", "", "access_control"},
    {"delete_screenshot", "A", "request:ScreenshotDeleteRequest", "RecordingDeleteResult", "", "access_control"},
    {"set_recording_visibility", "A", "request:RecordingVisibilityRequest", "MediaVisibilityResult", "RecordingVisibilityError", "access_control"},
    {"rename_recording", "A", "request:RecordingRenameRequest", "RecordingRenameResult", "", "access_control"},
    {"set_screenshot_visibility", "A", "request:ScreenshotVisibilityRequest", "MediaVisibilityResult", "", "access_control"},
    {"start_vantrel_sign_in", "A", "request:VantrelSignInRequest", "VantrelSignInResult", "VantrelSignInError", "vantrel_auth"},
    {"migrate_desktop_credential", "A", "accessKey:string", "string", "", "desktop_credentials"},
    {"clear_desktop_credential", "A", "credentialReference:string", "null", "", "desktop_credentials"},
    {"updater_proxy", "A", "", "string|null", "", "system_proxy"},
    {"get_screenshot_search_status", "A", "", "ScreenshotSearchStatus", "", "screenshot_search"},
    {"search_local_screenshots", "A", "query:string,limit:u32,offset:u32", "LocalScreenshotSearchResult", "", "screenshot_search"},
    {"prepare_screenshot_search", "A", "", "null", "", "screenshot_search"},
    {"reindex_local_screenshots", "A", "", "null", "", "screenshot_search"},
    {"delete_local_screenshot", "A", "screenshotId:string", "null", "", "screenshot_search"},
    {"local_screenshot_path", "A", "screenshotId:string", "string", "", "screenshot_search"},
    {"copy_local_screenshot_image", "A", "screenshotId:string", "null", "", "screenshot_search"},
    {"copy_local_screenshot_text", "A", "screenshotId:string", "string", "", "screenshot_search"},
    {"search_local_videos", "A", "query:string,limit:u32,offset:u32", "LocalVideoSearchResult", "", "video_search"},
    {"zoom_mcp_respond", "S", "requestId:string,result:any?,error:string?", "null", "", "zoom_mcp"},
    {"zoom_mcp_ready", "S", "ready:bool,instance:string?", "null", "", "zoom_mcp"},
    {"analytics_state_read", "S", "", "AnalyticsState", "", "analytics_state"},
    {"analytics_state_apply", "S", "op:AnalyticsStateOp", "AnalyticsStateApplied", "", "analytics_state"},
    {"append_debug_logs", "A", "entries:strings", "null", "", "debug_logs"},
    {"read_debug_logs", "A", "", "string[]", "", "debug_logs"},
    {"clear_debug_logs", "A", "", "null", "", "debug_logs"},
};

// The operations that act on or report to the calling window.
constexpr std::string_view kWindowCommands[] = {
    "start_recording",  "run_recording",    "stop_recording",  "pause_recording",
    "resume_recording", "cancel_recording", "zoom_export_open", "fit_recorder_bar_window",
};

// Puts an underscore before each ASCII capital and lowers it, so accessKey becomes access_key; K
// is 75, and 75 - 65 + 97 gives 107, which is k. Digits pass unchanged, as in pngBase64 to
// png_base64. Every capital is split off by itself, so a key with a run such as URL would come out
// as _u_r_l.
std::string snake_case(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c >= 'A' && c <= 'Z') {
            out += '_';
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// Splits one "key:type" piece of a row. From "accessKey:string?" it makes the key accessKey, the
// name access_key, the type string and optional set. The text needs its colon: without one, find
// gives npos, npos + 1 wraps to 0, and the whole text would serve as both key and type.
ArgSpec parse_arg(std::string_view text) {
    ArgSpec a;
    auto colon = text.find(':');
    a.key = std::string(text.substr(0, colon));
    a.name = snake_case(a.key);
    std::string_view type = text.substr(colon + 1);
    // The question mark has to come off before the type is looked up, since "string?" equals none
    // of the names below and would end up as a record.
    if (type.ends_with('?')) {
        a.optional = true;
        type.remove_suffix(1);
    }
    static const std::pair<std::string_view, ArgType> kTypes[] = {
        {"string", ArgType::string},      {"bool", ArgType::boolean},       {"u32", ArgType::u32},
        {"u64", ArgType::u64},            {"f64", ArgType::f64},            {"strings", ArgType::string_list},
        {"bytes", ArgType::byte_list},    {"any", ArgType::any},
    };
    // Record is the starting assumption, and a match in kTypes replaces it. A type word that is
    // not in kTypes is therefore no error but a record name, so a new built-in type needs an entry
    // there as well as cases in type_text and check_by_type.
    a.type = ArgType::record;
    for (const auto& [n, t] : kTypes) {
        if (type == n) a.type = t;
    }
    if (a.type == ArgType::record) a.record = std::string(type);
    return a;
}

// Expands the short rows in their written order. That order matters afterwards, because Table uses
// a row's position as the index of its operation slot, and both exports list the commands in the
// same sequence.
std::vector<Row> make_rows() {
    std::vector<Row> out;
    out.reserve(std::size(kRows));
    for (const auto& s : kRows) {
        Row r;
        r.name = s.name;
        std::string_view mode = s.mode;
        // The two letters are read independently, the first from the front and the V from the
        // back: "SV" gives async false and value true, "A" gives async true and value false.
        r.async = mode.starts_with('A');
        r.value = mode.ends_with('V');
        // Cuts one argument off the front on each pass. With "width:f64,height:f64" the comma is
        // at 9, so the first pass parses "width:f64" and keeps "height:f64"; the second finds no
        // comma, parses the remainder and empties rest, which ends the loop. An empty args string
        // never enters it and leaves the command without arguments.
        for (std::string_view rest = s.args; !rest.empty();) {
            auto comma = rest.find(',');
            r.args.push_back(parse_arg(rest.substr(0, comma)));
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
        r.result = s.result;
        r.error_record = s.error;
        r.owner = s.owner;
        // The flag comes from the separate name list above rather than from the row, so renaming
        // one of those commands means changing both places; a name that no longer matches would
        // just leave the flag unset.
        for (auto w : kWindowCommands) {
            if (w == r.name) r.takes_window = true;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// Gives the spelling used in exports and messages, which differs from the rows in places: bool
// becomes boolean and strings becomes string[]. For a record the view points into the ArgSpec
// itself, so the result must not outlive a.
std::string_view type_text(const ArgSpec& a) {
    switch (a.type) {
        case ArgType::string: return "string";
        case ArgType::boolean: return "boolean";
        case ArgType::u32: return "u32";
        case ArgType::u64: return "u64";
        case ArgType::f64: return "f64";
        case ArgType::string_list: return "string[]";
        case ArgType::byte_list: return "bytes";
        case ArgType::any: return "any";
        case ArgType::record: return a.record;
    }
    return "any";
}

// Decodes one argument by the table's own type; records are left to their owners.
Status check_by_type(const Row& row, const ArgSpec& a, const json::Value& args) {
    // The type_identity parameter only carries T into the lambda. decode_arg runs here for its
    // error alone and the decoded value is dropped; an optional argument is decoded as
    // std::optional<T>, so the decoder is told that it may be absent.
    auto check = [&]<class T>(std::type_identity<T>) -> Status {
        if (a.optional) {
            auto r = detail::decode_arg<std::optional<T>>(row, a, args);
            if (!r) return std::unexpected(r.error());
        } else {
            auto r = detail::decode_arg<T>(row, a, args);
            if (!r) return std::unexpected(r.error());
        }
        return {};
    };
    switch (a.type) {
        case ArgType::string: return check(std::type_identity<std::string>{});
        case ArgType::boolean: return check(std::type_identity<bool>{});
        case ArgType::u32: return check(std::type_identity<std::uint32_t>{});
        case ArgType::u64: return check(std::type_identity<std::uint64_t>{});
        case ArgType::f64: return check(std::type_identity<double>{});
        case ArgType::string_list: return check(std::type_identity<std::vector<std::string>>{});
        case ArgType::byte_list: return check(std::type_identity<std::vector<std::uint8_t>>{});
        case ArgType::any:
        case ArgType::record: return check(std::type_identity<json::Value>{});
    }
    return {};
}

}  // namespace

// Built on the first call and never changed afterwards. Table and its spawned tasks keep
// references to single rows, which is sound because this vector lives until the program ends and
// does not grow.
const std::vector<Row>& rows() {
    static const std::vector<Row> kTable = make_rows();
    return kTable;
}

// Takes the key before the command, while missing_key_text takes the command first. Both are
// string views, so a swapped call would compile and merely give a wrong message.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}
std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}
// For a name without a row; the dispatch function made in build sends it when Table::dispatch
// returns false.
std::string not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }
// For a name that has a row but no registered operation; Table::unavailable sends it once the
// arguments have passed.
std::string not_available_text(std::string_view command) {
    return fmt::format("Command {} is not available yet.", command);
}

namespace detail {

// Arguments that are not an object, such as null or an array, count as having no keys at all, so
// the caller gets nullptr instead of a search in the wrong kind of value.
const json::Value* lookup(const json::Value& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    return args.find(key);
}

// Compares the C++ side of an operation with its row. Each pair in types holds an argument's type,
// or nothing if it has no table type, and whether it is optional. returns_result says whether the
// operation can return an error; when it is empty, that comparison is skipped.
Status check_signature(const Row& row, const std::vector<std::pair<std::optional<ArgType>, bool>>& types,
                       std::optional<bool> returns_result) {
    // The counts have to be equal before the loop starts, because it indexes row.args by the
    // position in types.
    if (types.size() != row.args.size()) {
        return fail("command {} takes {} arguments, the operation {}", row.name, row.args.size(), types.size());
    }
    for (size_t i = 0; i < types.size(); ++i) {
        const auto& a = row.args[i];
        auto [t, optional] = types[i];
        // An empty t never fits. Otherwise the types must be equal, except that an operation may
        // take raw JSON, seen here as any, where the row names a record. The reverse is refused: a
        // row that says any does not accept an operation typed as a record.
        bool fits = t && (*t == a.type || (a.type == ArgType::record && *t == ArgType::any) ||
                          (a.type == ArgType::any && *t == ArgType::any));
        if (!fits) return fail("command {}: argument {} of the operation is not a {}", row.name, a.key, type_text(a));
        // Has to agree in both directions. "actions:ScreenshotActionOverrides?" calls for a
        // std::optional in the operation, and an optional in the operation calls for the question
        // mark in the row.
        if (optional != a.optional) {
            return fail("command {}: argument {} is {}optional in the table", row.name, a.key, a.optional ? "" : "not ");
        }
    }
    // The two flags are opposites in a correct pair, so equality is the error. A row with mode
    // "SV" has value true and needs an operation that returns no error; with "S" value is false
    // and the operation must be able to return one.
    if (returns_result && *returns_result == row.value) {
        return fail("command {} is a {} command but its operation {} an error", row.name,
                    row.value ? "value" : "result", *returns_result ? "returns" : "has no");
    }
    return {};
}

}  // namespace detail

// Describes every row, whether or not an operation is registered for it, since it reads only
// rows(). Arguments appear under their snake_case name here, not under the key the page sends.
std::vector<CommandSignature> export_signatures() {
    std::vector<CommandSignature> out;
    for (const auto& r : rows()) {
        CommandSignature s;
        s.is_async = r.async;
        s.name = r.name;
        for (const auto& a : r.args) {
            std::string t(type_text(a));
            // An optional argument is written as a union with null, so recordingId:string? is
            // exported as recording_id with the type string|null.
            if (a.optional) t += "|null";
            s.arguments.emplace_back(a.name, std::move(t));
        }
        if (r.value) {
            // Only a value command with the result null becomes none, as quit_quillo does.
            // hide_recorder_window also answers null but can fail, so it takes the other branch
            // and stays a result with null as its ok type.
            s.result_kind = r.result == "null" ? "none" : "value";
            s.ok_type = r.result;
        } else {
            s.result_kind = "result";
            s.ok_type = r.result;
            // An empty error record means that the error is a plain string. Value commands do not
            // get here, and their error type is left as it was.
            s.error_type = r.error_record.empty() ? "string" : r.error_record;
        }
        s.doc = r.doc;
        out.push_back(std::move(s));
    }
    return out;
}

// Gives the whole table as one JSON document: commands, typed events and the binding types of
// app_control. ordered_json keeps the keys in the order written here, where the plain json type
// would sort them. Unlike export_signatures it carries both the key and the name of an argument,
// and keeps optional as a flag of its own instead of adding |null to the type.
nlohmann::ordered_json table_json() {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& r : rows()) {
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& a : r.args) {
            // nlohmann reads a braced list as an object when each element is a pair that starts
            // with a string. An element of another shape would turn the whole entry into an array.
            args.push_back({{"key", a.key}, {"name", a.name}, {"type", std::string(type_text(a))},
                            {"optional", a.optional}});
        }
        list.push_back({{"name", r.name},
                        {"mode", r.async ? "async" : "sync"},
                        {"answer", r.value ? "value" : "result"},
                        {"args", args},
                        {"result", r.result},
                        {"error", r.error_record.empty() ? std::string("string") : r.error_record},
                        {"owner", r.owner}});
    }
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (auto t : kTypedEventTypes) events.push_back({{"type", std::string(t)}, {"event", kebab_case(t)}});
    return {{"commands", list}, {"typedEvents", events}, {"types", app_control::binding_types()}};
}

// Gives each row an operation slot at the same index, empty at first. index_ maps a name to that
// shared index, so ops_ must keep the size and order of rows().
Table::Table() {
    const auto& all = rows();
    ops_.resize(all.size());
    for (size_t i = 0; i < all.size(); ++i) index_.emplace(all[i].name, i);
}

// Returns nullptr for an unknown name. A found row says nothing about its operation, which may
// still be unset; registered answers that question.
const Row* Table::find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &rows()[it->second];
}

// False both for a name without a row and for a row whose slot is still empty.
bool Table::registered(std::string_view name) const {
    auto it = index_.find(name);
    return it != index_.end() && static_cast<bool>(ops_[it->second]);
}

// Fills the slot of a listed command. The operation is moved in only after both checks, so a
// refused call leaves the table as it was.
Status Table::add(std::string_view name, Operation op) {
    auto it = index_.find(name);
    if (it == index_.end()) return fail("no command {} in the table", name);
    // A second registration is an error and does not replace the first, so two modules that claim
    // the same command show up when the table is built, whatever order they run in.
    if (ops_[it->second]) return fail("command {} is already registered", name);
    ops_[it->second] = std::move(op);
    return {};
}

// Checks the arguments in row order and reports the first one that fails, so a caller with bad
// arguments learns of them even though the command cannot run. Only when all of them pass does the
// answer say that the command is not available.
Answer Table::unavailable(const Row& row, const json::Value& args) {
    for (const auto& a : row.args) {
        if (auto s = check_by_type(row, a, args); !s) return std::unexpected(nlohmann::json(s.error().message));
    }
    return std::unexpected(nlohmann::json(not_available_text(row.name)));
}

// Turns every outcome into an Answer: the operation's own result, the unavailable text, or the
// general failure below if something is thrown. Details of an exception go to the diagnostic log
// only, and the page sees just the name of the command.
Answer Table::run(const Row& row, const Operation* op, const Call& call, const nlohmann::json& args) const {
    try {
        // The conversion sits inside the try block on purpose: if it throws, the page still gets a
        // failure answer like that of a failed operation.
        json::Value value = json::Value::from_nlohmann(args);
        if (!op || !*op) return unavailable(row, value);
        return (*op)(call, value);
    } catch (const std::exception& e) {
        native_diagnostic::write_line("Quillo commands: {} failed: {}", row.name, e.what());
    } catch (...) {
        native_diagnostic::write_line("Quillo commands: {} failed", row.name);
    }
    // The page waits for an answer: a failed operation still gets one.
    return std::unexpected(nlohmann::json(fmt::format("Command {} failed.", row.name)));
}

// Returns false only for an unknown name, and then reply has not been called. True means that the
// answer has been sent or that a spawned task will send it, so the caller must not answer a second
// time.
bool Table::dispatch(shell::Application& app, const shell::PageCall& call, shell::CommandReply reply) const {
    auto it = index_.find(std::string_view(call.command));
    if (it == index_.end()) return false;
    const Row& row = rows()[it->second];
    // This address stays valid because ops_ gets its full size in the constructor and add only
    // assigns into it. An asynchronous task can therefore keep the pointer, which may well refer
    // to an empty operation; run handles that case.
    const Operation* op = &ops_[it->second];
    // Binary answers travel as they are on the scheme channel; the message channel carries
    // them as arrays of numbers.
    if (!call.binary_channel) {
        // Wraps the original reply, so both the synchronous and the asynchronous path below get
        // the conversion without knowing about the channel. Errors and answers that are not binary
        // pass through unchanged.
        reply = [inner = std::move(reply)](shell::CommandResult r) mutable {
            if (r && r->is_binary()) {
                const auto& bytes = r->get_binary();
                // The bytes are copied into an ordinary vector because nlohmann makes an array of
                // numbers from that, whereas its own binary container would become a binary value
                // again. bytes refers into r, so the copy has to be complete before r is
                // overwritten, which the order of evaluation ensures.
                r = nlohmann::json(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
            }
            inner(std::move(r));
        };
    }
    if (!row.async) {
        // A synchronous command runs on the calling thread and has answered before dispatch
        // returns, so a slow operation holds up the caller for as long as it takes.
        reply(run(row, op, Call{app, call.origin.window_label, row.name, call.body}, call.args));
        return true;
    }
    // The task owns the invocation until it answers.
    app.runtime().spawn(row.name, [this, &app, &row, op, window = call.origin.window_label, args = call.args,
                                   body = call.body, reply = std::move(reply)]() mutable {
        // The window label, arguments and body are the task's own copies, because the PageCall is
        // only borrowed and may be gone by the time this runs. The application and the table are
        // held by reference and pointer, so both have to outlive the task.
        reply(run(row, op, Call{app, std::move(window), row.name, std::move(body)}, args));
    });
    return true;
}

// ---- registrations ----

Status register_command_table_commands(Table& table) {
    // The exit runs later on the main thread; the page gets its null first.
    return table.on<>("quit_quillo", [](const Call& call) {
        // The posted function runs after this operation has returned, when call no longer exists.
        // Taking the address of the application first means that the function captures a plain
        // pointer and nothing of call.
        shell::Application* app = &call.app;
        app->backend().post([app] { app->exit(0); });
    });
}

Status register_app_control_commands(Table& table) {
    using app_control::AppControlState;
    TRY(table.on<>("claim_app_control_request", [](const Call& call) -> Result<nlohmann::ordered_json> {
        auto state = call.state<AppControlState>();
        // The state is fetched anew on each call, and a missing one is answered as an error before
        // anything is dereferenced. complete_app_control_request below follows the same rule.
        if (!state) return fail("{}", app_control::kQueueUnavailable);
        auto claimed = TRY(state->claim());
        // Its keys in the record's own order.
        return nlohmann::ordered_json::parse(app_control::write_request_json(claimed));
    }));
    TRY(table.on<std::string>("complete_app_control_request", [](const Call& call, std::string id) -> Status {
        auto state = call.state<AppControlState>();
        if (!state) return fail("{}", app_control::kQueueUnavailable);
        return state->complete(id);
    }));
    TRY(table.on<>("prepare_updater_relaunch", [](const Call& call) -> Status {
        // A minimised window counts as hidden: the update must not bring it back.
        return app_control::prepare_updater_relaunch(window_management::main_window_is_visible_and_not_minimized(call.app));
    }));
    return {};
}

// Puts the table together and returns it with the functions the shell needs. The Table sits in a
// shared_ptr held by both the result and the dispatch function, so dispatch stays usable even if
// the returned struct's own pointer is dropped.
CommandTable build() {
    auto table = std::make_shared<Table>();
    // Each module that exists in this build registers its operations here.
    for (auto* reg : {&register_command_table_commands, &register_app_control_commands, &register_analytics_commands,
                      &register_automation_commands, &register_screenshots_commands, &register_account_commands,
                      &register_window_management_commands, &register_device_commands, &register_search_commands,
                      &register_recording_commands, &register_capture_picker_commands, &register_zoom_commands}) {
        // A failed registration means that the rows and the operations disagree, for instance
        // through an unlisted name or one registered twice. The message is written first and the
        // process then stops, so it does not start with a partly filled table.
        if (auto s = reg(*table); !s) {
            native_diagnostic::write_line("error while building the command table: {}", s.error().message);
            std::abort();
        }
    }
    CommandTable out;
    out.table = table;
    out.dispatch = [table](shell::Application& app, const shell::PageCall& call, shell::CommandReply reply) {
        // The reply is moved only when the name is known; otherwise it answers here.
        auto shared = std::make_shared<shell::CommandReply>(std::move(reply));
        // Table::dispatch takes the reply by value and would consume it even for an unknown name.
        // The small wrapper hands it a callable that shares ownership, which leaves shared usable
        // for the not found answer. Only one of the two ever answers, since false is returned
        // before the wrapper has been called.
        if (!table->dispatch(app, call, [shared](shell::CommandResult r) { (*shared)(std::move(r)); })) {
            (*shared)(std::unexpected(nlohmann::json(not_found_text(call.command))));
        }
    };
    out.register_typed_events = [](shell::Application& app) { register_events(app); };
    // Comes from the rows alone, so commands whose operation is not registered are listed here
    // too.
    out.metadata = export_signatures();
    return out;
}

}  // namespace quillo::desktop::command_table
