/*
 * Multiplies rows by a weight matrix in F32 or BF16 and decides which of the two a process uses.
 * choose_matmul_path() settles the path once, by a forced value, a test switch or a probe of
 * accuracy and speed, and keeps the probe's result for later callers. MatmulWeight::make() then
 * stores the weight in that format, and product() follows the format stored. The forced and chosen
 * paths are shared by all threads, and choice_mutex() guards each access to them.
 */
#include "nembra_embed/bf16_matmul.h"

#include <omp.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "quillo/common/diagnostic.h"
#include "quillo/common/test_hooks.h"

namespace quillo::nembra_embed {

std::string_view matmul_path_name(MatmulPath path) { return path == MatmulPath::F32 ? "f32" : "bf16"; }

namespace {

using dnnl_dt = dnnl::memory::data_type;
using dnnl_tag = dnnl::memory::format_tag;

// The descriptors and the memory objects in product() share this one engine, as oneDNN expects of
// objects used together.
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
    // Ordered from the richest set down, since the first match wins. A processor with
    // avx512_core_bf16 also includes avx2 and would be called that if avx2 came first.
    for (auto [value, name] : {std::pair{I::avx512_core_amx, "avx512_core_amx"},
                               std::pair{I::avx512_core_bf16, "avx512_core_bf16"},
                               std::pair{I::avx512_core_vnni, "avx512_core_vnni"}, std::pair{I::avx512_core, "avx512_core"},
                               std::pair{I::avx2_vnni, "avx2_vnni"}, std::pair{I::avx2, "avx2"},
                               std::pair{I::avx, "avx"}, std::pair{I::sse41, "sse41"}})
        if (isa_includes(isa, value)) return name;
    return "generic";
}

// Throws dnnl::error when oneDNN has no such product for this processor; bf16_support() relies on
// that.
dnnl::matmul::primitive_desc bf16_product_desc(std::size_t m, std::size_t k, std::size_t n) {
    auto dim = [](std::size_t v) { return static_cast<dnnl::memory::dim>(v); };
    dnnl::memory::desc src({dim(m), dim(k)}, dnnl_dt::bf16, dnnl_tag::ab);
    // The tag ba describes a k×n matrix whose n columns are each contiguous, which is how an (n,
    // k) weight already lies in memory, so nothing is transposed.
    dnnl::memory::desc wei({dim(k), dim(n)}, dnnl_dt::bf16, dnnl_tag::ba);  // stored (n, k)
    dnnl::memory::desc dst({dim(m), dim(n)}, dnnl_dt::f32, dnnl_tag::ab);
    return dnnl::matmul::primitive_desc(dnnl::matmul::desc(src, wei, dst), engine());
}

// Kept apart from chosen(), so lifting a forced path brings back an earlier probe result.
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

// The variable counts only where test hooks are allowed, and a value other than the two names is
// ignored.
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
    // Chunks of 32,768 values: a count of 100,000 gives 4 chunks, the last with 1,696 values.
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

// Values in [-1, 1) that no layout error can leave unchanged, the same on every run.
Tensor probe_values(Shape shape, std::uint32_t seed) {
    Tensor t = Tensor::empty(std::move(shape));
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < t.numel(); ++i) {
        // The unsigned arithmetic wraps modulo 2^32 by definition, which keeps the sequence
        // identical on every machine.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly. Dividing by 2^23 gives [0, 2), and subtracting 1
        // gives [-1, 1): 4,194,304 becomes -0.5.
        t[i] = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return t;
}

Tensor rounded(const Tensor& t) {
    Tensor out = Tensor::empty(t.shape());
    for (std::size_t i = 0; i < t.numel(); ++i) out[i] = bf16_to_f32(f32_to_bf16(t[i]));
    return out;
}

// max |got − want| / max |want|; infinity when got holds a value that is not a number.
double relative_difference(const std::vector<float>& got, const std::vector<float>& want) {
    // The tiny starting size avoids dividing by zero when every wanted value is 0.
    double diff = 0.0, size = 1e-30;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double d = std::fabs(double(got[i]) - want[i]);
        // The negated comparison is also true for NaN, which a plain d > diff would let pass. Once
        // diff is infinite it stays so.
        if (!(d <= diff)) diff = std::isnan(d) ? INFINITY : d;
        size = std::max(size, std::fabs(double(want[i])));
    }
    return diff / size;
}

double seconds_of(const std::function<void()>& fn) {
    // The fastest of three runs is kept, as interruptions and cold caches only add time.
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
            // Built only to see whether it throws; the descriptor is dropped. A processor may
            // support this product without native BF16 instructions, so the two flags are kept
            // separate.
            bf16_product_desc(64, 64, 64);
            s.onednn = true;
        } catch (const dnnl::error&) {
            s.onednn = false;  // no BF16 matmul for this processor: the emulated product stands in
        }
        return s;
    }();
    return support;
}

// Affects later choices only: a weight already made keeps the path stored in it.
void force_matmul_path(std::optional<MatmulPath> path) {
    std::lock_guard lock(choice_mutex());
    forced() = path;
}

// Same precedence as choose_matmul_path(), but it never starts a probe and answers F32 while
// nothing has been chosen.
MatmulPath loading_matmul_path() {
    std::lock_guard lock(choice_mutex());
    if (forced()) return *forced();
    if (auto s = switched()) return *s;
    return chosen().value_or(MatmulPath::F32);
}

MatmulProbe native_matmul_probe() {
    MatmulProbe probe;
    const Bf16Support& support = bf16_support();
    probe.native = support.native && support.onednn;
    probe.bf16_product = [](const MatmulWeight& w, const float* x, std::size_t m, float* y) { w.product(x, m, y); };
    probe.seconds = [](MatmulPath, const std::function<void()>& fn) { return seconds_of(fn); };
    return probe;
}

MatmulChoice probe_matmul_path(std::size_t k, std::size_t n, const MatmulProbe& probe) {
    // Without native BF16, or with an empty weight, there is nothing to gain from measuring, so
    // the default choice is returned at once.
    if (!probe.native || !k || !n) return {};
    // A vision block's worth of rows: long enough for the products' steady speed, short
    // against a model load.
    const std::size_t m = 256;
    const Tensor w = probe_values({n, k}, 7), x = probe_values({m, k}, 11);
    const MatmulWeight f32 = MatmulWeight::make(w, MatmulPath::F32), bf16 = MatmulWeight::make(w, MatmulPath::Bf16);
    // What a right BF16 product computes: F32 sums of the rounded operands. On the timed rows and
    // on a few, where kernels take their edge paths (a short text, a product's last rows).
    const MatmulWeight exact = MatmulWeight::make(rounded(w), MatmulPath::F32);
    const Tensor xr = rounded(x);
    double off = 0;
    for (std::size_t rows : {m, std::size_t{3}}) {
        std::vector<float> want(rows * n), got(rows * n, 0.0f);
        exact.product(xr.data(), rows, want.data());
        probe.bf16_product(bf16, x.data(), rows, got.data());
        off = std::max(off, relative_difference(got, want));
    }
    std::vector<float> y(m * n);
    const std::string shape = fmt::format("{}x{}x{}", m, k, n);
    // Accuracy is judged before speed, so a fast product with wrong results is never chosen. A NaN
    // among the results has become infinity by now and is refused here.
    if (!(off <= kBf16ProductTolerance)) {
        return {MatmulPath::F32, fmt::format("{}: on the {} probe they differ from F32 by {:.3g} (at most {:.3g} "
                                             "allowed); F32 kept",
                                             kBf16Refused, shape, off, kBf16ProductTolerance)};
    }
    const double t_f32 = probe.seconds(MatmulPath::F32, [&] { f32.product(x.data(), m, y.data()); });
    const double t_bf16 = probe.seconds(MatmulPath::Bf16, [&] { probe.bf16_product(bf16, x.data(), m, y.data()); });
    const std::string timing = fmt::format("{:.3f} ms against F32's {:.3f} ms on the {} probe, results within {:.3g}",
                                           t_bf16 * 1e3, t_f32 * 1e3, shape, off);
    // A tie goes to F32.
    if (t_bf16 < t_f32) return {MatmulPath::Bf16, "BF16 products chosen: " + timing};
    return {MatmulPath::F32, "F32 products kept: BF16 took " + timing};
}

MatmulPath choose_matmul_path(std::size_t k, std::size_t n) {
    {
        std::lock_guard lock(choice_mutex());
        if (forced()) return *forced();
        if (auto s = switched()) return *s;
        if (chosen()) return *chosen();
    }
    // The probe runs without the lock, so other threads can still read the path meanwhile. Two
    // threads may both probe; the first to store its result wins, and the other discards its own
    // and returns the stored one. The k and n of that first probe therefore decide for later
    // weights of other sizes too.
    const MatmulChoice choice = probe_matmul_path(k, n, native_matmul_probe());
    std::lock_guard lock(choice_mutex());
    if (!chosen()) {
        chosen() = choice.path;
        // A refusal is the one outcome to look into; the worker's standard error stays quiet otherwise.
        if (choice.reason.starts_with(kBf16Refused)) native_diagnostic::write_line("Quillo embedding model: {}", choice.reason);
    }
    return *chosen();
}

// A weight that is not a matrix gets n = k = 0. The F32 path keeps the tensor itself, while the
// BF16 path fills its own array at 2 bytes a value instead of 4.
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
    // Left uninitialised, because the chunks below write each element exactly once.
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
    // A k of 0 also goes to the tiled path below, whatever oneDNN supports.
    if (bf16_support().onednn && k > 0) {
        std::vector<std::uint16_t> xb = rounded_rows<std::uint16_t>(x, m * k);
        auto pd = bf16_product_desc(m, k, n);
        // These memory objects only point at the buffers, so xb has to live until the wait below.
        // The const_cast is needed because the constructor takes a mutable pointer; the weights
        // are only an input.
        dnnl::memory src(pd.src_desc(), engine(), xb.data());
        dnnl::memory wei(pd.weights_desc(), engine(), const_cast<std::uint16_t*>(bf16_.get()));
        dnnl::memory dst(pd.dst_desc(), engine(), y);
        dnnl::stream stream(engine());
        // Sets the OpenMP team size for parallel regions this thread starts, so that the product
        // uses num_threads() threads.
        omp_set_num_threads(num_threads());
        dnnl::matmul(pd).execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}});
        // The epilogue works on finished output, so the product must be complete before it starts.
        stream.wait();
        if (epilogue) {
            const std::size_t rows = 64;
            // oneDNN reports no tiles, so the epilogue gets strips of full width: m = 150 gives
            // strips of 64, 64 and 22 rows. Strips run in parallel, so an epilogue must be able to
            // handle separate ranges at the same time.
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
        // Holds just this tile's nc weight rows. The buffer stays with the thread, so its cost is
        // one tile per thread, not an F32 copy of the whole weight.
        wide.resize(nc * k);
        for (std::size_t i = 0; i < nc * k; ++i) wide[i] = bf16_to_f32(bits[c0 * k + i]);
        // The widened rows start at column c0, so they are indexed from 0 while the output is
        // offset by c0. The zero factor means y need not be initialised.
        gemm(false, true, nr, nc, k, 1.0f, xr.data() + r0 * k, k, wide.data(), k, 0.0f, y + r0 * n + c0, n);
        if (epilogue) epilogue(r0, nr, c0, nc);
    });
}

}  // namespace quillo::nembra_embed
