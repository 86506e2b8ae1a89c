/*
 * Exercises the loading of config.json and processor_config.json from a directory. The fixture
 * gives each test an empty temporary directory; a test edits a fresh copy of the tiny config or
 * builds raw text, writes it there and calls the loader. Failures fall into three kinds told apart
 * by message: "reading" for a file that can't be read as text, "parsing" for content that doesn't
 * fit the records, and a bare rule message for values that parse but break a model constraint.
 */
#include "nembra_embed/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

namespace quillo::nembra_embed {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Parses the fixture anew on each call, so a change made for one case can't leak into the next.
ordered_json tiny_config() {
    std::ifstream f(fs::path(NEMBRA_FIXTURES_DIR) / "tiny_config.json");
    return ordered_json::parse(f);
}

// Owns the temporary directory for the length of one test. Tests in one process share its name, so
// the removal in TearDown is what lets the next test start without a config.json, which
// UnreadableFilesFailReading depends on.
class NembraConfigFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() /
               fmt::format("nembra-config-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->random_seed());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of the statement, so the text is on file
        // before a loader opens it. Binary mode keeps the bytes as given, which the invalid-text
        // case needs.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

// One edit to the valid config and the outcome it must have. The message is compared whole, so
// rewording an error in the loader means changing it here too.
struct CheckCase {
    const char* name;
    std::function<void(ordered_json&)> mutate;
    const char* message;  // nullptr: the load succeeds
};

// Each case starts from a config that loads, so the edit alone explains the result. The rotary
// cases multiply head_dim by partial_rotary_factor: a negative factor is accepted, while 1e300
// stops at 18446744073709551615, the largest 64-bit count, and is refused.
TEST_F(NembraConfigFiles, EachCheckFailsWithItsMessageInOrder) {
    const std::vector<CheckCase> cases = {
        {"valid", [](ordered_json&) {}, nullptr},
        {"27 layer types for 28 layers",
         [](ordered_json& c) {
             // One name short of the layer count, the smallest mismatch; the message must give
             // both numbers.
             c["text_config"]["num_hidden_layers"] = 28;
             c["text_config"]["layer_types"] = std::vector<std::string>(27, "linear_attention");
         },
         "layer_types has 27 entries for 28 layers"},
        {"ungated and causal at once: only the first rule is reported",
         [](ordered_json& c) {
             // Both edits break a rule of their own. Expecting the gate message pins the order of
             // the checks: attn_output_gate is tested before is_causal.
             c["text_config"]["attn_output_gate"] = false;
             c["text_config"]["is_causal"] = true;
         },
         "only attn_output_gate = true is supported"},
        {"causal", [](ordered_json& c) { c["text_config"]["is_causal"] = true; },
         "only bidirectional full attention (is_causal = false) is supported"},
        {"two rope sections", [](ordered_json& c) { c["text_config"]["rope_parameters"]["mrope_section"] = {2, 1}; },
         "only interleaved M-RoPE with three sections is supported"},
        {"four rope sections",
         [](ordered_json& c) { c["text_config"]["rope_parameters"]["mrope_section"] = {2, 1, 1, 1}; },
         "only interleaved M-RoPE with three sections is supported"},
        {"rope not interleaved", [](ordered_json& c) { c["text_config"]["rope_parameters"]["mrope_interleaved"] = false; },
         "only interleaved M-RoPE with three sections is supported"},
        {"unequal linear head counts", [](ordered_json& c) { c["text_config"]["linear_num_key_heads"] = 4; },
         "linear attention needs equal key and value head counts"},
        {"unequal linear head dims", [](ordered_json& c) { c["text_config"]["linear_key_head_dim"] = 8; },
         "linear attention needs equal key and value head dims"},
        {"16 heads over 0 key/value heads",
         [](ordered_json& c) {
             c["text_config"]["num_attention_heads"] = 16;
             // A zero divisor must end in the ordinary error message, not in a division by zero.
             c["text_config"]["num_key_value_heads"] = 0;
         },
         "attention heads must be a multiple of key/value heads"},
        {"6 heads over 4 key/value heads",
         [](ordered_json& c) {
             // 6 leaves a remainder of 2 over 4, so the query heads can't be shared out evenly.
             c["text_config"]["num_attention_heads"] = 6;
             c["text_config"]["num_key_value_heads"] = 4;
         },
         "attention heads must be a multiple of key/value heads"},
        {"0 heads over 0 key/value heads",
         [](ordered_json& c) {
             // Zero counts as a multiple of zero, so this pair passes although 16 over 0 doesn't.
             c["text_config"]["num_attention_heads"] = 0;
             c["text_config"]["num_key_value_heads"] = 0;
         },
         nullptr},
        {"rotary 128 x 0.25 = 32",
         [](ordered_json& c) {
             c["text_config"]["head_dim"] = 128;
             c["text_config"]["rope_parameters"]["partial_rotary_factor"] = 0.25;
         },
         nullptr},
        {"rotary 128 x 1.5 = 192",
         [](ordered_json& c) {
             // 192 is even but larger than the 128 features a head has.
             c["text_config"]["head_dim"] = 128;
             c["text_config"]["rope_parameters"]["partial_rotary_factor"] = 1.5;
         },
         "invalid rotary dim 192"},
        {"rotary 10 x 0.5 = 5",
         [](ordered_json& c) {
             // 5 fits within the 10 features but is odd, and rotation works on pairs.
             c["text_config"]["head_dim"] = 10;
             c["text_config"]["rope_parameters"]["partial_rotary_factor"] = 0.5;
         },
         "invalid rotary dim 5"},
        {"rotary factor 0", [](ordered_json& c) { c["text_config"]["rope_parameters"]["partial_rotary_factor"] = 0.0; },
         nullptr},
        {"negative rotary factor gives 0",
         [](ordered_json& c) { c["text_config"]["rope_parameters"]["partial_rotary_factor"] = -2.0; }, nullptr},
        {"huge rotary factor saturates",
         [](ordered_json& c) { c["text_config"]["rope_parameters"]["partial_rotary_factor"] = 1e300; },
         "invalid rotary dim 18446744073709551615"},
        {"deepstack mergers", [](ordered_json& c) { c["vision_config"]["deepstack_visual_indexes"] = {3}; },
         "DeepStack vision mergers are not supported"},
        {"vision width differs", [](ordered_json& c) { c["vision_config"]["out_hidden_size"] = 64; },
         "the vision tower must output the text hidden size"},
        {"extra keys are ignored",
         [](ordered_json& c) {
             // Places an unknown key at the top level and in both nested sections, since each is
             // read as a record of its own.
             c["model_type"] = "x";
             c["text_config"]["max_position_embeddings"] = 1;
             c["vision_config"]["min_pixels"] = 5;
         },
         nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ordered_json c = tiny_config();
        tc.mutate(c);
        write("config.json", c.dump(2));
        auto r = Config::load(dir_);
        if (!tc.message) {
            // ASSERT leaves the whole test, so the cases after a failing one don't run;
            // SCOPED_TRACE names the case that stopped it.
            ASSERT_TRUE(r.has_value()) << r.error().message;
        } else {
            // The error may be read only once the result is known to hold no value, hence ASSERT
            // here and EXPECT for the text.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message, tc.message);
        }
    }
}

TEST_F(NembraConfigFiles, ValidFileIsReadIntoTheRecords) {
    // The expected values below mirror tiny_config.json and must change with it. The sections 2, 1
    // and 1 add up to 4, half of the rotary dim 8, as one frequency turns two features.
    write("config.json", tiny_config().dump());
    auto c = Config::load(dir_);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    EXPECT_EQ(c->text_config.hidden_size, 32u);
    EXPECT_EQ(c->text_config.layer_types,
              (std::vector<LayerType>{LayerType::LinearAttention, LayerType::FullAttention, LayerType::LinearAttention,
                                      LayerType::FullAttention}));
    EXPECT_EQ(c->text_config.rotary_dim(), 8u);
    EXPECT_EQ(c->text_config.rope_parameters.mrope_section, (std::vector<std::uint64_t>{2, 1, 1}));
    EXPECT_EQ(c->vision_config.hidden_act, Activation::GeluTanh);
    EXPECT_EQ(c->image_token_id, 40u);
    EXPECT_EQ(c->boundary_marker, "<b>");
}

TEST_F(NembraConfigFiles, MalformedFilesFailParsing) {
    std::string valid = tiny_config().dump();
    struct Case {
        const char* name;
        std::string text;
    };
    // Applies an edit to a fresh valid config and returns its text, for faults that a JSON object
    // can express.
    auto with = [](std::function<void(ordered_json&)> f) {
        ordered_json c = tiny_config();
        f(c);
        return c.dump();
    };
    // Duplicate keys have to be spliced in as text, because a JSON object can't hold the same key
    // twice: substr(1) drops the opening brace, which the new prefix supplies. A repeated key is
    // refused even where the key itself would be ignored. The token id 4294967296 is 2^32, one
    // past the largest 32-bit value.
    const std::vector<Case> cases = {
        {"missing boundary_marker", with([](ordered_json& c) { c.erase("boundary_marker"); })},
        {"duplicated key", "{\"embedding_dim\": 32, " + valid.substr(1)},
        {"duplicated ignored key", "{\"model_type\": 1, \"model_type\": 2, " + valid.substr(1)},
        {"second JSON value after the object", valid + "\n{}"},
        {"trailing garbage", valid + " x"},
        {"null for a key", with([](ordered_json& c) { c["embedding_dim"] = nullptr; })},
        {"fractional count", with([](ordered_json& c) { c["text_config"]["hidden_size"] = 32.5; })},
        {"negative count", with([](ordered_json& c) { c["text_config"]["hidden_size"] = -1; })},
        {"token id beyond 32 bits", with([](ordered_json& c) { c["image_token_id"] = 4294967296ull; })},
        {"unknown layer type", with([](ordered_json& c) { c["text_config"]["layer_types"][0] = "sliding"; })},
        {"unknown activation", with([](ordered_json& c) { c["vision_config"]["hidden_act"] = "tanh"; })},
        {"string for a boolean", with([](ordered_json& c) { c["text_config"]["is_causal"] = "false"; })},
        {"not an object", "[1, 2]"},
        {"empty file", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        write("config.json", tc.text);
        auto r = Config::load(dir_);
        ASSERT_FALSE(r.has_value());
        // Compares just the prefix with the file's path, leaving the detail after it free to vary
        // by fault.
        EXPECT_TRUE(r.error().message.starts_with(fmt::format("parsing {}: ", path("config.json"))))
            << r.error().message;
    }
}

TEST_F(NembraConfigFiles, UnknownLayerTypeNamesBothWords) {
    ordered_json c = tiny_config();
    c["text_config"]["layer_types"][1] = "sliding";
    write("config.json", c.dump());
    auto r = Config::load(dir_);
    ASSERT_FALSE(r.has_value());
    // The message must list both accepted words, so that a user can correct the entry from the
    // error alone.
    EXPECT_NE(r.error().message.find("`linear_attention`"), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("`full_attention`"), std::string::npos) << r.error().message;
}

TEST_F(NembraConfigFiles, UnreadableFilesFailReading) {
    // Nothing has been written yet, so this load meets a missing file.
    auto r = Config::load(dir_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(fmt::format("reading {}: ", path("config.json")))) << r.error().message;

    // The bytes ff and fe never occur in UTF-8. The file exists, yet the failure counts as
    // reading, not parsing: the text is checked before the JSON is.
    write("config.json", "{\"a\": \"\xff\xfe\"}");
    r = Config::load(dir_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(fmt::format("reading {}: ", path("config.json")))) << r.error().message;

    // The directory now holds config.json but no processor_config.json, so the error must name the
    // second file.
    auto p = ImagePreprocessing::load(dir_);
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().message.starts_with(fmt::format("reading {}: ", path("processor_config.json"))));
}

TEST_F(NembraConfigFiles, ProcessorConfig) {
    const std::string good =
        R"({"image_processor": {"image_mean": [0.5, 0.5, 0.5], "image_std": [0.25, 0.5, 1], "rescale_factor": 0.00392156862745098,
            "patch_size": 16, "merge_size": 2, "temporal_patch_size": 2, "min_pixels": 10, "max_pixels": 99},
            "processor_class": "x"})";
    write("processor_config.json", good);
    auto p = ImagePreprocessing::load(dir_);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    // The integer 1 in the JSON is accepted for a float. The rescale factor is 1/255 written in
    // decimal, hence the comparison with a float tolerance.
    EXPECT_EQ(p->image_std, (std::array<float, 3>{0.25f, 0.5f, 1.0f}));
    EXPECT_EQ(p->merge_size, 2u);
    EXPECT_FLOAT_EQ(p->rescale_factor, 1.0f / 255.0f);

    // Both texts are well-formed JSON of the wrong shape: the first has four means where three are
    // expected, the second lacks the enclosing image_processor object. They must fail as parsing
    // errors all the same.
    for (const std::string& bad : {
             std::string(R"({"image_processor": {"image_mean": [0.5, 0.5, 0.5, 0.5], "image_std": [1, 1, 1],
                 "rescale_factor": 1, "patch_size": 16, "merge_size": 2, "temporal_patch_size": 2}})"),
             std::string(R"({"image_mean": [0.5, 0.5, 0.5], "image_std": [1, 1, 1], "rescale_factor": 1,
                 "patch_size": 16, "merge_size": 2, "temporal_patch_size": 2})"),
         }) {
        write("processor_config.json", bad);
        auto r = ImagePreprocessing::load(dir_);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().message.starts_with(fmt::format("parsing {}: ", path("processor_config.json"))))
            << r.error().message;
    }
}

}  // namespace
}  // namespace quillo::nembra_embed
