#include "nembra_embed/bf16_matmul.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "quillo/common/test_hooks.h"

namespace quillo::nembra_embed {

std::string_view matmul_path_name(MatmulPath path) { return path == MatmulPath::F32 ? "f32" : "bf16"; }

namespace {

using dnnl_dt = dnnl::memory::data_type;
using dnnl_tag = dnnl::memory::format_tag;

dnnl::engine& engine() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

// oneDNN's instruction sets are bit sets: one includes another when it has all its bits.
bool isa_includes(dnnl::cpu_isa isa, dnnl::cpu_isa wanted) {
    auto have = static_cast<unsigned>(isa), want = static_cast<unsigned>(wanted);
    return (have & want) == want;
}

std::string isa_name(dnnl::cpu_isa isa) {
    using I = dnnl::cpu_isa;
    for (auto [value, name] : {std::pair{I::avx512_core_amx, "avx512_core_amx"},
                               std::pair{I::avx512_core_bf16, "avx512_core_bf16"},
                               std::pair{I::avx512_core_vnni, "avx512_core_vnni"}, std::pair{I::avx512_core, "avx512_core"},
                               std::pair{I::avx2_vnni, "avx2_vnni"}, std::pair{I::avx2, "avx2"},
                               std::pair{I::avx, "avx"}, std::pair{I::sse41, "sse41"}})
        if (isa_includes(isa, value)) return name;
    return "generic";
}

dnnl::matmul::primitive_desc bf16_product_desc(std::size_t m, std::size_t k, std::size_t n) {
    auto dim = [](std::size_t v) { return static_cast<dnnl::memory::dim>(v); };
    dnnl::memory::desc src({dim(m), dim(k)}, dnnl_dt::bf16, dnnl_tag::ab);
    dnnl::memory::desc wei({dim(k), dim(n)}, dnnl_dt::bf16, dnnl_tag::ba);  // stored (n, k)
    dnnl::memory::desc dst({dim(m), dim(n)}, dnnl_dt::f32, dnnl_tag::ab);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wei, dst), engine());
}

std::optional<MatmulPath>& forced() {
    static std::optional<MatmulPath> path;
    return path;
}

std::optional<MatmulPath>& chosen() {
    static std::optional<MatmulPath> path;
    return path;
}

std::mutex& choice_mutex() {
    static std::mutex m;
    return m;
}

std::optional<MatmulPath> switched() {
    const char* v = std::getenv(kMatmulPathVariable);
    if (!v || !test_hooks::allowed()) return std::nullopt;
    std::string_view s(v);
    if (s == "bf16") return MatmulPath::Bf16;
    if (s == "f32") return MatmulPath::F32;
    return std::nullopt;
}

// x (m×k) rounded to BF16, as BF16 bits or as the F32 values they stand for.
template <class T>
std::vector<T> rounded_rows(const float* x, std::size_t count) {
    std::vector<T> out(count);
    std::size_t step = 1 << 15;
    parallel_for((count + step - 1) / step, [&](std::size_t c) {
        std::size_t e = std::min(count, (c + 1) * step);
        for (std::size_t i = c * step; i < e; ++i) {
            std::uint16_t b = f32_to_bf16(x[i]);
            if constexpr (std::is_same_v<T, float>) out[i] = bf16_to_f32(b);
            else out[i] = b;
        }
    });
    return out;
}

double seconds_of(const std::function<void()>& fn) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

const Bf16Support& bf16_support() {
    static const Bf16Support support = [] {
        Bf16Support s;
        dnnl::cpu_isa isa = dnnl::get_effective_cpu_isa();
        s.isa = isa_name(isa);
        s.native = isa_includes(isa, dnnl::cpu_isa::avx512_core_bf16) || isa_includes(isa, dnnl::cpu_isa::avx512_core_amx);
        try {
            bf16_product_desc(64, 64, 64);
            s.onednn = true;
        } catch (const dnnl::error&) {
            s.onednn = false;  // no BF16 matmul for this processor: the emulated product stands in
        }
        return s;
    }();
    return support;
}

void force_matmul_path(std::optional<MatmulPath> path) {
    std::lock_guard lock(choice_mutex());
    forced() = path;
}

MatmulPath loading_matmul_path() {
    std::lock_guard lock(choice_mutex());
    if (forced()) return *forced();
    if (auto s = switched()) return *s;
    return chosen().value_or(MatmulPath::F32);
}

MatmulPath choose_matmul_path(std::size_t k, std::size_t n) {
    {
        std::lock_guard lock(choice_mutex());
        if (forced()) return *forced();
        if (auto s = switched()) return *s;
        if (chosen()) return *chosen();
    }
    MatmulPath path = MatmulPath::F32;
    const Bf16Support& support = bf16_support();
    if (support.native && support.onednn && k && n) {
        // A vision block's worth of rows: long enough for the products' steady speed, short
        // against a model load.
        const std::size_t m = 256;
        Tensor w = Tensor::empty({n, k}), x = Tensor::empty({m, k});
        for (std::size_t i = 0; i < w.numel(); ++i) w[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.01f;
        for (std::size_t i = 0; i < x.numel(); ++i) x[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.1f;
        MatmulWeight f32 = MatmulWeight::make(w, MatmulPath::F32), bf16 = MatmulWeight::make(w, MatmulPath::Bf16);
        std::vector<float> y(m * n);
        double t_f32 = seconds_of([&] { f32.product(x.data(), m, y.data()); });
        double t_bf16 = seconds_of([&] { bf16.product(x.data(), m, y.data()); });
        if (t_bf16 < t_f32) path = MatmulPath::Bf16;
    }
    std::lock_guard lock(choice_mutex());
    if (!chosen()) chosen() = path;
    return *chosen();
}

MatmulWeight MatmulWeight::make(const Tensor& weight, MatmulPath path) {
    MatmulWeight w;
    w.path_ = path;
    w.n_ = weight.rank() == 2 ? weight.dim(0) : 0;
    w.k_ = weight.rank() == 2 ? weight.dim(1) : 0;
    if (path == MatmulPath::F32) {
        w.f32_ = weight;
        return w;
    }
    std::size_t count = w.n_ * w.k_;
    std::shared_ptr<std::uint16_t[]> bits(new std::uint16_t[count]);
    const float* src = weight.data();
    std::size_t step = 1 << 15;
    parallel_for((count + step - 1) / step, [&](std::size_t c) {
        std::size_t e = std::min(count, (c + 1) * step);
        for (std::size_t i = c * step; i < e; ++i) bits[i] = f32_to_bf16(src[i]);
    });
    w.bf16_ = std::move(bits);
    return w;
}

void MatmulWeight::product(const float* x, std::size_t m, float* y, const TileEpilogue& epilogue) const {
    const std::size_t n = n_, k = k_;
    if (path_ == MatmulPath::F32) {
        matmul_nt_into(x, m, k, f32_.data(), n, y, epilogue);
        return;
    }
    if (m == 0 || n == 0) return;
    if (bf16_support().onednn && k > 0) {
        std::vector<std::uint16_t> xb = rounded_rows<std::uint16_t>(x, m * k);
        auto pd = bf16_product_desc(m, k, n);
        dnnl::memory src(pd.src_desc(), engine(), xb.data());
        dnnl::memory wei(pd.weights_desc(), engine(), const_cast<std::uint16_t*>(bf16_.get()));
        dnnl::memory dst(pd.dst_desc(), engine(), y);
        dnnl::stream stream(engine());
        omp_set_num_threads(num_threads());
        dnnl::matmul(pd).execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}});
        stream.wait();
        if (epilogue) {
            const std::size_t rows = 64;
            parallel_for((m + rows - 1) / rows,
                         [&](std::size_t b) { epilogue(b * rows, std::min(rows, m - b * rows), 0, n); });
        }
        return;
    }
    // No BF16 matmul here: BF16 operands through the F32 product give what a BF16 product with
    // F32 accumulation computes, up to the order of the sums. Each tile widens only its own
    // weight rows, so the weight stays BF16 in memory.
    std::vector<float> xr = rounded_rows<float>(x, m * k);
    const std::uint16_t* bits = bf16_.get();
    for_each_product_tile(m, n, k, [&](std::size_t r0, std::size_t nr, std::size_t c0, std::size_t nc) {
        thread_local std::vector<float> wide;
        wide.resize(nc * k);
        for (std::size_t i = 0; i < nc * k; ++i) wide[i] = bf16_to_f32(bits[c0 * k + i]);
        gemm(false, true, nr, nc, k, 1.0f, xr.data() + r0 * k, k, wide.data(), k, 0.0f, y + r0 * n + c0, n);
        if (epilogue) epilogue(r0, nr, c0, nc);
    });
}

}  // namespace quillo::nembra_embed
