/*
 * Loads the embedding network and runs it from token ids, and for images from pixels too, to
 * search vectors. Text and image inputs both become a tensor of token embeddings, with vision rows
 * copied over the placeholder tokens for an image, and go through the same decoder. The hidden
 * states it returns are then averaged over the spans the caller names and projected to the
 * embedding width. Quantisation is a separate last step on plain floats that needs no model. After
 * loading, the model's methods are const and pass their results through return values.
 */
#include "nembra_embed/model.h"

#include <cmath>

#include "nembra_embed/profile.h"

namespace quillo::nembra_embed {

Result<Model> Model::load(const std::filesystem::path& dir, const Config& config, Device device, DType) {
    std::filesystem::path main_path = dir / kMainWeightFile;
    WeightStore main = TRY_CTX(fmt::format("mapping {}", main_path.string()), WeightStore::open(main_path, device));
    Model m;
    // The path of every large product, settled on a vision feed-forward product of this model.
    choose_matmul_path(config.vision_config.hidden_size, config.vision_config.intermediate_size);
    m.vision_ = TRY_CTX("building the vision tower", VisionModel::load(config.vision_config, main.pp("visual")));
    m.text_ = TRY_CTX("building the text decoder", TextModel::load(config.text_config, main.pp("language_model")));
    std::filesystem::path head_path = dir / kContextualHeadFile;
    WeightStore head = TRY_CTX(fmt::format("mapping {}", head_path.string()), WeightStore::open(head_path, device));
    m.projection_ = MatmulWeight::make(
        TRY_CTX("loading the contextual projection",
                head.pp("contextual_projection").get("weight", {config.embedding_dim, config.text_config.hidden_size})),
        loading_matmul_path());
    m.hidden_size_ = config.text_config.hidden_size;
    m.embedding_dim_ = config.embedding_dim;
    return m;
}

Result<Tensor> Model::embed(std::span<const std::uint32_t> ids, Shape shape) const {
    std::size_t vocab = text_.embed_tokens.dim(0), h = hidden_size_;
    // All ids are checked before anything is copied, because the copy indexes the table directly.
    for (std::uint32_t id : ids)
        if (id >= vocab) return tensor_fail("token id {} is outside the embedding table of {} rows", id, vocab);
    // The caller passes the token dimensions only, and their product must equal ids.size().
    shape.push_back(h);
    Tensor out = Tensor::empty(std::move(shape));
    for (std::size_t i = 0; i < ids.size(); ++i)
        std::copy_n(text_.embed_tokens.data() + static_cast<std::size_t>(ids[i]) * h, h, out.data() + i * h);
    return out;
}

Result<Tensor> Model::text_hidden(std::span<const std::uint32_t> ids, std::size_t batch, std::size_t seq,
                                  const std::vector<std::size_t>& lengths, YieldPoint& yield) const {
    if (ids.size() != batch * seq)
        return tensor_fail("{} token ids for a batch of {}x{}", ids.size(), batch, seq);
    Tensor x = TRY(embed(ids, {batch, seq}));
    // One set of positions serves every batch row; lengths tells the rows' real tokens apart.
    return text_.forward(x, lengths, Positions::text(seq), yield);
}

Result<Tensor> Model::image_hidden(const ImageInput& input, YieldPoint& yield) const {
    std::size_t len = input.token_ids.size(), h = hidden_size_;
    Tensor prompt = TRY(embed(input.token_ids, {1, len}));
    Tensor vision = TRY(vision_.forward(input.pixels, {input.grid}, yield));

    std::size_t placeholders = 0;
    for (auto [start, end] : input.placeholder_spans) {
        // Checked before the subtraction, which is unsigned and would wrap.
        if (end < start) return tensor_fail("placeholder span {}..{} runs backwards", start, end);
        placeholders += end - start;
    }
    std::size_t rows = vision.dim(0);
    // Equal counts mean the copy below uses each vision row once and never reads past the last.
    if (rows != placeholders)
        return fail("the vision tower produced {} embeddings for {} placeholder tokens", rows, placeholders);
    if (vision.dim(1) != h)
        return tensor_fail("vision rows of width {} for a decoder of width {}", vision.dim(1), h);

    // Every placeholder token takes the next vision row; the spans must be ordered and inside.
    std::size_t cursor = 0, offset = 0;
    for (auto [start, end] : input.placeholder_spans) {
        if (start < cursor || end > len)
            return tensor_fail("placeholder span {}..{} does not fit after token {} of a prompt of {}", start, end,
                               cursor, len);
        // offset counts vision rows and start counts prompt tokens. For spans [2, 8) and [9, 15)
        // the second copy starts at vision row 6, and token 8 keeps its own embedding.
        std::copy_n(vision.data() + offset * h, (end - start) * h, prompt.data() + start * h);
        offset += end - start;
        cursor = end;
    }
    // The rows now live in prompt, so this handle is dropped before the decoder runs.
    vision = Tensor();
    profile::Scope scope(profile::Stage::Decoder, 0);
    return text_.forward(prompt, {len}, input.positions, yield);
}

Result<std::vector<std::vector<float>>> Model::pool_and_project(const Tensor& hidden,
                                                                const std::vector<PoolSpan>& spans) const {
    if (hidden.rank() != 3)
        return tensor_fail("expected 3 dimensions, got {} (shape {})", hidden.rank(), shape_text(hidden.shape()));
    std::size_t b = hidden.dim(0), s = hidden.dim(1), n = spans.size(), cols = b * s;
    // One row of weights per span and one column per token of the whole batch, so a single matrix
    // product pools every span.
    std::vector<float> matrix(n * cols, 0.0f);
    for (std::size_t e = 0; e < n; ++e) {
        const PoolSpan& sp = spans[e];
        if (sp.end < sp.start || sp.row >= b || sp.end > s)
            return fail("pooling span {}..{} of row {} is outside a {}x{} batch", sp.start, sp.end, sp.row, b, s);
        // Avoids dividing by zero; the zero weights give a zero pooled vector, and out still gets
        // an entry for this span.
        if (sp.start == sp.end) continue;
        float w = 1.0f / static_cast<float>(sp.end - sp.start);
        // In a batch of 2 x 4 tokens, span 1..3 of row 1 puts 0.5 in columns 5 and 6.
        std::fill(matrix.begin() + e * cols + sp.row * s + sp.start, matrix.begin() + e * cols + sp.row * s + sp.end, w);
    }
    if (hidden.dim(2) != hidden_size_)
        return tensor_fail("cannot reshape {} into rows of {}", shape_text(hidden.shape()), hidden_size_);
    std::size_t d = hidden_size_, out_dim = embedding_dim_;
    std::vector<float> pooled(n * d);
    // Skipped when the batch has no tokens; pooled then stays at its initial zeros.
    if (n && cols) gemm(false, false, n, d, cols, 1.0f, matrix.data(), cols, hidden.data(), d, 0.0f, pooled.data(), d);
    std::vector<float> projected(n * out_dim);
    if (n) projection_.product(pooled.data(), n, projected.data());
    std::vector<std::vector<float>> out;
    out.reserve(n);
    for (std::size_t e = 0; e < n; ++e)
        out.emplace_back(projected.begin() + e * out_dim, projected.begin() + (e + 1) * out_dim);
    return out;
}

float quantize_step(float product) {
    // 2.5 goes to 2 and 3.5 to 4. A NaN fails both comparisons below and is returned as it is.
    float q = std::nearbyint(product);  // the default rounding mode: to nearest, ties to even
    if (q < -128.0f) q = -128.0f;
    if (q > 127.0f) q = 127.0f;
    return q;
}

std::vector<float> quantize(std::span<const float> values) {
    std::vector<float> q(values.size());
    // Tanh keeps the product within 127 either way, so the clamp does not act here: 0.5 gives
    // about 58.69 and becomes 59.
    for (std::size_t i = 0; i < values.size(); ++i) q[i] = quantize_step(std::tanh(values[i]) * 127.0f);
    float sum = 0.0f;
    for (float v : q) sum += v * v;
    float norm = std::sqrt(sum);
    // When all steps are 0 the floor turns 0 / 0 into 0. NaN needs its own test because it
    // compares false with any number.
    if (norm < 1e-12f || std::isnan(norm)) norm = 1e-12f;
    // Steps 3 and 4 have length 5 and become 0.6 and 0.8.
    for (float& v : q) v = v / norm;
    return q;
}

}  // namespace quillo::nembra_embed
