// Video search over 200 indexed takes of 2, 10 and 60 minutes (generated rows: one frame every
// 5 s, at most 720 per take, each with recognised text; real take folders with a manifest and
// 4-second segments, and the frames' cached files). Cases per length: a phrase query, a query
// that matches nothing, browsing, and the take checks as written (every manifest read and
// hashed and every segment lstat'ed on each search) beside the checks the search makes. The
// peer is a plain SQLite scan of the same frame rows: one LIKE over the lower-cased title and
// text of every frame.
//
// Two cases search the phrase with a ready model: the exact scan, which scores every frame's
// stored vector, and the nearest-neighbour index, which proposes the frames near the query
// and scores only those with the text matches (its memory, size and build time are counters).
// Compare each with the peer and with each other in the same run.
//
// Each case runs as 100 single-iteration repetitions; read the median and p95 rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "search_bench_support.h"

#include "search/embedding_client.h"
#include "search/video_index.h"

namespace {

namespace fs = std::filesystem;
namespace vs = quillo::desktop::video_search;
namespace store = quillo::desktop::video_search_store;
using quillo::Result;

constexpr int kTakes = 200;
constexpr int kWordsPerFrame = 30;
#ifndef QUILLO_BENCH_REPETITIONS
#define QUILLO_BENCH_REPETITIONS 100
#endif

using quillo::bench::vocabulary;
using quillo::bench::p95;

// Off: no model, text matches only. On: a ready model and a query vector, so every frame's
// stored vector is scored too.
bool g_model_ready = false;

class NoModel final : public quillo::desktop::screenshot_embeddings::EmbeddingService {
public:
    Result<quillo::desktop::screenshot_embeddings::EmbeddingModelStatus> model_status() override {
        quillo::desktop::screenshot_embeddings::EmbeddingModelStatus s;
        s.ready = g_model_ready;
        return s;
    }
    quillo::Status prepare_model(const std::atomic<bool>&) override { return {}; }
    Result<std::vector<float>> embed_image(const std::string&, const std::atomic<bool>&) override { return {}; }
    Result<std::vector<float>> embed_query(const std::string&, const std::atomic<bool>&) override { return {}; }
    void release_worker() override {}
};

void touch(const fs::path& p) { std::ofstream(p, std::ios::binary) << 'x'; }

struct Index {
    fs::path home;
    std::unique_ptr<vs::VideoIndex> index;
    std::unique_ptr<vs::VideoIndex> indexed;
    double build_seconds = 0;
    vs::Session session = std::make_shared<std::atomic<bool>>(false);
    sqlite3* peer = nullptr;
    std::vector<std::string> ids;

    explicit Index(int minutes) {
        char tmpl[] = "/tmp/quillo-video-search-bench-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        const fs::path data = home / "data" / "Quillo";
        const fs::path root = data / "VideoSearch";
        const int seconds = minutes * 60;
        const int frames = std::min(720, seconds / 5);
        const int segments = seconds / 4;
        const std::string generation(32, 'a');

        std::mt19937 rng(11);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        std::vector<float> values(quillo::desktop::screenshot_search_store::kVectorValues);
        std::uniform_int_distribution<std::size_t> pick(0, vocabulary().size() - 1);
        std::vector<vs::source::Source> takes;
        const std::atomic<bool> never{false};
        for (int t = 0; t < kTakes; ++t) {
            const std::string id = fmt::format("rec_{:04}", t);
            ids.push_back(id);
            const fs::path take = data / "Recordings" / id;
            fs::create_directories(take / "segments" / "video");
            nlohmann::ordered_json m;
            m["manifestVersion"] = 1;
            m["state"] = "complete";
            m["createdAt"] = fmt::format("2026-01-{:02}T{:02}:00:00.000Z", 1 + t / 24, t % 24);
            m["totalDuration"] = seconds;
            m["initSegmentKey"] = "segments/video/init.mp4";
            m["playlistKey"] = "segments/playlist.m3u8";
            touch(take / "segments/video/init.mp4");
            touch(take / "segments/playlist.m3u8");
            auto list = nlohmann::ordered_json::array();
            for (int s = 0; s < segments; ++s) {
                const std::string key = fmt::format("segments/video/segment_{:03}.m4s", s + 1);
                touch(take / key);
                list.push_back({{"key", key}, {"index", s}, {"duration", 4.0}, {"bytes", 1}});
            }
            m["segments"] = list;
            std::ofstream(take / "manifest.json") << m.dump(2);
            takes.push_back(vs::source::read_source(id, never).value().value());
            const fs::path cache = root / "frames" / store::id_directory(id) / generation;
            fs::create_directories(cache);
            for (int f = 0; f < frames; ++f) touch(cache / fmt::format("frame-{:04}.jpg", f));
        }

        auto library = store::VideoLibrary::open(root).value();
        sqlite3* db = library.connection();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* rec = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO recordings (id, title, created_at, duration, fingerprint, generation) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                           -1, &rec, nullptr);
        sqlite3_stmt* frame = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO frames (recording_id, ordinal, timestamp, file_name, text, model, vector) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           -1, &frame, nullptr);
        for (const auto& s : takes) {
            sqlite3_bind_text(rec, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(rec, 2, s.title.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(rec, 3, s.created_at.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(rec, 4, seconds);
            sqlite3_bind_text(rec, 5, s.fingerprint.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(rec, 6, generation.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(rec);
            sqlite3_reset(rec);
            for (int f = 0; f < frames; ++f) {
                std::string text;
                for (int w = 0; w < kWordsPerFrame; ++w) text += (w ? " " : "") + vocabulary()[pick(rng)];
                // One frame in a hundred shows the phrase.
                if ((f * 7 + s.id.back()) % 100 == 0) text += " Quarterly Revenue";
                const std::string name = fmt::format("frame-{:04}.jpg", f);
                sqlite3_bind_text(frame, 1, s.id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(frame, 2, f);
                sqlite3_bind_double(frame, 3, f * 5.0);
                sqlite3_bind_text(frame, 4, name.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(frame, 5, text.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(frame, 6, store::kModelName.data(), -1, SQLITE_STATIC);
                for (auto& v : values) v = unit(rng);
                const std::string blob = *quillo::desktop::screenshot_search_store::vector_blob(values).blob;
                sqlite3_bind_blob(frame, 7, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
                sqlite3_step(frame);
                sqlite3_reset(frame);
            }
        }
        sqlite3_finalize(rec);
        sqlite3_finalize(frame);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);

        vs::VideoIndexOptions o;
        o.data_folder = [data]() -> Result<fs::path> { return data; };
        o.vector_index = false;
        index = std::make_unique<vs::VideoIndex>(o);
        attach(*index);
        o.vector_index = true;
        // Used at every length here, 2 minutes too (the app scans fewer than 16,384 vectors).
        o.vector_index_options.min_vectors = 1;
        indexed = std::make_unique<vs::VideoIndex>(o);
        attach(*indexed);
        sqlite3_open_v2((root / "search.sqlite3").c_str(), &peer, SQLITE_OPEN_READONLY, nullptr);
    }
    void attach(vs::VideoIndex& to) {
        to.attach({[this]() -> Result<std::optional<vs::Session>> { return std::optional<vs::Session>(session); },
                       [](const std::string&, const std::atomic<bool>&) -> Result<std::vector<float>> {
                           std::vector<float> q(quillo::desktop::screenshot_search_store::kVectorValues);
                           std::mt19937 r(5);
                           std::uniform_real_distribution<float> u(-1.0f, 1.0f);
                           for (auto& v : q) v = u(r);
                           return q;
                       },
                       std::make_shared<NoModel>(), {}});
    }
    // The first meaning search starts the build; wait for it once.
    void build_vector_index() {
        if (build_seconds > 0) return;
        const auto started = std::chrono::steady_clock::now();
        (void)indexed->search_videos("quarterly revenue", 20, 0);
        auto ann = indexed->vector_index();
        if (!ann || !ann->wait_ready(std::chrono::minutes(20))) return;
        build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
    ~Index() {
        sqlite3_close_v2(peer);
        fs::remove_all(home);
    }
};

// One index at a time: the data folder is the process's.
Index& index_of(int minutes) {
    static std::unique_ptr<Index> current;
    static int current_minutes = 0;
    if (!current || current_minutes != minutes) {
        current.reset();
        current = std::make_unique<Index>(minutes);
        current_minutes = minutes;
    }
    return *current;
}


// One warm-up search, then the timed ones; the last answer's number of takes.
std::uint32_t timed_searches(benchmark::State& state, vs::VideoIndex& index, const char* query) {
    (void)index.search_videos(query, 20, 0);
    std::uint32_t total = 0;
    for (auto _ : state) {
        auto r = index.search_videos(query, 20, 0);
        if (!r) state.SkipWithError(r.error().message.c_str());
        else total = r->total;
    }
    return total;
}

void search(benchmark::State& state, const char* query) {
    auto& x = index_of(static_cast<int>(state.range(0)));
    g_model_ready = false;
    const std::uint32_t total = timed_searches(state, *x.index, query);
    state.counters["takes"] = total;
}

// The same phrase with a ready model: text and image meaning for every frame with a vector.
void vector_search(benchmark::State& state, const char* query) {
    auto& x = index_of(static_cast<int>(state.range(0)));
    g_model_ready = true;
    const std::uint32_t total = timed_searches(state, *x.index, query);
    g_model_ready = false;
    state.counters["takes"] = total;
}

// The same phrase with a ready model through the nearest-neighbour index.
void indexed_vector_search(benchmark::State& state, const char* query) {
    auto& x = index_of(static_cast<int>(state.range(0)));
    g_model_ready = true;
    x.build_vector_index();
    auto ann = x.indexed->vector_index();
    if (!ann || !ann->usable()) {
        state.SkipWithError("the vector index did not build");
        g_model_ready = false;
        return;
    }
    const std::uint32_t total = timed_searches(state, *x.indexed, query);
    g_model_ready = false;
    state.counters["takes"] = total;
    state.counters["vectors"] = static_cast<double>(ann->size());
    state.counters["index_mib"] = static_cast<double>(ann->memory_bytes()) / (1 << 20);
    state.counters["build_s"] = x.build_seconds;
}

// What every search would pay for its take checks if each manifest were read and hashed and
// each listed file lstat'ed every time.
void full_take_checks(benchmark::State& state, const char*) {
    auto& x = index_of(static_cast<int>(state.range(0)));
    const std::atomic<bool> never{false};
    for (auto _ : state) {
        for (const auto& id : x.ids) benchmark::DoNotOptimize(vs::source::read_source(id, never));
    }
}

// The checks search makes instead.
void cached_take_checks(benchmark::State& state, const char*) {
    auto& x = index_of(static_cast<int>(state.range(0)));
    const std::atomic<bool> never{false};
    for (const auto& id : x.ids) (void)x.index->sources().read(id, never);
    for (auto _ : state) {
        for (const auto& id : x.ids) benchmark::DoNotOptimize(x.index->sources().read(id, never));
    }
}

void peer_scan(benchmark::State& state, const char*) {
    auto& x = index_of(static_cast<int>(state.range(0)));
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(x.peer,
                       "SELECT f.recording_id, f.timestamp FROM frames f JOIN recordings r ON r.id = f.recording_id "
                       "WHERE r.deleted = 0 AND lower(r.title || char(10) || COALESCE(f.text, '')) LIKE ?1",
                       -1, &q, nullptr);
    for (auto _ : state) {
        sqlite3_bind_text(q, 1, "%quarterly revenue%", -1, SQLITE_STATIC);
        int n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) ++n;
        sqlite3_reset(q);
        benchmark::DoNotOptimize(n);
    }
    sqlite3_finalize(q);
}

// Every case of one take length before the next length, so each index is built once.
#define VIDEO_CASE(minutes, ...)                        \
    BENCHMARK_CAPTURE(__VA_ARGS__)                      \
        ->ArgName("minutes")                            \
        ->Arg(minutes)                                  \
        ->Unit(benchmark::kMillisecond)                 \
        ->Iterations(1)                                 \
        ->Repetitions(QUILLO_BENCH_REPETITIONS)         \
        ->ReportAggregatesOnly(true)                    \
        ->ComputeStatistics("p95", p95)

#define VIDEO_CASES(minutes)                                        \
    VIDEO_CASE(minutes, search, phrase, "quarterly revenue");       \
    VIDEO_CASE(minutes, search, no_match, "zzzz qqqq");             \
    VIDEO_CASE(minutes, search, browse, "");                        \
    VIDEO_CASE(minutes, vector_search, phrase, "quarterly revenue"); \
    VIDEO_CASE(minutes, indexed_vector_search, phrase, "quarterly revenue"); \
    VIDEO_CASE(minutes, full_take_checks, as_written, "");          \
    VIDEO_CASE(minutes, cached_take_checks, kept, "");              \
    VIDEO_CASE(minutes, peer_scan, sqlite_like, "")

VIDEO_CASES(2);
VIDEO_CASES(10);
VIDEO_CASES(60);

}  // namespace
