// The screenshot request line a waiting capture program reads from standard input, on
// arbitrary bytes. An accepted request names an output file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "still/ScreenshotCaptureRequest.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    auto request = CLI::parseScreenshotCaptureRequest(line);
    if (request && request->outputURL.empty()) __builtin_trap();
    return 0;
}
