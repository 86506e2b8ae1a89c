// Reading a take's fragmented MP4 media back without trusting any other file: which tracks the
// take has (from each initialisation segment's own boxes), which fragment files are complete,
// and the time span of each. Every file is reached through the take-folder checks, every size
// and offset is checked, and every damaged structure is the one fragment sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "take/CapturedSegment.h"

namespace quillo::capture::RecordingRecovery {

inline constexpr std::uint64_t kInitSegmentReadLimit = 8 * 1024 * 1024;
inline constexpr std::uint64_t kFragmentReadLimit = 512 * 1024 * 1024;
// Fragment numbers at or above this are not a take's.
inline constexpr std::int64_t kMaxFragmentIndex = 40'000;
inline constexpr std::uint32_t kMaxSamplesPerRun = 1'000'000;

// One box as listed: positions in the file, the payload as a half-open range.
struct Box {
    std::string type;  // empty when a type byte is not ASCII
    std::int64_t offset = 0;
    std::int64_t payloadStart = 0;
    std::int64_t payloadEnd = 0;
    std::int64_t payloadSize() const { return payloadEnd - payloadStart; }
};

// A big-endian cursor over a window [start, end) of one file's bytes.
struct Reader {
    std::string_view bytes;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int64_t position = 0;

    Reader(std::string_view b, std::int64_t s, std::int64_t e) : bytes(b), start(s), end(e), position(s) {}
    explicit Reader(std::string_view b, const Box& box) : Reader(b, box.payloadStart, box.payloadEnd) {}

    Result<std::uint32_t> u32();
    // Two u32 reads, high half first.
    Result<std::uint64_t> u64();
    Result<std::uint16_t> u16();
    Result<std::uint8_t> u8();
    Status skip(std::int64_t n);
    bool atEnd() const { return position == end; }
};

enum class MediaType { video, audio };

struct Track {
    std::string kind;     // "video" or "audio"
    std::string initKey;  // "segments/<kind>/init.mp4"
    std::uint32_t id = 0;
    std::int32_t timescale = 1;
    std::uint32_t defaultDuration = 0;
    std::uint32_t defaultSize = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<std::int64_t> frameRate;
    std::int64_t sampleRate = 0;
    std::int64_t channels = 0;
    bool operator==(const Track&) const = default;
};

// One fragment file's span in track ticks.
struct Timing {
    std::int64_t first = 0;
    std::int64_t end = 0;
    std::int64_t decodeStart = 0;
    std::int64_t decodeEnd = 0;
    std::map<std::uint32_t, std::int64_t> durations;  // sample duration -> count
    bool operator==(const Timing&) const = default;
};

struct SegmentResult {
    std::vector<CapturedSegment> segments;
    std::int64_t frameRate = 1;
};

// The whole file that key names below root, when its size is 1..maximum bytes.
Result<std::string> readData(const std::filesystem::path& root, std::string_view key, std::uint64_t maximum);

// The boxes laid end to end in bytes[start, end).
Result<std::vector<Box>> boxes(std::string_view bytes, std::int64_t start, std::int64_t end);
inline Result<std::vector<Box>> boxes(std::string_view bytes) {
    return boxes(bytes, 0, static_cast<std::int64_t>(bytes.size()));
}
inline Result<std::vector<Box>> boxes(std::string_view bytes, const Box& in) {
    return boxes(bytes, in.payloadStart, in.payloadEnd);
}

// The initialisation segment "segments/<kind>/init.mp4" of the take.
Result<Track> readTrack(const std::filesystem::path& root, std::string_view kind, MediaType mediaType);
// The same checks over bytes already read (kind names the track in messages).
Result<Track> parseTrack(std::string_view bytes, std::string_view kind, MediaType mediaType);

// The complete fragments of the track in index order, up to the first missing, damaged or
// overlapping one (which adds a warning); an ".m4s" file of another name fails the call.
Result<SegmentResult> readSegments(const std::filesystem::path& root, const Track& track,
                                   std::vector<std::string>& warnings);

// The span of one fragment file.
Result<Timing> fragmentTiming(std::string_view bytes, const Track& track);

// The fragment number of a file name "segment_" + at least three digits + ".m4s" below 40000.
std::optional<std::int64_t> fragmentIndex(std::string_view fileName);

// Ticks per second over the most common sample duration (ties: the shorter), rounded, 1..120.
std::int64_t frameRateOf(const std::map<std::uint32_t, std::int64_t>& durations, std::int32_t timescale);

}  // namespace quillo::capture::RecordingRecovery
