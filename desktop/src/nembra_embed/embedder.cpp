/*
 * Turns queries and images into embedding vectors with one loaded model. Loading resolves the
 * special tokens and checks the vector size before an Embedder exists, so the later calls work
 * from fixed ids. A query becomes ids, runs through the text decoder and is pooled over its span;
 * an image becomes patches and a prompt, runs through the image path and is pooled once for each
 * band, and the band vectors are then combined into one. Errors pass up as results, and the first
 * failing text ends its whole call without partial output.
 */
#include "nembra_embed/embedder.h"

#include <algorithm>
#include <numeric>

namespace quillo::nembra_embed {

namespace fs = std::filesystem;

namespace {

Result<std::uint32_t> token_id(const Tokenizer& tokenizer, std::string_view text) {
    auto id = tokenizer.token_to_id(text);
    if (!id) return fail("the tokenizer has no token \"{}\"", text);
    return *id;
}

}  // namespace

// The tokens are looked up before Model::load, so a folder whose tokenizer lacks one of them is
// refused before the model is loaded. The width check then rejects a model that loads but gives
// vectors of another length than kEmbeddingDim.
Result<Embedder> Embedder::load(const fs::path& folder, Device device) {
    Config config = TRY(Config::load(folder));
    ImagePreprocessing preprocessing = TRY(ImagePreprocessing::load(folder));
    const fs::path tokenizer_path = folder / "tokenizer.json";
    auto tokenizer = Tokenizer::from_file(tokenizer_path);
    if (!tokenizer) return fail("loading {}: {}", tokenizer_path.string(), tokenizer.error().message);
    std::uint32_t query_prefix = TRY(token_id(*tokenizer, config.query_prefix));
    std::uint32_t pad = TRY(token_id(*tokenizer, kPadToken));
    std::uint32_t document_prefix = TRY(token_id(*tokenizer, config.document_prefix));
    std::uint32_t boundary_marker = TRY(token_id(*tokenizer, config.boundary_marker));
    Model model = TRY(Model::load(folder, config, device, DType::F16));
    if (model.embedding_dim() != kEmbeddingDim)
        return fail("the model embeds into {} dimensions, expected {}", model.embedding_dim(), kEmbeddingDim);

    Embedder e(std::move(*tokenizer), std::move(model));
    e.device_ = device;
    e.preprocessing_ = preprocessing;
    e.query_prefix_ = query_prefix;
    e.pad_ = pad;
    // Filled by position, so the order here has to follow PromptIds: the document prefix, the
    // three vision tokens, then the boundary marker.
    e.prompt_ids_ = {document_prefix, config.vision_start_token_id, config.image_token_id, config.vision_end_token_id,
                     boundary_marker};
    return e;
}

Result<std::vector<std::uint32_t>> Embedder::query_ids(std::string_view text) const {
    auto encoded = tokenizer_.encode(text, false);
    if (!encoded) return fail(encoded.error().wrapped("tokenizing a query"));
    return query_ids_from(query_prefix_, *encoded);
}

Result<std::vector<std::vector<float>>> Embedder::project_queries(const std::vector<std::string>& texts) const {
    std::vector<TextInput> inputs;
    inputs.reserve(texts.size());
    for (const std::string& text : texts) {
        std::vector<std::uint32_t> ids = TRY(query_ids(text));
        // Pools the whole sequence, prefix included: 5 ids give the span {0, 5}. The span has to
        // be taken before ids is moved from on the next line.
        TokenSpan span{0, ids.size()};
        inputs.push_back({std::move(ids), span});
    }
    return project_texts(inputs);
}

Result<std::vector<std::vector<float>>> Embedder::project_texts(const std::vector<TextInput>& inputs) const {
    // Shortest first, the given order among equal lengths; one row per batch, so no row is padded.
    std::vector<std::size_t> order(inputs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return inputs[a].ids.size() < inputs[b].ids.size(); });
    std::vector<std::vector<float>> out(inputs.size());
    NoYield yield;
    // Lengths 7, 3, 7 run in the order 1, 0, 2. Writing to out[i] puts each result back at its
    // input's place, so callers don't see the sorting.
    for (std::size_t i : order) {
        const TextInput& input = inputs[i];
        const std::size_t n = input.ids.size();
        Tensor hidden = TRY_CTX("running the text decoder", model_.text_hidden(input.ids, 1, n, {n}, yield));
        // The batch has one row, so the pooled span always refers to row 0 and one vector is
        // expected back.
        auto vectors = TRY(model_.pool_and_project(hidden, {{0, input.span.first, input.span.second}}));
        if (vectors.empty()) return fail("pooling gave no vector");
        out[i] = std::move(vectors.front());
    }
    return out;
}

Result<PreparedImageInput> Embedder::prepare_image(const fs::path& path) const {
    return image_input::prepare(path, preprocessing_, max_pixels_, prompt_ids_);
}

Result<std::vector<std::vector<float>>> Embedder::project_prepared_image(PreparedImageInput prepared) const {
    const std::size_t patches = prepared.gh * prepared.gw;
    // Also keeps the division that derives per_patch from dividing by zero.
    if (patches == 0) return fail("an image without patches");
    ImageInput input;
    // The tensor layer computes in F32 whatever the element type; the values are kept as they are.
    const std::size_t per_patch = prepared.pixel_values.size() / patches;
    // per_patch is worked out before this move, because the size of pixel_values can't be relied
    // on afterwards.
    input.pixels = Tensor::from({patches, per_patch}, std::move(prepared.pixel_values));
    input.token_ids = std::move(prepared.prompt.sequence.ids);
    input.positions = std::move(prepared.prompt.sequence.positions);
    input.placeholder_spans = prepared.prompt.band_spans;
    input.grid = {1, static_cast<std::uint32_t>(prepared.gh), static_cast<std::uint32_t>(prepared.gw)};
    NoYield yield;
    Tensor hidden = TRY(model_.image_hidden(input, yield));
    std::vector<PoolSpan> spans;
    spans.reserve(input.placeholder_spans.size());
    for (auto [start, end] : input.placeholder_spans) spans.push_back({0, start, end});
    return model_.pool_and_project(hidden, spans);
}

Result<std::vector<float>> Embedder::embed_image(const fs::path& path) const {
    PreparedImageInput prepared = TRY(prepare_image(path));
    // Copied before prepared is moved away; combine_bands needs the spans to weigh each band by
    // its tokens.
    std::vector<TokenSpan> spans = prepared.prompt.band_spans;
    auto bands = TRY(project_prepared_image(std::move(prepared)));
    return combine_bands(bands, spans);
}

namespace embedder {
std::vector<std::vector<float>> quantize_all(const std::vector<std::vector<float>>& vectors) {
    std::vector<std::vector<float>> out;
    out.reserve(vectors.size());
    for (const auto& v : vectors) out.push_back(quantize(v));
    return out;
}
}  // namespace embedder

}  // namespace quillo::nembra_embed
