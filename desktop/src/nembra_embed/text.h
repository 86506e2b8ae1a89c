// The text decoder: a stack of full-attention and gated delta-net layers with pre-norms,
// residual additions and a final norm, over rows padded to a multiple of 64 tokens.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "nembra_embed/attention.h"
#include "nembra_embed/config.h"
#include "nembra_embed/layers.h"
#include "nembra_embed/linear_attention.h"
#include "nembra_embed/rope.h"
#include "nembra_embed/tensor.h"

namespace quillo::nembra_embed {

// Called after every decoder layer; it cannot stop the pass.
class YieldPoint {
public:
    virtual ~YieldPoint() = default;
    virtual void yield_now() = 0;
};

class NoYield final : public YieldPoint {
public:
    void yield_now() override {}
};

struct BatchMasks {
    Tensor token_mask;      // (b, Tp, 1): 1 for real tokens, 0 for padding
    Tensor attention_bias;  // (b, 1, 1, Tp): 0 for real keys, −inf for padding

    // None when every row fills the padded length.
    static std::optional<BatchMasks> make(const std::vector<std::size_t>& lengths, std::size_t padded, Device device);
};

struct DecoderLayer {
    std::variant<Attention, GatedDeltaNet> mixer;
    RmsNorm input_norm;
    RmsNorm post_attention_norm;
    Mlp mlp;

    static Result<DecoderLayer> load(const TextConfig& config, LayerType type, const WeightStore& store);
};

struct TextModel {
    std::vector<DecoderLayer> layers;
    Tensor embed_tokens;  // (vocab_size, hidden_size)
    std::size_t hidden_size = 0;
    RmsNorm norm;
    RopeSettings rope;

    // store under "language_model".
    static Result<TextModel> load(const TextConfig& config, const WeightStore& store);

    // x (b, t, hidden); one real-token count per row; positions with t entries per axis.
    // Returns the final-normalised hidden state of every token, (b, t, hidden).
    Result<Tensor> forward(const Tensor& x, const std::vector<std::size_t>& lengths, const Positions& positions,
                           YieldPoint& yield) const;
};

}  // namespace quillo::nembra_embed
