// Stitching time per 1920x1080 frame on one core. The budget is 10 ms per frame, so that a 30 fps
// session keeps up on a 2-core machine with room for the capture itself. The peer is one plain copy
// of the same frame, the least any per-frame work costs. The "PlainScoring" runs stitch with the plain
// scoring and kernels, which give the same image: what the faster forms save.
//
// Every merged frame appends fresh rows to the image, and the first write to fresh memory costs a
// page fault per 4 KiB. The "Warm" runs keep freed memory in the heap (and restart the capture every
// 100 frames) so that they measure the stitching itself; the plain runs include the faults as a
// new session meets them.
//
//   bench_scrolling_stitcher --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//
// and read the "_min" rows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "scrolling/scrolling-shift-scoring.h"
#include "scrolling/scrolling-stitcher.h"
#include "tests/support/scrolling_page.h"

namespace {

using quillo::capture::ScrollingStitcher;

// The machine is shared: the fastest repetition is the one least disturbed by other work.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
using quillo::capture::scrolling_fixture::PageLayout;
using quillo::capture::scrolling_fixture::ScrollingPage;

constexpr int kWidth = 1920, kHeight = 1080;

PageLayout fullHdPage() {
    PageLayout layout;
    layout.width = kWidth;
    layout.height = kHeight;
    layout.headerRows = 64;
    layout.footerRows = 40;
    layout.sidebarWidth = 240;
    layout.pageRows = 30000;
    return layout;
}

// Keeps freed memory in the heap for the lifetime of one benchmark.
struct WarmHeap {
    explicit WarmHeap(bool on) : on(on) {
        if (!on) return;
        mallopt(M_MMAP_THRESHOLD, 512 << 20);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        // Fault in more than one capture uses (its image, frames and tails) before timing starts, so
        // that a short run is not all first touches.
        const std::size_t bytes = std::size_t{400} << 20;
        if (void* p = std::malloc(bytes)) {
            std::memset(p, 1, bytes);
            benchmark::DoNotOptimize(p);
            std::free(p);
        }
    }
    ~WarmHeap() {
        if (!on) return;
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
        malloc_trim(0);
    }
    bool on;
};

// The plain scoring and kernels for the lifetime of one benchmark.
struct PlainForms {
    explicit PlainForms(bool on) : on(on), initial(quillo::capture::scrollingVectorKernels()) {
        if (on) quillo::capture::setScrollingVectorKernels(false);
    }
    ~PlainForms() { quillo::capture::setScrollingVectorKernels(initial); }
    bool on, initial;
};

// Frames at offsets 0, step, 2 step, ... (or alternating far jumps); each measured add covers one frame.
void runScroll(benchmark::State& state, int step, bool jumps, bool warm, bool plain = false) {
    const WarmHeap heap(warm);
    const PlainForms forms(plain);
    const ScrollingPage page(fullHdPage());
    std::unique_ptr<ScrollingStitcher> stitcher;
    int offset = 0, index = 0;
    const int restartAfter = warm ? 100 : 1 << 30;
    for (auto _ : state) {
        state.PauseTiming();
        if (!stitcher || index >= restartAfter || offset + 3 * step > page.maxOffset() ||
            offset + kHeight + 3 * step >= stitcher->heightLimit()) {
            stitcher = std::make_unique<ScrollingStitcher>(kWidth, kHeight);
            stitcher->setStraightforwardSearch(plain);
            offset = 0;
            index = 0;
            const auto first = page.renderFrame(0);
            if (!stitcher->add(page.view(first))) state.SkipWithError("first frame failed");
        }
        // Jumps: a long scroll, then short ones, so the previous shift rarely predicts the next.
        offset += jumps && index % 2 == 0 ? 3 * step : step;
        ++index;
        const auto frame = page.renderFrame(offset, index % 2 == 0);
        state.ResumeTiming();
        auto changed = stitcher->add(page.view(frame));
        benchmark::DoNotOptimize(changed);
        if (!changed || stitcher->position() != offset) state.SkipWithError("lost track of the page");
    }
    state.SetItemsProcessed(state.iterations());
}

// 40 rows per frame: about 1,200 rows a second at 30 fps, brisk reading.
void BM_StitchSteadyScroll(benchmark::State& state) { runScroll(state, 40, false, false); }
BENCHMARK(BM_StitchSteadyScroll)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
void BM_StitchSteadyScrollWarm(benchmark::State& state) { runScroll(state, 40, false, true); }
BENCHMARK(BM_StitchSteadyScrollWarm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// 240 rows per frame: flinging through the page.
void BM_StitchFastScroll(benchmark::State& state) { runScroll(state, 240, false, false); }
BENCHMARK(BM_StitchFastScroll)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
void BM_StitchFastScrollWarm(benchmark::State& state) { runScroll(state, 240, false, true); }
BENCHMARK(BM_StitchFastScrollWarm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// Every other frame jumps three times as far, out of reach of the search near the previous shift.
void BM_StitchJumpsWarm(benchmark::State& state) { runScroll(state, 150, true, true); }
BENCHMARK(BM_StitchJumpsWarm)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_StitchSteadyScrollWarmPlainScoring(benchmark::State& state) { runScroll(state, 40, false, true, true); }
BENCHMARK(BM_StitchSteadyScrollWarmPlainScoring)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
void BM_StitchFastScrollWarmPlainScoring(benchmark::State& state) { runScroll(state, 240, false, true, true); }
BENCHMARK(BM_StitchFastScrollWarmPlainScoring)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
void BM_StitchJumpsWarmPlainScoring(benchmark::State& state) { runScroll(state, 150, true, true, true); }
BENCHMARK(BM_StitchJumpsWarmPlainScoring)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// A pause: the frame equals the reference except for the blinking caret.
void BM_StitchPause(benchmark::State& state) {
    const ScrollingPage page(fullHdPage());
    ScrollingStitcher stitcher(kWidth, kHeight);
    const auto off = page.renderFrame(500, false), on = page.renderFrame(500, true);
    (void)stitcher.add(page.view(off));
    bool blink = false;
    for (auto _ : state) {
        blink = !blink;
        auto changed = stitcher.add(page.view(blink ? on : off));
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StitchPause)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// Frames that match nothing: the full search runs and gives up.
void BM_StitchNoise(benchmark::State& state) {
    const ScrollingPage page(fullHdPage());
    ScrollingStitcher stitcher(kWidth, kHeight);
    const auto first = page.renderFrame(0);
    (void)stitcher.add(page.view(first));
    std::mt19937 random(5);
    std::vector<std::vector<std::uint8_t>> noise(2, std::vector<std::uint8_t>(4ULL * kWidth * kHeight));
    for (auto& frame : noise)
        for (auto& v : frame) v = static_cast<std::uint8_t>(random());
    int i = 0;
    for (auto _ : state) {
        auto changed = stitcher.add(page.view(noise[i++ % 2]));
        benchmark::DoNotOptimize(changed);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StitchNoise)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The progress preview of a long capture: 400 x 600 from the bottom of the image.
void BM_StitchPreview(benchmark::State& state) {
    const ScrollingPage page(fullHdPage());
    ScrollingStitcher stitcher(kWidth, kHeight);
    for (int offset = 0; offset <= 6000; offset += 300) {
        const auto frame = page.renderFrame(offset);
        (void)stitcher.add(page.view(frame));
    }
    for (auto _ : state) {
        auto preview = stitcher.makePreview(400, 600);
        benchmark::DoNotOptimize(preview);
    }
}
BENCHMARK(BM_StitchPreview)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// Peer: one copy of a 1920x1080 BGRA frame.
void BM_CopyFramePeer(benchmark::State& state) {
    std::vector<std::uint8_t> src(4ULL * kWidth * kHeight, 7), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyFramePeer)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

}  // namespace
