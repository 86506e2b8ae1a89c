/*
 * Compares the vision tower with committed reference tensors and checks how loading and the
 * forward pass fail. The tests share one model, loaded on first use by fixture(), and ref()
 * fetches the expected tensors by name from a second weights file. The window test needs no
 * reference: it changes one image and looks at which output rows move. The error tests rebuild the
 * weights file in memory, with a tensor dropped or resized or a setting changed, and load a fresh
 * model from it.
 */
#include "nembra_embed/vision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "test_util.h"

namespace quillo::nembra_embed {
namespace {

namespace fs = std::filesystem;
using testing::random_tensor;

::testing::Environment* const kThreads = ::testing::AddGlobalTestEnvironment(new testing::ThreeThreads);

// Matches tests/fixtures/vision_config.json, written by tests/reference/nembra_reference.py.
VisionConfig tiny_vision() {
    VisionConfig c;
    c.depth = 2;
    c.hidden_size = 16;
    c.out_hidden_size = 32;
    c.hidden_act = Activation::GeluTanh;
    c.intermediate_size = 24;
    // Heads are 16 / 2 = 8 values wide, the width RotaryFrequencies counts on.
    c.num_heads = 2;
    c.in_channels = 3;
    c.patch_size = 4;
    // A 2x2 block of patches becomes one output row, hence the division by 4 in the expected
    // output shapes.
    c.spatial_merge_size = 2;
    c.temporal_patch_size = 2;
    // Sixteen positions form a 4x4 table, so a 4x4 grid needs no interpolation.
    c.num_position_embeddings = 16;
    return c;
}

// The weights stay beside the model so that a test can load them again under another configuration
// or read a table directly.
struct Fixture {
    VisionModel model;
    WeightStore weights;
    WeightStore reference;
};

const Fixture& fixture() {
    // A function-local static is built once, on the first call. If the lambda throws, it stays
    // unbuilt and the next call tries again.
    static const Fixture f = [] {
        fs::path dir(NEMBRA_FIXTURES_DIR);
        auto weights = WeightStore::open(dir / "vision_model.safetensors");
        if (!weights) throw std::runtime_error(weights.error().message);
        auto model = VisionModel::load(tiny_vision(), weights->pp("visual"));
        if (!model) throw std::runtime_error(model.error().message);
        auto ref = WeightStore::open(dir / "vision_reference.safetensors");
        if (!ref) throw std::runtime_error(ref.error().message);
        return Fixture{std::move(*model), *weights, *ref};
    }();
    return f;
}

// Throws on a failed lookup because the ASSERT macros work only in functions that return void, and
// this one returns a tensor.
Tensor ref(const std::string& name, const Shape& shape) {
    auto t = fixture().reference.get(name, shape);
    if (!t) throw std::runtime_error(t.error().message);
    return *t;
}

// Counts the yields of one forward pass, so that a test can compare them with the depth.
struct CountingYield final : YieldPoint {
    int calls = 0;
    void yield_now() override { ++calls; }
};

// Adds up t * h * w over the grids, the number of pixel rows forward needs. The pair {1,4,4} and
// {1,6,2} gives 16 + 12 = 28.
std::size_t patch_rows(const std::vector<VisionGrid>& grids) {
    std::size_t n = 0;
    for (const VisionGrid& g : grids) n += static_cast<std::size_t>(g.t) * g.h * g.w;
    return n;
}

// One patch flattened: 3 channels, 2 frames, 4x4 pixels, 96 values in all. It must follow
// tiny_vision() when that changes.
constexpr std::size_t kPatchValues = 3 * 2 * 4 * 4;

TEST(NembraVision, MatchesReferenceTower) {
    const std::map<std::string, std::vector<VisionGrid>> cases = {
        {"square", {{1, 4, 4}}},
        {"wide", {{1, 2, 8}}},
        {"frames", {{2, 4, 6}}},
        {"pair", {{1, 4, 4}, {1, 6, 2}}},
    };
    for (const auto& [name, grids] : cases) {
        SCOPED_TRACE(name);
        std::size_t n = patch_rows(grids);
        Tensor pixels = ref(name + ".pixels", {n, kPatchValues});
        auto pos = fixture().model.fast_pos_embed_interpolate(grids);
        ASSERT_TRUE(pos) << pos.error().message;
        // Checking the positions on their own tells an interpolation error from one in the blocks
        // or the merger.
        EXPECT_CLOSE(*pos, ref(name + ".positions", {n, 16}), 1e-5);
        CountingYield yield;
        auto out = fixture().model.forward(pixels, grids, yield);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_CLOSE(*out, ref(name + ".out", {n / 4, 32}), 1e-4);
        // The depth is 2, and the count stays 2 whatever the number of images or frames.
        EXPECT_EQ(yield.calls, 2);
    }
}

TEST(NembraVision, BlockActivationFollowsTheConfiguration) {
    for (auto [act, name] : {std::pair{Activation::Gelu, "gelu"}, std::pair{Activation::Silu, "silu"}}) {
        SCOPED_TRACE(name);
        VisionConfig c = tiny_vision();
        c.hidden_act = act;
        // The same weights are loaded under another activation, so a difference in the output can
        // come only from hidden_act.
        auto model = VisionModel::load(c, fixture().weights.pp("visual"));
        ASSERT_TRUE(model) << model.error().message;
        NoYield yield;
        auto out = model->forward(ref("square.pixels", {16, kPatchValues}), {{1, 4, 4}}, yield);
        ASSERT_TRUE(out) << out.error().message;
        EXPECT_CLOSE(*out, ref(std::string("square.out_") + name, {4, 32}), 1e-4);
        // Without this lower bound, reference files that hardly differ would let a model that
        // ignores hidden_act pass.
        EXPECT_GT(testing::relative_error(*out, ref("square.out", {4, 32})), 1e-4);  // differs from the tanh GELU
    }
}

// With the grid as large as the table every sample falls on a table entry, so the rows must be
// equal bit for bit and only their order differs.
TEST(NembraVision, GridEqualToTableIsTheTableInMergeOrder) {
    auto table = fixture().weights.get("visual.pos_embed.weight", {16, 16});
    ASSERT_TRUE(table);
    auto pos = fixture().model.fast_pos_embed_interpolate({{1, 4, 4}});
    ASSERT_TRUE(pos);
    // Merge-block order over a 4x4 grid: blocks row by row, each block's 2x2 patches row by row.
    const std::size_t order[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
    // Output row r must be table row order[r]. Row 2, for example, is table row 4: the first patch
    // of the second line, still inside the first 2x2 block.
    for (std::size_t r = 0; r < 16; ++r)
        for (std::size_t k = 0; k < 16; ++k) ASSERT_EQ((*pos)[r * 16 + k], (*table)[order[r] * 16 + k]) << r;
}

TEST(NembraVision, ResizeOfOneRowOneColumnAndOddGrids) {
    const std::map<std::string, VisionGrid> cases = {
        {"one_row", {1, 1, 6}}, {"one_col", {1, 5, 1}}, {"odd", {1, 3, 7}}};
    for (const auto& [name, grid] : cases) {
        SCOPED_TRACE(name);
        // These grids are not multiples of the merge size, which forward refuses, so the
        // interpolation is tested directly, with rows compared in raster order.
        Tensor raster = fixture().model.interpolate_positions({grid});
        EXPECT_CLOSE(raster, ref(name + ".raster", {static_cast<std::size_t>(grid.h) * grid.w, 16}), 1e-6);
    }
}

TEST(NembraVision, RotaryAnglesAndWindows) {
    std::vector<VisionGrid> grids{{2, 4, 6}};
    // Two frames of 4x6 patches give 48 rows, with 4 angles each.
    EXPECT_CLOSE(fixture().model.rot_pos_emb(grids), ref("angles.frames", {48, 4}), 1e-6);
    // Each frame is a window of h * w patches and the list holds the running total from 0: 24,
    // then 24 + 4 = 28.
    EXPECT_EQ(VisionModel::build_cu_seqlens({{1, 4, 6}, {1, 2, 2}}), (std::vector<std::size_t>{0, 24, 28}));
    // Two frames of one grid are two windows of 16, not one of 32.
    EXPECT_EQ(VisionModel::build_cu_seqlens({{2, 4, 4}}), (std::vector<std::size_t>{0, 16, 32}));
    // An empty grid still adds its entry, a window of no length, so 0 appears twice.
    EXPECT_EQ(VisionModel::build_cu_seqlens({{1, 0, 0}, {1, 4, 4}}), (std::vector<std::size_t>{0, 0, 16}));
}

TEST(NembraVision, FramesAndImagesDoNotAttendAcrossWindows) {
    std::vector<VisionGrid> grids{{1, 4, 4}, {1, 2, 4}};
    Tensor a = random_tensor({24, kPatchValues}, 5);
    Tensor b = a.clone();
    // The first image has 4 * 4 = 16 patch rows, so the second one starts at row 16 of 24.
    for (std::size_t i = 16 * kPatchValues; i < b.numel(); ++i) b[i] += 1.0f;  // second image only
    NoYield yield;
    auto ya = fixture().model.forward(a, grids, yield);
    auto yb = fixture().model.forward(b, grids, yield);
    ASSERT_TRUE(ya && yb);
    ASSERT_EQ(ya->shape(), (Shape{6, 32}));
    // The first image's 16 patches merge into 4 rows. They are compared exactly, since even a tiny
    // influence from the other image would be a leak between windows.
    for (std::size_t i = 0; i < 4 * 32; ++i) EXPECT_EQ((*ya)[i], (*yb)[i]);
    // The second image must change, or a model that ignores its input would pass the loop above.
    bool changed = false;
    for (std::size_t i = 4 * 32; i < 6 * 32; ++i) changed |= (*ya)[i] != (*yb)[i];
    EXPECT_TRUE(changed);
}

TEST(NembraVision, MergerDivisibility) {
    // This merger has no weights loaded, so the length check has to come before the weights are
    // used.
    PatchMerger m;
    m.unit = 4;
    m.hidden = 16;
    auto r = m.forward(Tensor::zeros({6, 16}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "sequence length 6 is not divisible by the spatial merge unit 4");
}

TEST(NembraVision, ForwardErrors) {
    NoYield yield;
    const VisionModel& m = fixture().model;
    // Patches that do not match the grid, a grid the merge size does not divide, no grid at all.
    EXPECT_FALSE(m.forward(Tensor::zeros({12, kPatchValues}), {{1, 4, 4}}, yield));
    // A 3x4 grid does have 12 patches, so the row count agrees and it is the merge size that makes
    // this call fail.
    auto odd = m.forward(Tensor::zeros({12, kPatchValues}), {{1, 3, 4}}, yield);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message, "a patch grid of 3x4 is not a multiple of the merge size 2");
    EXPECT_FALSE(m.forward(Tensor::zeros({0, kPatchValues}), {}, yield));
}

// Loads the fixture's weights with one tensor dropped or the configuration changed.
Result<VisionModel> load_variant(const VisionConfig& config, const std::string& drop = "") {
    std::map<std::string, TensorToWrite> tensors;
    auto file = SafeTensorsFile::open(fs::path(NEMBRA_FIXTURES_DIR) / "vision_model.safetensors");
    if (!file) return std::unexpected(file.error());
    WeightStore all(*file);
    // Copies each kept tensor out as floats and writes it to a new in-memory file, leaving the
    // fixture on disk untouched.
    for (const auto& [name, entry] : (*file)->entries()) {
        if (name == drop) continue;
        auto t = all.get(name, entry.shape);
        if (!t) return std::unexpected(t.error());
        tensors[name] = {DType::F32, entry.shape, t->to_vector()};
    }
    auto store = SafeTensorsFile::from_bytes(safetensors_bytes(tensors));
    if (!store) return std::unexpected(store.error());
    return VisionModel::load(config, WeightStore(*store).pp("visual"));
}

TEST(NembraVision, LoadErrors) {
    VisionConfig c = tiny_vision();
    // The unchanged copy must load, otherwise the failures below could come from the copying
    // itself.
    ASSERT_TRUE(load_variant(c));

    auto no_bias = load_variant(c, "visual.patch_embed.proj.bias");
    ASSERT_FALSE(no_bias);
    // The message must name the tensor by its full path, prefix included, so that a user can find
    // it in the file.
    EXPECT_NE(no_bias.error().message.find("visual.patch_embed.proj.bias"), std::string::npos) << no_bias.error().message;

    // A bias missing from the second block, then one missing from the merger, must also stop the
    // load.
    EXPECT_FALSE(load_variant(c, "visual.blocks.1.mlp.linear_fc2.bias"));
    EXPECT_FALSE(load_variant(c, "visual.merger.norm.bias"));

    VisionConfig deeper = c;
    deeper.depth = 3;  // blocks.2 does not exist
    EXPECT_FALSE(load_variant(deeper));

    VisionConfig swiglu = c;
    swiglu.hidden_act = Activation::SwiGlu;
    auto act = load_variant(swiglu);
    // The weights are complete here, so the activation alone makes the load fail.
    ASSERT_FALSE(act);
    EXPECT_EQ(act.error().message, "the vision MLP does not support the activation swiglu");
}

TEST(NembraVision, PositionCountMustBeASquare) {
    // 2300 lies between 47 * 47 = 2209 and 48 * 48 = 2304, and 15 is just below 4 * 4.
    for (auto [count, message] : std::vector<std::pair<std::uint64_t, std::string>>{
             {2300, "num_position_embeddings 2300 is not a perfect square"},
             {15, "num_position_embeddings 15 is not a perfect square"}}) {
        VisionConfig c = tiny_vision();
        c.num_position_embeddings = count;
        std::map<std::string, TensorToWrite> tensors;
        auto file = SafeTensorsFile::open(fs::path(NEMBRA_FIXTURES_DIR) / "vision_model.safetensors");
        ASSERT_TRUE(file);
        WeightStore all(*file);
        for (const auto& [name, entry] : (*file)->entries()) {
            Shape shape = entry.shape;
            std::vector<float> values = all.get(name, shape)->to_vector();
            // The table gets as many rows as the configuration claims, so the load fails on the
            // count and not on a shape mismatch. The fill value does not matter.
            if (name == "visual.pos_embed.weight") {
                shape[0] = count;
                values.assign(count * 16, 0.5f);
            }
            tensors[name] = {DType::F32, shape, values};
        }
        auto store = SafeTensorsFile::from_bytes(safetensors_bytes(tensors));
        ASSERT_TRUE(store);
        auto m = VisionModel::load(c, WeightStore(*store).pp("visual"));
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message, message);
    }
}

TEST(NembraVision, RotaryFrequencies) {
    // Heads of width 8: R = 4, two frequencies 10000^(−2i/4).
    ASSERT_EQ(fixture().model.inv_freq().size(), 2u);
    // For i = 0 the power is 0 and gives 1. For i = 1 it is -0.5, and 10000^-0.5 = 1 / 100.
    EXPECT_FLOAT_EQ(fixture().model.inv_freq()[0], 1.0f);
    EXPECT_FLOAT_EQ(fixture().model.inv_freq()[1], 0.01f);
}

TEST(NembraVision, Activations) {
    struct Case { Activation act; float x; float want; };
    // The two GELU forms differ by about 1.5e-4 at 1, far above the tolerance of 1e-6, so a mix-up
    // shows. HardSigmoid gives 1.5 / 6 + 0.5 = 0.75, and HardSwish multiplies that by the input:
    // 1.5 * 0.75 = 1.125.
    const Case cases[] = {
        {Activation::Gelu, 1.0f, 0.8413447f},        {Activation::GeluTanh, 1.0f, 0.8411920f},
        {Activation::Relu, -2.0f, 0.0f},             {Activation::Relu2, 3.0f, 9.0f},
        {Activation::Relu6, 7.5f, 6.0f},             {Activation::Silu, 1.0f, 0.7310586f},
        {Activation::Sigmoid, 0.0f, 0.5f},           {Activation::HardSigmoid, 1.5f, 0.75f},
        {Activation::HardSwish, 1.5f, 1.125f},       {Activation::Mish, 1.0f, 0.8650984f},
    };
    for (const Case& c : cases) EXPECT_NEAR(activate(c.act, c.x), c.want, 1e-6) << static_cast<int>(c.act);
}

}  // namespace
}  // namespace quillo::nembra_embed
