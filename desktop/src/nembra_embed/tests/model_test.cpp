/*
 * Checks the whole model on a tiny configuration, from loading its weight files to the quantised
 * search vector. The fixtures are rewritten as a model folder, which Model::load turns into one
 * instance that most tests share through model(). Token ids or image patches become hidden states,
 * pool_and_project averages spans of them and projects the mean, and quantize turns the result
 * into a unit-length vector. The expected hidden states are built by running the same decoder on
 * inputs assembled in the test, so those comparisons can demand exact equality.
 */
#include "nembra_embed/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <unistd.h>

#include "test_util.h"

namespace quillo::nembra_embed {
namespace {

namespace fs = std::filesystem;
using testing::random_tensor;

::testing::Environment* const kThreads = ::testing::AddGlobalTestEnvironment(new testing::ThreeThreads);

constexpr std::size_t kEmbedding = 1024;
constexpr std::size_t kHidden = 32;
// The two factors of 4 are the patch_size set in tiny_config, so both places have to change
// together.
constexpr std::size_t kPatchValues = 3 * 2 * 4 * 4;

// The tiny text decoder of tiny_config.json with the tiny vision tower of vision_config.json and
// a 1024-wide projection: the sizes of the search vector on a model small enough for a test.
Config tiny_config() {
    fs::path dir(NEMBRA_FIXTURES_DIR);
    std::ifstream in(dir / "tiny_config.json");
    std::stringstream text;
    text << in.rdbuf();
    Config c = Config::parse(text.str()).value();
    VisionConfig& v = c.vision_config;
    v.depth = 2;
    v.hidden_size = 16;
    // Vision rows are copied straight into the decoder's input, so the tower must produce rows
    // exactly as wide as the text hidden size.
    v.out_hidden_size = kHidden;
    v.intermediate_size = 24;
    v.num_heads = 2;
    v.patch_size = 4;
    v.num_position_embeddings = 16;
    c.embedding_dim = kEmbedding;
    return c;
}

// Reads a whole weight file into memory as floats. The entries are labelled F32 whatever type they
// were stored in, because WeightStore::get has already converted them.
std::map<std::string, TensorToWrite> tensors_of(const fs::path& path) {
    std::map<std::string, TensorToWrite> out;
    auto file = SafeTensorsFile::open(path).value();
    WeightStore store(file);
    for (const auto& [name, entry] : file->entries())
        out[name] = {DType::F32, entry.shape, store.get(name, entry.shape).value().to_vector()};
    return out;
}

// A model folder written from the fixtures; drop names one tensor to leave out.
fs::path write_model(const std::string& tag, const std::string& drop = "", bool head = true) {
    fs::path fixtures(NEMBRA_FIXTURES_DIR);
    // The process id and the tag keep folders of parallel runs and of different cases apart.
    // Clearing the folder first matters for the case without a head file, where a leftover one
    // would let the load succeed.
    fs::path dir = fs::temp_directory_path() / fmt::format("nembra-model-test-{}-{}", ::getpid(), tag);
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto main = tensors_of(fixtures / "tiny_model.safetensors");
    // std::map::merge keeps the entry already present when both fixtures use the same name, so the
    // text decoder's tensor would win.
    main.merge(tensors_of(fixtures / "vision_model.safetensors"));
    // Erasing a name that is not in the map does nothing. That lets drop name a tensor of either
    // file, with the same call made for both maps.
    main.erase(drop);
    EXPECT_TRUE(write_safetensors(dir / kMainWeightFile, main));
    if (head) {
        std::map<std::string, TensorToWrite> h;
        h["contextual_projection.weight"] = {DType::F32, {kEmbedding, kHidden},
                                             random_tensor({kEmbedding, kHidden}, 11, 0.2f).to_vector()};
        h.erase(drop);
        EXPECT_TRUE(write_safetensors(dir / kContextualHeadFile, h));
    }
    return dir;
}

// The model is loaded once, on first use, and handed out as const, so no test can change it for
// the next. The folder is removed before the result is checked, which cleans up after a failed
// load as well. A failure is thrown because the gtest ASSERT macros cannot be used in a function
// that returns a value.
const Model& model() {
    static const Model m = [] {
        fs::path dir = write_model("main");
        auto loaded = Model::load(dir, tiny_config(), Device::cpu(), DType::F16);
        fs::remove_all(dir);
        if (!loaded) throw std::runtime_error(loaded.error().message);
        return std::move(*loaded);
    }();
    return m;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(NembraModel, LoadErrorsCarryTheirContext) {
    // Each case breaks one stage of loading and expects the prefix of that stage plus the name of
    // the absent tensor or file. The last one drops no tensor but leaves out the head file, so it
    // fails when the file is mapped.
    struct Case { const char* tag; std::string drop; bool head; std::string prefix; std::string mentions; };
    const Case cases[] = {
        {"embed", "language_model.embed_tokens.weight", true, "building the text decoder: ",
         "language_model.embed_tokens.weight"},
        {"bias", "visual.patch_embed.proj.bias", true, "building the vision tower: ", "visual.patch_embed.proj.bias"},
        {"proj", "contextual_projection.weight", true, "loading the contextual projection: ",
         "contextual_projection.weight"},
        {"nohead", "", false, "mapping ", "contextual_head.safetensors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        fs::path dir = write_model(c.tag, c.drop, c.head);
        auto m = Model::load(dir, tiny_config(), Device::cpu(), DType::F16);
        ASSERT_FALSE(m);
        EXPECT_TRUE(starts_with(m.error().message, c.prefix)) << m.error().message;
        EXPECT_NE(m.error().message.find(c.mentions), std::string::npos) << m.error().message;
        if (!c.head) {
            EXPECT_TRUE(starts_with(m.error().message, fmt::format("mapping {}: ", (dir / kContextualHeadFile).string())))
                << m.error().message;
        }
        fs::remove_all(dir);
    }
}

TEST(NembraModel, TextHiddenIsTheDecoderOverEmbeddingRows) {
    const std::vector<std::uint32_t> ids = {3, 7, 49, 0, 12, 12, 5, 1};
    NoYield yield;
    auto h = model().text_hidden(ids, 2, 4, {4, 3}, yield);
    ASSERT_TRUE(h) << h.error().message;
    // The expected input is put together by copying embedding row ids[i] to position i.
    // Tensor::empty is enough because the loop fills all 2·4 rows.
    Tensor x = Tensor::empty({2, 4, kHidden});
    for (std::size_t i = 0; i < ids.size(); ++i)
        std::copy_n(model().text().embed_tokens.data() + ids[i] * kHidden, kHidden, x.data() + i * kHidden);
    auto want = model().text().forward(x, {4, 3}, Positions::text(4), yield);
    ASSERT_TRUE(want);
    EXPECT_CLOSE(*h, *want, 0.0);

    // The table has 50 rows: id 49 was accepted above, and 50 is the first one past the end. It
    // must be refused before it is used as a row offset.
    const std::uint32_t bad[] = {50};
    EXPECT_FALSE(model().text_hidden(bad, 1, 1, {1}, yield));
}

// Builds an image prompt whose spans and length can be chosen freely, so that tests can make them
// disagree with the fixed six vision rows. The modulo keeps the ids inside the 50-row embedding
// table.
ImageInput image_prompt(std::vector<std::pair<std::size_t, std::size_t>> spans, std::size_t len) {
    ImageInput in;
    in.grid = {1, 4, 6};  // 24 patches, 6 vision rows
    in.pixels = random_tensor({24, kPatchValues}, 21);
    for (std::size_t i = 0; i < len; ++i) in.token_ids.push_back(static_cast<std::uint32_t>((i * 7) % 50));
    in.positions = Positions::text(len);
    in.placeholder_spans = std::move(spans);
    return in;
}

TEST(NembraModel, ImageHiddenSplicesVisionRowsIntoPlaceholders) {
    ImageInput in = image_prompt({{2, 5}, {7, 10}}, 12);
    NoYield yield;
    auto h = model().image_hidden(in, yield);
    ASSERT_TRUE(h) << h.error().message;
    ASSERT_EQ(h->shape(), (Shape{1, 12, kHidden}));

    auto vision = model().vision().forward(in.pixels, {in.grid}, yield);
    ASSERT_TRUE(vision);
    Tensor x = Tensor::empty({1, 12, kHidden});
    // This counter runs on across spans and does not restart: positions 2 to 4 take vision rows 0
    // to 2, and positions 7 to 9 take rows 3 to 5. The token ids stored at those positions have no
    // influence on the result.
    std::size_t next = 0;
    for (std::size_t i = 0; i < 12; ++i) {
        bool placeholder = (i >= 2 && i < 5) || (i >= 7 && i < 10);
        const float* src = placeholder ? vision->data() + (next++) * kHidden
                                       : model().text().embed_tokens.data() + in.token_ids[i] * kHidden;
        std::copy_n(src, kHidden, x.data() + i * kHidden);
    }
    auto want = model().text().forward(x, {12}, in.positions, yield);
    ASSERT_TRUE(want);
    EXPECT_CLOSE(*h, *want, 0.0);
}

TEST(NembraModel, ImageHiddenChecksThePlaceholderCount) {
    NoYield yield;
    auto r = model().image_hidden(image_prompt({{1, 4}, {6, 7}}, 10), yield);  // 4 placeholders, 6 rows
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the vision tower produced 6 embeddings for 4 placeholder tokens");
    // Counts that agree but spans that overlap or leave the prompt.
    EXPECT_FALSE(model().image_hidden(image_prompt({{1, 4}, {3, 6}}, 10), yield));
    // The span 6..12 has the right six placeholders but the prompt ends at 10. A check of the
    // count alone would let the copy write two rows past the end.
    EXPECT_FALSE(model().image_hidden(image_prompt({{6, 12}}, 10), yield));
}

TEST(NembraModel, PoolingSpans) {
    Tensor hidden = random_tensor({2, 3, kHidden}, 31);
    // A span is a batch row, a first token and an end that is not included. Results come back in
    // the order of the spans, and the same span may be asked for twice.
    auto out = model().pool_and_project(hidden, {{0, 0, 3}, {0, 2, 2}, {1, 1, 2}, {0, 0, 3}});
    ASSERT_TRUE(out) << out.error().message;
    ASSERT_EQ(out->size(), 4u);
    // The mean of rows 0..2 of batch row 0, projected by hand.
    std::vector<float> mean(kHidden, 0.0f);
    for (std::size_t t = 0; t < 3; ++t)
        for (std::size_t k = 0; k < kHidden; ++k) mean[k] += hidden[t * kHidden + k] / 3.0f;
    std::vector<float> single(kHidden);
    // Token rows lie flat with three per batch row, so token 1 of batch row 1 is row 3 + 1 = 4.
    std::copy_n(hidden.data() + (3 + 1) * kHidden, kHidden, single.data());
    // The mean of a one-token span is that token, so these calls return the bare projection of a
    // prepared vector. That separates the averaging under test from the projection.
    auto head = model().pool_and_project(Tensor::from({1, 1, kHidden}, mean), {{0, 0, 1}});
    auto one = model().pool_and_project(Tensor::from({1, 1, kHidden}, single), {{0, 0, 1}});
    ASSERT_TRUE(head && one);
    for (std::size_t j = 0; j < kEmbedding; ++j) {
        EXPECT_NEAR((*out)[0][j], (*head)[0][j], 1e-5);
        EXPECT_EQ((*out)[1][j], 0.0f);  // empty span
        EXPECT_NEAR((*out)[2][j], (*one)[0][j], 1e-5);
        EXPECT_EQ((*out)[3][j], (*out)[0][j]);
    }
    EXPECT_TRUE(model().pool_and_project(hidden, {})->empty());

    struct Bad { PoolSpan span; Shape shape; std::string message; };
    // The cases cover an end past the last token, a row past the batch and an end before its
    // start. Equal ends are not in the list, since an empty span is valid and gives zeros.
    const Bad bad[] = {
        {{0, 1, 4}, {1, 3, kHidden}, "pooling span 1..4 of row 0 is outside a 1x3 batch"},
        {{1, 0, 1}, {1, 3, kHidden}, "pooling span 0..1 of row 1 is outside a 1x3 batch"},
        {{0, 2, 1}, {1, 3, kHidden}, "pooling span 2..1 of row 0 is outside a 1x3 batch"},
    };
    for (const Bad& b : bad) {
        auto r = model().pool_and_project(Tensor::zeros(b.shape), {b.span});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, b.message);
    }
    EXPECT_FALSE(model().pool_and_project(Tensor::zeros({3, kHidden}), {{0, 0, 1}}));     // not 3-D
    EXPECT_FALSE(model().pool_and_project(Tensor::zeros({1, 3, kHidden + 1}), {{0, 0, 1}}));  // wrong width
}

// Halves round to the even neighbour, so 1.5 and 2.5 both give 2 and 126.5 gives 126. The result
// is then held in the signed byte range -128 to 127, while NaN has to survive the clamp.
TEST(NembraModel, QuantizeSteps) {
    struct Case { float product; float step; };
    const Case cases[] = {{0.5f, 0.0f}, {1.5f, 2.0f}, {2.5f, 2.0f}, {-0.5f, 0.0f}, {-1.5f, -2.0f}, {126.5f, 126.0f},
                          {126.6f, 127.0f}, {127.0f, 127.0f}, {300.0f, 127.0f}, {-127.0f, -127.0f}, {-300.0f, -128.0f}};
    for (const Case& c : cases) EXPECT_EQ(quantize_step(c.product), c.step) << c.product;
    EXPECT_TRUE(std::isnan(quantize_step(NAN)));
}

// A value goes through tanh, is scaled by 127, rounded, and divided by the length of the whole
// step vector. For a lone 5, tanh gives 0.9999, the step is 127, and 127/127 = 1.
TEST(NembraModel, QuantizeVectors) {
    struct Case { std::vector<float> in; std::vector<float> out; };
    const Case cases[] = {
        {{}, {}},
        {{5.0f}, {1.0f}},
        {{0.0f, 10.0f}, {0.0f, 1.0f}},
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}},  // the floor keeps the division finite
        {{100.0f, -100.0f}, {127.0f / std::sqrt(2.0f * 127.0f * 127.0f), -127.0f / std::sqrt(2.0f * 127.0f * 127.0f)}},
        {{1e-3f}, {0.0f}},  // tanh·127 = 0.127 rounds to 0
    };
    for (const Case& c : cases) {
        std::vector<float> q = quantize(c.in);
        ASSERT_EQ(q.size(), c.out.size());
        for (std::size_t i = 0; i < q.size(); ++i) EXPECT_FLOAT_EQ(q[i], c.out[i]) << i;
    }
}

TEST(NembraModel, SearchVectorsHaveUnitLength) {
    // Query path: ids through the decoder, one span, projection, quantisation.
    NoYield yield;
    const std::vector<std::uint32_t> ids = {1, 2, 3, 4, 5, 6};
    auto h = model().text_hidden(ids, 1, 6, {6}, yield);
    ASSERT_TRUE(h);
    auto v = model().pool_and_project(*h, {{0, 0, 6}});
    ASSERT_TRUE(v);
    // The inputs cover a real projection and both ends of tanh. A value of 0.05 gives 6.3 and so
    // step 6, while a value of 50 saturates at step 127.
    std::vector<std::vector<float>> inputs = {(*v)[0], random_tensor({kEmbedding}, 3, 0.05f).to_vector(),
                                              random_tensor({kEmbedding}, 4, 50.0f).to_vector()};
    for (const auto& in : inputs) {
        std::vector<float> q = quantize(in);
        ASSERT_EQ(q.size(), kEmbedding);
        double steps = 0.0, len = 0.0;
        // Recomputes the squared length of the integer steps independently. Multiplying the output
        // by its root must bring the steps back: steps 3 and 4 have length 5, are returned as 0.6
        // and 0.8, and times 5 are 3 and 4 again.
        for (float x : in) steps += std::pow(std::nearbyint(std::tanh(x) * 127.0f), 2.0);
        for (float x : q) len += static_cast<double>(x) * x;
        EXPECT_NEAR(std::sqrt(len), 1.0, 1e-5);
        // Every value is its integer step over the one common length.
        for (std::size_t i = 0; i < kEmbedding; ++i)
            EXPECT_NEAR(q[i] * std::sqrt(steps), std::nearbyint(std::tanh(in[i]) * 127.0f), 1e-3) << i;
    }
}

}  // namespace
}  // namespace quillo::nembra_embed
