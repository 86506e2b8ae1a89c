// The take manifest's reader on arbitrary text. A manifest it accepts must survive being written
// again and read back unchanged: what recovery and uploads rewrite is what they read.
#include "round_trip.h"
#include "take/Manifest.h"
#include "take/MediaManifestReading.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_round_trip(data, size, [](std::string_view text) { return decodeMediaManifest(text); },
                           [](const auto& record) { return encodeManifest(record); });
}
