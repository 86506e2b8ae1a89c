// The take manifest's reader on arbitrary text. A manifest it accepts must survive being written
// again and read back unchanged: what recovery and uploads rewrite is what they read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "take/Manifest.h"
#include "take/MediaManifestReading.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = decodeMediaManifest(text);
    if (!manifest) return 0;
    auto written = encodeManifest(*manifest);
    if (!written) return 0;
    auto again = decodeMediaManifest(*written);
    if (!again || !(*again == *manifest)) __builtin_trap();
    return 0;
}
