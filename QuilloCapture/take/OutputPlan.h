// The paths of one take folder, and making a folder ready to record into.
#pragma once

#include <filesystem>

#include "quillo/common/result.h"

namespace quillo::capture {

struct OutputPlan {
    std::filesystem::path root;
    std::filesystem::path segmentsDirectory;
    std::filesystem::path videoSegmentsDirectory;
    std::filesystem::path audioSegmentsDirectory;
    std::filesystem::path playlistURL;
    std::filesystem::path manifestURL;
    std::filesystem::path thumbnailURL;
    std::filesystem::path eventsURL;

    // The plan of a folder without touching the disk; root is made absolute and "." / ".."
    // are resolved lexically (symbolic links stay as given).
    static OutputPlan forRoot(const std::filesystem::path& root);

    // Refuses a folder holding results of an earlier recording unless overwrite is set, in
    // which case those results are removed; then creates the two segment folders.
    static Result<OutputPlan> prepare(const std::filesystem::path& root, bool overwrite);

    bool operator==(const OutputPlan&) const = default;
};

}  // namespace quillo::capture
