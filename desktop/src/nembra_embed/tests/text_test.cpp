/*
 * Checks the text decoder in three ways: against stored reference tensors, against the same layer
 * composed from its public pieces, and against itself with other padding or batching. The tests
 * share one model, which fixture() loads on first use, and ref() fetches inputs and expected
 * tensors by name from the reference file. Results are judged by EXPECT_CLOSE, whose error is
 * relative to the largest magnitude in its second argument. The environment registered at start-up
 * sets the thread count before the first test runs. The closing tests cover refused batches and a
 * load that fails.
 */
#include "nembra_embed/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "nembra_embed/delta_rule.h"
#include "test_util.h"

namespace quillo::nembra_embed {
namespace {

namespace fs = std::filesystem;
using testing::random_tensor;

::testing::Environment* const kThreads = ::testing::AddGlobalTestEnvironment(new testing::ThreeThreads);

// The tiny random model and the outputs of the independent PyTorch reference
// (tests/reference/nembra_reference.py).
struct Fixture {
    Config config;
    TextModel model;
    WeightStore reference;
};

// Built on the first call and kept for the rest of the run; the language makes that initialisation
// thread-safe. A step that fails throws, which leaves the static unset, so the next test to call
// this tries the load again rather than using a half-built model.
const Fixture& fixture() {
    static const Fixture f = [] {
        fs::path dir(NEMBRA_FIXTURES_DIR);
        std::ifstream in(dir / "tiny_config.json");
        std::stringstream text;
        text << in.rdbuf();
        auto config = Config::parse(text.str());
        if (!config) throw std::runtime_error(config.error().message);
        if (auto ok = config->check(); !ok) throw std::runtime_error(ok.error().message);
        auto store = WeightStore::open(dir / "tiny_model.safetensors");
        if (!store) throw std::runtime_error(store.error().message);
        auto model = TextModel::load(config->text_config, store->pp("language_model"));
        if (!model) throw std::runtime_error(model.error().message);
        auto ref = WeightStore::open(dir / "reference.safetensors");
        if (!ref) throw std::runtime_error(ref.error().message);
        return Fixture{*config, std::move(*model), *ref};
    }();
    return f;
}

// Fetches one reference tensor. The store's get wants a shape along with the name, so the file is
// opened again to read the shape from its entry; an unknown name throws.
Tensor ref(const std::string& name) {
    const WeightStore& r = fixture().reference;
    // Shapes come from the file itself here.
    auto file = SafeTensorsFile::open(fs::path(NEMBRA_FIXTURES_DIR) / "reference.safetensors");
    const TensorEntry* e = (*file)->find(name);
    if (!e) throw std::runtime_error("no reference tensor " + name);
    return *r.get(name, e->shape);
}

// Bound for comparisons with PyTorch, as a share of the largest expected magnitude: if that is 2,
// a deviation of up to 0.0002 passes. Tests that compare this code with itself use the tighter
// 1e-5.
constexpr double kTol = 1e-4;

// Copies the first tokens of one row of a [rows, t, h] tensor into a batch of one. The row offset
// uses the source's full t, not the shortened count: in a {2, 10, 32} tensor row 1 starts at float
// 320 even when only 5 tokens are wanted. The caller keeps row below dim(0) and tokens at most t.
Tensor row_slice(const Tensor& x, std::size_t row, std::size_t tokens) {
    std::size_t t = x.dim(1), h = x.dim(2);
    Tensor out = Tensor::empty({1, tokens, h});
    std::copy_n(x.data() + row * t * h, tokens * h, out.data());
    return out;
}

TEST(NembraReference, BlocksMatchThePyTorchModel) {
    const TextModel& m = fixture().model;
    Tensor x = ref("block.x");
    EXPECT_CLOSE(*m.layers[0].input_norm.forward(x), ref("rms_norm.out"), kTol);
    EXPECT_CLOSE(*m.layers[0].mlp.forward(x), ref("mlp.out"), kTol);

    const auto& gdn = std::get<GatedDeltaNet>(m.layers[0].mixer);
    Tensor mask = ref("gdn.mask");
    EXPECT_CLOSE(*gdn.forward(x, &mask), ref("gdn.out"), kTol);
    EXPECT_CLOSE(*gdn.forward(x, nullptr), ref("gdn.out_unmasked"), kTol);

    Tensor pos = ref("attn.pos");
    Positions p{{pos.data(), pos.data() + 64}, {pos.data() + 64, pos.data() + 128}, {pos.data() + 128, pos.data() + 192}};
    auto [cos, sin] = *cos_sin(p, m.rope, Device::cpu());
    EXPECT_CLOSE(cos, ref("attn.cos"), 1e-6);
    EXPECT_CLOSE(sin, ref("attn.sin"), 1e-6);
    // Attention is fed the first 64 of each row's 128 tokens. Row 1 begins at float 4096 in x but
    // at 2048 in xa, so a single copy of 4096 floats would take row 0 whole and nothing of row 1.
    Tensor xa = Tensor::empty({2, 64, 32});
    for (std::size_t r = 0; r < 2; ++r) std::copy_n(x.data() + r * 128 * 32, 64 * 32, xa.data() + r * 64 * 32);
    const auto& attn = std::get<Attention>(m.layers[1].mixer);
    Tensor bias = ref("attn.bias");
    EXPECT_CLOSE(*attn.forward(xa, cos, sin, &bias), ref("attn.out"), kTol);
    EXPECT_CLOSE(*attn.forward(xa, cos, sin, nullptr), ref("attn.out_unmasked"), kTol);

    EXPECT_CLOSE(*chunk_gated_delta_rule(ref("delta.q"), ref("delta.k"), ref("delta.v"), ref("delta.beta"), ref("delta.g")),
                 ref("delta.out"), kTol);
}

TEST(NembraReference, DecoderMatchesThePyTorchModel) {
    const TextModel& m = fixture().model;
    NoYield none;
    Tensor out = *m.forward(ref("decoder.x"), {100, 70}, Positions::text(100), none);
    Tensor expect = ref("decoder.out");
    // Rows between a row's length and t are the caller's to ignore; compare real tokens only.
    Tensor real = Tensor::zeros(out.shape()), expect_real = Tensor::zeros(out.shape());
    // Row 1 has 70 real tokens of 100; its last one, token 69, ends at float (100 + 69) * 32 + 31
    // = 5439. The 30 after it stay zero in both copies and add nothing to the error or to the
    // magnitude it is divided by.
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t t = 0; t < (r == 0 ? 100u : 70u); ++t)
            for (std::size_t i = 0; i < 32; ++i) {
                std::size_t at = (r * 100 + t) * 32 + i;
                real[at] = out[at];
                expect_real[at] = expect[at];
            }
    EXPECT_CLOSE(real, expect_real, kTol);
    EXPECT_CLOSE(*m.forward(ref("decoder.single.x"), {64}, Positions::text(64), none), ref("decoder.single.out"), kTol);
}

TEST(NembraReference, DeltaNetAgreesWithItsPiecesOverSeveralProjectionBlocks) {
    // 320 tokens span two projection blocks of the layer; compose the same layer from the
    // public pieces with the whole projection at once.
    const auto& gdn = std::get<GatedDeltaNet>(fixture().model.layers[0].mixer);
    Tensor x = random_tensor({2, 320, 32}, 97);
    Tensor got = *gdn.forward(x, nullptr);
    // One projection carries q, k and v side by side and the convolution runs over them together;
    // the narrows below cut the last axis at kw and 2 * kw.
    Tensor conv = *GatedDeltaNet::causal_conv_silu(gdn.taps, *gdn.in_proj_qkv.forward(x));
    std::size_t kw = gdn.key_width, d = gdn.head_size, hv = gdn.value_heads;
    Tensor q = *(*narrow(conv, 2, 0, kw)).reshape({2, 320, kw / d, d});
    Tensor k = *(*narrow(conv, 2, kw, kw)).reshape({2, 320, kw / d, d});
    Tensor v = *(*narrow(conv, 2, 2 * kw, gdn.value_width)).reshape({2, 320, hv, d});
    q = *gdn.qk_norm.forward(q);
    k = *gdn.qk_norm.forward(k);
    // beta and g hold one number per token and value head. The sigmoid keeps beta between 0 and 1,
    // and softplus makes the sum positive before gdn.a scales it.
    Tensor beta = map(*gdn.in_proj_b.forward(x), &sigmoid);
    Tensor g = *mul(softplus(*add(*gdn.in_proj_a.forward(x), gdn.dt_bias)), gdn.a);
    Tensor o = *chunk_gated_delta_rule(q, k, v, *beta.reshape({2, 320, hv}), *g.reshape({2, 320, hv}));
    Tensor z = *(*gdn.in_proj_z.forward(x)).reshape({2, 320, hv, d});
    Tensor y = *gdn.norm.forward(o, z);
    Tensor expect = *gdn.out_proj.forward(*y.reshape({2, 320, gdn.value_width}));
    EXPECT_CLOSE(got, expect, 1e-5);
}

TEST(NembraReference, AttentionRowsAgreeAcrossProjectionBlocks) {
    // 3 rows of 100 tokens: the query projection's block boundary falls inside row 2.
    const TextModel& m = fixture().model;
    const auto& attn = std::get<Attention>(m.layers[1].mixer);
    auto [cos, sin] = *cos_sin(Positions::text(100), m.rope, Device::cpu());
    Tensor x = random_tensor({3, 100, 32}, 98);
    Tensor all = *attn.forward(x, cos, sin, nullptr);
    for (std::size_t r = 0; r < 3; ++r) {
        Tensor one = *attn.forward(row_slice(x, r, 100), cos, sin, nullptr);
        EXPECT_CLOSE(row_slice(all, r, 100), one, 1e-5);
    }
}

struct CountingYield : YieldPoint {
    int calls = 0;
    void yield_now() override { ++calls; }
};


TEST(NembraTextDecoder, PaddingNeverReachesRealTokens) {
    const TextModel& m = fixture().model;
    NoYield none;
    Tensor x10 = random_tensor({1, 10, 32}, 91);
    Tensor out10 = *m.forward(x10, {10}, Positions::text(10), none);
    ASSERT_EQ(out10.shape(), (Shape{1, 10, 32}));
    // The same row extended by the caller to 64 tokens of anything, still of length 10.
    Tensor x64 = random_tensor({1, 64, 32}, 92, 5.0f);
    // Only the first 10 tokens are replaced; the other 54 keep noise of five times the spread.
    std::copy_n(x10.data(), 10 * 32, x64.data());
    Positions p = Positions::text(64);
    // Padding also gets far-off positions, 1010 to 1063, so a leak through cos and sin would show
    // as well as one through the values.
    for (std::size_t i = 10; i < 64; ++i) p.time[i] = p.height[i] = p.width[i] = 1000.0f + i;
    Tensor out64 = *m.forward(x64, {10}, p, none);
    EXPECT_CLOSE(row_slice(out64, 0, 10), out10, 1e-5);
}

TEST(NembraTextDecoder, BatchRowsAreIndependent) {
    const TextModel& m = fixture().model;
    NoYield none;
    Tensor x = random_tensor({2, 10, 32}, 93);
    Tensor both = *m.forward(x, {5, 10}, Positions::text(10), none);
    Tensor row1 = *m.forward(row_slice(x, 1, 10), {10}, Positions::text(10), none);
    // Row 0 alone is passed as 5 tokens without padding, so its comparison covers both the
    // batching and the 5 padded tokens.
    Tensor row0 = *m.forward(row_slice(x, 0, 5), {5}, Positions::text(5), none);
    EXPECT_CLOSE(row_slice(both, 1, 10), row1, 1e-5);
    EXPECT_CLOSE(row_slice(both, 0, 5), row0, 1e-5);
}

TEST(NembraTextDecoder, FullRowsAndLongRows) {
    const TextModel& m = fixture().model;
    CountingYield counter;
    Tensor x = random_tensor({1, 64, 32}, 94);
    Tensor out = *m.forward(x, {64}, Positions::text(64), counter);
    EXPECT_EQ(out.shape(), (Shape{1, 64, 32}));
    EXPECT_EQ(counter.calls, 4);  // once per decoder layer
    // Three chunks with padding in the last.
    Tensor y = random_tensor({1, 150, 32}, 95);
    Tensor long_out = *m.forward(y, {150}, Positions::text(150), counter);
    EXPECT_EQ(long_out.shape(), (Shape{1, 150, 32}));
    // ASSERT stops at the first bad value, where EXPECT could print up to 4800 failures.
    for (float v : long_out.span()) ASSERT_TRUE(std::isfinite(v));
}

TEST(NembraTextDecoder, MismatchedLengthsOrPositionsFailFirst) {
    const TextModel& m = fixture().model;
    CountingYield counter;
    Tensor x = random_tensor({2, 7, 32}, 96);
    auto r = m.forward(x, {7, 7, 7}, Positions::text(7), counter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "batch of 2 rows and 7 tokens got 3 lengths and 7 positions");
    r = m.forward(x, {7, 7}, Positions::text(6), counter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "batch of 2 rows and 7 tokens got 2 lengths and 6 positions");
    // The refusals come before a single yield, so no pass through the layers was completed.
    EXPECT_EQ(counter.calls, 0);
}

TEST(NembraTextDecoder, LoadFailsOnTheFirstMissingTensor) {
    const Fixture& f = fixture();
    TextConfig c = f.config.text_config;
    c.layer_types[0] = LayerType::FullAttention;  // layer 0 holds a delta-net, not self_attn
    auto store = WeightStore::open(fs::path(NEMBRA_FIXTURES_DIR) / "tiny_model.safetensors");
    auto r = TextModel::load(c, store->pp("language_model"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "cannot find tensor language_model.layers.0.self_attn.q_proj.weight");
}

}  // namespace
}  // namespace quillo::nembra_embed
