#include "nembra_embed/bf16_matmul.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include "image_files.h"
#include "nembra_embed/embedder.h"
#include "nembra_embed/layers.h"
#include "support/temp_home.h"
#include "test_util.h"
#include "worker_reference.h"

namespace quillo::nembra_embed {
namespace {

using testing::random_tensor;

// The reference tests of this binary compare with F32 figures: their products stay F32 on every
// machine, also where a model load would choose BF16.
struct F32Products : ::testing::Environment {
    void SetUp() override { force_matmul_path(MatmulPath::F32); }
};
::testing::Environment* const kF32 = ::testing::AddGlobalTestEnvironment(new F32Products);

// Another path (or none forced) for one test, F32 again after it.
struct ForcedPath {
    explicit ForcedPath(std::optional<MatmulPath> path) { force_matmul_path(path); }
    ~ForcedPath() { force_matmul_path(MatmulPath::F32); }
};

float bf16(float v) { return bf16_to_f32(f32_to_bf16(v)); }

TEST(NembraBf16, ProductsRoundBothOperandsAndAccumulateInF32) {
    set_num_threads(3);
    struct Case {
        std::size_t m, k, n;
    };
    // One tile, odd sizes, and products large enough to be split into tiles on the threads.
    for (Case c : {Case{1, 3, 5}, Case{7, 33, 17}, Case{200, 64, 300}, Case{513, 96, 1040}}) {
        SCOPED_TRACE(::testing::Message() << c.m << "x" << c.k << "x" << c.n);
        Tensor x = random_tensor({c.m, c.k}, 11), w = random_tensor({c.n, c.k}, 12);
        MatmulWeight f32 = MatmulWeight::make(w, MatmulPath::F32), half = MatmulWeight::make(w, MatmulPath::Bf16);
        EXPECT_EQ(half.path(), MatmulPath::Bf16);
        EXPECT_EQ(half.bytes() * 2, f32.bytes());
        std::vector<float> y(c.m * c.n), y32(c.m * c.n), plain(c.m * c.n);
        std::vector<int> visits(c.m * c.n, 0);
        half.product(x.data(), c.m, y.data(), [&](std::size_t r0, std::size_t nr, std::size_t c0, std::size_t nc) {
            for (std::size_t r = r0; r < r0 + nr; ++r)
                for (std::size_t j = c0; j < c0 + nc; ++j) ++visits[r * c.n + j];
        });
        EXPECT_EQ(std::count(visits.begin(), visits.end(), 1), static_cast<long>(visits.size()));  // every tile once
        f32.product(x.data(), c.m, y32.data());
        matmul_nt_into(x.data(), c.m, c.k, w.data(), c.n, plain.data());
        EXPECT_EQ(y32, plain);
        double worst = 0.0, moved = 0.0;
        for (std::size_t r = 0; r < c.m; ++r)
            for (std::size_t j = 0; j < c.n; ++j) {
                double want = 0.0, size = 1e-30;
                for (std::size_t i = 0; i < c.k; ++i) {
                    double t = double(bf16(x[r * c.k + i])) * bf16(w[j * c.k + i]);
                    want += t;
                    size += std::fabs(t);
                }
                worst = std::max(worst, std::fabs(y[r * c.n + j] - want) / size);
                moved = std::max(moved, std::fabs(double(y32[r * c.n + j]) - want) / size);
            }
        EXPECT_LE(worst, 1e-6);  // F32 sums of the BF16 operands
        EXPECT_GT(moved, 1e-4);  // and the F32 path did not round them
    }
}

TEST(NembraBf16, ActivationsRoundToNearestEven) {
    // Halfway between two BF16 values (steps of 2^-7 above 1) goes to the even one.
    std::vector<float> x = {1.0f + 0x1p-8f, 1.0f + 3 * 0x1p-8f, -(1.0f + 0x1p-8f), 1.0f + 0x1p-9f};
    MatmulWeight one = MatmulWeight::make(Tensor::from({1, 1}, {1.0f}), MatmulPath::Bf16);
    std::vector<float> y(x.size());
    one.product(x.data(), x.size(), y.data());
    EXPECT_EQ(y, (std::vector<float>{1.0f, 1.0f + 0x1p-6f, -1.0f, 1.0f}));
}

TEST(NembraBf16, LoadedWeightsTakeTheForcedPath) {
    std::map<std::string, TensorToWrite> tensors{{"weight", {DType::F32, {5, 3}, std::vector<float>(15, 0.5f)}}};
    WeightStore store(*SafeTensorsFile::from_bytes(safetensors_bytes(tensors)));
    for (MatmulPath path : {MatmulPath::F32, MatmulPath::Bf16}) {
        ForcedPath forced(path);
        EXPECT_EQ(loading_matmul_path(), path);
        EXPECT_EQ(choose_matmul_path(3, 5), path);
        auto lin = Linear::load(3, 5, store);
        ASSERT_TRUE(lin) << lin.error().message;
        EXPECT_EQ(lin->weight.path(), path);
    }
    if (bf16_support().native) return;
    // Without native BF16 the choice is F32, whatever a run would measure; and the test switch
    // counts only beside a test build's program files, which this test binary is not among.
    ForcedPath unforced(std::nullopt);
    EXPECT_EQ(choose_matmul_path(64, 128), MatmulPath::F32);
    ::setenv(kMatmulPathVariable, "bf16", 1);
    EXPECT_EQ(loading_matmul_path(), MatmulPath::F32);
    ::unsetenv(kMatmulPathVariable);
}

// The choice at load with a stand-in for the processor: a BF16 product is taken only when its
// result agrees with F32's on the probe, whatever its speed.
TEST(NembraBf16, TheChoiceTakesOnlyABf16ProductThatAgreesWithF32) {
    set_num_threads(3);
    using Spoil = std::function<void(float* y, std::size_t m, std::size_t n)>;
    struct Case {
        const char* name;
        bool native;
        bool bf16_faster;
        Spoil spoil;
        MatmulPath want;
        const char* reason;
    };
    const Spoil none = [](float*, std::size_t, std::size_t) {};
    const Case cases[] = {
        {"right and faster", true, true, none, MatmulPath::Bf16, "BF16 products chosen"},
        {"right but slower", true, false, none, MatmulPath::F32, "F32 products kept"},
        {"float32 noise", true, true, [](float* y, std::size_t m, std::size_t n) {
             for (std::size_t i = 0; i < m * n; i += 3) y[i] *= 1.0f + 1e-5f;
         }, MatmulPath::Bf16, "BF16 products chosen"},
        {"one value off", true, true, [](float* y, std::size_t m, std::size_t n) { y[m * n / 2] += 0.05f; },
         MatmulPath::F32, "BF16 products refused"},
        {"weights read in the wrong order", true, true, [](float* y, std::size_t m, std::size_t n) {
             for (std::size_t r = 0; r < m; ++r) std::reverse(y + r * n, y + (r + 1) * n);
         }, MatmulPath::F32, "BF16 products refused"},
        {"not a number", true, true, [](float* y, std::size_t, std::size_t) { y[0] = NAN; }, MatmulPath::F32,
         "BF16 products refused"},
        {"not native", false, true, none, MatmulPath::F32, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int products = 0;
        MatmulProbe probe;
        probe.native = c.native;
        probe.bf16_product = [&](const MatmulWeight& w, const float* x, std::size_t m, float* y) {
            ++products;
            w.product(x, m, y);
            c.spoil(y, m, w.outputs());
        };
        probe.seconds = [&](MatmulPath path, const std::function<void()>& fn) {
            fn();
            return (path == MatmulPath::Bf16) == c.bf16_faster ? 1.0 : 2.0;
        };
        const MatmulChoice choice = probe_matmul_path(48, 80, probe);
        EXPECT_EQ(choice.path, c.want);
        EXPECT_TRUE(choice.reason.starts_with(c.reason)) << choice.reason;
        EXPECT_EQ(products > 0, c.native);
    }
}

// Where the processor multiplies BF16 natively, its own product (oneDNN's kernel on the weight
// layout the model keeps) agrees with F32 on a feed-forward product's shape.
TEST(NembraBf16, TheProcessorsOwnProductAgreesWithF32) {
    set_num_threads(3);
    const Bf16Support& support = bf16_support();
    if (!support.native || !support.onednn) GTEST_SKIP() << "no native BF16 product here (" << support.isa << ")";
    const MatmulChoice choice = probe_matmul_path(1024, 4096, native_matmul_probe());
    EXPECT_FALSE(choice.reason.starts_with(kBf16Refused)) << choice.reason;
    EXPECT_FALSE(choice.reason.empty());
    std::printf("%s\n", choice.reason.c_str());
}

// Screenshots of the kinds the worker sees: text (light and dark), photo-like gradients, noise
// and flat interface rectangles, in varied sizes.
testing::PngSpec screenshot(std::size_t index) {
    std::mt19937 gen(static_cast<std::uint32_t>(1000 + index));
    std::uniform_int_distribution<int> byte(0, 255);
    testing::PngSpec png;
    png.width = 96 + (index * 37) % 224;
    png.height = 64 + (index * 53) % 176;
    png.data.assign(png.width * png.height * 3, 0);
    auto put = [&](std::size_t px, std::size_t py, int r, int g, int b) {
        std::uint8_t* p = png.data.data() + (py * png.width + px) * 3;
        p[0] = static_cast<std::uint8_t>(std::clamp(r, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(g, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(b, 0, 255));
    };
    auto fill = [&](std::size_t x0, std::size_t y0, std::size_t w, std::size_t h, int r, int g, int b) {
        for (std::size_t py = y0; py < std::min(png.height, y0 + h); ++py)
            for (std::size_t px = x0; px < std::min(png.width, x0 + w); ++px) put(px, py, r, g, b);
    };
    switch (index % 5) {
        case 0:
        case 1: {  // lines of glyph-like strokes, dark on light or light on dark
            int paper = index % 5 == 0 ? 250 : 24, ink = 255 - paper;
            fill(0, 0, png.width, png.height, paper, paper, paper);
            for (std::size_t line = 6; line + 10 < png.height; line += 14)
                for (std::size_t px = 4; px + 6 < png.width; px += 7)
                    if (byte(gen) > 40) {
                        fill(px, line + byte(gen) % 3, 1 + byte(gen) % 4, 6 + byte(gen) % 4, ink, ink, ink);
                        fill(px, line + 3, 5, 1, ink, ink, ink);
                    }
            break;
        }
        case 2: {  // a photo: smooth colour fields with grain
            double fx = 0.02 + 0.01 * (index % 3), fy = 0.03;
            for (std::size_t py = 0; py < png.height; ++py)
                for (std::size_t px = 0; px < png.width; ++px) {
                    int grain = byte(gen) / 16 - 8;
                    put(px, py, int(128 + 100 * std::sin(px * fx + py * fy)) + grain,
                        int(128 + 90 * std::cos(py * fx * 1.7)) + grain, int(255.0 * px / png.width) + grain);
                }
            break;
        }
        case 3:  // noise
            for (auto& v : png.data) v = static_cast<std::uint8_t>(byte(gen));
            break;
        default: {  // an interface: title bar, side bar, buttons and framed panels
            fill(0, 0, png.width, png.height, 236, 238, 242);
            fill(0, 0, png.width, 12, 52, 58, 70);
            fill(0, 12, png.width / 4, png.height, 210, 214, 222);
            for (int b = 0; b < 6; ++b) {
                std::size_t bx = png.width / 4 + 6 + static_cast<std::size_t>(byte(gen)) % (png.width / 2);
                std::size_t by = 18 + static_cast<std::size_t>(byte(gen)) % std::max<std::size_t>(1, png.height - 40);
                fill(bx, by, 30, 14, 40, 110, 220);
                fill(bx + 1, by + 1, 28, 12, byte(gen), byte(gen), byte(gen));
            }
        }
    }
    return png;
}

TEST(NembraBf16, ScreenshotsAgreeWithTheF32Path) {
    set_num_threads(3);
    quillo::test::TempHome home;
    auto load = [](MatmulPath path) {
        ForcedPath forced(path);
        auto e = Embedder::load(testing::worker_model_dir(), Device::cpu());
        if (!e) throw std::runtime_error(e.error().message);
        return std::move(*e);
    };
    const Embedder f32 = load(MatmulPath::F32), half = load(MatmulPath::Bf16);
    std::size_t same_steps = 0, values = 0, identical = 0;
    double least_cosine = 1.0;
    float widest_move = 0.0f;
    for (std::size_t i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        std::filesystem::path file = home.home() / fmt::format("shot{}.png", i);
        ASSERT_TRUE(testing::write_png(file, screenshot(i)));
        auto a = f32.embed_image(file), b = half.embed_image(file);
        ASSERT_TRUE(a && b);
        ASSERT_EQ(a->size(), kEmbeddingDim);
        ASSERT_EQ(b->size(), kEmbeddingDim);
        double dot = 0.0, na = 0.0, nb = 0.0;
        for (std::size_t j = 0; j < a->size(); ++j) {
            dot += double((*a)[j]) * (*b)[j];
            na += double((*a)[j]) * (*a)[j];
            nb += double((*b)[j]) * (*b)[j];
            same_steps += quantize_step((*a)[j]) == quantize_step((*b)[j]);
            widest_move = std::max(widest_move, std::fabs(quantize_step((*a)[j]) - quantize_step((*b)[j])));
        }
        values += a->size();
        identical += *a == *b;
        least_cosine = std::min(least_cosine, dot / std::sqrt(na * nb));
        EXPECT_GE(dot / std::sqrt(na * nb), 0.999);
    }
    EXPECT_GE(double(same_steps) / double(values), 0.99);
    EXPECT_LE(widest_move, 1.0f);  // a step that moves sat on a rounding boundary
    EXPECT_EQ(identical, 0u);  // the BF16 products ran
    std::printf("int8 steps equal: %zu of %zu, least cosine %.6f\n", same_steps, values, least_cosine);
}

}  // namespace
}  // namespace quillo::nembra_embed
