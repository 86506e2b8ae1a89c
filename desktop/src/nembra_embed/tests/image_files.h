// PNG and JPEG files written by the tests, through libpng and libjpeg.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace quillo::nembra_embed::testing {

// Describes one PNG to write. The tests fill it by position, so the order of the fields is part of
// its interface.
struct PngSpec {
    std::size_t width = 0;
    std::size_t height = 0;
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    bool interlaced = false;
    // Rows packed as libpng expects them for color_type and bit_depth (16-bit big-endian).
    std::vector<std::uint8_t> data;
    // Written as PLTE when not empty; the bytes in data are then indices into it.
    std::vector<png_color> palette;
    std::vector<std::uint8_t> palette_alpha;  // tRNS of a palette image
    // Write IHDR only: a header for a size the reader must refuse before it allocates.
    bool header_only = false;
};

// Returns false when the file can't be opened, when libpng reports an error, or when closing
// fails.
inline bool write_png(const std::filesystem::path& path, const PngSpec& spec) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Returns 0 on the direct call. A libpng error in one of the calls below jumps back here with
    // another value, and the branch releases the structs and the file.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(spec.width), static_cast<png_uint_32>(spec.height),
                 spec.bit_depth, spec.color_type, spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette and its transparency must be set before png_write_info, which writes them out
    // ahead of the image data.
    if (!spec.palette.empty())
        png_set_PLTE(png, info, const_cast<png_color*>(spec.palette.data()), static_cast<int>(spec.palette.size()));
    if (!spec.palette_alpha.empty())
        png_set_tRNS(png, info, const_cast<png_byte*>(spec.palette_alpha.data()),
                     static_cast<int>(spec.palette_alpha.size()), nullptr);
    png_write_info(png, info);
    // With only a header there is no pixel data to read, so data may stay empty even for huge
    // dimensions.
    if (!spec.header_only) {
        // libpng derives the row length from width, colour type and depth: 3 RGBA pixels of 8 bits
        // take 12 bytes, 8 grey pixels of 1 bit take 1. Rows lie in data without padding, so it
        // must hold height times this many bytes.
        std::size_t row_bytes = png_get_rowbytes(png, info);
        std::vector<png_bytep> rows(spec.height);
        for (std::size_t y = 0; y < spec.height; ++y)
            rows[y] = const_cast<png_bytep>(spec.data.data() + y * row_bytes);
        // Takes all rows at once and runs the interlace passes itself.
        png_write_image(png, rows.data());
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    // Closing flushes the buffered bytes, so a late write error shows up here.
    return std::fclose(f) == 0;
}

// RGB (components 3) or grey (components 1) bytes as a baseline JPEG.
inline bool write_jpeg(const std::filesystem::path& path, std::size_t width, std::size_t height, int components,
                       const std::vector<std::uint8_t>& data, int quality = 95) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager must be in place before the struct is created. The standard one ends the
    // process on a fatal error, so a false result comes only from opening or closing the file.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = components;
    c.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Defaults depend on in_color_space, so they come after it, and quality adjusts the tables
    // they set up.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which ends the loop. Rows are packed: at 24 RGB
    // pixels a row, row 2 starts at byte 144.
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(data.data() + std::size_t(c.next_scanline) * width * components);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return std::fclose(f) == 0;
}

}  // namespace quillo::nembra_embed::testing
