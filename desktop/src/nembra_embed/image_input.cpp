// Built with -ffp-contract=off: every product is rounded to 32 bits before it is added, so the
// resampled bytes do not depend on the machine's fused multiply-add.
#include "nembra_embed/image_input.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed::image_input {

namespace fs = std::filesystem;

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed fopen does not reach fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

enum class Format { png, jpeg };

// ---- PNG -------------------------------------------------------------------------------------

struct PngJob {
    std::FILE* file = nullptr;
    DecodeLimits limits;
    std::size_t width = 0, height = 0, channels = 0;
    // Owned by the job because a longjmp out of libpng skips the destructors of the frames it
    // leaves; decode_png's own frame frees it instead.
    std::vector<std::uint8_t> pixels;
    // One pointer per image row into pixels, so pixels must not be resized once these are set.
    std::vector<png_bytep> rows;
    std::string error;
};

// libpng requires its error handler not to return. This one stores the text in the job and jumps
// to the setjmp branch in run_png, which frees the libpng structs; run_png's own png_error calls
// take the same path.
extern "C" void png_fail(png_structp png, png_const_charp message) {
    auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
    job->error = message ? message : "unknown PNG error";
    png_longjmp(png, 1);
}
extern "C" void png_quiet(png_structp, png_const_charp) {}

// Everything that outlives a longjmp lives in job, never in this frame.
bool run_png(PngJob& job) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_fail, png_quiet);
    if (!png) {
        job.error = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // This branch is entered when info could not be created and again on every later libpng error.
    // The destroy call takes null in place of a missing info.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        return false;
    }
    png_init_io(png, job.file);
    png_set_user_limits(png, static_cast<png_uint_32>(job.limits.max_width),
                        static_cast<png_uint_32>(job.limits.max_height));
    png_read_info(png, info);
    job.width = png_get_image_width(png, info);
    job.height = png_get_image_height(png, info);
    int depth = png_get_bit_depth(png, info);
    int type = png_get_color_type(png, info);
    // Checks the size as stored in the file. The second check below is needed because the
    // conversions can widen a pixel: a 16,384 x 16,384 palette image at 8 bits is 268,435,456
    // bytes here, but 805,306,368 as RGB, over the default limit of 536,870,912.
    if (png_get_rowbytes(png, info) * job.height > job.limits.max_alloc_bytes)
        png_error(png, "the image needs more memory than the decoder may allocate");
    bool colour = (type & PNG_COLOR_MASK_COLOR) != 0;
    bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // A tRNS chunk counts as alpha too, since the transformation below turns it into a full alpha
    // channel.
    bool alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || trns;
    // From here on the transformations bring every accepted PNG to 8 bits per channel and 3 or 4
    // channels. They must all be requested before png_read_update_info, which makes the channel
    // count read after it describe the converted rows.
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (!colour && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (trns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_scale_16(png);
    if (!colour) {
        png_set_gray_to_rgb(png);
        if (alpha) png_set_strip_alpha(png);  // grey keeps its values whatever its alpha
    }
    // Lets png_read_image run all passes of an interlaced file into the same row buffers.
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    job.channels = png_get_channels(png, info);
    if (job.channels != 3 && job.channels != 4) png_error(png, "unexpected channel count");
    if (job.width * job.height * job.channels > job.limits.max_alloc_bytes)
        png_error(png, "the image needs more memory than the decoder may allocate");
    // A C++ exception must not travel through libpng's error path, so a failed allocation is
    // reported as a PNG error.
    try {
        job.pixels.resize(job.width * job.height * job.channels);
        job.rows.resize(job.height);
    } catch (...) {
        png_error(png, "out of memory");
    }
    // Rows are packed without padding, width · channels bytes apart, which is the layout
    // decode_png walks.
    for (std::size_t y = 0; y < job.height; ++y) job.rows[y] = job.pixels.data() + y * job.width * job.channels;
    png_read_image(png, job.rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

Result<RgbImage> decode_png(std::FILE* file, const DecodeLimits& limits) {
    PngJob job;
    job.file = file;
    job.limits = limits;
    if (!run_png(job)) return fail(job.error);
    RgbImage out{job.width, job.height, {}};
    // Three channels are already the RgbImage layout, so the buffer is handed over without a copy;
    // four channels are blended over white, pixel by pixel.
    if (job.channels == 3) {
        out.pixels = std::move(job.pixels);
        return out;
    }
    out.pixels.resize(job.width * job.height * 3);
    const std::uint8_t* src = job.pixels.data();
    for (std::size_t i = 0, n = job.width * job.height; i < n; ++i, src += 4)
        for (int c = 0; c < 3; ++c) out.pixels[i * 3 + c] = over_white(src[c], src[3]);
    return out;
}

// ---- JPEG ------------------------------------------------------------------------------------

struct JpegError {
    // Has to stay the first member: libjpeg only knows the jpeg_error_mgr pointer, and jpeg_fail
    // casts it back to the whole JpegError.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct JpegJob {
    std::FILE* file = nullptr;
    DecodeLimits limits;
    jpeg_decompress_struct info;
    JpegError err;
    RgbImage out;
};

// The counterpart of png_fail: libjpeg expects error_exit not to return, so the message is
// formatted first and control then jumps to the setjmp branch in run_jpeg.
extern "C" void jpeg_fail(j_common_ptr c) {
    auto* err = reinterpret_cast<JpegError*>(c->err);
    (*c->err->format_message)(c, err->message);
    std::longjmp(err->jump, 1);
}

// Warnings are dropped, except the one for data that ends early: that image is incomplete.
extern "C" void jpeg_note(j_common_ptr c, int level) {
    // libjpeg passes level -1 for warnings and 0 or more for trace messages. Without this test a
    // truncated file would decode with its missing part filled in and count as a success.
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}

bool run_jpeg(JpegJob& job) {
    // jpeg_std_error fills in every handler with its default, so the two replacements have to come
    // after it. setjmp in turn comes before jpeg_create_decompress, because that call can already
    // fail.
    job.info.err = jpeg_std_error(&job.err.mgr);
    job.err.mgr.error_exit = jpeg_fail;
    job.err.mgr.emit_message = jpeg_note;
    job.err.message[0] = '\0';
    if (setjmp(job.err.jump)) {
        jpeg_destroy_decompress(&job.info);
        return false;
    }
    jpeg_create_decompress(&job.info);
    // Larger whole-image buffers (progressive scans) then fail instead of growing.
    job.info.mem->max_memory_to_use = static_cast<long>(job.limits.max_alloc_bytes);
    jpeg_stdio_src(&job.info, job.file);
    jpeg_read_header(&job.info, TRUE);
    std::size_t w = job.info.image_width, h = job.info.image_height;
    // Checked from the header, before jpeg_start_decompress and the pixel buffer take memory for
    // the image. The factor 3 is the RGB output, whatever the file stores.
    if (w > job.limits.max_width || h > job.limits.max_height || w * h * 3 > job.limits.max_alloc_bytes) {
        std::snprintf(job.err.message, sizeof job.err.message, "the image of %zux%zu is over the decoder limits", w, h);
        jpeg_destroy_decompress(&job.info);
        return false;
    }
    // Set after jpeg_read_header, which chooses a default, and before decompression starts. Grey
    // files are expanded to RGB; a colour space libjpeg cannot convert, such as CMYK, ends in
    // jpeg_fail.
    job.info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&job.info);
    if (job.info.output_components != 3) {
        std::snprintf(job.err.message, sizeof job.err.message, "unexpected channel count");
        jpeg_destroy_decompress(&job.info);
        return false;
    }
    job.out.width = job.info.output_width;
    job.out.height = job.info.output_height;
    try {
        job.out.pixels.resize(job.out.width * job.out.height * 3);
    } catch (...) {
        std::snprintf(job.err.message, sizeof job.err.message, "out of memory");
        jpeg_destroy_decompress(&job.info);
        return false;
    }
    // libjpeg advances output_scanline itself as rows are delivered, so it serves as both the loop
    // counter and the row index.
    while (job.info.output_scanline < job.info.output_height) {
        JSAMPROW row = job.out.pixels.data() + std::size_t(job.info.output_scanline) * job.out.width * 3;
        jpeg_read_scanlines(&job.info, &row, 1);
    }
    jpeg_finish_decompress(&job.info);
    jpeg_destroy_decompress(&job.info);
    return true;
}

Result<RgbImage> decode_jpeg(std::FILE* file, const DecodeLimits& limits) {
    auto job = std::make_unique<JpegJob>();
    job->file = file;
    job->limits = limits;
    if (!run_jpeg(*job)) return fail(std::string(job->err.message));
    return std::move(job->out);
}

// ---- resampling --------------------------------------------------------------------------

double cubic(double x) {
    constexpr double a = -0.5;
    if (x < 1.0) return x * (x * (x * 1.5 - 2.5)) + 1.0;
    if (x < 2.0) return (x * (x * (x - 5.0) + 8.0) - 4.0) * a;
    return 0.0;
}

// Rounds halves up (127.5 gives 128) and clamps before the cast, since converting an out-of-range
// float to a byte is undefined.
std::uint8_t to_byte(float acc) {
    float v = std::floor(acc + 0.5f);
    if (v < 0.0f) return 0;
    if (v > 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

// The shifts divide by 255 with rounding, without a division. For c = 100 and a = 128, x is
// 12,928, the shifted part is 50 and the result is 127 + 50 = 177. Alpha 255 returns c and alpha 0
// returns 255; the sum can't pass 255.
std::uint8_t over_white(std::uint8_t c, std::uint8_t a) {
    unsigned x = unsigned(c) * unsigned(a) + 128;
    return static_cast<std::uint8_t>((255u - a) + ((x + (x >> 8)) >> 8));
}

// Maps each output index to its centre in input coordinates and weighs the inputs around it. When
// shrinking, the kernel is stretched by the scale so that all inputs contribute, which is the
// antialiasing; when enlarging it keeps its radius of 2.
std::vector<Taps> bicubic_taps(std::size_t in_len, std::size_t out_len) {
    std::vector<Taps> taps(out_len);
    double n = static_cast<double>(in_len);
    double scale = n / static_cast<double>(out_len);
    double support = scale >= 1.0 ? 2.0 * scale : 2.0;
    double inv = scale >= 1.0 ? 1.0 / scale : 1.0;
    for (std::size_t i = 0; i < out_len; ++i) {
        double center = scale * (static_cast<double>(i) + 0.5);
        // The window is cut at the image edges. For 8 inputs and 4 outputs, scale is 2 and support
        // 4; output 1 has its centre at 3, so lo is 0 and hi is 7, giving inputs 0 to 6.
        double lo = std::max(0.0, std::trunc((center - support) + 0.5));
        double hi = std::min(n, std::max(0.0, std::trunc((support + center) + 0.5)));
        Taps& t = taps[i];
        t.start = static_cast<std::size_t>(lo);
        std::size_t end = static_cast<std::size_t>(hi);
        if (end <= t.start) continue;
        std::vector<double> raw;
        raw.reserve(end - t.start);
        double sum = 0.0;
        for (std::size_t j = t.start; j < end; ++j) {
            raw.push_back(cubic(std::fabs(((static_cast<double>(j) - center) + 0.5) * inv)));
            sum += raw.back();
        }
        t.weights.reserve(raw.size());
        // Dividing by the sum makes the weights add up to 1 even where the edge cut off part of
        // the kernel, so flat areas keep their brightness.
        for (double w : raw) t.weights.push_back(static_cast<float>(w / sum));
    }
    return taps;
}

// The leading bytes choose the decoder; the file's extension plays no part. The file is opened
// once and shared with the decoder.
Result<RgbImage> decode(const fs::path& path, const DecodeLimits& limits) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) return fail("opening {}: {}", path.string(), std::strerror(errno));
    unsigned char head[8] = {};
    std::size_t got = std::fread(head, 1, sizeof head, file.get());
    static constexpr unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::optional<Format> format;
    if (got == 8 && std::memcmp(head, kPng, 8) == 0) format = Format::png;
    else if (got >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) format = Format::jpeg;
    if (!format) return fail("sniffing the format of {}", path.string());
    // The decoders check the signature themselves, so they have to read from the first byte again.
    if (std::fseek(file.get(), 0, SEEK_SET) != 0) return fail("opening {}: {}", path.string(), std::strerror(errno));
    auto image = *format == Format::png ? decode_png(file.get(), limits) : decode_jpeg(file.get(), limits);
    if (!image) return fail(image.error().wrapped(fmt::format("decoding {}", path.string())));
    return image;
}

Status check_aspect(std::size_t width, std::size_t height) {
    double w = static_cast<double>(width), h = static_cast<double>(height);
    double ratio = std::max(w, h) / std::min(w, h);
    // Exactly 200:1 still passes.
    if (ratio > kAspectLimit)
        return fail("aspect ratio {:.1f} exceeds the {} limit ({}x{})", ratio, kAspectLimit, width, height);
    return {};
}

// Rounds each side to the nearest multiple of factor, at least one, then rescales both sides from
// the original size if the area is out of range. With factor 32, 4000 x 3000 is over the default
// maximum: beta is about 3.026 and the result 1312 x 960.
Size target_size(std::size_t width, std::size_t height, std::size_t factor, std::size_t max_pixels) {
    double w = static_cast<double>(width), h = static_cast<double>(height), f = static_cast<double>(factor);
    // nearbyint rounds halves to even in the default rounding mode: with factor 32, a side of 80
    // is 2.5 factors and becomes 64, not 96.
    double hh = std::max(f, std::nearbyint(h / f) * f);
    double ww = std::max(f, std::nearbyint(w / f) * f);
    double area = static_cast<double>(width * height);
    if (hh * ww > static_cast<double>(max_pixels)) {
        double beta = std::sqrt(area / static_cast<double>(max_pixels));
        hh = std::max(f, std::floor(h / beta / f) * f);
        ww = std::max(f, std::floor(w / beta / f) * f);
    } else if (hh * ww < static_cast<double>(kMinPixels)) {
        // Rounds up so that the result reaches the minimum. With factor 32, 100 x 50 first gives
        // 96 x 64, or 6,144 pixels; beta is about 1.81 and the result 192 x 96, or 18,432 pixels.
        double beta = std::sqrt(static_cast<double>(kMinPixels) / area);
        hh = std::ceil(beta * h / f) * f;
        ww = std::ceil(beta * w / f) * f;
    }
    return {static_cast<std::size_t>(ww), static_cast<std::size_t>(hh)};
}

RgbImage resize(const RgbImage& image, Size size) {
    if (size.width == image.width && size.height == image.height) return image;
    const std::size_t w = image.width, h = image.height, nw = size.width, nh = size.height;
    const std::vector<Taps> across = bicubic_taps(w, nw), down = bicubic_taps(h, nh);

    // The first pass changes only the width, so this holds nw columns for all h input rows. It is
    // rounded to bytes between the passes; keeping floats here would change the output.
    std::vector<std::uint8_t> mid(nw * h * 3);
    // Each task writes only its own output row and reads shared data that no task changes, so the
    // rows can run in parallel; the same holds for the second pass.
    parallel_for(h, [&](std::size_t y) {
        const std::uint8_t* src = image.pixels.data() + y * w * 3;
        std::uint8_t* dst = mid.data() + y * nw * 3;
        for (std::size_t i = 0; i < nw; ++i) {
            const Taps& t = across[i];
            for (std::size_t c = 0; c < 3; ++c) {
                float acc = 0.0f;
                for (std::size_t k = 0; k < t.weights.size(); ++k)
                    acc = acc + t.weights[k] * static_cast<float>(src[(t.start + k) * 3 + c]);
                dst[i * 3 + c] = to_byte(acc);
            }
        }
    });

    RgbImage out{nw, nh, std::vector<std::uint8_t>(nw * nh * 3)};
    const std::size_t row_bytes = nw * 3;
    parallel_for(nh, [&](std::size_t j) {
        const Taps& t = down[j];
        // Sums whole rows, one tap after another, instead of walking down each column, so memory
        // is read in order. The buffer belongs to one task.
        std::vector<float> acc(row_bytes, 0.0f);
        for (std::size_t k = 0; k < t.weights.size(); ++k) {
            const std::uint8_t* row = mid.data() + (t.start + k) * row_bytes;
            const float wk = t.weights[k];
            for (std::size_t x = 0; x < row_bytes; ++x) acc[x] = acc[x] + wk * static_cast<float>(row[x]);
        }
        std::uint8_t* dst = out.pixels.data() + j * row_bytes;
        for (std::size_t x = 0; x < row_bytes; ++x) dst[x] = to_byte(acc[x]);
    });
    return out;
}

// Changes the layout as well as the values: interleaved RGB bytes go in, and all red values, then
// all green, then all blue come out, as patchify expects.
std::vector<float> normalize(const RgbImage& image, const ImagePreprocessing& s) {
    const std::size_t plane = image.width * image.height;
    std::vector<float> out(plane * 3);
    for (std::size_t c = 0; c < 3; ++c) {
        float* dst = out.data() + c * plane;
        const float mean = s.image_mean[c], std = s.image_std[c];
        for (std::size_t i = 0; i < plane; ++i)
            dst[i] = (s.rescale_factor * static_cast<float>(image.pixels[i * 3 + c]) - mean) / std;
    }
    return out;
}

// Cuts the planes into P x P patches and writes them one merge block after another, so the patches
// that are merged together lie side by side. With m = 2 the (row, column) order starts (0,0),
// (0,1), (1,0), (1,1), then (0,2).
Result<std::vector<float>> patchify(const std::vector<float>& planar, std::size_t width, std::size_t height,
                                    const ImagePreprocessing& s, std::size_t& gh, std::size_t& gw) {
    const std::size_t P = s.patch_size, m = s.merge_size, T = s.temporal_patch_size;
    if (P == 0 || m == 0 || T == 0) return fail("the patch settings {}, {} and {} must be positive", P, m, T);
    gh = height / P;
    gw = width / P;
    if (m > gh || m > gw) return fail("the image grid [1, {}, {}] is smaller than one merge block", gh, gw);
    const std::size_t plane = width * height, per_patch = 3 * T * P * P;
    std::vector<float> out(gh * gw * per_patch);
    float* dst = out.data();
    for (std::size_t br = 0; br < gh / m; ++br)
        for (std::size_t bc = 0; bc < gw / m; ++bc)
            for (std::size_t i = 0; i < m; ++i)
                for (std::size_t j = 0; j < m; ++j) {
                    // Row and column of the patch in the whole grid, from its block and its place
                    // inside the block.
                    const std::size_t pr = br * m + i, pc = bc * m + j;
                    for (std::size_t c = 0; c < 3; ++c)
                        for (std::size_t t = 0; t < T; ++t)
                            for (std::size_t py = 0; py < P; ++py) {
                                // The source does not depend on t: a still image has one frame,
                                // which is repeated T times within each channel.
                                const float* src = planar.data() + c * plane + (pr * P + py) * width + pc * P;
                                dst = std::copy_n(src, P, dst);
                            }
                }
    // If gh or gw is not a multiple of m, the leftover patches are not written and the unused tail
    // is cut off. Sizes from target_size are multiples of P · m, so prepare loses nothing here.
    out.resize(static_cast<std::size_t>(dst - out.data()));  // whole blocks only
    return out;
}

Result<PreparedImageInput> prepare(const fs::path& path, const ImagePreprocessing& settings, std::size_t max_pixels,
                                   const PromptIds& ids, const DecodeLimits& limits) {
    // Tested before decoding because target_size divides by patch_size · merge_size, well before
    // patchify makes its own check.
    if (settings.patch_size == 0 || settings.merge_size == 0 || settings.temporal_patch_size == 0)
        return fail("the patch settings {}, {} and {} must be positive", settings.patch_size, settings.merge_size,
                    settings.temporal_patch_size);
    try {
        RgbImage image = TRY(decode(path, limits));
        TRY(check_aspect(image.width, image.height));
        Size size = target_size(image.width, image.height, settings.patch_size * settings.merge_size, max_pixels);
        RgbImage resized = resize(image, size);
        // Frees the decoded pixels, which are no longer needed, before the much larger float
        // arrays are allocated.
        image = RgbImage();
        PreparedImageInput prepared;
        prepared.pixel_values = TRY(patchify(normalize(resized, settings), size.width, size.height, settings,
                                             prepared.gh, prepared.gw));
        const std::size_t m = settings.merge_size;
        // The prompt is built from merge blocks, not patches: a 60 x 82 patch grid with m = 2
        // gives 30 x 41.
        prepared.prompt = build_image_prompt(prepared.gh / m, prepared.gw / m, ids);
        return prepared;
    } catch (const std::bad_alloc&) {
        return fail("out of memory while preparing {}", path.string());
    }
}

}  // namespace quillo::nembra_embed::image_input
