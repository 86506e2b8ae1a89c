// Multiply-accumulate peak of one core: 32-bit float FMA against the 16-bit integer pair
// multiply-add (vpmaddwd then vpaddd), the only 16-bit arithmetic a processor without
// bf16, fp16 or VNNI instructions has. It bounds what a 16-bit model path can gain there.
#include <immintrin.h>

#include <benchmark/benchmark.h>

namespace {

constexpr int kChains = 12;  // enough independent chains to hide the latency of both forms
constexpr long kSteps = 1 << 20;

__attribute__((target("avx512f"))) float fma_chains(float seed) {
    __m512 acc[kChains];
    const __m512 m = _mm512_set1_ps(1.0001f), a = _mm512_set1_ps(0.9999f);
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(seed + static_cast<float>(i));
    for (long n = 0; n < kSteps; ++n) {
#pragma GCC unroll 12
        for (int i = 0; i < kChains; ++i) acc[i] = _mm512_fmadd_ps(acc[i], m, a);
    }
    float sum = 0;
    for (int i = 0; i < kChains; ++i) sum += _mm512_reduce_add_ps(acc[i]);
    return sum;
}

__attribute__((target("avx512f,avx512bw"))) int madd_chains(int seed) {
    __m512i acc[kChains];
    const __m512i m = _mm512_set1_epi16(3);
    for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_epi32(seed + i);
    for (long n = 0; n < kSteps; ++n) {
#pragma GCC unroll 12
        // The product depends on the accumulator, so it cannot be hoisted out of the loop.
        for (int i = 0; i < kChains; ++i) acc[i] = _mm512_add_epi32(acc[i], _mm512_madd_epi16(acc[i], m));
    }
    int sum = 0;
    for (int i = 0; i < kChains; ++i) sum += _mm512_reduce_add_epi32(acc[i]);
    return sum;
}

void BM_F32Fma(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx512f")) return state.SkipWithError("no AVX-512");
    float seed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(seed);
        benchmark::DoNotOptimize(fma_chains(seed));
    }
    state.counters["GMAC_per_s"] = benchmark::Counter(double(kSteps) * kChains * 16 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Int16MaddAdd(benchmark::State& state) {
    if (!__builtin_cpu_supports("avx512bw")) return state.SkipWithError("no AVX-512 BW");
    int seed = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(seed);
        benchmark::DoNotOptimize(madd_chains(seed));
    }
    state.counters["GMAC_per_s"] = benchmark::Counter(double(kSteps) * kChains * 32 * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_F32Fma)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Int16MaddAdd)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
