/*
 * Builds the list of local takes from folder names, file sizes and modification times.
 * zoom_list_recordings visits the folders, has collect_stream_segments scan the video and audio
 * streams of each, and derives its counts and flags from the returned lists; the summaries for the
 * automation server are computed from that same result. An error while scanning a folder ends that
 * scan and keeps what was found, so a missing folder gives an empty list and not a failure.
 */
#include "zoom/zoom_take_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"
#include "recording/recording_storage.h"

namespace quillo::desktop::zoom {

namespace fs = std::filesystem;

namespace {

// nlohmann's dump throws by default on a string that is not UTF-8, hence the trip through the
// lossy decoder.
std::string path_text(const fs::path& p) { return utf8::encode(utf8::decode_lossy(p.string())); }

// "segment_" + an unsigned 32-bit number (one optional "+") + ".m4s".
std::optional<std::uint32_t> segment_number(std::string_view name) {
    constexpr std::string_view kPrefix = "segment_", kSuffix = ".m4s";
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() < kPrefix.size() + kSuffix.size())
        return std::nullopt;
    std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    // from_chars accepts no leading "+", so one is removed here; "segment_++7.m4s" still fails.
    if (middle.starts_with('+')) middle.remove_prefix(1);
    if (middle.empty()) return std::nullopt;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), n);
    // Both tests are needed: "segment_4294967296.m4s" sets ec because it exceeds 32 bits, while
    // "segment_12a.m4s" parses 12 and stops before the end. Leading zeros are fine: "007" gives 7.
    if (ec != std::errc() || end != middle.data() + middle.size()) return std::nullopt;
    return n;
}

std::uint64_t modified_ms(const fs::path& p) {
    struct stat st {};
    // A failed stat or a time before 1970 gives 0, which puts the take last in a newest-first
    // list. The sign test must come before the cast to unsigned.
    if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
    // 12 s and 345,000,000 ns give 12,345.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

nlohmann::ordered_json segments_json(const std::vector<ZoomRecordingSegment>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& s : list) out.push_back({{"relativePath", s.relative_path}, {"path", s.path}, {"size", s.size}});
    return out;
}

}  // namespace

std::vector<ZoomRecordingSegment> collect_stream_segments(const fs::path& take, std::string_view stream) {
    std::vector<ZoomRecordingSegment> out;
    const fs::path dir = take / "segments" / std::string(stream);
    const std::string rel = "segments/" + std::string(stream) + "/";
    struct stat st {};
    // Added before the scan, so an init file is the first element; zoom_list_recordings relies on
    // that.
    if (::stat((dir / "init.mp4").c_str(), &st) == 0) {
        out.push_back({rel + "init.mp4", path_text(dir / "init.mp4"), static_cast<std::uint64_t>(st.st_size)});
    }
    struct Entry {
        std::uint32_t number;
        fs::path path;
        std::uint64_t size;
    };
    std::vector<Entry> kept;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!utf8::is_valid(name)) continue;
        auto number = segment_number(name);
        if (!number) continue;
        struct stat es {};
        // A segment whose size cannot be read stays in the list with size 0.
        std::uint64_t size = ::lstat(it->path().c_str(), &es) == 0 ? static_cast<std::uint64_t>(es.st_size) : 0;
        kept.push_back({*number, it->path(), size});
    }
    // A directory scan has no set order. Sorting by number puts 10 after 9, which sorting unpadded
    // names would not.
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.number < b.number; });
    for (const auto& e : kept) {
        // The relative path is rebuilt from the number with at least three digits, while path
        // keeps the name on disk: segment_7.m4s is listed as segment_007.m4s, and 1000 keeps its
        // four digits.
        out.push_back({fmt::format("{}segment_{:03}.m4s", rel, e.number), path_text(e.path), e.size});
    }
    return out;
}

Result<std::vector<ZoomRecording>> zoom_list_recordings() {
    const fs::path root = TRY(paths::app_support_dir()) / recording_storage::kRecordingsFolder;
    std::vector<ZoomRecording> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path take = it->path();
        std::string name = take.filename().string();
        // The id is the raw folder name and goes into JSON, so a name that is not UTF-8 is left
        // out.
        if (!utf8::is_valid(name) || !recording_storage::is_take_dir(take)) continue;
        ZoomRecording r;
        r.id = name;
        r.path = path_text(take);
        r.video_segments = collect_stream_segments(take, "video");
        r.audio_segments = collect_stream_segments(take, "audio");
        // Looks at the first element only, which is where collect_stream_segments puts the init
        // file.
        r.has_video_init = !r.video_segments.empty() && r.video_segments.front().relative_path.ends_with("/init.mp4");
        // The suffix leaves out init.mp4: an init file and three segments count as 3.
        r.video_segment_count = static_cast<std::uint32_t>(std::count_if(
            r.video_segments.begin(), r.video_segments.end(),
            [](const ZoomRecordingSegment& s) { return s.relative_path.ends_with(".m4s"); }));
        r.modified_ms = modified_ms(take);
        std::error_code mec;
        // The error_code overload reports a failed check as false instead of throwing.
        r.has_manifest = fs::is_regular_file(take / "manifest.json", mec);
        out.push_back(std::move(r));
    }
    // Takes with equal times keep the order of the scan.
    std::stable_sort(out.begin(), out.end(),
                     [](const ZoomRecording& a, const ZoomRecording& b) { return a.modified_ms > b.modified_ms; });
    return out;
}

Result<std::vector<ZoomMcpRecordingSummary>> list_local_recordings_for_mcp() {
    auto list = TRY(zoom_list_recordings());
    std::vector<ZoomMcpRecordingSummary> out;
    for (const auto& r : list) {
        ZoomMcpRecordingSummary s;
        s.id = r.id;
        s.path = r.path;
        // This is the folder's modification time, which moves when entries directly inside it are
        // added or removed.
        s.created_at_ms = r.modified_ms;
        // Adds up both streams with their init files: video of 1000 and 5000 bytes and audio of
        // 800 give 6800. Other files in the take are not counted.
        for (const auto* l : {&r.video_segments, &r.audio_segments}) {
            for (const auto& seg : *l) s.size_bytes += seg.size;
        }
        s.video_segment_count = r.video_segment_count;
        std::error_code ec;
        s.has_real_events = fs::is_regular_file(fs::path(r.path) / "events.json", ec);
        out.push_back(std::move(s));
    }
    return out;
}

nlohmann::ordered_json to_json(const ZoomRecording& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = r.id;
    o["path"] = r.path;
    o["modifiedMs"] = r.modified_ms;
    o["videoSegmentCount"] = r.video_segment_count;
    o["hasVideoInit"] = r.has_video_init;
    o["hasManifest"] = r.has_manifest;
    o["videoSegments"] = segments_json(r.video_segments);
    o["audioSegments"] = segments_json(r.audio_segments);
    return o;
}

nlohmann::ordered_json to_json(const ZoomMcpRecordingSummary& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = s.id;
    o["path"] = s.path;
    o["createdAtMs"] = s.created_at_ms;
    o["sizeBytes"] = s.size_bytes;
    o["videoSegmentCount"] = s.video_segment_count;
    o["hasRealEvents"] = s.has_real_events;
    // The summary holds no duration, so the key is written as null.
    o["durationMs"] = nullptr;
    return o;
}

}  // namespace quillo::desktop::zoom
