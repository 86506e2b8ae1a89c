// clipboard-image: an existing PNG file, checked to decode as PNG, put on the clipboard as
// image/png. The clipboard itself is a platform service (on X11 a detached selection owner).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "entry/CaptureServices.h"
#include "protocol/CLI.h"
#include "quillo/common/result.h"

namespace quillo::capture {

// Puts PNG bytes on the clipboard, replacing what it held.
using PutPNGOnClipboard = std::function<Status(std::string png)>;

// The X11 clipboard through a detached selection owner.
PutPNGOnClipboard x11ClipboardPNG();

// The same with the owner started now, connected while the image is made; the function given
// takes one image.
Result<PutPNGOnClipboard> preparedX11ClipboardPNG();

class PNGClipboardImageWriter final : public ClipboardImageWriter {
public:
    explicit PNGClipboardImageWriter(PutPNGOnClipboard put = x11ClipboardPNG(),
                                     std::size_t maxFileBytes = 1024u * 1024 * 1024)
        : put_(std::move(put)), maxFileBytes_(maxFileBytes) {}
    Result<ClipboardImageResult> write(const ClipboardImageOptions& options) override;

private:
    PutPNGOnClipboard put_;
    std::size_t maxFileBytes_;
};

// Succeeds when data decode as a PNG image (signature, every row, the end chunk); the file name
// plays no part. Failure: "clipboard-image requires a readable PNG image at <path>.".
Status validatePNG(std::string_view data, const std::string& path);

// Whether data decode as a PNG image: quick, the one-pass check (libpng for what it leaves open),
// otherwise libpng's row-by-row decode.
bool decodesAsPNG(const unsigned char* data, std::size_t size, bool quick);

}  // namespace quillo::capture
