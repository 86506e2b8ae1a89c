// The per-user model folder: its pinned files, manifest.json, the metadata-only verdict on the
// folder, safe hashing of one file, and the clean-up of an earlier model's folders. The download
// that fills the folder is in download.h.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillo/common/paths.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed::assets {

inline constexpr std::string_view kModelId = "nembra-embed-v2-context-0.6b";
inline constexpr std::string_view kAppName = "Quillo";
// A sibling application that keeps its own copy of the same model; the download borrows from it.
inline constexpr std::string_view kSiblingAppName = "dravel";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::string_view kPartialSuffix = ".partial";
// Whole-file temporary: the pinned name + ".full" + ".partial".
inline constexpr std::string_view kFullSuffix = ".full";
inline constexpr std::size_t kHashReadBytes = 1024 * 1024;
inline constexpr std::string_view kCancelled = "Download cancelled.";

struct PinnedFile {
    std::string name;
    std::string sha256;  // 64 lower-case hex digits
    std::uint64_t size = 0;
};

// The pinned revision and the six files, walked in this order by every operation.
struct ModelPins {
    std::string revision;  // 40 lower-case hex digits
    std::vector<PinnedFile> files;

    std::uint64_t total_size() const;
    const PinnedFile* find(std::string_view name) const;
    // False while the revision or a digest is still the build's all-zero placeholder: no real
    // file can match, so there is nothing to download.
    bool configured() const;
};

// The built-in pins (build-time settings); tests pass their own.
const ModelPins& pinned_model();
// Replaces what pinned_model() gives for the rest of the process. Only for test programs, before
// anything reads the pins (a static initialiser).
void use_pins_for_testing(ModelPins pins);

// {data home}/{app_name}/models/{model id}/{revision}; "." stands in for the data home when it
// cannot be found. Creates nothing.
std::filesystem::path app_model_dir(std::string_view app_name, const ModelPins& pins = pinned_model(),
                                    const paths::EnvLookup& env = paths::process_env());

struct ManifestEntry {
    std::uint64_t size = 0;
    std::string mtime_ns;  // decimal nanoseconds since the epoch
    std::string sha256;
    bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
    std::string revision;
    std::map<std::string, ManifestEntry> files;  // byte order of the names
};

// Both keys of Manifest and all three of each entry are required; other keys are ignored.
Result<Manifest> parse_manifest(std::string_view text);
// Pretty JSON, two-space indent, keys in their fixed order, no trailing newline.
Result<std::string> manifest_text(const Manifest& manifest);

// Verdicts of inspect().
struct Missing {
    std::vector<std::string> absent;   // in pin order
    std::vector<std::string> partial;  // absent names whose partial file has bytes
    bool operator==(const Missing&) const = default;
};
struct Invalid {
    std::string name;
    std::string detail;  // "It is {} bytes but should be {} bytes."
    bool operator==(const Invalid&) const = default;
};
struct Unverified {
    bool operator==(const Unverified&) const = default;
};
struct Ready {
    bool operator==(const Ready&) const = default;
};
using ModelAssetsState = std::variant<Missing, Invalid, Unverified, Ready>;

// Judges the folder from manifest.json and file metadata alone; never fails, writes or hashes.
ModelAssetsState inspect(const std::filesystem::path& folder, const ModelPins& pins = pinned_model());

// Removes the folders of the model this one replaced; every failure is ignored.
void remove_superseded_models(const paths::EnvLookup& env = paths::process_env());

// Called after each piece is read, with the bytes read so far (tests change the file there).
using HashProbe = std::function<void(std::uint64_t bytes_read)>;

// SHA-256 of one file opened without following a link, refusing a file that changes meanwhile.
// name is the pinned name the messages use.
Result<ManifestEntry> hash_file(const std::filesystem::path& path, std::string_view name,
                                const std::atomic<bool>& cancel, const HashProbe& probe = {});

// Modification time as decimal nanoseconds; none before 1970.
std::optional<std::string> mtime_ns(const struct stat& st);
// Both regular files with the same device, inode, size and modification time.
bool unchanged(const struct stat& a, const struct stat& b);
// Length of name's partial file; 0 when its metadata cannot be read.
std::uint64_t partial_len(const std::filesystem::path& folder, std::string_view name);
Status check_cancelled(const std::atomic<bool>& cancel);

}  // namespace quillo::nembra_embed::assets
