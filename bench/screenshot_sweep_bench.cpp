// Reserving a capture's temporary PNG, which sweeps its folder when it is due: with the folder
// empty, with 1,000 recent screenshots in it, and with 1,000 old ones that the library cannot
// keep yet (so they stay); and the full sweep of 1,000 files on its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "screenshots/screenshot_files.h"

namespace {

namespace fs = std::filesystem;
namespace shots = quillo::desktop::screenshot;

struct RefusingLibrary final : shots::LibraryKeeper {
    quillo::Result<bool> indexing_is_running() override { return true; }
    quillo::Status keep(std::string_view, std::string_view, const fs::path&) override { return quillo::fail("busy"); }
};

// A private data folder whose temporary folder holds count screenshots of the given age.
fs::path prepare(int count, std::chrono::hours age) {
    char tmpl[] = "/tmp/quillo-sweep-bench-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    ::setenv("HOME", root.c_str(), 1);
    fs::path dir = root / "Quillo/Screenshots/Temporary";
    fs::create_directories(dir);
    const auto when = fs::file_time_type::clock::now() - age;
    for (int i = 0; i < count; ++i) {
        std::string letters(16, 'a');
        for (int k = 0, n = i; k < 16 && n; ++k, n /= 26) letters[15 - k] = char('a' + n % 26);
        fs::path p = dir / fmt::format("sht_{}.png", letters);
        std::ofstream(p) << "PNG";
        fs::last_write_time(p, when);
    }
    return root;
}

void reserve(benchmark::State& state, int count, std::chrono::hours age, shots::LibraryKeeper* library) {
    const fs::path root = prepare(count, age);
    const shots::SweepContext sweep{&quillo::system_clock(), library};
    for (auto _ : state) {
        auto path = shots::temp_screenshot_path("sht_zzzzzzzzzzzzzzzz", sweep);
        if (!path) state.SkipWithError(path.error().message.c_str());
        state.PauseTiming();
        ::unlink(path->c_str());
        state.ResumeTiming();
    }
    fs::remove_all(root);
}

void BM_ReserveInEmptyFolder(benchmark::State& state) { reserve(state, 0, std::chrono::hours(0), nullptr); }
void BM_ReserveWith1000RecentScreenshots(benchmark::State& state) {
    reserve(state, 1000, std::chrono::hours(1), nullptr);
}
void BM_ReserveWith1000OldScreenshotsKeptBack(benchmark::State& state) {
    RefusingLibrary library;
    reserve(state, 1000, std::chrono::hours(48), &library);
}

// The sweep a reservation runs when the folder is due (the first capture of a run, or once a
// file has turned old): every candidate is looked at.
void BM_FullSweepOf1000RecentScreenshots(benchmark::State& state) {
    const fs::path root = prepare(1000, std::chrono::hours(1));
    const fs::path dir = root / "Quillo/Screenshots/Temporary";
    for (auto _ : state) shots::cleanup_old_temp_screenshots(dir, {});
    fs::remove_all(root);
}

// A reservation that finds its folder due (clock moved past the retry time each round) and
// hands the sweep of 1,000 kept-back files to other work instead of waiting for it.
void BM_ReserveWhenDueWithTheSweepDeferred(benchmark::State& state) {
    const fs::path root = prepare(1000, std::chrono::hours(48));
    RefusingLibrary library;
    quillo::ManualClock clock(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    std::vector<std::function<void()>> deferred;
    shots::SweepContext sweep{&clock, &library, [&](std::function<void()> fn) { deferred.push_back(std::move(fn)); }};
    for (auto _ : state) {
        clock.advance(shots::kSweepRetry + std::chrono::seconds(1));
        auto path = shots::temp_screenshot_path("sht_zzzzzzzzzzzzzzzz", sweep);
        if (!path) state.SkipWithError(path.error().message.c_str());
        state.PauseTiming();
        ::unlink(path->c_str());
        for (auto& fn : deferred) fn();
        deferred.clear();
        state.ResumeTiming();
    }
    fs::remove_all(root);
}

BENCHMARK(BM_ReserveInEmptyFolder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReserveWith1000RecentScreenshots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReserveWith1000OldScreenshotsKeptBack)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullSweepOf1000RecentScreenshots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReserveWhenDueWithTheSweepDeferred)->Unit(benchmark::kMicrosecond);

}  // namespace
