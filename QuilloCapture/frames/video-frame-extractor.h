// Still frames of a finished take for video search: the take's segments are joined into one
// temporary MPEG-4 file in the (private, empty) output folder, at most 720 evenly spread frames
// are decoded at their exact sample times, scaled to at most 1280 px and written as JPEG files
// that never replace an existing file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/CaptureServices.h"
#include "frames/video-frame-source.h"
#include "protocol/CLI.h"
#include "quillo/common/fd.h"
#include "quillo/common/result.h"
#include "take/Manifest.h"

namespace quillo::capture {

namespace frame_extraction {

struct Limits {
    std::uint64_t manifestBytes = 16'777'216;
    std::uint64_t takeBytes = 20'000'000'000;
    std::size_t copyChunkBytes = 1'048'576;
    int maxFrames = 720;
    int maxFrameSide = 1280;
    int maxVideoSide = 16'384;
    std::int64_t maxVideoPixels = 67'108'864;
    double minimumIntervalSeconds = 5.0;
    int jpegQuality = 82;  // of 100
};

// Owner and mode of the opened output folder, then its emptiness (hidden entries count).
Status validateOutputDirectory(int folderFd);

// manifest.json of the take folder, size-capped and decoded.
Result<MediaManifest> readManifest(int takeFd, const Limits& limits = {});

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
// A relative path inside the take folder, every component opened without following links.
Result<OpenedFile> openRecordingFile(std::string_view relativePath, int takeFd);

// Copies the inputs in order into out, re-checking each file against the size seen at opening.
// afterOpen (tests) runs once each input is open, before it is read.
Status concatenate(const std::vector<std::string>& paths, int takeFd, int out, const Limits& limits = {},
                   const std::function<void(const std::string&)>& afterOpen = {});

// The kept presentation times: per interval of max(duration / maxFrames, minimum) seconds the
// earliest sample, in interval order. timeBase is seconds per tick.
Result<std::vector<std::int64_t>> selectedTimes(const std::vector<Sample>& samples, const Timeline& timeline,
                                                double timeBase, const Limits& limits = {});

// Writes the JPEG bytes under fileName in the folder through a temporary ".frame-<uuid>.jpg",
// refusing to replace an existing file.
Status writeJPEG(std::string_view jpeg, const std::string& fileName, int folderFd);

}  // namespace frame_extraction

class FFmpegVideoFrameExtractor final : public VideoFrameExtractor {
public:
    explicit FFmpegVideoFrameExtractor(frame_extraction::Limits limits = {}) : limits_(limits) {}
    Result<VideoFrameExtractionResult> extract(const VideoFrameExtractionOptions& options) override;

    // Test hook: runs once per take file during the copy, after it is opened.
    std::function<void(const std::string&)> afterCopyOpen;

private:
    frame_extraction::Limits limits_;
};

}  // namespace quillo::capture
