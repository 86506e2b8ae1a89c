#include "still/PngEncoder.h"

#include <immintrin.h>
#include <sys/resource.h>
#include <unistd.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "quillo/common/threads.h"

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

// BGRX pixels as RGB bytes.
inline void toRGB(const std::uint8_t* bgrx, int width, std::uint8_t* rgb) {
    for (int x = 0; x < width; ++x) {
        rgb[x * 3 + 0] = bgrx[x * 4 + 2];
        rgb[x * 3 + 1] = bgrx[x * 4 + 1];
        rgb[x * 3 + 2] = bgrx[x * 4 + 0];
    }
}

// One filtered row (filter byte first) from BGRX pixels: the filter with the smallest sum of
// absolute values wins, as the usual encoders choose. rgb and prev hold the row and the row above
// as RGB behind 3 zero bytes (prev all zero on the first row), so every byte has a left neighbour
// and none of the loops branches on position: the compiler runs them on vector registers.
[[gnu::target_clones("avx2", "default")]] void filterRow(const std::uint8_t* cur, const std::uint8_t* prev, int width,
                                                          std::uint8_t* rgb, std::uint8_t* out) {
    const int n = width * 3;
    std::uint8_t* row = rgb + 3;
    toRGB(cur, width, row);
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

// The same filter choice and output as filterRow, 32 bytes at a time: the five candidates in 8-bit
// lanes (Paeth's predictor in 16-bit ones), their magnitudes summed with SAD. Stores may run up to
// 32 bytes past the row (the buffers have that slack); sums leave those bytes out.
[[gnu::target("avx2")]] inline __m256i paethHalfAVX2(__m128i a8, __m128i b8, __m128i c8) {
    const __m256i a16 = _mm256_cvtepu8_epi16(a8), b16 = _mm256_cvtepu8_epi16(b8), c16 = _mm256_cvtepu8_epi16(c8);
    const __m256i bc = _mm256_sub_epi16(b16, c16), ac = _mm256_sub_epi16(a16, c16);
    const __m256i pa = _mm256_abs_epi16(bc), pb = _mm256_abs_epi16(ac), pc = _mm256_abs_epi16(_mm256_add_epi16(bc, ac));
    const __m256i least = _mm256_min_epi16(pa, _mm256_min_epi16(pb, pc));
    const __m256i bOrC = _mm256_blendv_epi8(c16, b16, _mm256_cmpeq_epi16(pb, least));
    return _mm256_blendv_epi8(bOrC, a16, _mm256_cmpeq_epi16(pa, least));
}

[[gnu::target("avx2")]] inline __m256i paethAVX2(__m256i a, __m256i b, __m256i c) {
    const __m256i lo = paethHalfAVX2(_mm256_castsi256_si128(a), _mm256_castsi256_si128(b), _mm256_castsi256_si128(c));
    const __m256i hi = paethHalfAVX2(_mm256_extracti128_si256(a, 1), _mm256_extracti128_si256(b, 1), _mm256_extracti128_si256(c, 1));
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
}

[[gnu::target("avx2")]] inline __m256i averageAVX2(__m256i a, __m256i b) {
    // (a + b) >> 1: the rounded-up average less the carried-out low bit.
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

[[gnu::target("avx2")]] inline std::uint64_t total(__m256i sums) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s)) + static_cast<std::uint64_t>(_mm_extract_epi64(s, 1));
}

[[gnu::target("avx2")]] inline __m256i load(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
[[gnu::target("avx2")]] inline void store(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

alignas(32) constexpr std::uint8_t kTailMask[64] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

[[gnu::target("avx2")]] void filterRowAVX2(const std::uint8_t* cur, const std::uint8_t* prev, int width,
                                           std::uint8_t* rgb, std::uint8_t* out) {
    const int n = width * 3;
    std::uint8_t* row = rgb + 3;
    const __m128i bgrxToRgb = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    int x = 0;
    for (; x + 4 <= width; x += 4)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x * 3),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + x * 4)), bgrxToRgb));
    toRGB(cur + x * 4, width - x, row + x * 3);
    const std::uint8_t* up = prev + 3;
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums[5] = {zero, zero, zero, zero, zero};
    for (int i = 0; i < n; i += 32) {
        const __m256i v = load(row + i), a = load(row + i - 3), b = load(up + i), c = load(up + i - 3);
        __m256i f[5] = {v, _mm256_sub_epi8(v, a), _mm256_sub_epi8(v, b), _mm256_sub_epi8(v, averageAVX2(a, b)),
                        _mm256_sub_epi8(v, paethAVX2(a, b, c))};
        const __m256i keep = n - i >= 32 ? _mm256_set1_epi8(-1) : load(kTailMask + 32 - (n - i));
        for (int k = 0; k < 5; ++k)
            sums[k] = _mm256_add_epi64(sums[k], _mm256_sad_epu8(_mm256_and_si256(_mm256_abs_epi8(f[k]), keep), zero));
    }
    std::uint64_t best = total(sums[0]);
    int chosen = 0;
    for (int k = 1; k < 5; ++k)
        if (const std::uint64_t t = total(sums[k]); t < best) {
            best = t;
            chosen = k;
        }
    out[0] = static_cast<std::uint8_t>(chosen);
    std::uint8_t* o = out + 1;
    switch (chosen) {
        case 0:
            std::memcpy(o, row, static_cast<std::size_t>(n));
            break;
        case 1:
            for (int i = 0; i < n; i += 32) store(o + i, _mm256_sub_epi8(load(row + i), load(row + i - 3)));
            break;
        case 2:
            for (int i = 0; i < n; i += 32) store(o + i, _mm256_sub_epi8(load(row + i), load(up + i)));
            break;
        case 3:
            for (int i = 0; i < n; i += 32)
                store(o + i, _mm256_sub_epi8(load(row + i), averageAVX2(load(row + i - 3), load(up + i))));
            break;
        default:
            for (int i = 0; i < n; i += 32)
                store(o + i, _mm256_sub_epi8(load(row + i), paethAVX2(load(row + i - 3), load(up + i), load(up + i - 3))));
            break;
    }
}

using RowFilterKernel = void (*)(const std::uint8_t*, const std::uint8_t*, int, std::uint8_t*, std::uint8_t*);

RowFilterKernel rowFilterKernel(bool plain) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 && !plain ? filterRowAVX2 : filterRow;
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
    RowFilter(int width, RowFilterKernel kernel)
        : bytes(static_cast<std::size_t>(width) * 3 + 1), kernel(kernel), rgb(bytes + 2 + kSlack), prev(rgb.size()),
          out(bytes + kSlack) {}
    static constexpr std::size_t kSlack = 32;  // the vector kernel's stores past the row
    std::size_t bytes;                         // of a filtered row, filter byte included
    RowFilterKernel kernel;
    std::vector<std::uint8_t> rgb, prev, out;  // rgb and prev: 3 zero bytes, then the row
};

// Filters rows [from, to) into fn(filteredRow, bytes), the row above `from` as the first prior row.
template <class F>
void filterRows(const PixelView& image, int from, int to, RowFilter& f, F&& fn) {
    const int w = image.width;
    if (from > 0) toRGB(image.row(from - 1), w, f.prev.data() + 3);
    else std::fill(f.prev.begin(), f.prev.end(), 0);
    for (int r = from; r < to; ++r) {
        f.kernel(image.row(r), f.prev.data(), w, f.rgb.data(), f.out.data());
        fn(f.out.data(), f.bytes);
        std::swap(f.prev, f.rgb);
    }
}

// The niceness of encoder workers while the rows they read still arrive.
constexpr int kArrivingRowsNice = 10;

// One worker's encoder: the deflate state and the row and output buffers last across the strips
// it compresses, so a strip allocates nothing and touches no fresh memory.
class StripEncoder {
public:
    StripEncoder(const PixelView& image, int level, RowFilterKernel kernel)
        : image_(image), filter_(image.width, kernel), buffer_(64 * 1024) {
        // Memory level 8: the hash table stays in cache; 9 takes a sixth longer for 0.1% of size.
        ready_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~StripEncoder() {
        if (ready_) deflateEnd(&z_);
    }
    StripEncoder(const StripEncoder&) = delete;
    StripEncoder& operator=(const StripEncoder&) = delete;

    void compress(Strip& strip, bool last, const RowsReady& rowsReady) {
        if (!ready_ || (rowsReady && !rowsReady(strip.firstRow + strip.rows)) || (used_ && deflateReset(&z_) != Z_OK)) {
            strip.ok = false;
            return;
        }
        used_ = true;
        const std::size_t rowBytes = filter_.bytes;
        if (strip.firstRow > 0) {
            // The end of the previous strip as dictionary keeps the ratio of one long stream.
            const int rows = std::min(strip.firstRow, static_cast<int>((32768 + rowBytes - 1) / rowBytes));
            dictionary_.clear();
            filterRows(image_, strip.firstRow - rows, strip.firstRow, filter_, [&](const std::uint8_t* row, std::size_t n) {
                dictionary_.insert(dictionary_.end(), row, row + n);
            });
            const std::size_t n = std::min<std::size_t>(32768, dictionary_.size());
            deflateSetDictionary(&z_, dictionary_.data() + dictionary_.size() - n, static_cast<uInt>(n));
        }
        out_.clear();
        auto drain = [&](int flush) {
            do {
                z_.next_out = buffer_.data();
                z_.avail_out = static_cast<uInt>(buffer_.size());
                if (deflate(&z_, flush) == Z_STREAM_ERROR) strip.ok = false;
                out_.append(reinterpret_cast<const char*>(buffer_.data()), buffer_.size() - z_.avail_out);
            } while (z_.avail_out == 0);
        };
        filterRows(image_, strip.firstRow, strip.firstRow + strip.rows, filter_, [&](const std::uint8_t* row, std::size_t n) {
            strip.adler = libdeflate_adler32(static_cast<std::uint32_t>(strip.adler), row, n);
            strip.filteredBytes += n;
            z_.next_in = const_cast<Bytef*>(row);
            z_.avail_in = static_cast<uInt>(n);
            drain(Z_NO_FLUSH);
        });
        drain(last ? Z_FINISH : Z_SYNC_FLUSH);
        if (z_.avail_in != 0) strip.ok = false;
        strip.chunk.clear();
        putChunk(strip.chunk, "IDAT", out_);
    }

private:
    const PixelView& image_;
    RowFilter filter_;
    z_stream z_{};
    bool ready_ = false;
    bool used_ = false;
    std::vector<std::uint8_t> buffer_, dictionary_;
    std::string out_;
};

// Compresses every strip, in order of their rows, on up to `threads` workers.
void compressAll(const PixelView& image, std::vector<Strip>& strips, int threads, const PngEncodeOptions& options,
                 RowFilterKernel kernel) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        StripEncoder encoder(image, options.compressionLevel, kernel);
        for (std::size_t i = next++; i < strips.size(); i = next++)
            encoder.compress(strips[i], i + 1 == strips.size(), options.ready);
    };
    threads = std::min<int>(threads, static_cast<int>(strips.size()));
    if (threads <= 1) return work();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            // While rows still arrive the workers yield to whatever delivers them (the grab and the
            // X server): they cannot get ahead of it, and on few processors they would slow it down.
            if (options.ready) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kArrivingRowsNice);
            work();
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
    if (!image.hasPixels() || image.width <= 0 || image.height <= 0 || image.bytesPerRow < static_cast<std::size_t>(image.width) * 4)
        return fail("Cannot encode an empty image as PNG.");
    const RowFilterKernel kernel = rowFilterKernel(options.plainFilters);
    int threads = options.threads > 0 ? options.threads
                                      : std::clamp(quillo::usable_processors(), 1, 8);
    const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3 + 1;
    const std::size_t total = rowBytes * image.height;
    // Strips of at least 384 KiB: smaller ones cost ratio and dictionary set-ups for no gain in
    // time; more strips than workers let the encoder follow rows that arrive in bands.
    int stripCount = static_cast<int>(std::clamp<std::size_t>(total / (384 * 1024), 1, 64));
    stripCount = std::min(stripCount, image.height);
    std::vector<Strip> strips(static_cast<std::size_t>(stripCount));
    int row = 0;
    for (int i = 0; i < stripCount; ++i) {
        int rows = image.height / stripCount + (i < image.height % stripCount ? 1 : 0);
        strips[i].firstRow = row;
        strips[i].rows = rows;
        row += rows;
    }
    compressAll(image, strips, threads, options, kernel);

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
