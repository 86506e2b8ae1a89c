// Screenshot search over 10,000 indexed screenshots (generated rows with recognised text and
// 1,024-value vectors, and their image files): a phrase, an all-words and a meaning query with
// the query vector cached, and browsing. The peer is the smallest text search SQLite itself can
// run over the same table: one LIKE scan of the lower-cased name and text.
//
// Each case runs as 100 single-iteration repetitions; read the median and p95 rows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "search_bench_support.h"

#include "search/screenshot_search.h"

namespace {

namespace fs = std::filesystem;
namespace search = quillo::desktop::screenshot_search;
namespace store = quillo::desktop::screenshot_search_store;
using quillo::Result;

constexpr int kRows = 10'000;
#ifndef QUILLO_BENCH_REPETITIONS
// Can be set from the build for a shorter run; with few repetitions the p95 row rests on very few
// samples.
#define QUILLO_BENCH_REPETITIONS 100
#endif
constexpr int kWordsPerRow = 60;

using quillo::bench::vocabulary;
using quillo::bench::p95;

// Normally distributed values divided by their length give a vector of length 1 in a random
// direction. For example, (3, 4) has n = 25 and becomes (0.6, 0.8). The generator is passed by
// reference, so successive calls give different vectors.
std::vector<float> random_unit(std::mt19937& rng) {
    std::normal_distribution<float> d;
    std::vector<float> v(store::kVectorValues);
    float n = 0;
    for (auto& x : v) {
        x = d(rng);
        n += x * x;
    }
    for (auto& x : v) x /= std::sqrt(n);
    return v;
}

// Answers at once with one fixed vector, so no model or worker process takes part in the timings.
// Each query text gets the same vector, so the wording has no influence on the meaning scores.
class Embeddings final : public quillo::desktop::screenshot_embeddings::EmbeddingService {
public:
    // Set once before the search object is created and only read afterwards.
    std::vector<float> query;
    Result<quillo::desktop::screenshot_embeddings::EmbeddingModelStatus> model_status() override {
        quillo::desktop::screenshot_embeddings::EmbeddingModelStatus s;
        s.ready = true;
        return s;
    }
    quillo::Status prepare_model(const std::atomic<bool>&) override { return {}; }
    Result<std::vector<float>> embed_image(const std::string&, const std::atomic<bool>&) override { return query; }
    Result<std::vector<float>> embed_query(const std::string&, const std::atomic<bool>&) override { return query; }
    void release_worker() override {}
};

// Fills the table, commits it, and only then opens the search object and the peer connection on
// the same database file.
struct Library {
    fs::path home;
    std::unique_ptr<search::ScreenshotSearch> search;
    sqlite3* peer = nullptr;

    Library() {
        char tmpl[] = "/tmp/quillo-search-bench-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        // Must stay in step with data_folder below, which returns the "Quillo" part of this path,
        // and with the folder in scan_only.
        const fs::path folder = home / "data" / "Quillo" / "Screenshots" / "Library";
        auto library = store::ScreenshotLibrary::open(folder).value();
        // The fixed seed repeats the same texts and vectors in each run. Both draw from this one
        // generator, so an extra draw anywhere changes everything generated after it.
        std::mt19937 rng(11);
        std::uniform_int_distribution<std::size_t> pick(0, vocabulary().size() - 1);
        // One transaction holds all the inserts; without it SQLite would commit each of the 10,000
        // rows separately.
        sqlite3_exec(library.connection(), "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(library.connection(),
                           "INSERT INTO screenshots (id, name, created_at, bytes, fingerprint, text, vector, model)"
                           " VALUES (?1, ?2, ?3, 1000, 'f', ?4, ?5, ?6)",
                           -1, &insert, nullptr);
        // These eight bytes are just the PNG signature: the image files exist but hold no picture.
        const std::string png = "\x89PNG\r\n\x1a\n";
        for (int i = 0; i < kRows; ++i) {
            std::string id = "sht_";
            // Writes i in base 26 with the lowest digit first, so i = 27 starts with "bb" and the
            // rest is 'a'. Ids stay unique because 26 cubed is 17,576, more than kRows.
            for (int k = 0, n = i; k < 16; ++k, n /= 26) id += static_cast<char>('a' + n % 26);
            std::string text;
            for (int w = 0; w < kWordsPerRow; ++w) text += (w ? " " : "") + vocabulary()[pick(rng)];
            // One row in a hundred holds the phrase, one in fifty both words apart.
            if (i % 100 == 0) text += " quarterly revenue";
            // The two conditions never meet in one row: this one picks i = 1, 51, 101 and so on,
            // 200 rows in all, against 100 rows with the phrase.
            if (i % 50 == 1) text += " revenue and the quarterly";
            // Row 3700 becomes 2026-01-02T13:40:42. The hour wraps every 1,440 rows while the day
            // changes every 3,600, so insertion order is not date order. No two rows share a time.
            std::string created = fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}.000Z", 1 + i / 3600 % 28, i / 60 % 24,
                                              i % 60, i % 59);
            auto blob = store::vector_blob(random_unit(rng)).blob.value();
            std::string name = "Screenshot " + id + ".png";
            // SQLITE_TRANSIENT makes SQLite copy the value during the call, since these strings
            // and the blob are local to one round.
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, created.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 4, text.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_blob(insert, 5, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            // The model name outlives the statement, so no copy is needed. The length -1 makes
            // SQLite read up to a terminating zero.
            sqlite3_bind_text(insert, 6, store::kModelName.data(), -1, SQLITE_STATIC);
            sqlite3_step(insert);
            // Makes the statement ready for the next row. Old bindings survive a reset, but all
            // six are bound again each round.
            sqlite3_reset(insert);
            std::ofstream(folder / "images" / (id + ".png")) << png;
        }
        sqlite3_finalize(insert);
        // Must come before the connections below are used, as they cannot see uncommitted rows.
        sqlite3_exec(library.connection(), "COMMIT", nullptr, nullptr, nullptr);

        auto embeddings = std::make_shared<Embeddings>();
        embeddings->query = random_unit(rng);
        search::Dependencies d;
        // Captures this, so a Library must stay at one address; the static in library() does.
        d.data_folder = [this]() -> Result<fs::path> { return home / "data" / "Quillo"; };
        d.read_settings = [] { return Result<search::SearchSettings>(search::SearchSettings{true, std::nullopt}); };
        d.embeddings = embeddings;
        // The member and the namespace share a name; before "::" the compiler considers only
        // namespaces and types, so this finds the namespace.
        search = std::make_unique<search::ScreenshotSearch>(std::move(d));
        sqlite3_open_v2((folder / "search.sqlite3").c_str(), &peer, SQLITE_OPEN_READONLY, nullptr);
    }
    ~Library() {
        sqlite3_close_v2(peer);
        fs::remove_all(home);
    }
};

// Built on first use and shared by all cases. Each case calls this before its timed loop, which
// keeps the long setup out of the measurements.
Library& library() {
    static Library l;
    return l;
}


// Asks for the first 50 results, while the counter shows the total of the last successful search.
void run_search(benchmark::State& state, const char* query) {
    auto& l = library();
    (void)l.search->search(query, 50, 0);  // the query vector is cached from here on
    std::uint32_t total = 0;
    for (auto _ : state) {
        auto r = l.search->search(query, 50, 0);
        if (!r) state.SkipWithError(r.error().message.c_str());
        else total = r->total;
    }
    state.counters["matches"] = total;
}

// The pattern must be lower case, like the text it is compared with, and must bring its own %
// signs. It is bound without a copy, so it has to outlive the loop.
void peer_like(benchmark::State& state, const char* pattern) {
    auto& l = library();
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(l.peer,
                       "SELECT id FROM screenshots WHERE deleted = 0 AND lower(name || char(10) || COALESCE(text, ''))"
                       " LIKE ?1 ORDER BY created_at DESC, id DESC LIMIT 50",
                       -1, &q, nullptr);
    for (auto _ : state) {
        sqlite3_bind_text(q, 1, pattern, -1, SQLITE_STATIC);
        int n = 0;
        while (sqlite3_step(q) == SQLITE_ROW) ++n;
        // A statement that has been stepped must be reset before the next round can bind to it
        // again.
        sqlite3_reset(q);
        benchmark::DoNotOptimize(n);
    }
    sqlite3_finalize(q);
}

// The floor: one scan of every row with its vector, doing nothing with them.
void scan_only(benchmark::State& state, bool vectors) {
    auto& l = library();
    const fs::path folder = l.home / "data" / "Quillo" / "Screenshots" / "Library";
    for (auto _ : state) {
        // Opening the library is inside the timed loop, so this floor includes it.
        auto library = store::ScreenshotLibrary::open_existing(folder).value().value();
        std::size_t n = 0;
        (void)library.scan(vectors, [&](const store::RowView& r) { n += r.text.size(); }, false);
        benchmark::DoNotOptimize(n);
    }
}

// The variable arguments carry the case name followed by the values for the function. Only
// aggregate rows are printed, with p95 added to the library's own statistics.
#define SEARCH_CASE(name, ...)                                                                   \
    BENCHMARK_CAPTURE(name, __VA_ARGS__)                                                         \
        ->Unit(benchmark::kMillisecond)                                                          \
        ->Iterations(1)                                                                          \
        ->Repetitions(QUILLO_BENCH_REPETITIONS)                                                                       \
        ->ReportAggregatesOnly(true)                                                             \
        ->ComputeStatistics("p95", p95)

SEARCH_CASE(run_search, phrase, "quarterly revenue");
// The reversed order matches neither planted text as a phrase, though both contain the two words.
SEARCH_CASE(run_search, words, "revenue quarterly");
SEARCH_CASE(run_search, meaning, "zzzz qqqq");
SEARCH_CASE(run_search, browse, "");
SEARCH_CASE(scan_only, with_vectors, true);
SEARCH_CASE(scan_only, without_vectors, false);
// Looks for the same phrase as the run_search phrase case, so those two rows can be compared
// directly.
SEARCH_CASE(peer_like, sqlite_like_phrase, "%quarterly revenue%");

}  // namespace
