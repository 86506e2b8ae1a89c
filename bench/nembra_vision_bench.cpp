// One 1920x1080 screenshot through the embedding model at its real widths on random weights:
// vision tower, text decoder, pooling, projection and quantisation.
//
// The screenshot is resized as the image preprocessing does (at most 1,310,720 pixels, sides a
// multiple of 32): 1504x832 pixels, a 94x52 patch grid of 4,888 patches, 1,222 visual tokens.
//
// NEMBRA_BENCH_MODEL   model folder (config.json, model-00001-of-00001.safetensors,
//                      contextual_head.safetensors); generated here when it has none (and kept),
//                      or in a temporary folder without the variable. The PyTorch side,
//                      desktop/src/nembra_embed/tests/reference/nembra_vision_bench.py, times
//                      the reference on the same folder.
// NEMBRA_BENCH_DEPTH   vision blocks of a generated model (default 24)
// NEMBRA_BENCH_LAYERS  decoder layers of a generated model (default 4: three delta-net layers
//                      and one full-attention layer, the decoder's repeating pattern)
// NEMBRA_BENCH_THREADS kernel threads (default 3)
//
// The embedding runs twice, one model loaded at a time: with every large product in F32, then in
// BF16 with F32 accumulation (oneDNN where this processor has a BF16 matmul, else the emulated
// product). It prints the processor's flags, what oneDNN reports, the path the model load would
// choose here, each path's stage table, and the ratio of the two paths' times.
//
// Counters: weights_MB (F32 weights in the file), held_MB (resident set added by the load: the
// weights as the path holds them), peak_MB (highest resident set during the runs),
// over_weights_MB (peak − resident set after loading: the working memory of one embedding),
// peak_over_held (peak over the resident set after loading),
// cpu_s_per_embedding (processor time of all threads for one embedding),
// GFLOP_per_s (the embedding's arithmetic over its time), sgemm_GFLOP_per_s (OpenBLAS sgemm on
// the model's largest products at the same thread count, measured before and after the runs) and
// of_sgemm (their ratio). The table printed before the counters splits the embedding by stage.
#include <benchmark/benchmark.h>
#include <cblas.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nembra_bench_support.h"
#include "nembra_embed/bf16_matmul.h"
#include "nembra_embed/config.h"
#include "nembra_embed/model.h"
#include "nembra_embed/profile.h"
#include "nembra_embed/safetensors.h"
#include "nembra_embed/simd_kernels.h"

namespace ne = quillo::nembra_embed;
namespace fs = std::filesystem;

namespace {

using nembra_bench::env_int;
using nembra_bench::reset_peak;
using nembra_bench::status_kb;

constexpr std::uint32_t kGridH = 52, kGridW = 94;
constexpr std::uint32_t kImageToken = 1;

std::string config_json(int depth, int layers) {
    std::string types;
    for (int i = 0; i < layers; ++i)
        types += fmt::format("{}\"{}\"", i ? ", " : "", i % 4 == 3 ? "full_attention" : "linear_attention");
    return fmt::format(R"({{"text_config": {{"vocab_size": 1024, "hidden_size": 1024, "intermediate_size": 3584,
  "num_hidden_layers": {}, "num_attention_heads": 8, "num_key_value_heads": 2, "head_dim": 256,
  "rms_norm_eps": 1e-6, "attn_output_gate": true, "is_causal": false, "layer_types": [{}],
  "linear_conv_kernel_dim": 4, "linear_key_head_dim": 128, "linear_num_key_heads": 16,
  "linear_value_head_dim": 128, "linear_num_value_heads": 16,
  "rope_parameters": {{"rope_theta": 10000000.0, "partial_rotary_factor": 0.25, "mrope_section": [11, 11, 10],
    "mrope_interleaved": true}}}},
 "vision_config": {{"depth": {}, "hidden_size": 1024, "out_hidden_size": 1024, "hidden_act": "gelu_pytorch_tanh",
  "intermediate_size": 4096, "num_heads": 16, "in_channels": 3, "patch_size": 16, "spatial_merge_size": 2,
  "temporal_patch_size": 2, "num_position_embeddings": 2304, "deepstack_visual_indexes": []}},
 "image_token_id": 1, "vision_start_token_id": 2, "vision_end_token_id": 3, "embedding_dim": 1024,
 "query_prefix": "q", "document_prefix": "d", "boundary_marker": "b"}})",
                       layers, types, depth);
}

void generate_model(int depth, int layers, const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << config_json(depth, layers);
    ne::Config config = ne::Config::parse(config_json(depth, layers)).value();
    const ne::TextConfig& c = config.text_config;
    const ne::VisionConfig& v = config.vision_config;
    std::mt19937 gen(7);
    std::map<std::string, ne::TensorToWrite> t;
    auto add = [&](const std::string& name, ne::Shape shape, float scale, float offset = 0.0f) {
        std::normal_distribution<float> dist(offset, scale);
        std::vector<float> values(ne::shape_numel(shape));
        for (auto& x : values) x = dist(gen);
        t[name] = {shape.size() >= 2 ? ne::DType::BF16 : ne::DType::F32, shape, std::move(values)};
    };
    auto mat = [&](const std::string& name, std::size_t rows, std::size_t cols) {
        add(name, {rows, cols}, 1.0f / std::sqrt(static_cast<float>(cols)));
    };
    auto lin = [&](const std::string& name, std::size_t out, std::size_t in) {
        mat(name + ".weight", out, in);
        add(name + ".bias", {out}, 0.02f);
    };
    auto norm = [&](const std::string& name, std::size_t n) {
        add(name + ".weight", {n}, 0.1f, 1.0f);
        add(name + ".bias", {n}, 0.02f);
    };
    // Vision tower.
    std::size_t vh = v.hidden_size, pp = v.patch_size * v.patch_size, merged = vh * 4;
    add("visual.patch_embed.proj.weight", {vh, v.in_channels, v.temporal_patch_size, v.patch_size, v.patch_size},
        1.0f / std::sqrt(static_cast<float>(v.in_channels * 2 * pp)));
    add("visual.patch_embed.proj.bias", {vh}, 0.02f);
    add("visual.pos_embed.weight", {v.num_position_embeddings, vh}, 0.5f);
    for (std::size_t i = 0; i < v.depth; ++i) {
        std::string p = fmt::format("visual.blocks.{}", i);
        norm(p + ".norm1", vh);
        norm(p + ".norm2", vh);
        lin(p + ".attn.qkv", 3 * vh, vh);
        lin(p + ".attn.proj", vh, vh);
        lin(p + ".mlp.linear_fc1", v.intermediate_size, vh);
        lin(p + ".mlp.linear_fc2", vh, v.intermediate_size);
    }
    norm("visual.merger.norm", vh);
    lin("visual.merger.linear_fc1", merged, merged);
    lin("visual.merger.linear_fc2", v.out_hidden_size, merged);
    // Text decoder.
    nembra_bench::add_text_decoder_weights(c, layers, add);
    const std::size_t h = c.hidden_size;
    auto ok = ne::write_safetensors(dir / ne::kMainWeightFile, t);
    t.clear();
    std::map<std::string, ne::TensorToWrite> head;
    std::normal_distribution<float> dist(0.0f, 1.0f / 32.0f);
    std::vector<float> proj(config.embedding_dim * h);
    for (auto& x : proj) x = dist(gen);
    head["contextual_projection.weight"] = {ne::DType::F32, {config.embedding_dim, h}, std::move(proj)};
    if (ok) ok = ne::write_safetensors(dir / ne::kContextualHeadFile, head);
    if (!ok) {
        fmt::print(stderr, "{}\n", ok.error().message);
        std::exit(1);
    }
}

// Processor time of the whole process (every thread), in seconds: on a shared machine it moves
// far less with the other work than the elapsed time does.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Loaded {
    ne::Model model;
    ne::Config config;
    long rss_loaded_kb = 0;
    double weights_mb = 0;
    double held_mb = 0;
};

// The model folder, generated on first use; a temporary one goes when the process ends.
const fs::path& model_dir() {
    static const fs::path dir = [] {
        const char* env = std::getenv("NEMBRA_BENCH_MODEL");
        fs::path d = env ? fs::path(env) : fs::temp_directory_path() / fmt::format("nembra-vision-bench-{}", getpid());
        if (!fs::exists(d / "config.json")) {
            generate_model(env_int("NEMBRA_BENCH_DEPTH", 24), env_int("NEMBRA_BENCH_LAYERS", 4), d);
            malloc_trim(0);
        }
        if (!env) std::atexit([] { fs::remove_all(model_dir()); });
        return d;
    }();
    return dir;
}

// The model with every large product on the given path.
std::unique_ptr<Loaded> load(ne::MatmulPath path) {
    ne::set_num_threads(env_int("NEMBRA_BENCH_THREADS", 3));
    const fs::path& dir = model_dir();
    auto config = ne::Config::load(dir);
    malloc_trim(0);
    long before_kb = status_kb("VmRSS:");
    ne::force_matmul_path(path);
    auto model = config ? ne::Model::load(dir, *config, ne::Device::cpu(), ne::DType::F16)
                        : std::unexpected(config.error());
    ne::force_matmul_path(std::nullopt);
    if (!model) {
        fmt::print(stderr, "{}\n", model.error().message);
        std::exit(1);
    }
    // Weights in the file: its element count in F32 (sum over its entries).
    double floats = 0;
    if (auto file = ne::SafeTensorsFile::open(dir / ne::kMainWeightFile))
        for (const auto& [name, e] : (*file)->entries()) floats += static_cast<double>(ne::shape_numel(e.shape));
    floats += static_cast<double>(config->embedding_dim * config->text_config.hidden_size);
    malloc_trim(0);
    long loaded_kb = status_kb("VmRSS:");
    return std::unique_ptr<Loaded>(new Loaded{std::move(*model), *config, loaded_kb, floats * 4.0 / (1024.0 * 1024.0),
                                              static_cast<double>(loaded_kb - before_kb) / 1024.0});
}

// The flags of /proc/cpuinfo that decide the products' speed.
std::string cpu_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, model, seen;
    while (std::getline(in, line)) {
        if (model.empty() && line.starts_with("model name")) model = line.substr(line.find(':') + 2);
        if (!line.starts_with("flags")) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string w; words >> w;)
            if (w == "avx2" || w == "fma" || w == "f16c" || w.starts_with("avx512") || w.starts_with("amx") ||
                w.starts_with("avx_vnni"))
                seen += (seen.empty() ? "" : " ") + w;
        break;
    }
    return fmt::format("{} ({} processors): {}", model, sysconf(_SC_NPROCESSORS_ONLN), seen.empty() ? "none" : seen);
}

ne::ImageInput screenshot(const ne::Config& c) {
    const ne::VisionConfig& v = c.vision_config;
    std::size_t patches = static_cast<std::size_t>(kGridH) * kGridW;
    std::size_t per = v.in_channels * v.temporal_patch_size * v.patch_size * v.patch_size;
    std::size_t visual = patches / (v.spatial_merge_size * v.spatial_merge_size);
    ne::ImageInput in;
    in.grid = {1, kGridH, kGridW};
    in.pixels = ne::Tensor::empty({patches, per});
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> dist(-1.8f, 2.2f);
    for (auto& x : in.pixels.span()) x = dist(gen);
    in.token_ids = {10, 11, 12, 2};
    in.token_ids.insert(in.token_ids.end(), visual, kImageToken);
    for (std::uint32_t t : {3u, 20u, 21u, 22u}) in.token_ids.push_back(t);
    in.placeholder_spans = {{4, 4 + visual}};
    in.positions = ne::Positions::text(in.token_ids.size());
    return in;
}

struct Product {
    const char* name;
    std::size_t m, k, n;  // (m × k) · (n × k)ᵀ
};

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// GFLOP/s of one product, best of three: through OpenBLAS sgemm on its own threads, or through
// the model's product (OpenBLAS single-threaded per tile on the kernel threads).
double product_gflops(const Product& p, bool through_model, int threads) {
    std::vector<float> a(p.m * p.k), b(p.n * p.k), c(p.m * p.n);
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& x : a) x = dist(gen);
    for (auto& x : b) x = dist(gen);
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auto t = std::chrono::steady_clock::now();
        if (through_model) {
            ne::matmul_nt_into(a.data(), p.m, p.k, b.data(), p.n, c.data());
        } else {
            openblas_set_num_threads(threads);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(p.m), static_cast<int>(p.n),
                        static_cast<int>(p.k), 1.0f, a.data(), static_cast<int>(p.k), b.data(),
                        static_cast<int>(p.k), 0.0f, c.data(), static_cast<int>(p.n));
            openblas_set_num_threads(1);  // the model runs OpenBLAS inside its own threads
        }
        best = std::min(best, seconds_since(t));
    }
    return 2.0 * static_cast<double>(p.m) * static_cast<double>(p.k) * static_cast<double>(p.n) / best / 1e9;
}

// The reference: sgemm on the model's largest products, their total arithmetic over their total
// time; each product also through the model's own product.
double sgemm_reference(const ne::Config& c, std::size_t patches, bool print) {
    const ne::VisionConfig& v = c.vision_config;
    std::size_t h = v.hidden_size, merged = h * v.spatial_merge_size * v.spatial_merge_size;
    const Product products[] = {
        {"qkv projection", patches, h, 3 * h},
        {"MLP up", patches, h, v.intermediate_size},
        {"MLP down", patches, v.intermediate_size, h},
        {"merger", patches / (v.spatial_merge_size * v.spatial_merge_size), merged, merged},
    };
    int threads = ne::num_threads();
    double flops = 0, seconds = 0;
    if (print)
        fmt::print("\nGEMM reference at {} threads (GFLOP/s)\n{:<16} {:>22} {:>10} {:>10}\n", threads, "product",
                   "shape", "sgemm", "model");
    for (const Product& p : products) {
        double ref = product_gflops(p, false, threads), ours = print ? product_gflops(p, true, threads) : 0.0;
        double f = 2.0 * static_cast<double>(p.m) * static_cast<double>(p.k) * static_cast<double>(p.n);
        flops += f;
        seconds += f / (ref * 1e9);
        if (print)
            fmt::print("{:<16} {:>22} {:>10.1f} {:>10.1f}\n", p.name, fmt::format("{}x{}x{}", p.m, p.k, p.n), ref,
                       ours);
    }
    double total = flops / seconds / 1e9;
    fmt::print("{:<16} {:>22} {:>10.1f}\n", print ? "all four" : "all four, again", "", total);
    return total;
}

// Seconds of one embedding on the F32 path, for the BF16 run's ratio.
double f32_seconds = 0;

void BM_EmbedScreenshot(benchmark::State& state, ne::MatmulPath path) {
    if (path == ne::MatmulPath::F32) {
        const ne::Bf16Support& s = ne::bf16_support();
        fmt::print("\nCPU {}\noneDNN instruction set {}; native BF16: {}; oneDNN BF16 matmul: {}\n", cpu_flags(), s.isa,
                   s.native ? "yes" : "no", s.onednn ? "yes" : "no (the BF16 run uses the emulated product)");
    }
    std::unique_ptr<Loaded> held = load(path);
    Loaded& l = *held;
    if (path == ne::MatmulPath::F32) {
        const ne::VisionConfig& v = l.config.vision_config;
        fmt::print("A model load here chooses: {}\n", ne::matmul_path_name(ne::choose_matmul_path(v.hidden_size, v.intermediate_size)));
    }
    ne::ImageInput in = screenshot(l.config);
    ne::NoYield none;
    double sgemm_before = sgemm_reference(l.config, in.pixels.dim(0), true);
    reset_peak();
    ne::profile::set_enabled(true);
    ne::profile::reset();
    double wall = 0, cpu_start = process_cpu_seconds();
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto hidden = l.model.image_hidden(in, none);
        if (!hidden) {
            state.SkipWithError(hidden.error().message.c_str());
            return;
        }
        auto v = l.model.pool_and_project(*hidden, {{0, 0, in.token_ids.size()}});
        if (!v) {
            state.SkipWithError(v.error().message.c_str());
            return;
        }
        auto q = ne::quantize((*v)[0]);
        benchmark::DoNotOptimize(q);
        wall += seconds_since(started);
    }
    ne::profile::set_enabled(false);
    double cpu = process_cpu_seconds() - cpu_start;
    double peak_mb = static_cast<double>(status_kb("VmHWM:")) / 1024.0;
    // Measured again after the runs and averaged: other work on the machine changes both alike.
    double sgemm = (sgemm_before + sgemm_reference(l.config, in.pixels.dim(0), false)) / 2.0;
    double runs = static_cast<double>(state.iterations()), flops = 0, timed = 0;
    fmt::print("\nOne embedding by stage, {} products, at {} threads ({} kernels)\n{:<28} {:>8} {:>8} {:>8} {:>9}\n",
               ne::matmul_path_name(path), ne::num_threads(), ne::vector_kernels().name, "stage", "GFLOP", "s", "GFLOP/s", "of sgemm");
    for (std::size_t i = 0; i < static_cast<std::size_t>(ne::profile::Stage::Count); ++i) {
        auto stage = static_cast<ne::profile::Stage>(i);
        ne::profile::Totals t = ne::profile::totals(stage);
        double gf = t.flops / runs / 1e9, sec = t.seconds / runs;
        flops += gf;
        timed += sec;
        fmt::print("{:<28} {:>8.1f} {:>8.2f} {:>8.1f} {:>8.0f}%\n", ne::profile::stage_name(stage), gf, sec,
                   sec > 0 ? gf / sec : 0.0, sec > 0 ? 100.0 * gf / sec / sgemm : 0.0);
    }
    double per = wall / runs;
    fmt::print("{:<28} {:>8} {:>8.2f}\n", "rest (norms, rotary, adds)", "", per - timed);
    fmt::print("{:<28} {:>8.1f} {:>8.2f} {:>8.1f} {:>8.0f}%\n\n", "whole embedding", flops, per, flops / per,
               100.0 * flops / per / sgemm);
    if (path == ne::MatmulPath::F32) f32_seconds = per;
    else if (f32_seconds > 0) {
        fmt::print("BF16 path over F32 path, whole embedding: {:.2f}x the speed ({:.2f} s against {:.2f} s)\n\n",
                   f32_seconds / per, per, f32_seconds);
        state.counters["speed_over_f32"] = f32_seconds / per;
    }
    state.counters["GFLOP_per_s"] = flops / per;
    state.counters["sgemm_GFLOP_per_s"] = sgemm;
    state.counters["of_sgemm"] = flops / per / sgemm;
    state.counters["weights_MB"] = l.weights_mb;
    state.counters["held_MB"] = l.held_mb;
    state.counters["peak_over_held"] = peak_mb / (static_cast<double>(l.rss_loaded_kb) / 1024.0);
    state.counters["cpu_s_per_embedding"] = cpu / static_cast<double>(state.iterations());
    state.counters["peak_MB"] = peak_mb;
    state.counters["over_weights_MB"] = peak_mb - static_cast<double>(l.rss_loaded_kb) / 1024.0;
    state.counters["patches"] = static_cast<double>(in.pixels.dim(0));
    state.counters["tokens"] = static_cast<double>(in.token_ids.size());
    state.counters["threads"] = ne::num_threads();
}

}  // namespace

BENCHMARK_CAPTURE(BM_EmbedScreenshot, f32, ne::MatmulPath::F32)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK_CAPTURE(BM_EmbedScreenshot, bf16, ne::MatmulPath::Bf16)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
