// Indexing cycles and search over a real library with scripted text and vectors: import from
// both folders, the order of phrase, word and image matches, tombstones that survive re-import,
// the switch turned off mid-cycle, poisoned locks and the bad inputs of the search.
#include <gtest/gtest.h>

#include <cstring>

#include <bit>
#include <cmath>
#include <map>
#include <random>

#include <sqlite3.h>

#include "quillo/common/paths.h"
#include "search/screenshot_search.h"
#include "search/tests/support/search_fixtures.h"
#include "support/temp_home.h"

namespace quillo::desktop::screenshot_search {
namespace {

using namespace std::chrono_literals;
using screenshot_embeddings::EmbeddingModelStatus;
using screenshot_embeddings::Vector;
namespace store = screenshot_search_store;

// These tests take image files from two folders through import, text recognition and vectors to
// ranked results, using a real database and two scripted services. The fakes find their answer by
// the id in the image's file name, so a test decides what each screenshot says and how near it is
// to the query. Indexing runs in the background: a test prepares files, fakes and settings, starts
// the search, waits until it is idle and only then reads status or results. The last tests call
// the scoring, file name and time functions directly.
constexpr const char* kA = "sht_aaaaaaaaaaaaaaaa";
constexpr const char* kB = "sht_bbbbbbbbbbbbbbbb";
constexpr const char* kC = "sht_cccccccccccccccc";
constexpr const char* kD = "sht_dddddddddddddddd";

// Unit vector along axis, tilted towards axis 1 by t.
Vector axis(std::size_t i, float t = 0.0f) {
    Vector v(store::kVectorValues, 0.0f);
    v[i] = 1.0f;
    // Added, not assigned, so that axis(1, t) keeps its own 1. For any other axis the dot product
    // with the default query, axis(1), is exactly t.
    v[1] += t;
    return v;
}

// A path without an id gives an empty string, which the scripted maps do not contain, so the fakes
// answer with their failure.
std::string id_in(const std::string& path) { return id_in_filename(fs::path(path).filename().string()).value_or(""); }

// Stands in for the embedding model: image vectors are looked up by id, and every query gets the
// same vector whatever its words. The counters let a test see how often the search called it.
class FakeEmbeddings final : public screenshot_embeddings::EmbeddingService {
public:
    bool ready = true;
    bool configured = true;  // false: a build without the model's pins
    std::map<std::string, Vector> images;  // by screenshot id
    Vector query = axis(1);
    // Atomic because background indexing may raise them while the test thread reads.
    std::atomic<int> queries{0}, releases{0}, prepares{0};
    bool fail_queries = false;

    Result<EmbeddingModelStatus> model_status() override {
        EmbeddingModelStatus s;
        s.ready = ready;
        s.configured = configured;
        s.total_bytes = 100;
        return s;
    }
    Status prepare_model(const std::atomic<bool>&) override {
        ++prepares;
        // Without the model's pins, preparing succeeds but leaves the model not ready.
        ready = configured;
        return {};
    }
    Result<Vector> embed_image(const std::string& path, const std::atomic<bool>&) override {
        auto it = images.find(id_in(path));
        if (it == images.end()) return fail("no vector");
        return it->second;
    }
    Result<Vector> embed_query(const std::string&, const std::atomic<bool>&) override {
        // Counted before the failure check, so failed queries are included.
        ++queries;
        if (fail_queries) return fail("The embedding worker is busy. Try again shortly.");
        return query;
    }
    void release_worker() override { ++releases; }
};

// Recognises text by looking up the id. An id that is missing from the map is a failure, while an
// empty entry is a success with no text.
class FakeText final : public screenshot::TextRecognizer {
public:
    std::map<std::string, std::string> texts;  // by screenshot id
    std::function<void()> during;
    Result<std::string> extract_text(const fs::path& image, const std::atomic<bool>& stop) override {
        // The hook runs before the stop flag is read, so a test that switches search off inside it
        // sees this same call end as stopped.
        if (during) during();
        if (stop.load()) return fail(std::string(screenshot::kRecognitionStopped));
        auto it = texts.find(id_in(image.string()));
        if (it == texts.end()) return fail("Could not extract text from screenshot.");
        return it->second;
    }
};

// Holds two source folders with four valid screenshots between them, and the fakes that describe
// them. Nothing runs until start is called, so a test can still change settings, texts or vectors
// after SetUp.
class Search : public test::TempHomeTest {
protected:
    fs::path data = paths::app_support_dir().value();
    fs::path temporary = data / "Screenshots" / "Temporary";
    fs::path offline = temp_home_.home() / "Offline";
    // The folder is given with a tilde and has to resolve to the same place as offline above.
    SearchSettings settings{true, "~/Offline"};
    std::shared_ptr<FakeEmbeddings> embeddings = std::make_shared<FakeEmbeddings>();
    std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
    // Declared last and so destroyed first, while the settings its callback reads through this
    // still exist.
    std::unique_ptr<ScreenshotSearch> search;

    void SetUp() override {
        testing::write_bytes(temporary / ("Screenshot 2026 " + std::string(kA) + ".png"), testing::png_header(8, 8));
        testing::write_bytes(offline / ("saved-" + std::string(kB) + ".png"), testing::png_header(8, 8));
        testing::write_bytes(offline / (std::string(kC) + ".png"), testing::png_header(8, 8));
        testing::write_bytes(offline / (std::string(kD) + ".png"), testing::png_header(8, 8));
        // Ignored: an upper-case extension, a name without an id, an id with an upper-case letter.
        testing::write_bytes(temporary / "sht_eeeeeeeeeeeeeeee.PNG", testing::png_header(8, 8));
        testing::write_bytes(temporary / "notes.png", testing::png_header(8, 8));
        testing::write_bytes(temporary / "sht_Ffffffffffffffff.png", testing::png_header(8, 8));
        // For the query "revenue report" A holds the phrase, B both words apart and in the other
        // order, C no text at all and D neither word.
        text->texts = {{kA, "Quarterly Revenue Report"}, {kB, "the report on revenue"}, {kC, ""}, {kD, "unrelated"}};
        // The default query is axis(1). Of these vectors only C has a part along it, so C is the
        // one screenshot found by meaning alone.
        embeddings->images = {{kA, axis(0)}, {kB, axis(2)}, {kC, axis(3, 1.0f)}, {kD, axis(4)}};
    }

    void start() {
        Dependencies d;
        d.data_folder = [] { return paths::app_support_dir(); };
        d.read_settings = [this] { return Result<SearchSettings>(settings); };
        d.embeddings = embeddings;
        d.text = text;
        search = std::make_unique<ScreenshotSearch>(std::move(d));
    }
    void index() {
        search->start_indexing();
        // Gives the background cycle time to begin; without the pause, wait_idle could find the
        // search still idle and return before any work was done.
        std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(search->wait_idle(20s));
    }
    // Keeps the order of the results, so comparing the lists checks the ranking as well as the
    // members.
    std::vector<std::string> ids(const LocalScreenshotSearchResult& r) {
        std::vector<std::string> out;
        for (const auto& s : r.screenshots) out.push_back(s.screenshot_id);
        return out;
    }
};

TEST_F(Search, BothFoldersAreIndexedAndMatchesComeInTheirBands) {
    // The link has a valid id in its name and points to a good image. It is refused, the error is
    // kept in the status, and the four real files are imported regardless.
    fs::create_symlink(temporary / ("Screenshot 2026 " + std::string(kA) + ".png"),
                       temporary / "link sht_gggggggggggggggg.png");
    start();
    index();
    auto status = search->search_status().value();
    EXPECT_TRUE(status.enabled);
    EXPECT_EQ(status.counts, (store::StatusCounts{4, 4, 0, 0}));
    EXPECT_FALSE(status.indexing);
    EXPECT_EQ(status.error, std::string(kImportFailed)) << "the symbolic link was refused";

    // Spaces around the query and its capitals do not matter. A comes first by phrase, B next by
    // words and C last by meaning.
    auto found = search->search("  REVENUE report ", 10, 0).value();
    EXPECT_EQ(ids(found), (std::vector<std::string>{kA, kB, kC}));
    EXPECT_EQ(found.total, 3u);
    EXPECT_EQ(found.indexed, 4u);
    EXPECT_EQ(found.error, std::nullopt);
    EXPECT_TRUE(found.enabled);
    // Differs from the first query only in spaces and case, so the kept vector serves both and the
    // counter stays at 1.
    ASSERT_TRUE(search->search("revenue report", 10, 0));
    EXPECT_EQ(embeddings->queries.load(), 1) << "the same query reuses its vector";
    // Names are searched too (the meaning match of C stays); an empty query lists everything.
    EXPECT_EQ(ids(search->search("saved", 10, 0).value()), (std::vector<std::string>{kB, kC}));
    EXPECT_EQ(embeddings->queries.load(), 2);
    EXPECT_EQ(search->search("", 10, 0)->total, 4u);

    // Delete: a tombstone that a full re-import does not undo.
    ASSERT_TRUE(search->remove_capture(kA));
    // The outer value is the result of the call, the inner one the session, which is absent while
    // search is off.
    auto s = search->session().value().value();
    // Asks for the full import again. A's source file is still in its folder, so only the
    // tombstone keeps it out.
    ASSERT_TRUE(search->request_work(s, RequestedWork::all()));
    ASSERT_TRUE(search->wait_idle(20s));
    EXPECT_EQ(ids(search->search("revenue report", 10, 0).value()), (std::vector<std::string>{kB, kC}));
    EXPECT_EQ(search->capture_path(kA).error().message, store::kNotFound);
    EXPECT_TRUE(fs::exists(temporary / ("Screenshot 2026 " + std::string(kA) + ".png"))) << "the user's file stays";
}

TEST_F(Search, BadSearchInputsGetTheirAnswers) {
    start();
    index();
    // The limit lies between 2,047 and 2,048 bytes.
    EXPECT_EQ(search->search(std::string(2'048, 'q'), 10, 0).error().message, kQueryTooLong);
    EXPECT_TRUE(search->search(std::string(2'047, 'q'), 10, 0));
    EXPECT_TRUE(search->search(std::string(3'000, ' ') + "q", 10, 0)) << "measured after trimming";
    // A limit of 0 is treated as 1, and the total still counts all matches, not just the page.
    auto one = search->search("", 0, 0).value();
    EXPECT_EQ(one.screenshots.size(), 1u);
    EXPECT_EQ(one.total, 4u);
    EXPECT_EQ(search->search("", 1'000, 0)->screenshots.size(), 4u);
    // The offset fits an unsigned 32-bit number but not a signed one. Beyond the end the page is
    // empty and the total is unchanged.
    auto beyond = search->search("", 10, 4'000'000'000u).value();
    EXPECT_TRUE(beyond.screenshots.empty());
    EXPECT_EQ(beyond.total, 4u);
    auto paged = search->search("", 2, 2).value();
    // Browsing lists the newest first and, at equal times, the larger id first. D and C fill the
    // first page, so the second holds B and A.
    EXPECT_EQ(ids(paged), (std::vector<std::string>{kB, kA}));
    for (const char* id : {"sht_short", "SHT_AAAAAAAAAAAAAAAA", "sht_aaaaaaaaaaaaaaaa/../x", ""})
        EXPECT_EQ(search->capture_path(id).error().message, store::kInvalidId) << id;
    EXPECT_EQ(search->remove_capture("nope").error().message, store::kInvalidId);

    // An image search that fails leaves the text matches with a notice.
    embeddings->fail_queries = true;
    // "report" has not been searched before in this test, so no kept vector can hide the failure.
    // Both texts contain it and score the same, so the order falls back to time and id, and C is
    // gone without a query vector.
    auto text_only = search->search("report", 10, 0).value();
    EXPECT_EQ(ids(text_only), (std::vector<std::string>{kB, kA}));
    EXPECT_EQ(text_only.error, std::string(kImageSearchFailed));
}

TEST_F(Search, WithSearchOffOnlyBrowsingWorks) {
    settings.offline_search_enabled = false;
    start();
    EXPECT_FALSE(search->session().value());
    // Succeeds although nothing is stored: retaining while search is off is not an error for the
    // caller.
    ASSERT_TRUE(search->retain_capture({kA, "a.png", "2026-01-01T00:00:00.000Z", temporary / "notes.png"}));
    EXPECT_FALSE(fs::exists(data / "Screenshots" / "Library")) << "nothing retained while off";
    // A query with words also succeeds as a call; that search is off is told in the result's error
    // field.
    auto off = search->search("report", 10, 0).value();
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.error, std::string(kSearchOff));
    auto browse = search->search("", 10, 0).value();
    EXPECT_FALSE(browse.enabled);
    EXPECT_EQ(browse.total, 0u);

    // Switched on: everything is imported and indexed; a capture retained afterwards joins.
    search->set_enabled(true);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(search->wait_idle(20s));
    EXPECT_EQ(search->search_status()->counts.indexed, 4u);
    const fs::path fresh = temporary / "fresh.png";
    testing::write_bytes(fresh, testing::png_header(8, 8));
    text->texts["sht_hhhhhhhhhhhhhhhh"] = "fresh capture";
    embeddings->images["sht_hhhhhhhhhhhhhhhh"] = axis(9);
    // The file's name holds no id, so the folder import cannot pick it up; the id comes with the
    // call. The fakes can still find it, because the library names its copy after the id.
    ASSERT_TRUE(search->retain_capture({"sht_hhhhhhhhhhhhhhhh", "fresh.png", "2027-01-01T00:00:00.000Z", fresh}));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(search->wait_idle(20s));
    // The new capture matches by text. Its vector, axis(9), has nothing in common with the query,
    // and C follows by meaning as before.
    EXPECT_EQ(ids(search->search("fresh", 10, 0).value()), (std::vector<std::string>{"sht_hhhhhhhhhhhhhhhh", kC}));
}

TEST_F(Search, SwitchingOffMidCycleStopsItWithoutAnError) {
    start();
    std::atomic<bool> switched{false};
    text->during = [&] {
        // exchange lets only the first recognition switch search off. The call comes from inside
        // the running cycle, so set_enabled must not wait for that cycle to end.
        if (!switched.exchange(true)) search->set_enabled(false);
    };
    index();
    auto status = search->search_status().value();
    EXPECT_FALSE(status.enabled);
    EXPECT_FALSE(status.indexing);
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_EQ(status.counts.indexed, 0u) << "the interrupted text was not stored";
    // A stopped recognition is not a failed one, so the row is not marked and can be tried again
    // later.
    EXPECT_EQ(status.counts.failed, 0u);
    EXPECT_GE(embeddings->releases.load(), 1) << "the worker is let go once search is off";
    EXPECT_EQ(search->search("report", 10, 0)->error, std::string(kSearchOff));
}

TEST_F(Search, ModelSetupRunsWhenTheModelIsNotReady) {
    embeddings->ready = false;
    start();
    index();
    EXPECT_EQ(embeddings->prepares.load(), 1);
    EXPECT_EQ(search->search_status()->counts.indexed, 4u);
}

// A build without the model makes no vectors: its status counts what text search has, and no
// screenshot waits for a vector that will never come.
TEST_F(Search, WithoutTheModelTheCountsAreThoseOfTextSearch) {
    embeddings->ready = false;
    embeddings->configured = false;
    // D's text now fails, giving three finished, four in all, none waiting and one failed. C's
    // empty text counts as finished.
    text->texts.erase(kD);
    start();
    index();
    auto status = search->search_status().value();
    EXPECT_EQ(status.counts, (store::StatusCounts{3, 4, 0, 1}));
    EXPECT_EQ(status.error, std::string(kOneFailed));
    EXPECT_FALSE(status.indexing);
}

TEST_F(Search, PoisonedLocksAreReportedAsUnavailable) {
    start();
    index();
    // The locks are poisoned from the narrowest effect to the widest. Without the query cache a
    // search still succeeds with its text matches; without the library lock it fails altogether.
    search->query_cache().poison_for_test();
    EXPECT_EQ(search->search("report", 10, 0)->error, std::string(kImageSearchFailed));
    search->library_lock().poison_for_test();
    EXPECT_EQ(search->search("report", 10, 0).error().message, kLibraryUnavailable);
    EXPECT_EQ(search->capture_path(kA).error().message, kLibraryUnavailable);
    EXPECT_EQ(search->search_status().error().message, kLibraryUnavailable);
    search->control().poison_for_test();
    EXPECT_EQ(search->session().error().message, kControlUnavailable);
    // The library lock is poisoned too by now, so this answer shows that the control lock is taken
    // first.
    EXPECT_EQ(search->retain_capture({kA, "a", "t", temporary / "notes.png"}).error().message, kControlUnavailable);
}

TEST_F(Search, ScoresInBatchesEqualTheScoringRule) {
    // More rows than one batch, random vectors, a few exact text matches.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    auto random_vector = [&] {
        Vector v(store::kVectorValues);
        for (auto& x : v) x = normal(rng);
        return v;
    };
    embeddings->query = random_vector();
    for (auto& x : embeddings->query) x += 3.0f;  // a shared direction, so that many rows match by meaning
    // Twenty-one rows join the four from SetUp. Numbers 0, 5, 10, 15 and 20 hold the phrase, 7 and
    // 14 only the words, and the rest can match by meaning alone.
    for (int i = 0; i < 21; ++i) {
        std::string id = "sht_" + std::string(15, 'p') + static_cast<char>('a' + i);
        testing::write_bytes(offline / (id + ".png"), testing::png_header(8, 8));
        text->texts[id] = i % 5 == 0 ? "alpha beta" : (i % 7 == 0 ? "beta then alpha" : "gamma");
        Vector v = random_vector();
        // The shift of 0 to 3 turns rows towards the query by different amounts. Every fourth row
        // gets none and shares no direction with it.
        for (auto& x : v) x += static_cast<float>(i % 4);
        embeddings->images[id] = v;
    }
    start();
    index();
    auto rows = store::ScreenshotLibrary::open(data / "Screenshots" / "Library").value().rows(true).value();
    struct Expected {
        float score;
        std::string created, id;
    };
    std::vector<Expected> expected;
    for (const auto& row : rows.rows) {
        // The expected list scores one row at a time with the plain rule, and rows without a score
        // drop out. The search has to reach the same order with its batches.
        if (auto score = search_score(row.search_text, rows.vector(row), "alpha beta", &embeddings->query))
            expected.push_back({*score, row.screenshot.created_at, row.screenshot.screenshot_id});
    }
    std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.created != b.created) return a.created > b.created;
        return a.id > b.id;
    });
    std::vector<std::string> want;
    for (const auto& e : expected) want.push_back(e.id);
    // Seven rows match by text, so more than eight proves that matches by meaning take part in the
    // comparison.
    ASSERT_GT(want.size(), 8u);
    EXPECT_EQ(ids(search->search("alpha beta", 100, 0).value()), want);

    // Sums worked out by the caller in index order give the rule's score, rows without a
    // vector included.
    const PreparedQuery prepared = prepare_query("alpha beta", &embeddings->query);
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const auto& row = rows.rows[i];
        // Every third row is scored as if it had no vector, which has to agree with passing no
        // sums.
        auto blob = i % 3 == 2 ? std::nullopt : rows.vector(row);
        std::optional<std::pair<float, float>> sums;
        if (blob) {
            float dot = 0, squares = 0;
            for (std::size_t v = 0; v < store::kVectorValues; ++v) {
                float a;
                // Copied because the blob is plain bytes and need not be aligned for a float.
                std::memcpy(&a, blob->data() + v * 4, 4);
                // Added strictly in index order: float sums depend on the order, and the scores
                // are compared for exact equality.
                dot += a * embeddings->query[v];
                squares += a * a;
            }
            sums.emplace(dot, squares);
        }
        EXPECT_EQ(score_with_sums(row.search_text, sums, prepared), search_score(row.search_text, blob, "alpha beta", &embeddings->query)) << i;
    }
}

// Searches keep the rows between them; whatever changed in between must show in the next one.
TEST_F(Search, ASearchSeesWhatChangedSinceTheLastOne) {
    start();
    index();
    const fs::path library = data / "Screenshots" / "Library";
    // This first search loads the rows that the later ones could wrongly reuse.
    ASSERT_EQ(ids(search->search("revenue report", 10, 0).value()), (std::vector<std::string>{kA, kB, kC}));
    auto write = [&](const std::string& sql) {
        // Writes through a connection of its own, so the search's own connection takes no part in
        // the change.
        auto other = store::ScreenshotLibrary::open(library).value();
        ASSERT_EQ(sqlite3_exec(other.connection(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    };
    struct Change {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> found;
    };
    // The changes build on each other: B loses its text, C its vector, D gains a matching text and
    // then loses its image. The last one leaves the database untouched, so it has to be noticed on
    // disk.
    const std::vector<Change> changes{
        {"text changed by another connection",
         [&] { write("UPDATE screenshots SET text = 'nothing here' WHERE id = '" + std::string(kB) + "'"); },
         {kA, kC}},
        {"a vector removed", [&] { write("UPDATE screenshots SET vector = NULL WHERE id = '" + std::string(kC) + "'"); },
         {kA}},
        {"text matching again", [&] { write("UPDATE screenshots SET text = 'revenue report' WHERE id = '" + std::string(kD) + "'"); },
         {kA, kD}},
        {"an image gone from the library", [&] { fs::remove(library / "images" / (std::string(kD) + ".png")); }, {kA}},
    };
    for (const auto& c : changes) {
        c.make();
        auto found = ids(search->search("revenue report", 10, 0).value());
        // Only who is found matters here, not the rank, so both lists are in id order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.found) << c.what;
    }
    EXPECT_EQ(search->search("", 10, 0)->total, 3u) << "browsing sees the missing image too";
}

// Works only for finite vectors of full size, since value() throws on a refused one. The damaged
// blobs below are therefore made by editing bytes afterwards.
std::string blob_of(const Vector& v) { return store::vector_blob(v).blob.value(); }

TEST(SearchScore, PhraseWordsAndMeaningNeverOverlap) {
    const Vector q = axis(0);
    const std::string same = blob_of(axis(0));
    const std::string far = blob_of(axis(5));
    std::string nan = same;
    const float bad = std::nanf("");
    // Byte 8 is the start of the third value.
    std::memcpy(nan.data() + 8, &bad, 4);
    // Only a view of the string's bytes, so the string must outlive its use. A temporary passed
    // straight into the call lasts long enough.
    auto bytes = [](const std::string& s) {
        return std::optional<std::span<const std::uint8_t>>(
            std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    // 4,092 bytes are 1,023 values, one too few for a vector.
    const std::string short_blob = same.substr(0, 4'092);
    // A phrase gives 2, all words 1, and similarity adds a quarter of itself: an equal vector
    // turns 2 into 2.25, and alone gives 0.25. Words with the best similarity reach 1.25, still
    // below any phrase. Words may match inside longer ones, and a damaged blob counts as no vector
    // without spoiling a text match.
    struct Case {
        const char* item;
        std::optional<std::span<const std::uint8_t>> blob;
        const char* query;
        std::optional<float> score;
    } cases[] = {
        {"anything", std::nullopt, "", 0.0f},
        {"a quarterly report", bytes(same), "quarterly report", 2.25f},
        {"a quarterly report", std::nullopt, "quarterly report", 2.0f},
        {"report, quarterly", bytes(far), "quarterly report", 1.0f},
        {"reports quarterlyish", std::nullopt, "quarterly  report", 1.0f},
        {"nothing here", bytes(same), "quarterly report", 0.25f},
        {"nothing here", bytes(far), "quarterly report", std::nullopt},
        {"nothing here", bytes(nan), "quarterly report", std::nullopt},
        {"nothing here", bytes(short_blob), "quarterly report", std::nullopt},
        {"a quarterly report", bytes(nan), "quarterly report", 2.0f},
        {"only report", std::nullopt, "quarterly report", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(search_score(c.item, c.blob, c.query, &q), c.score) << c.item << " / " << c.query;
    }
    // Just below the image threshold there is no match; at it the score is its quarter.
    Vector tilted = axis(0);
    tilted[0] = 0.25f;
    // Fills the vector up to length 1: 0.25 squared is 0.0625. The similarity is then 0.25 and the
    // score a quarter of that, 0.0625, compared with a tolerance because the root is rounded.
    tilted[2] = std::sqrt(1.0f - 0.0625f);
    auto s = search_score("x", bytes(blob_of(tilted)), "y", &q);
    ASSERT_TRUE(s);
    EXPECT_NEAR(*s, 0.0625f, 1e-6f);
    tilted[0] = 0.24f;
    EXPECT_FALSE(search_score("x", bytes(blob_of(tilted)), "y", &q));
}

TEST(IdInFilename, TheFirstValidIdWins) {
    // The search goes on after a broken candidate such as sht_short. Sixteen letters are enough
    // even when more follow directly, whereas validate_id refuses a seventeenth.
    struct Case {
        const char* name;
        std::optional<std::string> id;
    } cases[] = {
        {"Screenshot 2026-01-01 at 10.00.00 sht_abcdefghijklmnop.png", "sht_abcdefghijklmnop"},
        {"sht_abcdefghijklmnopsht_qqqqqqqqqqqqqqqq.png", "sht_abcdefghijklmnop"},
        {"sht_short sht_qqqqqqqqqqqqqqqq.png", "sht_qqqqqqqqqqqqqqqq"},
        {"sht_Abcdefghijklmnop.png", std::nullopt},
        {"notes.png", std::nullopt},
        {"sht_abcdefghijklmno", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(id_in_filename(c.name), c.id) << c.name;
}

TEST(Timestamps, MillisecondsInUtc) {
    EXPECT_EQ(timestamp_at(WallTime(std::chrono::milliseconds(1'767'225'600'123))).value(), "2026-01-01T00:00:00.123Z");
    // A time before 1970 gives an error instead of a date.
    EXPECT_FALSE(timestamp_at(WallTime(std::chrono::milliseconds(-5))));
}

}  // namespace
}  // namespace quillo::desktop::screenshot_search
