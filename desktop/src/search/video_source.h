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
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/fd.h"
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

// read_source for callers that ask about the same takes over and over (search). A take read
// whole is kept together with kernel watches (inotify) on its folder and the folders holding its
// listed files: a later read answers from the kept copy when no watch reported a change to the
// manifest, the thumbnail or a listed file (written, replaced, removed, its times or links
// changed) and the take, its folders, manifest and thumbnail keep their lstat records, so an
// unchanged take costs a few lstats whatever its number of segments. A listed file that has
// other links (it may be written under another name) is lstat'ed each time, and so is every
// listed file when watches are not available: no watch left under the user's limit, or a file
// system whose changes may come from elsewhere (network and user-space file systems).
class SourceCache {
public:
    struct Options {
        // Off: every check lstats every listed file (what an unwatched file system gets).
        bool watch = true;
    };
    SourceCache() : SourceCache(Options{}) {}
    explicit SourceCache(Options options);
    ~SourceCache();
    SourceCache(const SourceCache&) = delete;
    SourceCache& operator=(const SourceCache&) = delete;

    ReadOutcome read(std::string_view id, const std::atomic<bool>& cancel);
    void clear();

private:
    struct Entry {
        // Told apart from a later entry of the same take (a concurrent read).
        std::uint64_t serial = 0;
        // Its second read agreed with the first: answers may come from it.
        bool complete = false;
        // The environment its folders were found under, and those folders.
        std::string env;
        fs::path root;
        fs::path take;
        // The folders (relative to the take, "" for the take) on the way to the listed files.
        std::vector<std::string> folders;
        // The listed files each check lstats (all of them when the folders are not watched).
        std::vector<std::string> files;
        std::vector<int> watches;
        std::string key;
        Source source;
    };
    // What one watch looks at: the take, and the names in its folder whose change matters.
    struct Watch {
        std::string id;
        std::set<std::string, std::less<>> names;
    };
    void watch_take(Entry& entry, std::string_view id, const fs::path& take, const std::vector<std::string>& names);
    void drop(std::string_view id);
    void read_events();

    Options options_;
    std::mutex mutex_;
    UniqueFd events_;
    std::uint64_t serial_ = 0;
    std::map<std::string, Entry, std::less<>> entries_;
    std::map<int, Watch> watches_;
};

// lstat and stat calls this module made so far (what a check costs).
std::uint64_t file_stats_made();

}  // namespace quillo::desktop::video_search::source
