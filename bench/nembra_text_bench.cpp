// Text decoder of the embedding model at its real widths (hidden size 1024) on random weights.
//
// NEMBRA_BENCH_MODEL   folder with config.json and model.safetensors (as written by
//                      desktop/src/nembra_embed/tests/reference/nembra_text_bench.py, which
//                      also times the PyTorch reference on the same weights); a random model
//                      is generated here when the folder has none (and kept), or in a
//                      temporary folder without the variable
// NEMBRA_BENCH_LAYERS  decoder layers of a generated model (default 4: three delta-net layers
//                      and one full-attention layer, the model's repeating pattern)
// NEMBRA_BENCH_THREADS kernel threads (default 3)
//
// Counters: weights_MB (F32 weights held), loaded_MB (resident set after loading), peak_MB
// (highest resident set during the runs, the program itself included) and peak_over_weights
// ((peak − resident set before loading) / weights).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "nembra_bench_support.h"
#include "nembra_embed/config.h"
#include "nembra_embed/safetensors.h"
#include "nembra_embed/text.h"

namespace ne = quillo::nembra_embed;
namespace fs = std::filesystem;

namespace {

using nembra_bench::env_int;
using nembra_bench::reset_peak;
using nembra_bench::status_kb;

std::string config_json(int layers) {
    std::string types;
    for (int i = 0; i < layers; ++i) types += fmt::format("{}\"{}\"", i ? ", " : "", i % 4 == 3 ? "full_attention" : "linear_attention");
    return fmt::format(R"({{"text_config": {{"vocab_size": 1024, "hidden_size": 1024, "intermediate_size": 3584,
  "num_hidden_layers": {}, "num_attention_heads": 8, "num_key_value_heads": 2, "head_dim": 256,
  "rms_norm_eps": 1e-6, "attn_output_gate": true, "is_causal": false, "layer_types": [{}],
  "linear_conv_kernel_dim": 4, "linear_key_head_dim": 128, "linear_num_key_heads": 16,
  "linear_value_head_dim": 128, "linear_num_value_heads": 16,
  "rope_parameters": {{"rope_theta": 10000000.0, "partial_rotary_factor": 0.25, "mrope_section": [11, 11, 10],
    "mrope_interleaved": true}}}},
 "vision_config": {{"depth": 1, "hidden_size": 64, "out_hidden_size": 1024, "hidden_act": "gelu_pytorch_tanh",
  "intermediate_size": 64, "num_heads": 1, "in_channels": 3, "patch_size": 16, "spatial_merge_size": 2,
  "temporal_patch_size": 2, "num_position_embeddings": 16, "deepstack_visual_indexes": []}},
 "image_token_id": 1, "vision_start_token_id": 2, "vision_end_token_id": 3, "embedding_dim": 1024,
 "query_prefix": "q", "document_prefix": "d", "boundary_marker": "b"}})",
                       layers, types);
}

// Random BF16 weights of every tensor the decoder reads.
fs::path generate_model(int layers, fs::path dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << config_json(layers);
    auto config = ne::Config::parse(config_json(layers));
    const ne::TextConfig& c = config->text_config;
    std::mt19937 gen(7);
    std::map<std::string, ne::TensorToWrite> t;
    auto add = [&](const std::string& name, ne::Shape shape, float scale, float offset = 0.0f) {
        std::normal_distribution<float> dist(offset, scale);
        std::vector<float> v(ne::shape_numel(shape));
        for (auto& x : v) x = dist(gen);
        t[name] = {shape.size() == 2 ? ne::DType::BF16 : ne::DType::F32, shape, std::move(v)};
    };
    nembra_bench::add_text_decoder_weights(c, layers, add);
    if (auto ok = ne::write_safetensors(dir / "model.safetensors", t); !ok) {
        fmt::print(stderr, "{}\n", ok.error().message);
        std::exit(1);
    }
    return dir;
}

struct Loaded {
    ne::TextModel model;
    double weights_mb = 0;
    long rss_before_kb = 0;
    long rss_loaded_kb = 0;
};

std::size_t weight_floats(const ne::TextModel& m) {
    std::size_t n = m.embed_tokens.numel() + m.norm.scale.numel();
    auto lin = [](const ne::Linear& l) { return l.weight.numel(); };
    for (const auto& layer : m.layers) {
        n += layer.input_norm.scale.numel() + layer.post_attention_norm.scale.numel();
        n += lin(layer.mlp.gate_proj) + lin(layer.mlp.up_proj) + lin(layer.mlp.down_proj);
        if (const auto* a = std::get_if<ne::Attention>(&layer.mixer)) {
            n += lin(a->q_proj) + lin(a->k_proj) + lin(a->v_proj) + lin(a->o_proj) + a->q_norm.scale.numel() +
                 a->k_norm.scale.numel();
        } else {
            const auto& g = std::get<ne::GatedDeltaNet>(layer.mixer);
            n += g.taps.numel() + lin(g.in_proj_qkv) + lin(g.in_proj_z) + lin(g.in_proj_b) + lin(g.in_proj_a) +
                 lin(g.out_proj) + g.a.numel() + g.dt_bias.numel() + g.norm.weight.numel();
        }
    }
    return n;
}

Loaded& loaded() {
    static Loaded l = [] {
        ne::set_num_threads(env_int("NEMBRA_BENCH_THREADS", 3));
        // A named folder without a model gets one generated and kept for later runs.
        const char* env = std::getenv("NEMBRA_BENCH_MODEL");
        fs::path dir = env ? fs::path(env) : fs::temp_directory_path() / fmt::format("nembra-bench-{}", getpid());
        if (!fs::exists(dir / "config.json")) {
            generate_model(env_int("NEMBRA_BENCH_LAYERS", 4), dir);
            malloc_trim(0);
        }
        Loaded out;
        out.rss_before_kb = status_kb("VmRSS:");
        auto config = ne::Config::load(dir);
        if (!config) {
            fmt::print(stderr, "{}\n", config.error().message);
            std::exit(1);
        }
        {
            // The store (and its mapping) goes once the model is built: converted weights
            // are all the model holds.
            auto store = ne::WeightStore::open(dir / "model.safetensors");
            auto model = store ? ne::TextModel::load(config->text_config, store->pp("language_model"))
                               : std::unexpected(store.error());
            if (!model) {
                fmt::print(stderr, "{}\n", model.error().message);
                std::exit(1);
            }
            out.model = std::move(*model);
        }
        if (!env) fs::remove_all(dir);
        out.weights_mb = static_cast<double>(weight_floats(out.model)) * 4.0 / (1024.0 * 1024.0);
        out.rss_loaded_kb = status_kb("VmRSS:");
        return out;
    }();
    return l;
}

void BM_TextDecoder(benchmark::State& state) {
    Loaded& l = loaded();
    std::size_t tokens = static_cast<std::size_t>(state.range(0));
    std::mt19937 gen(11);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    ne::Tensor x = ne::Tensor::empty({1, tokens, l.model.hidden_size});
    for (auto& v : x.span()) v = dist(gen);
    ne::Positions positions = ne::Positions::text(tokens);
    ne::NoYield none;
    {
        auto warm = l.model.forward(x, {tokens}, positions, none);  // first touch of every page
        if (!warm) {
            state.SkipWithError(warm.error().message.c_str());
            return;
        }
    }
    reset_peak();
    for (auto _ : state) {
        auto out = l.model.forward(x, {tokens}, positions, none);
        benchmark::DoNotOptimize(out);
    }
    double peak_mb = static_cast<double>(status_kb("VmHWM:")) / 1024.0;
    state.counters["weights_MB"] = l.weights_mb;
    state.counters["peak_MB"] = peak_mb;
    state.counters["peak_over_weights"] = (peak_mb - static_cast<double>(l.rss_before_kb) / 1024.0) / l.weights_mb;
    state.counters["loaded_MB"] = static_cast<double>(l.rss_loaded_kb) / 1024.0;
    state.counters["threads"] = ne::num_threads();
}

}  // namespace

BENCHMARK(BM_TextDecoder)->Arg(64)->Arg(2048)->Unit(benchmark::kMillisecond)->MinTime(2.0);
