#include "take/OutputPlan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace fs = std::filesystem;

namespace {

fs::path standardised(const fs::path& root) {
    std::error_code ec;
    fs::path abs = fs::absolute(root, ec);
    if (ec) abs = root;
    fs::path normal = abs.lexically_normal();
    // "/a/b/" normalises to "/a/b/"; keep the plain form so every derived path is alike.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

bool somethingAt(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

Error fsError(const fs::path& p, const std::error_code& ec) {
    return systemError(kErrnoDomain, ec.value(), fmt::format("{}: {}", p.string(), ec.message()));
}

}  // namespace

OutputPlan OutputPlan::forRoot(const fs::path& root) {
    OutputPlan plan;
    plan.root = standardised(root);
    plan.segmentsDirectory = plan.root / "segments";
    plan.videoSegmentsDirectory = plan.segmentsDirectory / "video";
    plan.audioSegmentsDirectory = plan.segmentsDirectory / "audio";
    plan.playlistURL = plan.segmentsDirectory / "playlist.m3u8";
    plan.manifestURL = plan.root / "manifest.json";
    plan.thumbnailURL = plan.root / "thumbnail.jpg";
    plan.eventsURL = plan.root / "events.json";
    return plan;
}

Result<OutputPlan> OutputPlan::prepare(const fs::path& root, bool overwrite) {
    OutputPlan plan = forRoot(root);

    const std::vector<fs::path> earlier = {
        plan.segmentsDirectory,          plan.manifestURL,
        plan.eventsURL,                  plan.root / "result.mp4",
        plan.thumbnailURL,               plan.root / "result.ffprobe.json",
        plan.root / "playlist.ffprobe.json", plan.root / "verification.json",
    };
    std::vector<fs::path> found;
    for (const auto& p : earlier)
        if (somethingAt(p)) found.push_back(p);

    if (!found.empty()) {
        if (!overwrite) {
            std::string names;
            for (const auto& p : found) {
                if (!names.empty()) names += ", ";
                names += p.filename().string();
            }
            return fail("Output directory already contains proof artifacts: " + names +
                        ". Use --overwrite or choose a new directory.");
        }
        for (const auto& p : found) {
            std::error_code ec;
            // remove_all does not follow a symbolic link at p: the link itself goes.
            fs::remove_all(p, ec);
            if (ec) return std::unexpected(fsError(p, ec));
        }
    }

    for (const auto& dir : {plan.videoSegmentsDirectory, plan.audioSegmentsDirectory}) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(fsError(dir, ec));
        if (!fs::is_directory(dir, ec))
            return std::unexpected(fsError(dir, std::make_error_code(std::errc::not_a_directory)));
    }
    return plan;
}

}  // namespace quillo::capture
