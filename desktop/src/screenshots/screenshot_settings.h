// The user's screenshot preferences and settings.json, the one file that keeps them: the record
// and its JSON form, the cached read, patches from the pages, the one writing path, the data
// folder and tilde expansion, and the folder chooser.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "quillo/common/guarded.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::screenshot_settings {

inline constexpr std::string_view kUnavailable = "Screenshot settings are unavailable.";
inline constexpr std::string_view kFileName = "settings.json";
inline constexpr std::string_view kEvent = "screenshot-settings-updated";
inline constexpr std::string_view kFolderPrompt = "Choose where Quillo saves screenshots";

std::string default_full_screen_shortcut();
std::string default_region_shortcut();
std::string default_scrolling_shortcut();
std::string default_recording_shortcut();

struct ScreenshotDefaultActions {
    bool copy_image = true;
    bool save_offline = true;
    bool upload = false;
    bool operator==(const ScreenshotDefaultActions&) const = default;
};

struct ScreenshotShortcutSettings {
    bool enabled = true;
    std::string full_screen = default_full_screen_shortcut();
    std::string region = default_region_shortcut();
    std::string scrolling = default_scrolling_shortcut();
    std::string recording = default_recording_shortcut();
    bool operator==(const ScreenshotShortcutSettings&) const = default;
};

// "png" is the only format.
enum class ScreenshotImageFormat { png };

struct ScreenshotSettings {
    std::uint32_t auto_hide_seconds = 10;
    ScreenshotDefaultActions default_actions;
    std::string filename_template = "Quillo Screenshot {yyyy}-{MM}-{dd} at {HH}.{mm}.{ss}";
    ScreenshotImageFormat format = ScreenshotImageFormat::png;
    bool include_watermark = true;
    std::optional<std::string> offline_folder;
    bool offline_search_enabled = false;
    ScreenshotShortcutSettings shortcuts;
    bool operator==(const ScreenshotSettings&) const = default;

    // The record of a new user: offlineFolder is HOME's "Desktop", none without HOME.
    static ScreenshotSettings defaults();
};

struct ScreenshotDefaultActionsPatch {
    std::optional<bool> copy_image, save_offline, upload;
};
struct ScreenshotShortcutSettingsPatch {
    std::optional<bool> enabled;
    std::optional<std::string> full_screen, region, scrolling, recording;
};
// offlineFolder: absent leaves the folder, null clears it, a text sets it.
struct ScreenshotSettingsPatch {
    std::optional<std::uint32_t> auto_hide_seconds;
    std::optional<ScreenshotDefaultActionsPatch> default_actions;
    std::optional<std::string> filename_template;
    std::optional<bool> include_watermark;
    std::optional<std::optional<std::string>> offline_folder;
    std::optional<bool> offline_search_enabled;
    std::optional<ScreenshotShortcutSettingsPatch> shortcuts;
};

// The wire form, keys in the record's order.
nlohmann::ordered_json to_json(const ScreenshotSettings& s);
// The file's text: indented, two spaces, no line break at the end.
Result<std::string> encode_settings(const ScreenshotSettings& s);
// Decodes a settings text by the file's rules (keys in any order, unknown keys ignored, a key
// given twice refused); the error is the reader's description with its line and column.
Result<ScreenshotSettings> decode_settings(std::string_view text);
Result<ScreenshotSettingsPatch> decode_patch(const json::Value& v);

// The memory copy, shared by every reader, and what a write tells the rest of the program.
struct ScreenshotSettingsStore {
    Guarded<std::optional<ScreenshotSettings>> cached{std::string(kUnavailable)};
    // Switches the local screenshot search on or off (called only when the setting changed).
    std::function<void(bool enabled)> switch_offline_search;
    // The clock that names a settings file moved aside.
    std::function<std::int64_t()> unix_ms_now;
};

// Serialises each read-change-write of update_screenshot_settings and choose_screenshot_folder.
// A holder that failed poisons it, as it does the store.
Guarded<std::monostate>& settings_write_lock();

Result<std::filesystem::path> app_support_dir();
// Trims, then expands "~" and "~/..." with HOME; never fails (without HOME the text stays).
std::filesystem::path expand_tilde_path(std::string_view text);

// A copy of the current record; the file is read at most once per run. A file that cannot be
// decoded is moved aside as "settings.json.invalid-<ms>" and the defaults are used.
Result<ScreenshotSettings> read_screenshot_settings(ScreenshotSettingsStore& store);
Status apply_settings_patch(ScreenshotSettings& s, const ScreenshotSettingsPatch& patch);
Result<std::string> validate_shortcut_label(std::string_view label);
Status validate_existing_directory(std::string_view path);
// Writes the file atomically (a partial file, synced with its folder, renamed), refreshes the
// memory copy, switches the search when that setting changed and sends the settings event.
Result<ScreenshotSettings> persist_and_emit_settings(shell::Application& app, ScreenshotSettingsStore& store,
                                                     const ScreenshotSettings& next);
// The desktop's folder chooser; none when the user cancelled.
Result<std::optional<std::string>> choose_folder_with_system_panel(shell::Application& app);

// The bodies of the page commands (run on the blocking pool by the command table's operations).
Result<ScreenshotSettings> update_screenshot_settings(shell::Application& app, ScreenshotSettingsStore& store,
                                                      const ScreenshotSettingsPatch& patch);
Result<std::optional<std::string>> choose_screenshot_folder(shell::Application& app, ScreenshotSettingsStore& store);

}  // namespace quillo::desktop::screenshot_settings

template <>
struct quillo::json::Decode<quillo::desktop::screenshot_settings::ScreenshotSettingsPatch> {
    static quillo::Result<quillo::desktop::screenshot_settings::ScreenshotSettingsPatch> read(const Value& v) {
        return quillo::desktop::screenshot_settings::decode_patch(v);
    }
};
