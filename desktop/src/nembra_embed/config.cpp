/*
 * Turns the two JSON files of a model folder into typed records, stopping at the first key that
 * fails to read. Both load functions go through load_file, which reads the bytes, refuses text
 * that is not UTF-8, runs the matching parse and puts the path into the error. Config::load then
 * runs check, so its caller gets a configuration that has passed the support rules, while a caller
 * of Config::parse must run check itself. ImagePreprocessing has no such second step.
 */
#include "nembra_embed/config.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "quillo/common/json.h"

namespace quillo::nembra_embed {

namespace {

using json::Record;
using json::Value;

// Used on the entries of layer_types. A new layer kind needs a row here as well as an enum value.
Result<LayerType> read_layer_type(const Value& v) {
    return v.tag<LayerType>({{"linear_attention", LayerType::LinearAttention},
                             {"full_attention", LayerType::FullAttention}});
}

// Several spellings lead to one value: four names give GeluTanh, and both silu and swish give
// Silu. Plain gelu stays apart because the exact curve and its tanh approximation give different
// numbers.
Result<Activation> read_activation(const Value& v) {
    return v.tag<Activation>({{"gelu", Activation::Gelu},
                              {"gelu_new", Activation::GeluTanh},
                              {"newgelu", Activation::GeluTanh},
                              {"gelu_pytorch_tanh", Activation::GeluTanh},
                              {"gelupytorchtanh", Activation::GeluTanh},
                              {"relu", Activation::Relu},
                              {"relu2", Activation::Relu2},
                              {"relu6", Activation::Relu6},
                              {"silu", Activation::Silu},
                              {"swish", Activation::Silu},
                              {"sigmoid", Activation::Sigmoid},
                              {"hardsigmoid", Activation::HardSigmoid},
                              {"hardswish", Activation::HardSwish},
                              {"mish", Activation::Mish},
                              {"swiglu", Activation::SwiGlu},
                              {"elu", Activation::Elu},
                              {"leakyrelu", Activation::LeakyRelu}});
}

template <std::size_t N, class T>
Result<std::array<T, N>> read_fixed(const Value& v) {
    // Kind and length are tested before the copy, so the loop can index N elements without running
    // past the list. With N = 3, a list of two fails with "invalid length 2, expected an array of
    // length 3".
    if (!v.is_array()) return std::unexpected(v.invalid_type(fmt::format("an array of length {}", N)));
    if (v.size() != N)
        return std::unexpected(v.error(fmt::format("invalid length {}, expected an array of length {}", v.size(), N)));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = TRY(v.elements()[i].as<T>());
    return out;
}

// Takes the values as they stand: check later demands interleaving and three sections, and
// rotary_dim deals with a factor that is negative, NaN or huge.
Result<RopeParameters> read_rope(const Value& v) {
    Record r = TRY(v.object("struct RopeParameters"));
    RopeParameters p;
    p.rope_theta = TRY(r.required<double>("rope_theta"));
    p.partial_rotary_factor = TRY(r.required<double>("partial_rotary_factor"));
    p.mrope_section = TRY(r.required<std::vector<std::uint64_t>>("mrope_section"));
    p.mrope_interleaved = TRY(r.required<bool>("mrope_interleaved"));
    return p;
}

// Keys are read in the order written and the first failure returns, so this order decides which of
// several bad keys is reported. All are required: after success, a zero in the record came from
// the file, not from the member's default.
Result<TextConfig> read_text(const Value& v) {
    Record r = TRY(v.object("struct TextConfig"));
    TextConfig c;
    c.vocab_size = TRY(r.required<std::uint64_t>("vocab_size"));
    c.hidden_size = TRY(r.required<std::uint64_t>("hidden_size"));
    c.intermediate_size = TRY(r.required<std::uint64_t>("intermediate_size"));
    c.num_hidden_layers = TRY(r.required<std::uint64_t>("num_hidden_layers"));
    c.num_attention_heads = TRY(r.required<std::uint64_t>("num_attention_heads"));
    c.num_key_value_heads = TRY(r.required<std::uint64_t>("num_key_value_heads"));
    c.head_dim = TRY(r.required<std::uint64_t>("head_dim"));
    c.rms_norm_eps = TRY(r.required<double>("rms_norm_eps"));
    c.attn_output_gate = TRY(r.required<bool>("attn_output_gate"));
    c.is_causal = TRY(r.required<bool>("is_causal"));
    // Converts the list entry by entry; whether its length matches num_hidden_layers is left to
    // check.
    c.layer_types = TRY(r.required("layer_types", [](const Value& e) { return e.items(read_layer_type); }));
    c.linear_conv_kernel_dim = TRY(r.required<std::uint64_t>("linear_conv_kernel_dim"));
    c.linear_key_head_dim = TRY(r.required<std::uint64_t>("linear_key_head_dim"));
    c.linear_num_key_heads = TRY(r.required<std::uint64_t>("linear_num_key_heads"));
    c.linear_value_head_dim = TRY(r.required<std::uint64_t>("linear_value_head_dim"));
    c.linear_num_value_heads = TRY(r.required<std::uint64_t>("linear_num_value_heads"));
    c.rope_parameters = TRY(r.required("rope_parameters", read_rope));
    return c;
}

// Same scheme as read_text. Of these values, check looks at out_hidden_size and
// deepstack_visual_indexes; the others reach the caller as the file gave them.
Result<VisionConfig> read_vision(const Value& v) {
    Record r = TRY(v.object("struct VisionConfig"));
    VisionConfig c;
    c.depth = TRY(r.required<std::uint64_t>("depth"));
    c.hidden_size = TRY(r.required<std::uint64_t>("hidden_size"));
    c.out_hidden_size = TRY(r.required<std::uint64_t>("out_hidden_size"));
    c.hidden_act = TRY(r.required("hidden_act", read_activation));
    c.intermediate_size = TRY(r.required<std::uint64_t>("intermediate_size"));
    c.num_heads = TRY(r.required<std::uint64_t>("num_heads"));
    c.in_channels = TRY(r.required<std::uint64_t>("in_channels"));
    c.patch_size = TRY(r.required<std::uint64_t>("patch_size"));
    c.spatial_merge_size = TRY(r.required<std::uint64_t>("spatial_merge_size"));
    c.temporal_patch_size = TRY(r.required<std::uint64_t>("temporal_patch_size"));
    c.num_position_embeddings = TRY(r.required<std::uint64_t>("num_position_embeddings"));
    c.deepstack_visual_indexes = TRY(r.required<std::vector<std::uint64_t>>("deepstack_visual_indexes"));
    return c;
}

// The whole file as text; an unreadable file or one that is not UTF-8 is a read failure.
Result<std::string> read_text_file(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as stored, where text mode would translate line ends on Windows.
    std::ifstream f(path, std::ios::binary);
    if (!f) return fail("cannot open the file");
    std::ostringstream s;
    s << f.rdbuf();
    if (f.bad()) return fail("cannot read the file");
    // An empty file arrives here as an empty string and skips the loop below, which leaves the
    // verdict on it to the parser.
    std::string text = s.str();
    // Reject malformed UTF-8 here so the parser never sees it.
    std::size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The leading bits of the first byte give the sequence length: 0xE2 >> 4 is 14, so three
        // bytes. A stray continuation byte or anything from 0xF8 up matches no pattern and gets 0,
        // which is refused.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The bound is tested before the continuation bytes are read, so a sequence cut off by the
        // end of the file fails instead of reading past the text.
        if (len == 0 || i + len > n) return fail("stream did not contain valid UTF-8");
        // The mask strips the length bits from the lead byte, and each continuation byte then adds
        // six bits. For C3 A9: 0xC3 & 0x1F = 3, then 3 << 6 | 0x29 = 0xE9.
        std::uint32_t cp = len == 1 ? c : c & (0x7f >> len);
        for (std::size_t k = 1; k < len; ++k) {
            unsigned char d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xc0) != 0x80) return fail("stream did not contain valid UTF-8");
            cp = cp << 6 | (d & 0x3f);
        }
        // Well-formed bits can still be invalid: C0 80 spells 0 in two bytes where one would do.
        // Surrogates and values above 0x10FFFF are no characters in UTF-8 either.
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return fail("stream did not contain valid UTF-8");
        i += len;
    }
    return text;
}

// "reading {}" / "parsing {}" with the cause attached after the context.
template <class T>
Result<T> load_file(const std::filesystem::path& path, Result<T> (*parse)(std::string_view)) {
    // Both failures are handled by hand rather than with TRY, because the path has to be wrapped
    // around the cause before the error leaves.
    auto text = read_text_file(path);
    if (!text) return fail(text.error().wrapped(fmt::format("reading {}", path.string())));
    auto value = parse(*text);
    if (!value) return fail(value.error().wrapped(fmt::format("parsing {}", path.string())));
    return value;
}

}  // namespace

std::uint64_t TextConfig::rotary_dim() const {
    double product = static_cast<double>(head_dim) * rope_parameters.partial_rotary_factor;
    if (!(product > 0.0)) return 0;  // negative, zero or NaN
    // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so
    // the clamp must come before the cast. Ordinary values just truncate: 30 × 0.25 = 7.5 gives 7.
    if (product >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(product);
}

Result<Config> Config::parse(std::string_view text) {
    // A repeated key is an error, so no value can silently replace another of the same name.
    Value doc = TRY(json::parse(text, json::ParseOptions{.refuse_duplicate_keys = true}));
    Record r = TRY(doc.object("struct Config"));
    Config c;
    c.text_config = TRY(r.required("text_config", read_text));
    c.vision_config = TRY(r.required("vision_config", read_vision));
    c.image_token_id = TRY(r.required<std::uint32_t>("image_token_id"));
    c.vision_start_token_id = TRY(r.required<std::uint32_t>("vision_start_token_id"));
    c.vision_end_token_id = TRY(r.required<std::uint32_t>("vision_end_token_id"));
    c.embedding_dim = TRY(r.required<std::uint64_t>("embedding_dim"));
    c.query_prefix = TRY(r.required<std::string>("query_prefix"));
    c.document_prefix = TRY(r.required<std::string>("document_prefix"));
    c.boundary_marker = TRY(r.required<std::string>("boundary_marker"));
    return c;
}

// Changes nothing and does not depend on the model folder, so it also works on a Config filled in
// by hand.
Status Config::check() const {
    const TextConfig& t = text_config;
    if (t.layer_types.size() != t.num_hidden_layers)
        return fail("layer_types has {} entries for {} layers", t.layer_types.size(), t.num_hidden_layers);
    if (!t.attn_output_gate) return fail("only attn_output_gate = true is supported");
    if (t.is_causal) return fail("only bidirectional full attention (is_causal = false) is supported");
    if (!t.rope_parameters.mrope_interleaved || t.rope_parameters.mrope_section.size() != 3)
        return fail("only interleaved M-RoPE with three sections is supported");
    if (t.linear_num_key_heads != t.linear_num_value_heads)
        return fail("linear attention needs equal key and value head counts");
    if (t.linear_key_head_dim != t.linear_value_head_dim)
        return fail("linear attention needs equal key and value head dims");
    // The zero case is split off because a remainder by zero is undefined; zero key/value heads
    // pass only with zero attention heads. Otherwise 16 heads over 4 pass, while 16 over 6 leave 4
    // and fail.
    bool heads_ok = t.num_key_value_heads == 0 ? t.num_attention_heads == 0
                                               : t.num_attention_heads % t.num_key_value_heads == 0;
    if (!heads_ok) return fail("attention heads must be a multiple of key/value heads");
    std::uint64_t rot = t.rotary_dim();
    // Rotary embedding turns components in pairs, hence the even size. A factor above 1 can exceed
    // head_dim, and the clamped maximum 2^64 − 1 is odd, so it fails here for any head_dim.
    if (rot > t.head_dim || rot % 2 != 0) return fail("invalid rotary dim {}", rot);
    if (!vision_config.deepstack_visual_indexes.empty()) return fail("DeepStack vision mergers are not supported");
    if (vision_config.out_hidden_size != t.hidden_size) return fail("the vision tower must output the text hidden size");
    return {};
}

// Read and parse errors name the file; an error from check is passed on as it is, without the
// path.
Result<Config> Config::load(const std::filesystem::path& model_dir) {
    Config c = TRY(load_file<Config>(model_dir / "config.json", &Config::parse));
    TRY(c.check());
    return c;
}

Result<ImagePreprocessing> ImagePreprocessing::parse(std::string_view text) {
    Value doc = TRY(json::parse(text, json::ParseOptions{.refuse_duplicate_keys = true}));
    Record top = TRY(doc.object("struct ProcessorFile"));
    // The wanted values sit one level down, so the lambda parses the nested object and its result
    // becomes the result of the whole parse.
    return top.required("image_processor", [](const Value& v) -> Result<ImagePreprocessing> {
        Record r = TRY(v.object("struct ImageProcessorFile"));
        ImagePreprocessing p;
        p.image_mean = TRY(r.required("image_mean", read_fixed<3, float>));
        p.image_std = TRY(r.required("image_std", read_fixed<3, float>));
        p.rescale_factor = TRY(r.required<float>("rescale_factor"));
        p.patch_size = TRY(r.required<std::uint64_t>("patch_size"));
        p.merge_size = TRY(r.required<std::uint64_t>("merge_size"));
        p.temporal_patch_size = TRY(r.required<std::uint64_t>("temporal_patch_size"));
        return p;
    });
}

// The patch and merge sizes are not compared with those of VisionConfig here; the two files are
// loaded independently.
Result<ImagePreprocessing> ImagePreprocessing::load(const std::filesystem::path& model_dir) {
    return load_file<ImagePreprocessing>(model_dir / "processor_config.json", &ImagePreprocessing::parse);
}

}  // namespace quillo::nembra_embed
