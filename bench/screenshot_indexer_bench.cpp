// The screenshot indexer end to end: rendered text screenshots imported from the temporary
// folder, recognised by the real capture program (Tesseract) and embedded by the real worker on
// the tiny test model. Reports screenshots per minute and where the time goes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "nembra_embed/assets.h"
#include "quillo/common/paths.h"
#include "search/screenshot_search.h"
#include "support/text_png.h"
#include "search/tests/support/worker_test_pins.h"

namespace {

namespace fs = std::filesystem;
namespace assets = quillo::nembra_embed::assets;
namespace search = quillo::desktop::screenshot_search;
namespace embeddings = quillo::desktop::screenshot_embeddings;
using quillo::Result;
using Clock = std::chrono::steady_clock;

constexpr int kShots = 6;

// One instance gathers the totals of the whole benchmark. The wrappers below hold references to
// it, so it must outlive the search object that owns them. The fields are atomic, so a wrapper may
// add from whichever thread calls it.
struct Timed {
    std::atomic<std::int64_t> text_ns{0}, embed_ns{0};
};

class TimedText final : public quillo::desktop::screenshot::TextRecognizer {
public:
    TimedText(std::shared_ptr<TextRecognizer> inner, Timed& t) : inner_(std::move(inner)), t_(t) {}
    Result<std::string> extract_text(const fs::path& p, const std::atomic<bool>& stop) override {
        auto start = Clock::now();
        auto r = inner_->extract_text(p, stop);
        // Time is added whether or not recognition succeeded, so a failed call still counts. The
        // count is in clock ticks, which the counters at the end read as nanoseconds.
        t_.text_ns += (Clock::now() - start).count();
        return r;
    }

private:
    std::shared_ptr<TextRecognizer> inner_;
    Timed& t_;
};

// Forwards every call to the real client but times embed_image alone. Time spent in prepare_model
// or embed_query therefore shows up in the total and not in embed_ns.
class TimedEmbeddings final : public embeddings::EmbeddingService {
public:
    TimedEmbeddings(std::shared_ptr<embeddings::EmbeddingClient> inner, Timed& t) : inner_(std::move(inner)), t_(t) {}
    Result<embeddings::EmbeddingModelStatus> model_status() override { return inner_->model_status(); }
    quillo::Status prepare_model(const std::atomic<bool>& c) override { return inner_->prepare_model(c); }
    Result<std::vector<float>> embed_image(const std::string& p, const std::atomic<bool>& c) override {
        auto start = Clock::now();
        auto r = inner_->embed_image(p, c);
        t_.embed_ns += (Clock::now() - start).count();
        return r;
    }
    Result<std::vector<float>> embed_query(const std::string& q, const std::atomic<bool>& c) override {
        return inner_->embed_query(q, c);
    }
    void release_worker() override { inner_->release_worker(); }

private:
    std::shared_ptr<embeddings::EmbeddingClient> inner_;
    Timed& t_;
};

// Puts the pinned model files into the folder with a manifest that matches them. Any missing file
// or failed hash ends the run through an exception or value(), so no benchmark starts on a partial
// model.
void install_model(const fs::path& folder) {
    const auto pins = quillo::desktop::testing::worker_test_pins();
    fs::create_directories(folder);
    assets::Manifest manifest{pins.revision, {}};
    std::atomic<bool> cancel{false};
    for (const auto& f : pins.files) {
        fs::copy_file(fs::path(QUILLO_WORKER_MODEL_DIR) / f.name, folder / f.name, fs::copy_options::overwrite_existing);
        // The hash is taken from the copy, so the manifest describes the bytes that the worker
        // will find.
        manifest.files[f.name] = assets::hash_file(folder / f.name, f.name, cancel).value();
    }
    // Written after all the files it lists. The temporary stream closes at the end of this
    // statement, so the manifest is on disk before the function returns.
    std::ofstream(folder / assets::kManifestName) << assets::manifest_text(manifest).value();
}

void index_screenshots(benchmark::State& state) {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quillo-indexer-bench-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    const auto pins = quillo::desktop::testing::worker_test_pins();
    install_model(assets::app_model_dir(assets::kAppName, pins));
    // The capture program answers only a "quillo-desktop" of its own folder.
    const fs::path app = home / "app";
    fs::create_directories(app);
    const fs::path built = QUILLO_APP_DIR;
    // The test parent takes the name the capture program expects and sits beside it;
    // capture.launcher below points at this copy.
    fs::copy_file(QUILLO_CAPTURE_TEST_PARENT, app / "quillo-desktop");
    fs::copy_file(built / "quillo-screenshot", app / "quillo-screenshot");
    fs::copy_file(built / "quillo-capture-media.so", app / "quillo-capture-media.so");

    Timed timed;
    double total_s = 0;
    int shots = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path data = quillo::paths::app_support_dir().value();
        // Each round starts without the screenshots of the round before, so the indexed count read
        // at the end belongs to this round alone.
        fs::remove_all(data / "Screenshots");
        for (int i = 0; i < kShots; ++i) {
            std::string id = "sht_aaaaaaaaaaaaaaa";
            // Only the last letter differs: i = 0 ends in 'a' and i = 5 in 'f'. A kShots above 26
            // would run past 'z'.
            id += static_cast<char>('a' + i);
            fs::create_directories(data / "Screenshots" / "Temporary");
            quillo::test::write_text_png(
                data / "Screenshots" / "Temporary" / ("Screenshot " + id + ".png"),
                {"Quarterly revenue report " + std::to_string(i), "for the benchmark"}, 640, 240);
        }
        quillo::desktop::screenshot::CaptureProgramOptions capture;
        capture.program = app / "quillo-screenshot";
        capture.launcher = app / "quillo-desktop";
        embeddings::ClientOptions o;
        o.worker_program = []() -> Result<fs::path> { return fs::path(QUILLO_WORKER_PROGRAM); };
        o.pins = pins;
        o.model_folder = assets::app_model_dir(assets::kAppName, pins);
        search::Dependencies d;
        d.data_folder = [] { return quillo::paths::app_support_dir(); };
        d.read_settings = [] { return Result<search::SearchSettings>(search::SearchSettings{true, std::nullopt}); };
        d.embeddings = std::make_shared<TimedEmbeddings>(std::make_shared<embeddings::EmbeddingClient>(o), timed);
        d.text = std::make_shared<TimedText>(std::make_shared<quillo::desktop::screenshot::CaptureProgram>(capture), timed);
        search::ScreenshotSearch s(std::move(d));
        state.ResumeTiming();
        auto start = Clock::now();
        s.start_indexing();
        // This pause lies inside the measured span, so its 20 ms count in total_s.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.wait_idle(std::chrono::minutes(10));
        total_s += std::chrono::duration<double>(Clock::now() - start).count();
        auto status = s.search_status();
        // A failed status adds no screenshots, while its time has already been added to total_s.
        shots += status ? static_cast<int>(status->counts.indexed) : 0;
    }
    // Six screenshots in 12 seconds give 6 / 12 * 60 = 30 per minute.
    state.counters["screenshots_per_minute"] = shots / total_s * 60.0;
    // The lower bound of 1 avoids dividing by zero when nothing was indexed.
    state.counters["text_ms_per_shot"] = timed.text_ns / 1e6 / std::max(shots, 1);
    state.counters["embed_ms_per_shot"] = timed.embed_ns / 1e6 / std::max(shots, 1);
    // Three seconds of recognition in a 12 second run give 0.25. If the two stages overlap, their
    // shares can add up to more than 1.
    state.counters["text_share"] = double(timed.text_ns) / (total_s * 1e9);
    state.counters["embed_share"] = double(timed.embed_ns) / (total_s * 1e9);
    fs::remove_all(home);
}

// The benchmark thread mostly waits while the work runs elsewhere, so real time is reported rather
// than its CPU time. One iteration is fixed because each needs a full set of new screenshots.
BENCHMARK(index_screenshots)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
