// Shared pieces of the embedding-model benchmarks: memory readings, settings and random weights.
#pragma once

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "nembra_embed/config.h"
#include "nembra_embed/tensor.h"

namespace nembra_bench {

namespace ne = quillo::nembra_embed;

// A kB figure of /proc/self/status ("VmRSS:", "VmHWM:").
inline long status_kb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    // Matches only at the start of a line. atol then skips the padding and stops at the unit, so
    // "VmRSS:   2048 kB" gives 2048. The result is 0 when the key or the file is missing.
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Starts the peak resident set (VmHWM) over from now.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    // Unset, non-numeric, zero and negative values all give the fallback; "8" gives 8.
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

// add(name, shape, scale, offset) stores one random tensor of that normal distribution.
using AddTensor = std::function<void(const std::string&, ne::Shape, float, float)>;

// Random weights of every tensor the text decoder reads, under "language_model.".
inline void add_text_decoder_weights(const ne::TextConfig& c, int layers, const AddTensor& add) {
    auto mat = [&](const std::string& name, std::size_t rows, std::size_t cols) {
        // A spread of 1/sqrt(cols) keeps products at the scale of their input: 1024 columns give
        // 0.03125.
        add(name, {rows, cols}, 1.0f / std::sqrt(static_cast<float>(cols)), 0.0f);
    };
    std::size_t h = c.hidden_size, inter = c.intermediate_size, hd = c.head_dim;
    std::size_t kw = c.linear_num_key_heads * c.linear_key_head_dim, vw = c.linear_num_value_heads * c.linear_value_head_dim;
    // Names must match what the model loader looks up under this prefix. The callers draw from one
    // seeded generator, so reordering these calls changes the values of the tensors that follow.
    mat("language_model.embed_tokens.weight", c.vocab_size, h);
    for (int i = 0; i < layers; ++i) {
        std::string p = fmt::format("language_model.layers.{}", i);
        // layer_types needs at least as many entries as layers, since it is indexed without a
        // check.
        if (c.layer_types[i] == ne::LayerType::FullAttention) {
            // Twice the width that o_proj takes in: 8 heads of 256 give 4096 rows here against
            // 2048 columns there.
            mat(p + ".self_attn.q_proj.weight", c.num_attention_heads * hd * 2, h);
            mat(p + ".self_attn.k_proj.weight", c.num_key_value_heads * hd, h);
            mat(p + ".self_attn.v_proj.weight", c.num_key_value_heads * hd, h);
            mat(p + ".self_attn.o_proj.weight", h, c.num_attention_heads * hd);
            add(p + ".self_attn.q_norm.weight", {hd}, 0.1f, 0.0f);
            add(p + ".self_attn.k_norm.weight", {hd}, 0.1f, 0.0f);
        } else {
            // One projection yields the value width plus two key widths: with 16 heads of 128 for
            // both, 2048 + 2 * 2048 = 6144 rows. The convolution has one kernel for each of those
            // channels.
            std::size_t cw = vw + 2 * kw, hv = c.linear_num_value_heads;
            add(p + ".linear_attn.conv1d.weight", {cw, 1, c.linear_conv_kernel_dim}, 0.5f, 0.0f);
            mat(p + ".linear_attn.in_proj_qkv.weight", cw, h);
            mat(p + ".linear_attn.in_proj_z.weight", vw, h);
            mat(p + ".linear_attn.in_proj_b.weight", hv, h);
            mat(p + ".linear_attn.in_proj_a.weight", hv, h);
            mat(p + ".linear_attn.out_proj.weight", h, vw);
            add(p + ".linear_attn.A_log", {hv}, 0.5f, 0.0f);
            add(p + ".linear_attn.dt_bias", {hv}, 0.5f, 0.0f);
            // Centred on 1, unlike the other norms here, which are centred on 0; most of its
            // weights fall between 0.8 and 1.2.
            add(p + ".linear_attn.norm.weight", {c.linear_value_head_dim}, 0.1f, 1.0f);
        }
        add(p + ".input_layernorm.weight", {h}, 0.1f, 0.0f);
        add(p + ".post_attention_layernorm.weight", {h}, 0.1f, 0.0f);
        mat(p + ".mlp.gate_proj.weight", inter, h);
        mat(p + ".mlp.up_proj.weight", inter, h);
        mat(p + ".mlp.down_proj.weight", h, inter);
    }
    add("language_model.norm.weight", {h}, 0.1f, 0.0f);
}

}  // namespace nembra_bench
