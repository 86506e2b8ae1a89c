/*
 * Loads the text decoder and runs embedded token rows through it. The forward pass copies the rows
 * into a zero-filled buffer of padded length, and each layer in turn adds its mixer output and
 * then its MLP output to that buffer. The rotary tables and the padding masks are made once and
 * shared by the layers. At the end the padding is cut off and the final norm is applied to what
 * remains.
 */
#include "nembra_embed/text.h"

#include <algorithm>
#include <limits>

#include "nembra_embed/delta_rule.h"

namespace quillo::nembra_embed {

// Lengths are compared with the padded length, not the longest row: one row of 100 tokens padded
// to 128 gets masks that hide columns 100 to 127. An empty batch gets none.
std::optional<BatchMasks> BatchMasks::make(const std::vector<std::size_t>& lengths, std::size_t padded, Device) {
    if (std::all_of(lengths.begin(), lengths.end(), [&](std::size_t n) { return n == padded; })) return std::nullopt;
    std::size_t b = lengths.size();
    BatchMasks m;
    m.token_mask = Tensor::empty({b, padded, 1});
    m.attention_bias = Tensor::empty({b, 1, 1, padded});
    for (std::size_t r = 0; r < b; ++r)
        for (std::size_t j = 0; j < padded; ++j) {
            bool real = j < lengths[r];
            m.token_mask[r * padded + j] = real ? 1.0f : 0.0f;
            // Minus infinity added to an attention score becomes a weight of zero after the
            // softmax. The flat index fits both tensors because their other dimensions are 1.
            m.attention_bias[r * padded + j] = real ? 0.0f : -std::numeric_limits<float>::infinity();
        }
    return m;
}

Result<DecoderLayer> DecoderLayer::load(const TextConfig& c, LayerType type, const WeightStore& store) {
    DecoderLayer layer;
    // The variant remembers which mixer was loaded, and forward picks the call and the kind of
    // mask from it.
    if (type == LayerType::FullAttention) layer.mixer = TRY(Attention::load(c, store.pp("self_attn")));
    else layer.mixer = TRY(GatedDeltaNet::load(c, store.pp("linear_attn")));
    layer.input_norm = TRY(RmsNorm::load(c.hidden_size, store.pp("input_layernorm"), c.rms_norm_eps));
    layer.post_attention_norm = TRY(RmsNorm::load(c.hidden_size, store.pp("post_attention_layernorm"), c.rms_norm_eps));
    layer.mlp = TRY(Mlp::load(c.hidden_size, c.intermediate_size, store.pp("mlp")));
    return layer;
}

Result<TextModel> TextModel::load(const TextConfig& c, const WeightStore& store) {
    TextModel m;
    m.embed_tokens = TRY(store.pp("embed_tokens").get("weight", {c.vocab_size, c.hidden_size}));
    m.hidden_size = c.hidden_size;
    for (std::size_t i = 0; i < c.layer_types.size(); ++i)
        m.layers.push_back(TRY(DecoderLayer::load(c, c.layer_types[i], store.pp(fmt::format("layers.{}", i)))));
    m.norm = TRY(RmsNorm::load(c.hidden_size, store.pp("norm"), c.rms_norm_eps));
    m.rope.rotary_dim = c.rotary_dim();
    m.rope.theta = c.rope_parameters.rope_theta;
    // Takes at most three sections; with a shorter list the remaining ones keep their defaults.
    for (std::size_t i = 0; i < 3 && i < c.rope_parameters.mrope_section.size(); ++i)
        m.rope.sections[i] = c.rope_parameters.mrope_section[i];
    return m;
}

namespace {

void add_into(Tensor& h, const Tensor& m) {
    // Pieces of 16384 values that do not overlap, so the threads need no lock. 40000 values make
    // three pieces, the last with 7232.
    std::size_t n = h.numel(), step = 1 << 14;
    parallel_for((n + step - 1) / step, [&](std::size_t c) {
        std::size_t e = std::min(n, (c + 1) * step);
        for (std::size_t i = c * step; i < e; ++i) h[i] += m[i];
    });
}

}  // namespace

Result<Tensor> TextModel::forward(const Tensor& x, const std::vector<std::size_t>& lengths, const Positions& positions,
                                  YieldPoint& yield) const {
    if (x.rank() != 3) return tensor_fail("expected 3 dimensions, got {} (shape {})", x.rank(), shape_text(x.shape()));
    std::size_t b = x.dim(0), t = x.dim(1), hidden = x.dim(2);
    // Both sizes are checked up front because the copies and masks below index by them.
    if (lengths.size() != b || positions.time.size() != t)
        return fail("batch of {} rows and {} tokens got {} lengths and {} positions", b, t, lengths.size(),
                    positions.time.size());
    if (hidden != hidden_size)
        return tensor_fail("text decoder of width {} applied to shape {}", hidden_size, shape_text(x.shape()));
    // Rounds up to a multiple of kChunk, which must be a power of two for this mask to work. With
    // 64, t = 100 becomes 128 and t = 64 stays 64.
    std::size_t tp = (t + kChunk - 1) & ~(kChunk - 1);
    auto [cos, sin] = TRY(cos_sin(positions.padded_to(tp), rope, Device::cpu()));
    std::optional<BatchMasks> masks = BatchMasks::make(lengths, tp, Device::cpu());

    Tensor h = Tensor::zeros({b, tp, hidden});
    // Copied row by row because a row is t tokens long in x but tp in h. The tail of each row
    // stays zero.
    for (std::size_t r = 0; r < b; ++r) std::copy_n(x.data() + r * t * hidden, t * hidden, h.data() + r * tp * hidden);

    for (const DecoderLayer& layer : layers) {
        Tensor n = TRY(layer.input_norm.forward(h));
        Tensor m;
        if (const auto* attn = std::get_if<Attention>(&layer.mixer))
            m = TRY(attn->forward(n, cos, sin, masks ? &masks->attention_bias : nullptr));
        else
            m = TRY(std::get<GatedDeltaNet>(layer.mixer).forward(n, masks ? &masks->token_mask : nullptr));
        add_into(h, m);
        // Drops both results before the next norm allocates its own, which keeps peak memory down.
        m = n = Tensor();
        n = TRY(layer.post_attention_norm.forward(h));
        layer.mlp.forward_rows(n.data(), b * tp, n.data());  // in place: n is not needed again
        add_into(h, n);
        yield.yield_now();
    }

    // Cutting the padding first spares the norm that work. It treats each token by itself, so the
    // order does not change the result.
    Tensor out = Tensor::empty({b, t, hidden});
    for (std::size_t r = 0; r < b; ++r) std::copy_n(h.data() + r * tp * hidden, t * hidden, out.data() + r * t * hidden);
    norm.forward_rows(out.data(), b * t);
    return out;
}

}  // namespace quillo::nembra_embed
