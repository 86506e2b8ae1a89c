/*
 * Tests the steps that turn an image file into patches and a prompt. The arithmetic steps (filter
 * weights, target size, aspect limit, blending over white, resizing, normalizing, patch order) are
 * checked in memory against small worked numbers. The decoding tests write PNG and JPEG files into
 * a temporary home and read them back, including damaged and oversized ones. The last test runs
 * the steps together through prepare, and its expected counts follow from the rules that the
 * earlier tests pin down.
 */
#include "nembra_embed/image_input.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "image_files.h"
#include "support/temp_home.h"

namespace quillo::nembra_embed::image_input {
namespace {

namespace fs = std::filesystem;
using testing::PngSpec;

class ImageFiles : public test::TempHomeTest {
protected:
    fs::path dir = temp_home_.home();
    // Writes the file and returns its path. A failed write is recorded but doesn't stop the test,
    // so decoding may then report a second failure. Using a name again overwrites the earlier
    // file.
    fs::path png(const std::string& name, const PngSpec& spec) {
        fs::path p = dir / name;
        EXPECT_TRUE(testing::write_png(p, spec));
        return p;
    }
};

// Output pixel i is the sum of weights[k] times source pixel start + k. Going from 4 to 2 the
// filter widens and reaches all four sources; going from 2 to 4 only two sources exist, and their
// weights are scaled to sum to 1, as in 1.088235 - 0.088235.
TEST(ImageInput, BicubicTaps) {
    struct Case { std::size_t in, out; std::vector<Taps> want; };
    const Case cases[] = {
        {4, 2, {{0, {0.458678f, 0.458678f, 0.119835f, -0.037190f}}, {0, {-0.037190f, 0.119835f, 0.458678f, 0.458678f}}}},
        {2, 4, {{0, {1.088235f, -0.088235f}}, {0, {0.792857f, 0.207143f}}, {0, {0.207143f, 0.792857f}},
                {0, {-0.088235f, 1.088235f}}}},
        {3, 3, {{0, {1.0f, 0.0f, 0.0f}}, {0, {0.0f, 1.0f, 0.0f}}, {1, {0.0f, 1.0f}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.in, c.out));
        auto taps = bicubic_taps(c.in, c.out);
        ASSERT_EQ(taps.size(), c.want.size());
        for (std::size_t i = 0; i < taps.size(); ++i) {
            // In the 3 to 3 case the last pixel has start 1 and weights 0 and 1, which picks
            // source pixel 2.
            EXPECT_EQ(taps[i].start, c.want[i].start) << i;
            ASSERT_EQ(taps[i].weights.size(), c.want[i].weights.size()) << i;
            for (std::size_t k = 0; k < taps[i].weights.size(); ++k)
                EXPECT_NEAR(taps[i].weights[k], c.want[i].weights[k], 1e-6) << i << " " << k;
        }
    }
    // An unchanged direction weighs exactly 1 at the centre.
    for (const Taps& t : bicubic_taps(3, 3))
        for (float w : t.weights) EXPECT_TRUE(w == 0.0f || w == 1.0f);
}

// Sides become multiples of 32: 600 / 32 = 18.75 rounds to 19, giving 608. Large images shrink
// with roughly the same shape, 1920x1080 to 47 x 26 units. Small ones grow: 100x100 would round to
// 96x96 but becomes 128x128, and 200x1 is scaled up to 1824x32. No side falls below 32, so a
// height of 20 becomes 32.
TEST(ImageInput, TargetSizes) {
    struct Case { std::size_t w, h; Size want; };
    const Case cases[] = {
        {1280, 800, {1280, 800}}, {1920, 1080, {1504, 832}}, {100, 100, {128, 128}}, {1, 1, {128, 128}},
        {48, 48, {128, 128}},     {800, 600, {800, 608}},    {200, 1, {1824, 32}},   {4000, 20, {4000, 32}},
        {640, 48, {640, 64}},     {640, 80, {640, 64}},  // ties go to the even multiple
    };
    for (const Case& c : cases) EXPECT_EQ(target_size(c.w, c.h, 32), c.want) << c.w << "x" << c.h;
}

// The ratio is the longer side over the shorter, whichever way the image lies, and exactly 200
// still passes. The message rounds the ratio to one decimal, 1000 / 3 to 333.3, and gives the size
// as width x height.
TEST(ImageInput, AspectLimit) {
    EXPECT_TRUE(check_aspect(200, 1));
    EXPECT_TRUE(check_aspect(1, 200));
    auto r = check_aspect(201, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "aspect ratio 201.0 exceeds the 200 limit (201x1)");
    EXPECT_EQ(check_aspect(3, 1000).error().message, "aspect ratio 333.3 exceeds the 200 limit (3x1000)");
}

// Blends a channel with white by its alpha: (200 * 128 + 255 * 127) / 255 = 227.4, which gives
// 227. Alpha 0 yields white whatever the colour, and alpha 255 leaves the colour unchanged.
TEST(ImageInput, TransparencyOverWhite) {
    EXPECT_EQ(over_white(200, 128), 227);
    EXPECT_EQ(over_white(100, 128), 177);
    EXPECT_EQ(over_white(0, 128), 127);
    for (int c : {0, 77, 255}) {
        EXPECT_EQ(over_white(std::uint8_t(c), 0), 255);
        EXPECT_EQ(over_white(std::uint8_t(c), 255), c);
    }
}

TEST_F(ImageFiles, DecodesPngKinds) {
    struct Case {
        const char* what;
        PngSpec spec;
        std::vector<std::uint8_t> want;  // RGB of the pixels
    };
    // Every kind must come out as three bytes per pixel. The 16-bit samples end up as their high
    // byte, so 0x8080 gives 128, and the 16-bit RGBA pixel matches its 8-bit twin. Grey with alpha
    // is the exception to blending: grey 200 with alpha 0 stays 200 and doesn't turn white. A
    // 1-bit sample expands to 0 or 255, and palette entries are blended with their own alpha.
    const Case cases[] = {
        {"rgba", {3, 1, PNG_COLOR_TYPE_RGBA, 8, false, {200, 100, 0, 128, 9, 9, 9, 0, 200, 100, 0, 255}},
         {227, 177, 127, 255, 255, 255, 200, 100, 0}},
        {"rgba 16-bit", {1, 1, PNG_COLOR_TYPE_RGBA, 16, false, {200, 0, 100, 0, 0, 0, 128, 0}}, {227, 177, 127}},
        {"rgb 16-bit", {2, 1, PNG_COLOR_TYPE_RGB, 16, false, {0xff, 0xff, 0x80, 0x80, 0, 0, 1, 2, 3, 4, 5, 6}},
         {255, 128, 0, 1, 3, 5}},
        {"grey with alpha keeps its grey", {2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {90, 10, 200, 0}},
         {90, 90, 90, 200, 200, 200}},
        {"grey 1-bit", {8, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0b10100000}},
         {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"palette with transparency",
         {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, {{200, 100, 0}, {1, 2, 3}}, {128, 0}},
         {227, 177, 127, 255, 255, 255}},
        {"interlaced", {3, 3, PNG_COLOR_TYPE_RGB, 8, true, std::vector<std::uint8_t>(27, 7)},
         std::vector<std::uint8_t>(27, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case overwrites the same file, so it must be written and decoded within one pass of
        // the loop.
        auto image = decode(png("in.png", c.spec));
        ASSERT_TRUE(image) << image.error().message;
        EXPECT_EQ(image->width, c.spec.width);
        EXPECT_EQ(image->height, c.spec.height);
        EXPECT_EQ(image->pixels, c.want);
    }
}

TEST_F(ImageFiles, DecodesJpeg) {
    // One flat colour, because JPEG is lossy and sharp edges would move the values far more than
    // the tolerance of 3 allows.
    std::vector<std::uint8_t> rgb(24 * 16 * 3);
    for (std::size_t i = 0; i < 24 * 16; ++i) {
        rgb[i * 3] = 200;
        rgb[i * 3 + 1] = 40;
        rgb[i * 3 + 2] = 90;
    }
    ASSERT_TRUE(testing::write_jpeg(dir / "c.jpg", 24, 16, 3, rgb));
    auto image = decode(dir / "c.jpg");
    ASSERT_TRUE(image) << image.error().message;
    EXPECT_EQ(image->width, 24u);
    EXPECT_EQ(image->height, 16u);
    for (std::size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(image->pixels[i], rgb[i], 3) << i;

    ASSERT_TRUE(testing::write_jpeg(dir / "g.jpg", 8, 8, 1, std::vector<std::uint8_t>(64, 77)));
    auto grey = decode(dir / "g.jpg");
    ASSERT_TRUE(grey);
    // Grey is expanded to three channels. The level may drift by 1 through compression, but the
    // three copies must be identical.
    for (std::size_t i = 0; i < 64; ++i) {
        EXPECT_NEAR(grey->pixels[i * 3], 77, 1);
        EXPECT_EQ(grey->pixels[i * 3], grey->pixels[i * 3 + 1]);
        EXPECT_EQ(grey->pixels[i * 3], grey->pixels[i * 3 + 2]);
    }
}

TEST_F(ImageFiles, DecodeFailures) {
    fs::path good_png = png("good.png", {4, 4, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(48, 1)});
    ASSERT_TRUE(testing::write_jpeg(dir / "good.jpg", 64, 64, 3, std::vector<std::uint8_t>(64 * 64 * 3, 5)));
    // Copies the first keep bytes of a file under a new name. The start stays intact, so the
    // format is still recognized and the failure comes from decoding. For the PNG, 30 bytes end
    // inside the checksum of the header chunk, which takes up bytes 29 to 32.
    auto cut = [&](const fs::path& from, const char* name, std::size_t keep) {
        std::ifstream in(from, std::ios::binary);
        std::string bytes(std::istreambuf_iterator<char>(in), {});
        std::ofstream(dir / name, std::ios::binary) << bytes.substr(0, keep);
        return dir / name;
    };
    std::ofstream(dir / "text.txt") << "not an image at all";
    // One pixel wider than 16,384. Writing only the header lets data stay empty, here and for the
    // huge image below.
    PngSpec wide{16'385, 1, PNG_COLOR_TYPE_GRAY, 8, false, {}};
    wide.header_only = true;
    PngSpec huge{8'192, 16'384, PNG_COLOR_TYPE_RGBA, 16, false, {}};  // 1 GiB of native rows
    huge.header_only = true;

    // The prefix names the step that failed, and the path must follow it directly in the message.
    struct Case { fs::path path; std::string prefix; DecodeLimits limits; };
    // The calls to cut and png run while this table is built, so the files exist before the loop
    // starts. The last two cases use an intact JPEG and tighten one limit each: 64 * 64 * 3 - 1 is
    // one byte less than the decoded pixels need, and 63 is one less than the side of the image.
    const Case cases[] = {
        {dir / "absent.png", "opening ", {}},
        {dir / "text.txt", "sniffing the format of ", {}},
        {cut(good_png, "short.png", 30), "decoding ", {}},
        {cut(dir / "good.jpg", "short.jpg", 200), "decoding ", {}},
        {png("wide.png", wide), "decoding ", {}},
        {png("huge.png", huge), "decoding ", {}},
        {dir / "good.jpg", "decoding ", {16'384, 16'384, 64 * 64 * 3 - 1}},
        {dir / "good.jpg", "decoding ", {63, 16'384, 1u << 29}},
    };
    for (const Case& c : cases) {
        auto r = decode(c.path, c.limits);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().message.rfind(c.prefix + c.path.string(), 0), 0u) << r.error().message;
    }
    // The intact originals decode with the default limits, which ties the failures above to the
    // cuts and the tightened limits.
    EXPECT_TRUE(decode(good_png));
    EXPECT_TRUE(decode(dir / "good.jpg"));
}

TEST(ImageInput, ResizePasses) {
    RgbImage step{2, 1, {0, 0, 0, 255, 255, 255}};
    // An unchanged size is a copy; the unchanged height of a widened row copies its bytes.
    EXPECT_EQ(resize(step, {2, 1}).pixels, step.pixels);
    // The inner pixels use the 2 to 4 weights from the tap test: 0.207 * 255 = 52.8 gives 53 and
    // 0.793 * 255 = 202.2 gives 202.
    RgbImage wide = resize(step, {4, 1});
    // Overshoot clamps to 0 and 255: 255·(−0.088) and 255·1.088.
    EXPECT_EQ(wide.pixels, (std::vector<std::uint8_t>{0, 0, 0, 53, 53, 53, 202, 202, 202, 255, 255, 255}));
    // The same weights applied vertically. The image is one pixel wide, so row r, channel c is at
    // r * 3 + c, and the different channel values would reveal any mixing between channels.
    RgbImage tall{1, 2, {0, 10, 20, 255, 245, 235}};
    RgbImage down = resize(tall, {1, 4});
    ASSERT_EQ(down.pixels.size(), 12u);
    EXPECT_EQ(down.pixels[0], 0);
    EXPECT_EQ(down.pixels[3 * 3], 255);
    EXPECT_EQ(down.pixels[3 * 3 + 2], 254);  // 1.088·235 − 0.088·20 = 253.97
    EXPECT_EQ(down.pixels[1 * 3 + 1], 59);   // 0.793·10 + 0.207·245 = 58.68
}

TEST(ImageInput, NormalizeAndPatchOrder) {
    ImagePreprocessing s;
    s.patch_size = 2;
    s.merge_size = 2;
    s.temporal_patch_size = 2;
    // A factor of 1, mean 0 and deviation 1 make normalizing leave the values alone, so each float
    // still tells which pixel it came from.
    s.rescale_factor = 1.0f;
    s.image_mean = {0.0f, 0.0f, 0.0f};
    s.image_std = {1.0f, 1.0f, 1.0f};
    const std::size_t w = 8, h = 4;
    RgbImage image{w, h, std::vector<std::uint8_t>(w * h * 3)};
    // y * w + x stays below 32, so steps of 64 keep the channels apart, and the largest value, 128
    // + 31 = 159, fits in a byte.
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x)
            for (std::size_t c = 0; c < 3; ++c) image.pixels[(y * w + x) * 3 + c] = std::uint8_t(c * 64 + y * w + x);
    // The layout changes from interleaved RGB to one plane per channel, with index c * w * h + y *
    // w + x.
    std::vector<float> planar = normalize(image, s);
    EXPECT_EQ(planar[1 * w * h + 2 * w + 5], 64.0f + 2 * w + 5);  // green plane, row 2, column 5
    std::size_t gh = 0, gw = 0;
    // Also sets gh and gw, the grid in patches: 4 / 2 = 2 rows and 8 / 2 = 4 columns.
    auto patches = patchify(planar, w, h, s, gh, gw);
    ASSERT_TRUE(patches);
    EXPECT_EQ(gh, 2u);
    EXPECT_EQ(gw, 4u);
    // Floats per patch: 3 channels, 2 temporal copies, 2 rows and 2 columns make 24.
    const std::size_t per = 3 * 2 * 2 * 2;
    ASSERT_EQ(patches->size(), gh * gw * per);
    // Merge-block order: block (0,0) holds patches (0,0) (0,1) (1,0) (1,1), then block (0,1).
    const std::pair<std::size_t, std::size_t> order[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}};
    for (std::size_t n = 0; n < 8; ++n) {
        auto [pr, pc] = order[n];
        const float* p = patches->data() + n * per;
        // Inside a patch the channel varies slowest, then the temporal copy, the row and the
        // column. The expected value doesn't depend on t, since a still image fills both copies
        // with the same pixels.
        for (std::size_t c = 0; c < 3; ++c)
            for (std::size_t t = 0; t < 2; ++t)
                for (std::size_t py = 0; py < 2; ++py)
                    for (std::size_t px = 0; px < 2; ++px)
                        EXPECT_EQ(p[((c * 2 + t) * 2 + py) * 2 + px],
                                  float(c * 64 + (pr * 2 + py) * w + pc * 2 + px));
    }
    // With patches of 16 and a merge size of 2 a block needs 32 x 32 pixels, so 16 x 16 gives a
    // single patch and is refused.
    s.patch_size = 16;
    auto small = patchify(normalize(RgbImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 3)}, s), 16, 16, s, gh, gw);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message, "the image grid [1, 1, 1] is smaller than one merge block");

    ImagePreprocessing real = s;
    real.rescale_factor = 1.0f / 255.0f;
    real.image_mean = {0.5f, 0.5f, 0.5f};
    real.image_std = {0.5f, 0.5f, 0.5f};
    // Maps bytes to the range -1 to 1: 255 gives 1, 0 gives -1, and 128 lands just above 0.
    std::vector<float> v = normalize(RgbImage{1, 1, {255, 0, 128}}, real);
    EXPECT_EQ(v, (std::vector<float>{1.0f, -1.0f, (128.0f / 255.0f - 0.5f) / 0.5f}));
}

TEST_F(ImageFiles, PrepareBuildsPatchesAndPrompt) {
    ImagePreprocessing s;
    s.patch_size = 16;
    s.merge_size = 2;
    s.temporal_patch_size = 2;
    s.rescale_factor = 1.0f / 255.0f;
    s.image_mean = {0.5f, 0.5f, 0.5f};
    s.image_std = {0.5f, 0.5f, 0.5f};
    const PromptIds ids{1, 2, 3, 4, 5};
    // 100 x 100 is resized to 128 x 128, hence 8 x 8 patches. Every pixel is 200, and because the
    // filter weights sum to 1 each value stays (200 / 255 - 0.5) / 0.5, about 0.569.
    PngSpec square{100, 100, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(100 * 100 * 3, 200)};
    auto prepared = prepare(png("square.png", square), s, kMaxPixels, ids);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->gh, 8u);  // 128 / 16
    EXPECT_EQ(prepared->gw, 8u);
    EXPECT_EQ(prepared->pixel_values.size(), 64u * 3 * 2 * 16 * 16);
    EXPECT_EQ(prepared->prompt.band_spans.size(), 4u);
    // Merging 2 x 2 patches turns the 64 into 16 blocks; the prompt has 6 further ids, 22 in all.
    EXPECT_EQ(prepared->prompt.sequence.size(), 4u * 4 + 2 + 4);
    // A flat image stays flat through the filter.
    for (float v : prepared->pixel_values) EXPECT_FLOAT_EQ(v, (200.0f / 255.0f - 0.5f) / 0.5f);

    // The refusal quotes the size of the file, 300x1, and not a resized one. The message arrives
    // without a prefix or path.
    PngSpec strip{300, 1, PNG_COLOR_TYPE_RGB, 8, false, std::vector<std::uint8_t>(900, 1)};
    auto refused = prepare(png("strip.png", strip), s, kMaxPixels, ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "aspect ratio 300.0 exceeds the 200 limit (300x1)");
}

}  // namespace
}  // namespace quillo::nembra_embed::image_input
