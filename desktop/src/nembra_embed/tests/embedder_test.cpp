/*
 * Checks the embedder end to end against stored reference results, then checks the errors that
 * loading reports. The query and image tests share one embedder on the CPU, loaded on first use,
 * and compare token ids, prompt shapes, float vectors and quantized vectors with the reference
 * JSON. The failure tests instead work on a private copy of the model folder, damage one thing in
 * it, load it again and look at how the message begins.
 */
#include "nembra_embed/embedder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "nembra_embed/safetensors.h"
#include "support/temp_home.h"
#include "worker_reference.h"

namespace quillo::nembra_embed {
namespace {

namespace fs = std::filesystem;
using testing::worker_image;
using testing::worker_model_dir;
using testing::worker_reference;

// The static is built by the first test that calls this and reused afterwards, so the model loads
// once per process. A failed load throws out of the initializer, which leaves the static unset,
// and the next call tries again.
const Embedder& embedder() {
    static const Embedder e = [] {
        auto loaded = Embedder::load(worker_model_dir(), Device::cpu());
        if (!loaded) throw std::runtime_error(loaded.error().message);
        return std::move(*loaded);
    }();
    return e;
}

TEST(Embedder, LoadsTheSpecialTokens) {
    EXPECT_EQ(embedder().query_prefix_id(), 256u);
    EXPECT_EQ(embedder().pad_id(), 259u);
    const PromptIds& ids = embedder().prompt_ids();
    EXPECT_EQ(ids.document_prefix, 257u);
    EXPECT_EQ(ids.boundary_marker, 258u);
    EXPECT_EQ(ids.vision_start, 261u);
    EXPECT_EQ(ids.image_placeholder, 260u);
    EXPECT_EQ(ids.vision_end, 262u);
    EXPECT_EQ(embedder().model().embedding_dim(), kEmbeddingDim);
}

TEST(Embedder, QueriesMatchTheReference) {
    std::vector<std::string> texts;
    // Ids are compared one text at a time, while the texts are collected so that the projection
    // below can take them as one batch. Entry i of the batch must stay entry i of the reference.
    for (const auto& q : worker_reference()["queries"]) {
        texts.push_back(q["text"]);
        auto ids = embedder().query_ids(texts.back());
        ASSERT_TRUE(ids) << ids.error().message;
        EXPECT_EQ(*ids, q["ids"].get<std::vector<std::uint32_t>>());  // 3,000 ids keep the prefix and 2,047
    }
    // Several texts at once come back in their own order, whatever their lengths.
    auto projected = embedder().project_queries(texts);
    ASSERT_TRUE(projected) << projected.error().message;
    ASSERT_EQ(projected->size(), texts.size());
    // Quantizes the computed floats, not the reference ones, so the second comparison in the loop
    // covers projection and quantization together.
    auto quantized = embedder::quantize_all(*projected);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& q = worker_reference()["queries"][i];
        testing::expect_close_vectors((*projected)[i], testing::floats(q["projected"]), 2e-4);
        testing::expect_same_search_vector(quantized[i], testing::floats(q["vector"]));
    }
}

TEST(Embedder, ImagesMatchTheReference) {
    for (const std::string& name : {std::string("shot.png"), std::string("frame.jpg")}) {
        SCOPED_TRACE(name);
        const auto& want = worker_reference()["images"][name];
        auto prepared = embedder().prepare_image(worker_image(name));
        ASSERT_TRUE(prepared) << prepared.error().message;
        // Entries 1 and 2 of the reference grid are rows and columns of patches. Comparing the
        // shapes first shows whether a mismatch starts in preprocessing or only in the vectors.
        EXPECT_EQ(prepared->gh, want["grid"][1].get<std::size_t>());
        EXPECT_EQ(prepared->gw, want["grid"][2].get<std::size_t>());
        EXPECT_EQ(prepared->prompt.band_spans.size(), want["bands"].get<std::size_t>());
        EXPECT_EQ(prepared->prompt.sequence.size(), want["prompt_length"].get<std::size_t>());
        // Starts again from the file and does not reuse the prepared image, so this covers the
        // whole path in one call.
        auto combined = embedder().embed_image(worker_image(name));
        ASSERT_TRUE(combined) << combined.error().message;
        testing::expect_close_vectors(*combined, testing::floats(want["combined"]), 2e-4);
        testing::expect_same_search_vector(quantize(*combined), testing::floats(want["vector"]));
    }
}

class EmbedderLoad : public quillo::test::TempHomeTest {
protected:
    // The base class is constructed before this initializer runs, so the temporary home already
    // exists here.
    fs::path dir = temp_home_.home() / "model";
    void SetUp() override { fs::copy(worker_model_dir(), dir); }
    // Parses the whole file before the output stream truncates the same path; opening the output
    // first would leave nothing to parse.
    void edit_json(const std::string& name, const std::function<void(nlohmann::json&)>& change) {
        std::ifstream in(dir / name);
        nlohmann::json j = nlohmann::json::parse(in);
        change(j);
        std::ofstream(dir / name, std::ios::trunc) << j.dump();
    }
};

TEST_F(EmbedderLoad, Failures) {
    struct Case {
        const char* what;
        std::function<void()> change;
        // Only the beginning of the expected message, because what follows can depend on the
        // library that reports the failure.
        std::string error;
    };
    const Case cases[] = {
        {"no boundary marker token",
         [&] { edit_json("config.json", [](nlohmann::json& j) { j["boundary_marker"] = "<missing>"; }); },
         "the tokenizer has no token \"<missing>\""},
        {"weights of another size than the configuration says",
         [&] { edit_json("config.json", [](nlohmann::json& j) { j["embedding_dim"] = 768; }); },
         "loading the contextual projection: "},
        {"a model of 768 dimensions",
         [&] {
             // The configuration and the head must change together. With the configuration alone,
             // loading stops at the projection, as in the case above; a matching 768 x 32 tensor
             // gets past that point and reaches the comparison with 1024.
             edit_json("config.json", [](nlohmann::json& j) { j["embedding_dim"] = 768; });
             std::map<std::string, TensorToWrite> head;
             head["contextual_projection.weight"] = {DType::F32, {768, 32}, std::vector<float>(768 * 32, 0.01f)};
             // A failed assertion here leaves only this lambda, and the loop below still goes on
             // to load the folder.
             ASSERT_TRUE(write_safetensors(dir / kContextualHeadFile, head));
         },
         "the model embeds into 768 dimensions, expected 1024"},
        {"a broken tokenizer", [&] { std::ofstream(dir / "tokenizer.json", std::ios::trunc) << "{"; },
         "loading " + (dir / "tokenizer.json").string() + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, otherwise the edits would add up and an earlier
        // fault could hide the one under test.
        fs::remove_all(dir);
        fs::copy(worker_model_dir(), dir);
        c.change();
        auto e = Embedder::load(dir, Device::cpu());
        ASSERT_FALSE(e);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the message begins with the expected text.
        EXPECT_EQ(e.error().message.rfind(c.error, 0), 0u) << e.error().message;
    }
}

}  // namespace
}  // namespace quillo::nembra_embed
