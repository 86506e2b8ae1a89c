// One captured screenshot as the pages see it, and the in-memory list of the newest 20 (newest
// first, behind one lock) that the capture road fills and the commands act on.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/clock.h"
#include "quillo/common/guarded.h"
#include "quillo/common/result.h"
#include "screenshots/screenshot_files.h"

namespace quillo::desktop::screenshot_artifacts {

namespace fs = std::filesystem;
using screenshot::ScreenshotCaptureKind;

inline constexpr std::string_view kUnavailable = "Screenshot artifact state is unavailable.";
inline constexpr std::string_view kNotFound = "Screenshot artifact was not found.";
inline constexpr std::string_view kArtifactEvent = "screenshot-artifact";
inline constexpr std::string_view kHistoryEvent = "screenshot-capture-history";
inline constexpr std::size_t kCapacity = 20;

struct UploadIdle {};
struct UploadUploading {};
struct UploadUploaded {
    std::string screenshot_id;
    std::string share_url;
};
struct UploadFailed {
    std::string error;
};
using ScreenshotUploadState = std::variant<UploadIdle, UploadUploading, UploadUploaded, UploadFailed>;

struct ScreenshotArtifactActions {
    bool copied_image = false;
    bool saved_offline = false;
    bool uploaded = false;
};

struct ScreenshotArtifact {
    ScreenshotArtifactActions actions;
    std::string artifact_id;
    std::uint64_t byte_size = 0;
    ScreenshotCaptureKind capture_kind = ScreenshotCaptureKind::display;
    std::string created_at;
    std::string file_name;
    std::optional<std::string> saved_path;
    std::optional<std::string> share_url;
    std::optional<std::string> target;
    std::string temp_path;
    ScreenshotUploadState upload_state = UploadIdle{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    fs::path temp_file() const { return temp_path; }
    // The saved copy when there is one, else the temporary PNG.
    fs::path reveal_path() const { return saved_path ? fs::path(*saved_path) : fs::path(temp_path); }
};

// The wire form, keys in their fixed order, nullable keys written as null.
nlohmann::ordered_json to_json(const ScreenshotArtifact& a);
nlohmann::ordered_json to_json(const ScreenshotUploadState& s);

struct NewScreenshotArtifact {
    std::string artifact_id;
    std::string file_name;
    fs::path temp_path;
    std::optional<std::string> saved_path;
    std::optional<std::string> target;
    std::uint64_t byte_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ScreenshotCaptureKind capture_kind = ScreenshotCaptureKind::display;
};

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, milliseconds truncated.
Result<std::string> timestamp_at(WallTime t);

// The hand-over of each new capture to the local screenshot library.
struct LibraryCapture {
    std::string artifact_id;
    std::string file_name;
    std::string created_at;
    fs::path temp_path;
};
using LibraryHandover = std::function<Status(const LibraryCapture&)>;

// An artifact that was uploaded: its id, reveal path and the cloud screenshot id.
struct UploadedScreenshotArtifact {
    std::string artifact_id;
    std::string reveal_path;
    std::string screenshot_id;
};

struct ArtifactList {
    std::deque<ScreenshotArtifact> items;
    // Captures the library refused; kept for a later retry.
    std::set<std::string> unindexed;
};

class ScreenshotArtifactStore {
public:
    explicit ScreenshotArtifactStore(LibraryHandover library = {}, const Clock& clock = system_clock());

    void set_library(LibraryHandover library);

    // Stores the artifact. A library that refuses it does not refuse the capture: the refusal is a
    // diagnostic line and the id waits in unindexed() for retry_library(), or for the next capture
    // the library takes.
    Result<ScreenshotArtifact> insert(NewScreenshotArtifact input);
    Result<ScreenshotArtifact> get(std::string_view id) const;
    Result<std::optional<ScreenshotArtifact>> latest() const;
    Result<std::vector<ScreenshotArtifact>> recent() const;
    Result<std::optional<ScreenshotArtifact>> remove(std::string_view id);
    Result<ScreenshotArtifact> mark_copied(std::string_view id);
    Result<ScreenshotArtifact> set_upload_state(ScreenshotArtifact artifact, ScreenshotUploadState state);
    Result<ScreenshotArtifact> mark_upload_failed(std::string_view id, std::string error);
    // One per artifact in the "uploaded" state, newest first.
    Result<std::vector<UploadedScreenshotArtifact>> uploaded_screenshot_artifacts() const;

    Result<std::vector<std::string>> unindexed() const;
    // Hands the refused captures that are still stored to the library again; the ids it still
    // refuses stay. Gives how many it took. Local search calls it before each import.
    Result<std::size_t> retry_library();

    Guarded<ArtifactList>& list_for_test() { return list_; }

private:
    std::size_t retry_locked(ArtifactList& list);

    LibraryHandover library_;
    const Clock& clock_;
    Guarded<ArtifactList> list_{std::string(kUnavailable)};
};

}  // namespace quillo::desktop::screenshot_artifacts
