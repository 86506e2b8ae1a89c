// Video search's reader of finished takes: whether a take folder holds a complete version 1
// recording, the few facts the index keeps of it, and a fingerprint that changes whenever any
// file of the take changes. Also the path guards that extraction, indexing and search share.
// Media files are never opened: the manifest is read whole, every other file only lstat'ed.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "quillo/common/sha256.h"

namespace quillo::desktop::video_search::source {

namespace fs = std::filesystem;

inline constexpr std::string_view kStopped = "Video search was stopped. Try again.";
inline constexpr std::string_view kIdSpaces = "The recording ID has spaces at its ends.";
inline constexpr std::string_view kNotRealDirectory = "Video search requires a real directory.";
inline constexpr std::string_view kOutsideRoot = "The recording directory is outside the recordings root.";
inline constexpr std::string_view kManifestTooLarge = "The recording manifest is too large.";
inline constexpr std::string_view kManifestInvalid = "The completed recording manifest is invalid.";
inline constexpr std::string_view kPathInvalid = "The recording file path is invalid.";
inline constexpr std::string_view kPathNotRelative = "The recording file path is not relative.";
inline constexpr std::string_view kPathLink = "The recording file path contains a link or an invalid file.";

inline constexpr std::size_t kMaxManifestBytes = 8'388'608;
inline constexpr std::size_t kMaxSegments = 40'000;
inline constexpr std::size_t kMaxTitleBytes = 1'024;
inline constexpr std::size_t kMaxCreatedAtBytes = 128;
inline constexpr std::size_t kMaxFileNameBytes = 1'024;

// One readable completed take.
struct Source {
    std::string id;
    std::string title;
    std::string created_at;
    // 64 lower-case hex digits.
    std::string fingerprint;
    // The take folder, links and dot components resolved.
    fs::path directory;
    std::optional<std::string> thumbnail;
    double duration = 0;
    bool operator==(const Source&) const = default;
};

// A take, none (not or not yet a complete version 1 take), or the error that refuses it.
using ReadOutcome = Result<std::optional<Source>>;

ReadOutcome read_source(std::string_view id, const std::atomic<bool>& cancel);

// The recording-id rules, no white space at the ends, and a take folder path for the id.
Status validate_id(std::string_view id);
// The resolved path of the regular file name inside folder: relative, no link on the way.
Result<fs::path> contained_file(const fs::path& folder, std::string_view name);
// lstat says directory (a link to one fails).
Status real_directory(const fs::path& path);
// The path's 56-byte lstat record (device, inode, size, modification and change times).
Status hash_metadata(sha256::Hasher& digest, const fs::path& path);

// read_source for callers that ask about the same takes over and over (search): a take whose
// folder, manifest, thumbnail, listed files and the folders holding them all keep their lstat
// records (size, times, inode) is answered from its last full read, so a check costs lstats
// instead of a manifest read, its parse and a digest. A file replaced, added, removed or linked
// in any of those folders changes the folder's times; one rewritten in place, its own.
class SourceCache {
public:
    ReadOutcome read(std::string_view id, const std::atomic<bool>& cancel);
    void clear();

private:
    struct Entry {
        // The folders (relative to the take) that hold the listed files.
        std::vector<std::string> folders;
        // The listed files, relative to the take.
        std::vector<std::string> files;
        std::string key;
        Source source;
    };
    std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace quillo::desktop::video_search::source
