// An image file through preprocessing, the banded prompt, the networks, pooling, band weighting
// and quantisation, against the PyTorch reference of the same tiny model.
#include <gtest/gtest.h>

#include "nembra_embed/image_input.h"
#include "nembra_embed/model.h"
#include "test_util.h"
#include "worker_reference.h"

namespace quillo::nembra_embed {
namespace {

using testing::worker_image;
using testing::worker_model_dir;
using testing::worker_reference;


// Calls each stage separately and checks its result before the next one uses it, so a failure
// points to the stage where it began. A failed assertion ends the whole test, so the second image
// is then not tried.
TEST(ImagePath, MatchesTheReference) {
    // The configuration comes first because both the model and the prompt ids below need it.
    auto config = Config::load(worker_model_dir());
    ASSERT_TRUE(config) << config.error().message;
    auto settings = ImagePreprocessing::load(worker_model_dir());
    ASSERT_TRUE(settings) << settings.error().message;
    auto model = Model::load(worker_model_dir(), *config, Device::cpu(), DType::F16);
    ASSERT_TRUE(model) << model.error().message;
    // The fixture's tokenizer gives <d> 257 and <b> 258.
    const PromptIds ids{257, config->vision_start_token_id, config->image_token_id, config->vision_end_token_id, 258};

    for (const std::string& name : {std::string("shot.png"), std::string("frame.jpg")}) {
        SCOPED_TRACE(name);
        const auto& want = worker_reference()["images"][name];
        auto prepared = image_input::prepare(worker_image(name), *settings, image_input::kMaxPixels, ids);
        ASSERT_TRUE(prepared) << prepared.error().message;
        // Grid, band count and prompt length are compared before the networks run, since a wrong
        // shape here would make any difference in the vectors meaningless.
        EXPECT_EQ(prepared->gh, want["grid"][1].get<std::size_t>());
        EXPECT_EQ(prepared->gw, want["grid"][2].get<std::size_t>());
        EXPECT_EQ(prepared->prompt.band_spans.size(), want["bands"].get<std::size_t>());
        EXPECT_EQ(prepared->prompt.sequence.size(), want["prompt_length"].get<std::size_t>());

        ImageInput input;
        // Total floats divided by the number of patches gives the row width of the tensor. It has
        // to be computed before the next line moves the pixel values away; gh, gw and the prompt
        // are not affected by the move.
        std::size_t per_patch = prepared->pixel_values.size() / (prepared->gh * prepared->gw);
        input.pixels = Tensor::from({prepared->gh * prepared->gw, per_patch}, std::move(prepared->pixel_values));
        input.token_ids = prepared->prompt.sequence.ids;
        input.positions = prepared->prompt.sequence.positions;
        input.placeholder_spans = prepared->prompt.band_spans;
        // The leading 1 is the temporal size of a still image, followed by patch rows and columns.
        input.grid = {1, std::uint32_t(prepared->gh), std::uint32_t(prepared->gw)};
        NoYield yield;
        auto hidden = model->image_hidden(input, yield);
        ASSERT_TRUE(hidden) << hidden.error().message;
        std::vector<PoolSpan> spans;
        // One pool span for each band, in prompt order, so that the pooled vectors line up with
        // the placeholder spans handed to combine_bands.
        for (auto [s, e] : input.placeholder_spans) spans.push_back({0, s, e});
        auto bands = model->pool_and_project(*hidden, spans);
        ASSERT_TRUE(bands);
        auto combined = combine_bands(*bands, input.placeholder_spans);
        ASSERT_TRUE(combined);
        // The floats may differ by the small tolerance; the quantized vector is then checked
        // separately, as it is derived from the computed floats.
        testing::expect_close_vectors(*combined, testing::floats(want["combined"]), 2e-4);
        testing::expect_same_search_vector(quantize(*combined), testing::floats(want["vector"]));
    }
}

}  // namespace
}  // namespace quillo::nembra_embed
