// The capture request a recording leaves in its take ("capture-request.json") on arbitrary
// text: recovery reads it back; an accepted one must be written and read back unchanged.
#include "round_trip.h"
#include "upload/recording-upload-job.h"

using namespace quillo::capture;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz_round_trip(data, size, [](std::string_view text) { return decodeCaptureRequest(text); },
                           [](const auto& record) { return encodeCaptureRequest(record); });
}
