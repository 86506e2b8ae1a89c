// The editor's renders: export sinks the page streams encoded bytes into (files of the exports
// root), the save destinations the user chose, the move of a finished render into place (across
// file systems too) and the reveal of what was saved.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/guarded.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::shell {
class Application;
}

namespace quillo::desktop::zoom {

inline constexpr std::size_t kMaxOpenSinks = 4;
inline constexpr std::uint64_t kExportChunkCap = 16'777'216;
inline constexpr std::uint64_t kExportFileCap = 8'589'934'592;
inline constexpr std::size_t kMaxPendingDestinations = 4;
inline constexpr std::size_t kMaxSavedExports = 32;

struct ZoomExportSink {
    std::string window;
    std::filesystem::path path;
    UniqueFd file;
};

struct ZoomExportSinks {
    Guarded<std::map<std::string, ZoomExportSink>> sinks{"Zoom export sink lock poisoned."};
    std::atomic<std::uint64_t> next_handle{0};
};

enum class ZoomSaveFormat { mp4, gif };
std::string_view extension_of(ZoomSaveFormat format);

struct PendingSaveDestination {
    std::filesystem::path path;
    ZoomSaveFormat format = ZoomSaveFormat::mp4;
    std::uint64_t sequence = 0;
};

struct ZoomSaveDestinations {
    Guarded<std::map<std::string, PendingSaveDestination>> pending{"Zoom save destination lock poisoned."};
    std::atomic<std::uint64_t> next_token{0};
    Guarded<std::vector<std::filesystem::path>> saved{"Zoom saved export lock poisoned."};
    // The folder of the last destination chosen for each format: its next dialog opens there.
    Guarded<std::map<ZoomSaveFormat, std::filesystem::path>> last_folders{"Zoom save destination lock poisoned."};
    // Shows a saved file in its folder; the desktop's file manager unless a test replaces it.
    std::function<Status(const std::filesystem::path&)> reveal;
};

struct ZoomExportFinishResult {
    std::string path;
    std::uint64_t size = 0;
};
nlohmann::ordered_json to_json(const ZoomExportFinishResult& r);

Result<std::string> zoom_export_open(ZoomExportSinks& sinks, std::string_view window, std::string_view filename);
Status zoom_export_append(ZoomExportSinks& sinks, std::string_view handle, std::uint64_t position,
                          std::span<const std::uint8_t> bytes);
Result<ZoomExportFinishResult> zoom_export_finish(ZoomExportSinks& sinks, std::string_view handle);
Status zoom_export_abort(ZoomExportSinks& sinks, std::string_view handle);
Status discard_export_sink(ZoomExportSink& sink);
// Every sink the window opened is discarded; failures are diagnostic lines only.
void abort_window_exports(ZoomExportSinks& sinks, std::string_view window);
void abort_window_exports(shell::Application& app, std::string_view window);

// Stores a chosen path and answers its token; the oldest of more than four is evicted.
Result<std::string> remember_save_destination(ZoomSaveDestinations& state, std::filesystem::path path,
                                              ZoomSaveFormat format);
// The dialog (on the blocking pool), then remember_save_destination; null when cancelled.
Result<std::optional<std::string>> zoom_choose_save_destination(shell::Application& app, ZoomSaveDestinations& state,
                                                                std::string_view recording_id, ZoomSaveFormat format);
Result<std::filesystem::path> move_export_to_destination(std::string_view export_path,
                                                         const PendingSaveDestination& destination);
// Spends the token, moves the render and remembers the destination for reveal.
Result<std::string> zoom_save_export(ZoomSaveDestinations& state, std::string_view token, std::string_view export_path);
Status zoom_reveal_saved_export(ZoomSaveDestinations& state, std::string_view path);

// The file manager's view of the file's folder with the file selected, else the folder opened.
Status reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace quillo::desktop::zoom

template <>
struct quillo::json::Decode<quillo::desktop::zoom::ZoomSaveFormat> {
    static quillo::Result<quillo::desktop::zoom::ZoomSaveFormat> read(const quillo::json::Value& v);
};
