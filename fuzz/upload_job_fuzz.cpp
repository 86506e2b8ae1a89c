// The take's upload job record on arbitrary text. An accepted record must be written and read
// back unchanged, since every step of an upload rewrites the job it read.
#include "round_trip.h"
#include "upload/recording-upload-job.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_round_trip(data, size, [](std::string_view text) { return decodeUploadJob(text); },
                           [](const auto& record) { return encodeUploadJob(record); });
}
