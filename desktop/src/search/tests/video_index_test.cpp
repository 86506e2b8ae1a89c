// Video indexing and search over takes written by hand, with a stand-in extractor (a script
// that copies JPEGs and prints its answer), a text recogniser that reads a table, and no
// embedding model: deferral while the owner lock is held, extraction, text, search with its
// moments and frame paths, browsing, removal during extraction, and changed or damaged takes
// that are never answered from stale rows.
#include "search/video_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "quillo/common/paths.h"
#include "recording/recording_upload_job.h"
#include "search/capture_program.h"
#include "search/embedding_client.h"
#include "search/tests/support/search_fixtures.h"
#include "search/tests/support/take_fixtures.h"
#include "support/temp_home.h"
#include "support/wait.h"

namespace quillo::desktop::video_search {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

class TableText final : public screenshot::TextRecognizer {
public:
    std::map<std::string, std::string> texts;
    Result<std::string> extract_text(const fs::path& image, const std::atomic<bool>& stop) override {
        if (stop.load()) return fail("stopped");
        auto it = texts.find(image.filename().string());
        return it == texts.end() ? std::string() : it->second;
    }
};

class VideoIndexing : public test::TempHomeTest {
protected:
    fs::path data = paths::app_support_dir().value();
    fs::path recordings = data / "Recordings";
    fs::path frames = temp_home_.home() / "frames";
    fs::path helper = temp_home_.home() / "extract.sh";
    Session session = std::make_shared<std::atomic<bool>>(false);
    bool enabled = true;
    std::shared_ptr<TableText> text = std::make_shared<TableText>();
    std::unique_ptr<VideoIndex> index;

    static constexpr const char* kAnswer =
        R"({"durationSeconds":14.5,"frames":[{"fileName":"frame-0000.jpg","timestampSeconds":0},)"
        R"({"fileName":"frame-0001.jpg","timestampSeconds":5},{"fileName":"frame-0002.jpg","timestampSeconds":10}]})";

    void SetUp() override {
        for (int i = 0; i < 3; ++i) testing::write_jpeg(frames / fmt::format("frame-{:04}.jpg", i), 320, 180);
        text->texts["frame-0001.jpg"] = "Quarterly Revenue Report";
        text->texts["frame-0002.jpg"] = "Questions";
        testing::write_extractor(helper, frames, kAnswer);
        VideoIndexOptions o;
        o.extraction.program = helper;
        index = std::make_unique<VideoIndex>(o);
        index->attach({[this]() -> Result<std::optional<Session>> {
                           return enabled ? std::optional<Session>(session) : std::nullopt;
                       },
                       [](const std::string&, const std::atomic<bool>&) -> Result<std::vector<float>> { return fail("no"); },
                       std::make_shared<testing::NoModel>(), text});
    }
    // Steps until nothing is due (at most limit steps).
    int drain(int limit = 50) {
        int steps = 0;
        while (steps < limit) {
            auto step = index->index_next(*session, false);
            EXPECT_TRUE(step) << step.error().message;
            if (!step || !*step) break;
            ++steps;
        }
        return steps;
    }
    LocalVideoSearchResult search(const std::string& q, std::uint32_t limit = 10, std::uint32_t offset = 0) {
        auto r = index->search_videos(q, limit, offset);
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : LocalVideoSearchResult{};
    }
    std::vector<std::string> ids(const LocalVideoSearchResult& r) {
        std::vector<std::string> out;
        for (const auto& v : r.videos) out.push_back(v.recording_id);
        return out;
    }
};

TEST_F(VideoIndexing, DeferredWhileRecordedThenExtractedRecognisedAndFound) {
    const fs::path take = testing::write_take(recordings, "rec_a", {.title = "Weekly sync"});
    ASSERT_TRUE(index->discover(*session));
    EXPECT_EQ(index->counts(true).value(), (VideoSearchCounts{1, 0, 0, 0, 0, 1}));

    // The capture program holds the owner lock while it writes the take.
    auto owner = recording_upload_job::try_lock(take).value();
    ASSERT_TRUE(owner);
    EXPECT_FALSE(index->index_next(*session, false).value());
    EXPECT_TRUE(index->has_deferred().value());
    EXPECT_EQ(index->counts(true).value().total_frames, 0u);
    owner.reset();

    ASSERT_TRUE(index->retry(*session));  // ends the 30 s deferral at once
    EXPECT_EQ(drain(), 4);                // one extraction, three texts
    EXPECT_EQ(index->counts(true).value(), (VideoSearchCounts{1, 0, 3, 0, 3, 0}));
    EXPECT_FALSE(index->has_deferred().value());

    auto found = search("revenue report");
    ASSERT_EQ(ids(found), std::vector<std::string>{"rec_a"});
    EXPECT_EQ(found.total, 1u);
    EXPECT_EQ(found.error, "The search model is not installed.");
    const auto& item = found.videos[0];
    EXPECT_EQ(item.title, "Weekly sync");
    EXPECT_EQ(item.duration_seconds, 14.5);
    ASSERT_EQ(item.matches.size(), 1u);
    EXPECT_EQ(item.matches[0].timestamp_seconds, 5);
    EXPECT_TRUE(fs::is_regular_file(item.matches[0].thumbnail_path)) << item.matches[0].thumbnail_path;
    EXPECT_EQ(item.thumbnail_path, item.matches[0].thumbnail_path);

    // The title matches every frame: its three earliest, equal scores in time order.
    auto by_title = search("WEEKLY");
    ASSERT_EQ(by_title.videos.size(), 1u);
    ASSERT_EQ(by_title.videos[0].matches.size(), 3u);
    EXPECT_EQ(by_title.videos[0].matches[2].timestamp_seconds, 10);
    EXPECT_TRUE(search("nothing like this").videos.empty());
}

TEST_F(VideoIndexing, BrowseListsTakesNewestFirstWithoutSearch) {
    testing::write_take(recordings, "rec_old", {.created_at = "2026-01-01T00:00:00.000Z"});
    testing::write_take(recordings, "rec_new", {.created_at = "2026-02-01T00:00:00.000Z", .thumbnail = true});
    testing::write_take(recordings, "rec_mid", {.created_at = "2026-01-15T00:00:00.000Z"});
    fs::create_directories(recordings / "not an id");
    enabled = false;
    auto all = search("   ");
    EXPECT_FALSE(all.enabled);
    EXPECT_EQ(all.error, std::nullopt);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"rec_new", "rec_mid", "rec_old"}));
    EXPECT_EQ(all.total, 3u);
    EXPECT_TRUE(all.videos[0].thumbnail_path.has_value());
    EXPECT_FALSE(all.videos[1].thumbnail_path.has_value());
    EXPECT_EQ(all.videos[1].duration_seconds, 30);
    auto page = search("", 1, 1);
    EXPECT_EQ(ids(page), std::vector<std::string>{"rec_mid"});
    EXPECT_EQ(page.total, 3u);
    auto none = search("", 0, 0);
    EXPECT_TRUE(none.videos.empty());
    EXPECT_EQ(none.total, 3u);
}

TEST_F(VideoIndexing, RequestChecksAndSwitchedOffSearch) {
    EXPECT_EQ(index->search_videos("q", 101, 0).error().message, kLimitTooLarge);
    EXPECT_EQ(index->search_videos(std::string(2'049, 'q'), 10, 0).error().message, kQueryTooLong);
    EXPECT_TRUE(index->search_videos(std::string(2'048, 'q'), 10, 0));
    enabled = false;
    auto off = search("q");
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.error, std::string(kSearchOff));
    EXPECT_EQ(index->discover(*session).error().message, kSearchOff);
    enabled = true;
    session->store(true);
    auto stopped = search("q");
    EXPECT_TRUE(stopped.enabled);
    EXPECT_EQ(stopped.error, std::string(kStopped));
    // A flag that is not the current session's.
    std::atomic<bool> other{false};
    EXPECT_EQ(index->index_next(other, false).error().message, kStopped);
}

TEST_F(VideoIndexing, RemovalDuringExtractionStoresNothing) {
    const fs::path running = temp_home_.home() / "running";
    const fs::path go = temp_home_.home() / "go";
    testing::write_extractor(helper, frames, kAnswer,
                             "touch '" + running.string() + "'\ni=0\nwhile [ ! -e '" + go.string() +
                                 "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done");
    testing::write_take(recordings, "rec_a");
    ASSERT_TRUE(index->discover(*session));
    std::thread remover([&] {
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(running); }, 30s));
        EXPECT_TRUE(index->remove_recording("rec_a"));
        testing::write_file(go, "");
    });
    auto step = index->index_next(*session, false);
    remover.join();
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(index->counts(true).value(), VideoSearchCounts{});
    ASSERT_TRUE(index->discover(*session));
    EXPECT_EQ(index->counts(true).value().recordings, 0u);
    EXPECT_TRUE(search("").videos.empty());
    const fs::path cache = data / "VideoSearch" / "frames";
    EXPECT_TRUE(!fs::exists(cache) || fs::is_empty(cache));
}

TEST_F(VideoIndexing, ChangedOrDamagedTakesAreNeverAnsweredFromStaleRows) {
    const fs::path a = testing::write_take(recordings, "rec_a", {.title = "Revenue A"});
    const fs::path b = testing::write_take(recordings, "rec_b", {.title = "Revenue B"});
    const fs::path c = testing::write_take(recordings, "rec_c", {.title = "Revenue C"});
    ASSERT_TRUE(index->discover(*session));
    drain();
    EXPECT_EQ(ids(search("revenue")).size(), 3u);

    std::this_thread::sleep_for(10ms);
    testing::write_file(a / "manifest.json", testing::manifest_json({.title = "Revenue A again"}).dump());
    fs::remove(b / "segments/video/segment_002.m4s");
    // A cached frame image that went missing drops that moment only.
    const fs::path cache = data / "VideoSearch" / "frames" / video_search_store::id_directory("rec_c");
    for (const auto& g : fs::directory_iterator(cache)) fs::remove(g.path() / "frame-0000.jpg");
    auto after = search("revenue");
    EXPECT_EQ(ids(after), std::vector<std::string>{"rec_c"});
    ASSERT_EQ(after.videos[0].matches.size(), 2u);
    EXPECT_EQ(after.videos[0].matches[0].timestamp_seconds, 5);

    // Indexing catches up: the changed take is extracted again, the damaged one leaves.
    ASSERT_TRUE(index->discover(*session));
    EXPECT_EQ(index->counts(true).value().recordings, 2u);
    drain();
    EXPECT_EQ(ids(search("again")), std::vector<std::string>{"rec_a"});
}

// A search confirms each take it reads with a few file stats, not one per segment: searches of
// long takes cost what searches of short ones do.
TEST_F(VideoIndexing, SearchesDoNotStatEverySegmentOfEveryTake) {
    testing::write_take(recordings, "rec_short", {.segments = 4, .title = "Revenue short"});
    testing::write_take(recordings, "rec_long", {.duration = 1600, .segments = 800, .audio = true, .title = "Revenue long"});
    ASSERT_TRUE(index->discover(*session));
    drain();
    ASSERT_EQ(ids(search("revenue")).size(), 2u);
    for (const char* query : {"revenue", "", "nothing like this"}) {
        SCOPED_TRACE(query);
        const std::uint64_t before = source::file_stats_made();
        search(query);
        EXPECT_LT(source::file_stats_made() - before, 100u);
    }
}

TEST_F(VideoIndexing, FailedExtractionIsKeptUntilRetry) {
    testing::write_script(helper, "exit 3");
    testing::write_take(recordings, "rec_a");
    ASSERT_TRUE(index->discover(*session));
    EXPECT_TRUE(index->index_next(*session, false).value());
    EXPECT_EQ(index->counts(true).value(), (VideoSearchCounts{1, 0, 0, 1, 0, 0}));
    EXPECT_FALSE(index->index_next(*session, false).value());
    testing::write_extractor(helper, frames, kAnswer);
    ASSERT_TRUE(index->retry(*session));
    EXPECT_EQ(drain(), 4);
    EXPECT_EQ(index->counts(true).value().failed_frames, 0u);
}

// Text search visits only the frames whose tokens hold every word of the query; these are the
// matches that shortcut could lose: words inside tokens, a phrase across tokens, title words,
// full Unicode lower-casing, a text that is not valid UTF-8, and texts changed by another
// connection after a search kept them.
TEST_F(VideoIndexing, TextSearchFindsEveryFrameAFullScanWould) {
    text->texts["frame-0000.jpg"] = "Quarterly Revenue Report";
    text->texts["frame-0001.jpg"] = "ÉCRAN d’accueil · revenue";
    text->texts["frame-0002.jpg"] = "questions\u00a0revenues";
    testing::write_take(recordings, "rec_a", {.title = "Weekly sync"});
    ASSERT_TRUE(index->discover(*session));
    drain();
    auto moments = [&](const std::string& q) {
        std::vector<double> out;
        for (const auto& v : search(q).videos)
            for (const auto& m : v.matches) out.push_back(m.timestamp_seconds);
        return out;
    };
    const std::vector<std::pair<std::string, std::vector<double>>> cases = {
        {"rev", {0, 5, 10}},         // inside tokens, equal scores in time order
        {"ly rev", {0, 5, 10}},      // the phrase across two tokens first, then all words
        {"écran revenue", {5}},      // lower-cased query against a lower-cased text
        {"weekly questions", {10}},  // one word from the title, one from the text
        {"SYNC", {0, 5, 10}},        // the title alone matches every frame
        {"revenues", {10}},
        {"zzz", {}},
    };
    for (const auto& [q, want] : cases) EXPECT_EQ(moments(q), want) << q;

    // Another connection rewrites the texts; the next search reads them again.
    auto library = video_search_store::VideoLibrary::open(data / "VideoSearch").value();
    ASSERT_EQ(sqlite3_exec(library.connection(),
                           "UPDATE frames SET text = CAST(X'7A6F6E6520FF6B6579' AS TEXT) WHERE ordinal = 0;"
                           "UPDATE frames SET text = 'nothing' WHERE ordinal = 2;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(moments("revenues"), std::vector<double>{});
    EXPECT_EQ(moments("zone"), std::vector<double>{0});  // a text with a byte that is not UTF-8
    EXPECT_EQ(moments("ly rev"), std::vector<double>{5});  // "ly" now only in the title
}

// A ready model: each frame's vector is a unit vector along its own axis, the query along
// frame 2's. A search with a vector scores the kept vectors, and vectors that another
// connection changed are read again.
class AxisModel final : public screenshot_embeddings::EmbeddingService {
public:
    Result<screenshot_embeddings::EmbeddingModelStatus> model_status() override {
        screenshot_embeddings::EmbeddingModelStatus s;
        s.ready = true;
        return s;
    }
    Status prepare_model(const std::atomic<bool>&) override { return {}; }
    Result<screenshot_embeddings::Vector> embed_image(const std::string& path, const std::atomic<bool>&) override {
        screenshot_embeddings::Vector v(screenshot_search_store::kVectorValues, 0.0f);
        v[static_cast<std::size_t>(path[path.size() - 5] - '0')] = 1.0f;  // frame-000N.jpg
        return v;
    }
    Result<screenshot_embeddings::Vector> embed_query(const std::string&, const std::atomic<bool>&) override {
        return fail("unused");
    }
    void release_worker() override {}
};

TEST_F(VideoIndexing, MeaningSearchScoresKeptVectorsUntilAnotherConnectionChangesThem) {
    index->attach({[this]() -> Result<std::optional<Session>> { return std::optional<Session>(session); },
                   [](const std::string&, const std::atomic<bool>&) -> Result<std::vector<float>> {
                       std::vector<float> q(screenshot_search_store::kVectorValues, 0.0f);
                       q[2] = 1.0f;
                       return q;
                   },
                   std::make_shared<AxisModel>(), text});
    testing::write_take(recordings, "rec_a", {.title = "Weekly sync"});
    ASSERT_TRUE(index->discover(*session));
    for (int i = 0; i < 20; ++i)
        if (!index->index_next(*session, true).value()) break;
    ASSERT_EQ(index->counts(true).value().indexed_frames, 3u);
    auto moments = [&] {
        std::vector<double> out;
        for (const auto& v : search("tractor").videos)
            for (const auto& m : v.matches) out.push_back(m.timestamp_seconds);
        return out;
    };
    EXPECT_EQ(moments(), std::vector<double>{10});
    EXPECT_EQ(moments(), std::vector<double>{10});  // from the kept vectors

    // Frame 1 now points along the query too (its blob rewritten elsewhere), frame 2 away.
    std::string along(screenshot_search_store::kVectorBlobBytes, '\0'), away = along;
    const float one = 1.0f;
    std::memcpy(along.data() + 2 * 4, &one, 4);
    std::memcpy(away.data() + 7 * 4, &one, 4);
    auto library = video_search_store::VideoLibrary::open(data / "VideoSearch").value();
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(library.connection(), "UPDATE frames SET vector = ?1 WHERE ordinal = ?2", -1, &st, nullptr), SQLITE_OK);
    for (auto [blob, ordinal] : {std::pair{&along, 1}, std::pair{&away, 2}}) {
        sqlite3_bind_blob(st, 1, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, ordinal);
        ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    EXPECT_EQ(moments(), std::vector<double>{5});
}

}  // namespace
}  // namespace quillo::desktop::video_search
