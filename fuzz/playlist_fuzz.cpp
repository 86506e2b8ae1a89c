// The take check's reading of a playlist on arbitrary text, against a manifest also taken from
// the input (the two parts split at the first NUL byte; a manifest that does not decode gives way
// to a small fixed one). A playlist it accepts names what the manifest lists.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recovery/RecordingRecoveryTakeCheck.h"
#include "take/MediaManifestReading.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string_view text = nul == std::string_view::npos ? input : input.substr(nul + 1);
    MediaManifest manifest;
    manifest.playlistKey = "segments/playlist.m3u8";
    manifest.initSegmentKey = "segments/video/init.mp4";
    manifest.segments.push_back({0, "segments/video/segment_000.m4s", 1.0, 10, 0.0});
    if (nul != std::string_view::npos) {
        if (auto decoded = decodeMediaManifest(input.substr(0, nul))) manifest = *decoded;
    }
    for (const std::string& key : {manifest.playlistKey, std::string("segments/video/playlist.m3u8"),
                                   std::string("segments/audio/playlist.m3u8")}) {
        if (RecordingRecovery::playlistTextMatches(text, key, manifest) && !text.starts_with("#EXTM3U"))
            __builtin_trap();
    }
    return 0;
}
