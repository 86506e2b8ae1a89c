#include "still/ClipboardImage.h"

#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "platform/x11/ClipboardOwner.h"
#include "quillo/common/files.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace {

struct MemoryReader {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (length > r->size - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

void quietWarning(png_structp, png_const_charp) {}
void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Decodes every row into one row buffer: the whole image is read without holding it whole.
bool decodesAsPNG(const unsigned char* data, std::size_t size) {
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, quietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    MemoryReader reader{data, size, 0};
    png_bytep row = nullptr;
    if (!info || !end || setjmp(png_jmpbuf(png))) {
        png_free(png, row);
        png_destroy_read_struct(&png, &info, &end);
        return false;
    }
    png_set_read_fn(png, &reader, readFromMemory);
    png_read_info(png, info);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    png_read_end(png, end);
    png_free(png, row);
    png_destroy_read_struct(&png, &info, &end);
    return true;
}

}  // namespace

Status validatePNG(std::string_view data, const std::string& path) {
    if (!decodesAsPNG(reinterpret_cast<const unsigned char*>(data.data()), data.size()))
        return std::unexpected(cliError("clipboard-image requires a readable PNG image at " + path + "."));
    return {};
}

PutPNGOnClipboard x11ClipboardPNG() {
    return [](std::string png) -> Status {
        TRY(x11::startClipboardOwner(std::move(png)));
        return {};
    };
}

Result<ClipboardImageResult> PNGClipboardImageWriter::write(const ClipboardImageOptions& options) {
    if (!options.pathURL) return std::unexpected(cliError("clipboard-image requires --path <png>."));
    const std::filesystem::path standardized = options.pathURL->lexically_normal();
    const std::string path = standardized.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return std::unexpected(cliError("PNG file does not exist at " + path + "."));
    std::string data = TRY(files::read_file(standardized, maxFileBytes_));
    TRY(validatePNG(data, path));
    const auto size = static_cast<std::int64_t>(data.size());
    if (!put_ || !put_(std::move(data))) return std::unexpected(cliError("Could not write PNG image data to the clipboard."));
    return ClipboardImageResult{standardized, size};
}

}  // namespace quillo::capture
