// Safe file access inside a take folder: recovery, the check of a finished take, the fragment
// reader and the upload read take files only through these. Every component below the take
// root is opened relative to its parent's descriptor without following links, so a link that
// appears between a check and the read cannot redirect it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "quillo/common/fd.h"
#include "quillo/common/result.h"

namespace quillo::capture::RecordingRecovery {

inline constexpr std::string_view kRealDirectoriesRequired =
    "Recording recovery requires real directories without symbolic links.";
inline constexpr std::string_view kCannotReadLinkOrInvalidPath =
    "Recording recovery cannot read a symbolic link or an invalid file path.";
inline constexpr std::string_view kCannotReplaceLink = "Recording recovery cannot replace a symbolic link.";
inline constexpr std::string_view kInvalidFragment =
    "The saved MP4 fragment has invalid or incomplete boxes, sample data, or timing.";

// Admits a folder: it must be a directory and not itself a symbolic link (links higher up in
// its path are not examined). A missing folder fails with the system's error.
Status checkDirectory(const std::filesystem::path& folder);

// The path of the regular file that key names below root, every component checked.
Result<std::filesystem::path> file(const std::filesystem::path& root, std::string_view key);

// file(), opened for reading: the descriptor is the very file that was checked.
Result<UniqueFd> openFile(const std::filesystem::path& root, std::string_view key);

// Admits a path about to be written: its folder must pass checkDirectory, and anything already
// there must be a regular file reached through real folders (a dangling link is refused too).
Status validateOutput(const std::filesystem::path& url, const std::filesystem::path& root);

// What a key names, looked up without following any link: missing (also when a folder on
// the way is missing or not a folder), a folder, a regular file, a symbolic link (on any
// component) or something else (a FIFO, a device).
enum class EntryKind { missing, directory, regular, symlink, other };
Result<EntryKind> lookup(const std::filesystem::path& root, std::string_view key);

// The key rule alone: not empty, no leading "/", no backslash, no empty, "." or ".." component.
Status checkKey(std::string_view key);

// The system error for err at path, with the "errno:N" code the event lines report.
Error posixError(const std::filesystem::path& path, int err);
// Whether e is the system error err (for example ENOENT).
bool isPosixError(const Error& e, int err);

}  // namespace quillo::capture::RecordingRecovery
