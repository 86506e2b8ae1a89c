// The loaded search model of the embedding worker: tokenizer, networks, image settings and the
// special token ids, with the query and image paths up to the projected vectors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "nembra_embed/config.h"
#include "nembra_embed/image_input.h"
#include "nembra_embed/image_prompt.h"
#include "nembra_embed/model.h"
#include "nembra_embed/tokenizer.h"

namespace quillo::nembra_embed {

inline constexpr std::size_t kEmbeddingDim = 1024;
inline constexpr std::string_view kPadToken = "<|endoftext|>";

// The ids of one text and the span of them that is pooled.
struct TextInput {
    std::vector<std::uint32_t> ids;
    TokenSpan span;
};

class Embedder {
public:
    // Reads the configuration, the tokenizer, the special tokens and the weights of a verified
    // model folder; the model must embed into 1024 values.
    static Result<Embedder> load(const std::filesystem::path& folder, Device device);

    // The query prefix and the first 2,047 ids of the text, encoded as received.
    Result<std::vector<std::uint32_t>> query_ids(std::string_view text) const;
    // One projected vector per text, in the order of the texts.
    Result<std::vector<std::vector<float>>> project_queries(const std::vector<std::string>& texts) const;
    // One projected vector per input, in input order; each runs as a batch of one row.
    Result<std::vector<std::vector<float>>> project_texts(const std::vector<TextInput>& inputs) const;
    // The image file decoded and cut into patches, with its prompt.
    Result<PreparedImageInput> prepare_image(const std::filesystem::path& path) const;
    // One projected vector per band of the image, in band order.
    Result<std::vector<std::vector<float>>> project_prepared_image(PreparedImageInput prepared) const;
    // prepare_image, project_prepared_image and the token-weighted mean of the bands.
    Result<std::vector<float>> embed_image(const std::filesystem::path& path) const;

    const PromptIds& prompt_ids() const { return prompt_ids_; }
    std::uint32_t query_prefix_id() const { return query_prefix_; }
    std::uint32_t pad_id() const { return pad_; }
    const Model& model() const { return model_; }

private:
    Embedder(Tokenizer tokenizer, Model model) : tokenizer_(std::move(tokenizer)), model_(std::move(model)) {}

    Tokenizer tokenizer_;
    Model model_;
    Device device_;
    ImagePreprocessing preprocessing_;
    std::size_t max_pixels_ = image_input::kMaxPixels;
    std::uint32_t query_prefix_ = 0;
    std::uint32_t pad_ = 0;
    PromptIds prompt_ids_;
    DType dtype_ = DType::F16;
};

namespace embedder {
// quantize() of each vector, in order.
std::vector<std::vector<float>> quantize_all(const std::vector<std::vector<float>>& vectors);
}  // namespace embedder

}  // namespace quillo::nembra_embed
