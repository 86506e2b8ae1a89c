#include "PngEncoder.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace quillo::capture {

namespace {

void put32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void putChunk(std::string& out, const char type[4], std::string_view data) {
    put32(out, static_cast<std::uint32_t>(data.size()));
    std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(out.data() + start), static_cast<uInt>(out.size() - start));
    put32(out, static_cast<std::uint32_t>(crc));
}

// The Paeth predictor without branches: pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|.
inline int paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// |x| of a filtered byte read as signed, the usual measure of how well a filter did.
inline int magnitude(int x) {
    const int v = x & 0xFF;
    return v < 128 ? v : 256 - v;
}

// One filtered row (filter byte first) from BGRX pixels: the filter with the smallest sum of
// absolute values wins, as the usual encoders choose. rgb and prev hold the row and the row above
// as RGB behind 3 zero bytes (prev all zero on the first row), so every byte has a left neighbour
// and none of the loops branches on position: the compiler runs them on vector registers.
[[gnu::target_clones("avx2", "default")]] void filterRow(const std::uint8_t* cur, const std::uint8_t* prev, int width,
                                                          std::uint8_t* rgb, std::uint8_t* out) {
    const int n = width * 3;
    std::uint8_t* row = rgb + 3;
    for (int x = 0; x < width; ++x) {
        row[x * 3 + 0] = cur[x * 4 + 2];
        row[x * 3 + 1] = cur[x * 4 + 1];
        row[x * 3 + 2] = cur[x * 4 + 0];
    }
    const std::uint8_t* up = prev + 3;
    unsigned sums[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const int v = row[i], a = row[i - 3], b = up[i], c = up[i - 3];
        sums[0] += magnitude(v);
        sums[1] += magnitude(v - a);
        sums[2] += magnitude(v - b);
        sums[3] += magnitude(v - ((a + b) >> 1));
        sums[4] += magnitude(v - paeth(a, b, c));
    }
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (sums[f] < sums[best]) best = f;
    out[0] = static_cast<std::uint8_t>(best);
    std::uint8_t* o = out + 1;
    switch (best) {
        case 0:
            std::memcpy(o, row, static_cast<std::size_t>(n));
            break;
        case 1:
            for (int i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(row[i] - row[i - 3]);
            break;
        case 2:
            for (int i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(row[i] - up[i]);
            break;
        case 3:
            for (int i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(row[i] - ((row[i - 3] + up[i]) >> 1));
            break;
        default:
            for (int i = 0; i < n; ++i) o[i] = static_cast<std::uint8_t>(row[i] - paeth(row[i - 3], up[i], up[i - 3]));
            break;
    }
}

// One strip of rows, filtered and deflated a row at a time: no buffer holds more than a row of
// filtered bytes, so the encoder touches little memory besides the pixels themselves.
struct Strip {
    int firstRow = 0;
    int rows = 0;
    std::string chunk;  // the IDAT chunk of this strip's deflate data
    uLong adler = 1;
    std::size_t filteredBytes = 0;
    bool ok = true;
};

struct RowFilter {
    explicit RowFilter(int width)
        : rgb(static_cast<std::size_t>(width) * 3 + 3), prev(rgb.size()), out(static_cast<std::size_t>(width) * 3 + 1) {}
    std::vector<std::uint8_t> rgb, prev, out;  // rgb and prev: 3 zero bytes, then the row
};

void toRGB(const std::uint8_t* bgrx, int width, std::uint8_t* rgb) {
    for (int x = 0; x < width; ++x) {
        rgb[x * 3 + 0] = bgrx[x * 4 + 2];
        rgb[x * 3 + 1] = bgrx[x * 4 + 1];
        rgb[x * 3 + 2] = bgrx[x * 4 + 0];
    }
}

// Filters rows [from, to) into fn(filteredRow, bytes), the row above `from` as the first prior row.
template <class F>
void filterRows(const PixelView& image, int from, int to, RowFilter& f, F&& fn) {
    const int w = image.width;
    if (from > 0) toRGB(image.row(from - 1), w, f.prev.data() + 3);
    else std::fill(f.prev.begin(), f.prev.end(), 0);
    for (int r = from; r < to; ++r) {
        filterRow(image.row(r), f.prev.data(), w, f.rgb.data(), f.out.data());
        fn(f.out.data(), f.out.size());
        std::swap(f.prev, f.rgb);
    }
}

void compressStrip(const PixelView& image, Strip& strip, bool last, int level, const RowsReady& ready) {
    if (ready && !ready(strip.firstRow + strip.rows)) {
        strip.ok = false;
        return;
    }
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        strip.ok = false;
        return;
    }
    RowFilter f(image.width);
    const std::size_t rowBytes = f.out.size();
    if (strip.firstRow > 0) {
        // The end of the previous strip as dictionary keeps the ratio of one long stream.
        const int rows = std::min(strip.firstRow, static_cast<int>((32768 + rowBytes - 1) / rowBytes));
        std::vector<std::uint8_t> dictionary;
        dictionary.reserve(rows * rowBytes);
        filterRows(image, strip.firstRow - rows, strip.firstRow, f, [&](const std::uint8_t* row, std::size_t n) {
            dictionary.insert(dictionary.end(), row, row + n);
        });
        const std::size_t n = std::min<std::size_t>(32768, dictionary.size());
        deflateSetDictionary(&z, dictionary.data() + dictionary.size() - n, static_cast<uInt>(n));
    }
    std::string out;
    std::vector<std::uint8_t> buffer(64 * 1024);
    auto drain = [&](int flush) {
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            const int rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) strip.ok = false;
            out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    filterRows(image, strip.firstRow, strip.firstRow + strip.rows, f, [&](const std::uint8_t* row, std::size_t n) {
        strip.adler = adler32(strip.adler, row, static_cast<uInt>(n));
        strip.filteredBytes += n;
        z.next_in = const_cast<Bytef*>(row);
        z.avail_in = static_cast<uInt>(n);
        drain(Z_NO_FLUSH);
    });
    drain(last ? Z_FINISH : Z_SYNC_FLUSH);
    if (z.avail_in != 0) strip.ok = false;
    deflateEnd(&z);
    strip.chunk.clear();
    putChunk(strip.chunk, "IDAT", out);
}

template <class F>
void runAll(std::vector<Strip>& strips, int threads, F&& fn) {
    if (threads <= 1 || strips.size() <= 1) {
        for (std::size_t i = 0; i < strips.size(); ++i) fn(i);
        return;
    }
    std::vector<std::thread> pool;
    std::atomic<std::size_t> next{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < strips.size(); i = next++) fn(i);
        });
    for (auto& th : pool) th.join();
}

}  // namespace

Result<std::string> encodePNG(const Image& image, const PngEncodeOptions& options) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        return fail("Cannot encode an empty image as PNG.");
    return encodePNG(viewOf(image), options);
}

Result<std::string> encodePNG(const PixelView& image, const PngEncodeOptions& options) {
    if (!image.base || image.width <= 0 || image.height <= 0 || image.bytesPerRow < static_cast<std::size_t>(image.width) * 4)
        return fail("Cannot encode an empty image as PNG.");
    int threads = options.threads > 0 ? options.threads
                                      : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8);
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3 + 1;
    const std::size_t total = rowBytes * image.height;
    // Strips of at least 256 KiB: smaller ones cost ratio for no gain in time.
    int stripCount = static_cast<int>(std::clamp<std::size_t>(total / (256 * 1024), 1, static_cast<std::size_t>(threads) * 2));
    stripCount = std::min(stripCount, image.height);
    std::vector<Strip> strips(static_cast<std::size_t>(stripCount));
    int row = 0;
    for (int i = 0; i < stripCount; ++i) {
        int rows = image.height / stripCount + (i < image.height % stripCount ? 1 : 0);
        strips[i].firstRow = row;
        strips[i].rows = rows;
        row += rows;
    }
    runAll(strips, threads, [&](std::size_t i) {
        compressStrip(image, strips[i], i + 1 == strips.size(), options.compressionLevel, options.ready);
    });

    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    put32(ihdr, static_cast<std::uint32_t>(image.width));
    put32(ihdr, static_cast<std::uint32_t>(image.height));
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, deflate, adaptive filters, no interlace
    putChunk(out, "IHDR", ihdr);
    // zlib header for a 32 KiB window; FLEVEL names the level class.
    int level = options.compressionLevel;
    unsigned flevel = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    unsigned cmf = 0x78, flg = flevel << 6;
    flg += 31 - ((cmf * 256 + flg) % 31);
    putChunk(out, "IDAT", std::string{static_cast<char>(cmf), static_cast<char>(flg)});
    uLong adler = 1;
    std::size_t size = out.size();
    for (const auto& s : strips) size += s.chunk.size();
    out.reserve(size + 32);
    for (const auto& s : strips) {
        if (!s.ok) return fail("Could not compress the PNG image data.");
        out += s.chunk;
        adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.filteredBytes));
    }
    std::string trailer;
    put32(trailer, static_cast<std::uint32_t>(adler));
    putChunk(out, "IDAT", trailer);
    putChunk(out, "IEND", {});
    return out;
}

Result<Image> decodePNG(std::string_view data) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, data.data(), data.size()))
        return fail("Could not read the PNG: {}", png.message);
    png.format = PNG_FORMAT_BGRA;
    Image image;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.pixels.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        std::string message = png.message;
        png_image_free(&png);
        return fail("Could not read the PNG: {}", message);
    }
    return image;
}

}  // namespace quillo::capture
