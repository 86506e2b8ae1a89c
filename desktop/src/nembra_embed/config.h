// The model's configuration records, read from config.json and processor_config.json.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::nembra_embed {

enum class LayerType { LinearAttention, FullAttention };

enum class Activation {
    Gelu, GeluTanh, Relu, Relu2, Relu6, Silu, Sigmoid, HardSigmoid, HardSwish, Mish, SwiGlu, Elu, LeakyRelu
};

struct RopeParameters {
    double rope_theta = 0.0;
    double partial_rotary_factor = 0.0;
    std::vector<std::uint64_t> mrope_section;
    bool mrope_interleaved = false;
};

struct TextConfig {
    std::uint64_t vocab_size = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_key_value_heads = 0;
    std::uint64_t head_dim = 0;
    double rms_norm_eps = 0.0;
    bool attn_output_gate = false;
    bool is_causal = false;
    std::vector<LayerType> layer_types;
    std::uint64_t linear_conv_kernel_dim = 0;
    std::uint64_t linear_key_head_dim = 0;
    std::uint64_t linear_num_key_heads = 0;
    std::uint64_t linear_value_head_dim = 0;
    std::uint64_t linear_num_value_heads = 0;
    RopeParameters rope_parameters;

    // head_dim × partial_rotary_factor, truncated toward zero (0 for negative or NaN, the
    // largest value beyond the range).
    std::uint64_t rotary_dim() const;
};

struct VisionConfig {
    std::uint64_t depth = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t out_hidden_size = 0;
    Activation hidden_act = Activation::Gelu;
    std::uint64_t intermediate_size = 0;
    std::uint64_t num_heads = 0;
    std::uint64_t in_channels = 0;
    std::uint64_t patch_size = 0;
    std::uint64_t spatial_merge_size = 0;
    std::uint64_t temporal_patch_size = 0;
    std::uint64_t num_position_embeddings = 0;
    std::vector<std::uint64_t> deepstack_visual_indexes;
};

struct Config {
    TextConfig text_config;
    VisionConfig vision_config;
    std::uint32_t image_token_id = 0;
    std::uint32_t vision_start_token_id = 0;
    std::uint32_t vision_end_token_id = 0;
    std::uint64_t embedding_dim = 0;
    std::string query_prefix;
    std::string document_prefix;
    std::string boundary_marker;

    // Reads "config.json" of the model folder and applies the checks below.
    static Result<Config> load(const std::filesystem::path& model_dir);
    // Parses the text of config.json (no checks). Errors are the JSON reader's.
    static Result<Config> parse(std::string_view text);
    // The ten ordered checks: the first broken rule fails with its message, without cause.
    Status check() const;
};

struct ImagePreprocessing {
    std::array<float, 3> image_mean{};
    std::array<float, 3> image_std{};
    float rescale_factor = 0.0f;
    std::uint64_t patch_size = 0;
    std::uint64_t merge_size = 0;
    std::uint64_t temporal_patch_size = 0;

    // Reads "processor_config.json" of the model folder (its "image_processor" object).
    static Result<ImagePreprocessing> load(const std::filesystem::path& model_dir);
    static Result<ImagePreprocessing> parse(std::string_view text);
};

}  // namespace quillo::nembra_embed
