/*
 * Takes a PNG from a path to the clipboard: write normalizes the path, reads the file, validates
 * the bytes and passes them on unchanged to the put function given at construction. Validation
 * starts with a fast structural check that has three outcomes; a clear yes or no is final, and an
 * undecided one falls back to a full libpng decode. Both routes discard the decoded rows, since
 * only the verdict matters. Two factories supply put functions for X11, one starting its owner
 * when an image is put and the other beforehand.
 */
#include "still/ClipboardImage.h"

#include <libdeflate.h>
#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "platform/x11/ClipboardOwner.h"
#include "quillo/common/files.h"
#include "types/CaptureErrors.h"

namespace quillo::capture {

namespace {

// A cursor over borrowed bytes. pos stays at or below size, so the subtraction size - pos in
// readFromMemory cannot wrap.
struct MemoryReader {
    const unsigned char* data;
    std::size_t size;
    std::size_t pos;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // png_error does not return, so a request past the end never reaches the memcpy.
    if (length > r->size - r->pos) png_error(png, "truncated");
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

void quietWarning(png_structp, png_const_charp) {}
// A libpng error handler must not return, so this jumps to the setjmp in decodesWithLibpng.
// longjmp runs no destructors: keep objects that need them out of the decoding steps there.
void jumpOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Decodes every row into one row buffer: the whole image is read without holding it whole.
bool decodesWithLibpng(const unsigned char* data, std::size_t size) {
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, jumpOnError, quietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_infop end = png_create_info_struct(png);
    // Reading starts at 0 although the signature was checked above, because libpng reads those 8
    // bytes again itself.
    MemoryReader reader{data, size, 0};
    png_bytep row = nullptr;
    if (!info || !end || setjmp(png_jmpbuf(png))) {
        png_free(png, row);
        png_destroy_read_struct(&png, &info, &end);
        return false;
    }
    png_set_read_fn(png, &reader, readFromMemory);
    png_read_info(png, info);
    // An interlaced image takes 7 passes over the rows, any other takes 1. This call must come
    // before png_read_update_info, which settles the row size used for the allocation below.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    // Reads on to the end chunk, so a file cut off after its last row still fails.
    png_read_end(png, end);
    png_free(png, row);
    png_destroy_read_struct(&png, &info, &end);
    return true;
}

std::uint32_t be32(const unsigned char* p) {
    // Widening before the shift keeps a high first byte out of the sign bit of int. Bytes 0, 0, 1,
    // 2 give 258.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

// Bits per pixel of a valid IHDR colour type and bit depth, else 0.
unsigned bitsPerPixel(unsigned colourType, unsigned depth) {
    auto oneOf = [&](std::initializer_list<unsigned> depths) { return std::find(depths.begin(), depths.end(), depth) != depths.end(); };
    // The factor is the number of samples per pixel: type 6 at depth 16 gives 64 bits. Type 3
    // stores one palette index per pixel, so its depth is the whole size.
    switch (colourType) {
        case 0: return oneOf({1, 2, 4, 8, 16}) ? depth : 0;
        case 2: return oneOf({8, 16}) ? 3 * depth : 0;
        case 3: return oneOf({1, 2, 4, 8}) ? depth : 0;
        case 4: return oneOf({8, 16}) ? 2 * depth : 0;
        case 6: return oneOf({8, 16}) ? 4 * depth : 0;
        default: return 0;
    }
}

enum class Verdict { readable, unreadable, undecided };

// The checks libpng makes on a non-interlaced image, done in one pass: the chunk layout and the
// critical chunks' checksums, then the whole image stream inflated at once and measured against
// the rows IHDR announces. Much faster than decoding row by row, and the clipboard copy waits for
// it. Interlaced and very large images are left to libpng.
Verdict checkPNG(const unsigned char* data, std::size_t size) {
    if (size < 8 || png_sig_cmp(data, 0, 8) != 0) return Verdict::unreadable;
    std::size_t pos = 8;
    std::uint32_t width = 0, height = 0;
    unsigned bits = 0, colourType = 0;
    bool palette = false, sawData = false, dataEnded = false;
    std::string stream;
    for (bool first = true;; first = false) {
        // A chunk takes 12 bytes besides its body: length, type and checksum, 4 each. pos never
        // passes size, so the subtraction cannot wrap.
        if (size - pos < 12) return Verdict::unreadable;
        const std::uint32_t length = be32(data + pos);
        // Subtracting from the remaining size, rather than adding to pos, keeps a huge length from
        // overflowing the test.
        if (length > 0x7fffffffu || size - pos - 12 < length) return Verdict::unreadable;
        const unsigned char* type = data + pos + 4;
        const unsigned char* body = type + 4;
        for (int i = 0; i < 4; ++i)
            if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) return Verdict::unreadable;
        // Bit 0x20 is the letter case: an upper-case first letter, as in IDAT, marks a critical
        // chunk.
        const bool critical = (type[0] & 0x20) == 0;
        const auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
        if (critical && libdeflate_crc32(0, type, length + 4) != be32(body + length)) return Verdict::unreadable;
        pos += 12 + std::size_t(length);
        // One test rejects both a first chunk other than IHDR and a second IHDR later on.
        if (first != is("IHDR")) return Verdict::unreadable;
        if (is("IHDR")) {
            if (length != 13) return Verdict::unreadable;
            width = be32(body);
            height = be32(body + 4);
            colourType = body[9];
            bits = bitsPerPixel(colourType, body[8]);
            if (!width || !height || width > 0x7fffffffu || height > 0x7fffffffu || !bits || body[10] || body[11] ||
                body[12] > 1)
                return Verdict::unreadable;
            if (body[12] == 1) return Verdict::undecided;
        } else if (is("PLTE")) {
            if (colourType != 3 && colourType != 2 && colourType != 6) return Verdict::undecided;
            // A palette may hold no more entries than the pixel bits can index: 2 bits allow 4
            // entries, so at most 12 bytes. The cap at 8 bits gives truecolour images a limit of
            // 256.
            if (sawData || palette || length == 0 || length % 3 || length / 3 > (1u << std::min(bits, 8u)))
                return colourType == 3 ? Verdict::unreadable : Verdict::undecided;
            palette = true;
        } else if (is("IDAT")) {
            if (dataEnded) return Verdict::undecided;
            sawData = true;
            stream.append(reinterpret_cast<const char*>(body), length);
        } else if (is("IEND")) {
            if (length != 0 || !sawData) return Verdict::unreadable;
            break;
        } else if (critical) {
            return Verdict::undecided;  // a critical chunk of a later standard: libpng decides
        } else {
            // An ancillary chunk after image data closes the run of IDAT chunks; a further IDAT
            // then goes to libpng.
            dataEnded = dataEnded || sawData;
        }
    }
    if (colourType == 3 && !palette) return Verdict::unreadable;
    // Rows are padded to whole bytes and each has a filter byte in front: 10 pixels of 1 bit take
    // 2 + 1 bytes, so 5 such rows make raw 15.
    const std::uint64_t rowBytes = (std::uint64_t(width) * bits + 7) / 8;
    const std::uint64_t raw = std::uint64_t(height) * (rowBytes + 1);
    if (raw > (std::uint64_t(256) << 20)) return Verdict::undecided;
    std::unique_ptr<unsigned char[]> rows(new (std::nothrow) unsigned char[raw]);
    if (!rows) return Verdict::undecided;
    std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
        libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
    if (!inflater) return Verdict::undecided;
    std::size_t produced = 0;
    const auto inflated = libdeflate_zlib_decompress(inflater.get(), stream.data(), stream.size(), rows.get(), raw, &produced);
    // More data than the rows need is only a warning to libpng, and so is damage past the last
    // row: a damaged stream goes to libpng (only damaged files take the slow road).
    if (inflated == LIBDEFLATE_INSUFFICIENT_SPACE || inflated == LIBDEFLATE_BAD_DATA) return Verdict::undecided;
    // libdeflate reports success for a stream that ends early when given a place for the count, so
    // the length needs its own test.
    if (inflated != LIBDEFLATE_SUCCESS || produced != raw) return Verdict::unreadable;
    for (std::uint64_t at = 0; at < raw; at += rowBytes + 1)
        if (rows[at] > 4) return Verdict::unreadable;  // the five filter types
    return Verdict::readable;
}

}  // namespace

bool decodesAsPNG(const unsigned char* data, std::size_t size, bool quick) {
    if (quick) {
        const Verdict v = checkPNG(data, size);
        if (v != Verdict::undecided) return v == Verdict::readable;
    }
    return decodesWithLibpng(data, size);
}

Status validatePNG(std::string_view data, const std::string& path) {
    if (!decodesAsPNG(reinterpret_cast<const unsigned char*>(data.data()), data.size(), true))
        return std::unexpected(cliError("clipboard-image requires a readable PNG image at " + path + "."));
    return {};
}

PutPNGOnClipboard x11ClipboardPNG() {
    return [](std::string png) -> Status {
        TRY(x11::startClipboardOwner(std::move(png)));
        return {};
    };
}

Result<PutPNGOnClipboard> preparedX11ClipboardPNG() {
    auto owner = std::make_shared<x11::PendingClipboardOwner>(TRY(x11::PendingClipboardOwner::start()));
    // std::function needs a copyable callable, so the owner is held by shared_ptr; copies of the
    // function share it and keep it alive.
    return PutPNGOnClipboard([owner](std::string png) -> Status {
        TRY(owner->offer(png));
        return {};
    });
}

Result<ClipboardImageResult> PNGClipboardImageWriter::write(const ClipboardImageOptions& options) {
    if (!options.pathURL) return std::unexpected(cliError("clipboard-image requires --path <png>."));
    // Works on the text alone: "a/../b.png" becomes "b.png" without looking at the disk.
    const std::filesystem::path standardized = options.pathURL->lexically_normal();
    const std::string path = standardized.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return std::unexpected(cliError("PNG file does not exist at " + path + "."));
    std::string data = TRY(files::read_file(standardized, maxFileBytes_));
    TRY(validatePNG(data, path));
    // Taken before data is moved into put_ below.
    const auto size = static_cast<std::int64_t>(data.size());
    // An empty put_ and a failing one give the same message; the inner error is not passed on.
    if (!put_ || !put_(std::move(data))) return std::unexpected(cliError("Could not write PNG image data to the clipboard."));
    return ClipboardImageResult{standardized, size};
}

}  // namespace quillo::capture
