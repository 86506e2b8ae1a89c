/*
 * Compresses one pixel buffer with a single TurboJPEG call and returns the bytes as a string. The
 * compressor lives only for that call, so calls share no encoder state.
 */
#include "still/JpegEncoder.h"

#include <turbojpeg.h>

#include <memory>

namespace quillo::capture {

std::optional<std::string> encodeJPEG(const std::uint8_t* pixels, int width, int stride, int height, JpegPixels format,
                                      int quality, bool accurateDCT, bool progressive) {
    struct Destroy {
        void operator()(void* h) const { tjDestroy(h); }
    };
    std::unique_ptr<void, Destroy> tj(tjInitCompress());
    if (!tj) return std::nullopt;
    // A null buffer with size 0 makes tjCompress2 allocate the output, which must be released with
    // tjFree after the copy.
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(tj.get(), pixels, width, stride, height, format == JpegPixels::rgb ? TJPF_RGB : TJPF_BGRX, &jpeg,
                         &size, TJSAMP_420, quality,
                         (accurateDCT ? TJFLAG_ACCURATEDCT : 0) | (progressive ? TJFLAG_PROGRESSIVE : 0));
    std::optional<std::string> out;
    if (rc == 0 && jpeg) out.emplace(reinterpret_cast<const char*>(jpeg), size);
    if (jpeg) tjFree(jpeg);
    return out;
}

}  // namespace quillo::capture
