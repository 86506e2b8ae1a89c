// A light async command's round trip (read_debug_logs: a page call through the real command
// table and task runtime to its answer, with its file read on the blocking pool), idle and with
// eight long waits in flight: two each of a video chooser, a recording's save dialog, the
// screenshot folder chooser and the zoom editor's save dialog, all left open on the headless
// shell. Rounds alternate the two states, so a machine whose load drifts weighs on both alike.
// Counters: p50 and p95 in microseconds for each state, and the p95 with waits over the idle p95.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/command_harness.h"
#include "quillo/build_settings.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using quillo::desktop::command_table::CommandHarness;
namespace shell = quillo::shell;

constexpr int kRounds = 6;
constexpr int kCallsPerRound = 300;
const std::string kBase(quillo::build_settings::product_web_origin);

struct World : CommandHarness {
    World()
        : CommandHarness([](shell::HeadlessBackend& b) {
              b.hold_dialogs = true;
              b.has_save_dialog = true;
          }) {}
    ~World() { cancel_held_dialogs(); }
    std::vector<std::shared_future<shell::CommandResult>> start_waits() {
        std::vector<std::shared_future<shell::CommandResult>> waits;
        for (int i = 0; i < 2; ++i) {
            waits.push_back(call("upload_video", {{"request", {{"apiBaseUrl", kBase}, {"accessKey", "qk_1"}}}}));
            waits.push_back(call("save_recording_video",
                                 {{"request", {{"apiBaseUrl", kBase}, {"accessKey", "qk_1"}, {"recordingId", "rec_1"}}}}));
            waits.push_back(call("choose_screenshot_folder"));
            waits.push_back(call("zoom_choose_save_destination", {{"recordingId", "rec_2"}, {"format", "mp4"}}));
        }
        return waits;
    }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void BM_LightCommandRoundTrip(benchmark::State& state) {
    char tmpl[] = "/tmp/quillo-command-waits-bench-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"})
        ::setenv(name, root.c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    std::vector<double> idle, waiting;
    bool starved = false;
    for (auto _ : state) {
        World world;
        if (!world.app) {
            state.SkipWithError("the program could not be built");
            break;
        }
        auto measure = [&](std::vector<double>& into) {
            for (int i = 0; i < kCallsPerRound && !starved; ++i) {
                const auto t0 = std::chrono::steady_clock::now();
                auto answer = world.call("read_debug_logs");
                if (answer.wait_for(10s) != std::future_status::ready) starved = true;
                into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            }
        };
        for (int round = 0; round < kRounds && !starved; ++round) {
            measure(idle);
            auto waits = world.start_waits();
            if (!world.pump_until([&] { return world.backend.held_dialogs().size() == waits.size(); })) {
                state.SkipWithError("the eight dialogs did not open");
                break;
            }
            measure(waiting);
            world.cancel_held_dialogs();
            world.pump_until([&] {
                return std::all_of(waits.begin(), waits.end(), [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
            });
        }
    }
    if (starved) state.SkipWithError("the light command got no answer within 10 s while the waits were in flight");
    state.counters["idle_p50_us"] = percentile(idle, 0.50);
    state.counters["idle_p95_us"] = percentile(idle, 0.95);
    state.counters["waits_p50_us"] = percentile(waiting, 0.50);
    state.counters["waits_p95_us"] = percentile(waiting, 0.95);
    state.counters["p95_waits_over_idle"] = percentile(waiting, 0.95) / std::max(1e-9, percentile(idle, 0.95));
    state.counters["calls_each"] = static_cast<double>(idle.size());
    fs::remove_all(root);
}
BENCHMARK(BM_LightCommandRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
