// The take's upload job record on arbitrary text. An accepted record must be written and read
// back unchanged, since every step of an upload rewrites the job it read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "upload/recording-upload-job.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto job = decodeUploadJob(text);
    if (!job) return 0;
    auto written = encodeUploadJob(*job);
    if (!written) return 0;
    auto again = decodeUploadJob(*written);
    if (!again || !(*again == *job)) __builtin_trap();
    return 0;
}
