// The capture request a recording leaves in its take ("capture-request.json") on arbitrary
// text: recovery reads it back; an accepted one must be written and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upload/recording-upload-job.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = decodeCaptureRequest(text);
    if (!request) return 0;
    auto written = encodeCaptureRequest(*request);
    if (!written) return 0;
    auto again = decodeCaptureRequest(*written);
    if (!again || !(*again == *request)) __builtin_trap();
    return 0;
}
