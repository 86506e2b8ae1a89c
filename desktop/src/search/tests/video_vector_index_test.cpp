// Meaning search through the nearest-neighbour index against the exact scan of every frame, on
// generated rows whose vectors sit around a few topics: the same answers for a table of
// queries, and takes removed or re-indexed after the index was built that never come back.
#include "search/video_vector_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "quillo/common/paths.h"
#include "search/embedding_client.h"
#include "search/screenshot_search.h"
#include "search/tests/support/take_fixtures.h"
#include "search/video_index.h"
#include "support/temp_home.h"

namespace quillo::desktop::video_search {
namespace {

using namespace std::chrono_literals;
namespace store = video_search_store;
constexpr std::size_t kValues = screenshot_search_store::kVectorValues;
constexpr int kFrames = 40;

class ReadyModel final : public screenshot_embeddings::EmbeddingService {
public:
    Result<screenshot_embeddings::EmbeddingModelStatus> model_status() override {
        screenshot_embeddings::EmbeddingModelStatus s;
        s.ready = true;
        return s;
    }
    Status prepare_model(const std::atomic<bool>&) override { return {}; }
    Result<screenshot_embeddings::Vector> embed_image(const std::string&, const std::atomic<bool>&) override { return fail("no"); }
    Result<screenshot_embeddings::Vector> embed_query(const std::string&, const std::atomic<bool>&) override { return fail("no"); }
    void release_worker() override {}
};

std::vector<float> unit_vector(const std::vector<float>& v) {
    double squares = 0;
    for (float x : v) squares += double(x) * x;
    std::vector<float> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(v[i] / std::sqrt(squares));
    return out;
}

std::vector<float> unit_random(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> v(kValues);
    for (auto& x : v) x = n(rng);
    return unit_vector(v);
}

// Six takes of 40 frames; each frame's vector is one of 8 topics plus noise (cosines with its
// topic from about 0.35 to 0.95), a random vector, no vector, or a vector with a NaN.
class VectorIndexSearch : public test::TempHomeTest {
protected:
    fs::path data = paths::app_support_dir().value();
    fs::path root = data / "VideoSearch";
    Session session = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::vector<float>> topics;
    std::map<std::string, std::vector<float>> queries;
    std::mt19937 rng{23};
    std::unique_ptr<VideoIndex> exact, indexed;

    void SetUp() override {
        for (int t = 0; t < 8; ++t) topics.push_back(unit_random(rng));
        auto library = store::VideoLibrary::open(root).value();
        for (int t = 0; t < 6; ++t) {
            const std::string id = fmt::format("rec_{}", t);
            testing::write_take(data / "Recordings", id,
                                {.created_at = fmt::format("2026-03-0{}T10:00:00.000Z", 1 + t % 3),
                                 .duration = 200,
                                 .title = t == 2 ? std::optional<std::string>("Weekly sync") : std::nullopt});
            write_rows(library.connection(), id, std::string(32, char('a' + t)), t);
        }
        exact = make_index(false);
        indexed = make_index(true);
    }

    std::unique_ptr<VideoIndex> make_index(bool with_index, std::size_t min_vectors = 1) {
        VideoIndexOptions o;
        o.vector_index = with_index;
        // Small corpora skip the index; here it is used from min_vectors on, and starts with
        // few candidates so it has to ask again.
        o.vector_index_options.min_vectors = min_vectors;
        o.vector_index_options.candidates = 4;
        auto index = std::make_unique<VideoIndex>(o);
        index->attach({[this]() -> Result<std::optional<Session>> { return std::optional<Session>(session); },
                       [this](const std::string& q, const std::atomic<bool>&) -> Result<std::vector<float>> {
                           auto it = queries.find(q);
                           if (it == queries.end()) return fail("no vector");
                           return it->second;
                       },
                       std::make_shared<ReadyModel>(), {}});
        return index;
    }

    // The take's frame rows and cached frame files for a generation; its vectors lean towards
    // topics first_topic and first_topic + 1.
    void write_rows(sqlite3* db, const std::string& id, const std::string& generation, int first_topic) {
        const auto take = source::read_source(id, std::atomic<bool>(false)).value().value();
        const fs::path cache = root / "frames" / store::id_directory(id) / generation;
        fs::create_directories(cache);
        exec(db, fmt::format("DELETE FROM frames WHERE recording_id = '{}'", id));
        exec(db, fmt::format("INSERT OR REPLACE INTO recordings (id, title, created_at, duration, fingerprint, generation) "
                             "VALUES ('{}', '{}', '{}', 200, '{}', '{}')",
                             id, take.title, take.created_at, take.fingerprint, generation));
        sqlite3_stmt* q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO frames (recording_id, ordinal, timestamp, file_name, text, model, vector) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                     -1, &q, nullptr),
                  SQLITE_OK);
        std::uniform_real_distribution<float> noise_scale(0.01f, 0.08f);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (int f = 0; f < kFrames; ++f) {
            const std::string name = fmt::format("frame-{:04}.jpg", f);
            testing::write_file(cache / name);
            std::string text = f % 7 == 3 ? "budget review for march" : f % 11 == 5 ? "the budget" : "notes";
            std::optional<std::vector<float>> v;
            const int kind = f % 10;
            if (kind < 7) {
                v = topics[(first_topic + (kind % 2)) % topics.size()];
                const float s = noise_scale(rng);
                for (auto& x : *v) x += s * n(rng);
            } else if (kind == 7) {
                v = unit_random(rng);
            } else if (kind == 9 && f == 19) {
                v = topics[first_topic % topics.size()];
                (*v)[100] = std::nanf("");
            }
            sqlite3_bind_text(q, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(q, 2, f);
            sqlite3_bind_double(q, 3, f * 5.0);
            sqlite3_bind_text(q, 4, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(q, 5, text.c_str(), -1, SQLITE_TRANSIENT);
            if (v) {
                sqlite3_bind_text(q, 6, store::kModelName.data(), -1, SQLITE_STATIC);
                // As stored: little-endian floats (a NaN too, which the writer would refuse).
                std::string blob(screenshot_search_store::kVectorBlobBytes, '\0');
                for (std::size_t i = 0; i < kValues; ++i) {
                    const auto bits = std::bit_cast<std::uint32_t>((*v)[i]);
                    for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
                }
                sqlite3_bind_blob(q, 7, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_null(q, 6);
                sqlite3_bind_null(q, 7);
            }
            ASSERT_EQ(sqlite3_step(q), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_reset(q);
        }
        sqlite3_finalize(q);
    }
    static void exec(sqlite3* db, const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    }

    std::string answer(VideoIndex& index, const std::string& q, std::uint32_t limit, std::uint32_t offset) {
        auto r = index.search_videos(q, limit, offset);
        EXPECT_TRUE(r) << r.error().message;
        return r ? to_json(*r).dump() : std::string();
    }
    // The index built and kept current; the search after it goes through it.
    void index_ready() {
        queries["warm up"] = topics[0];
        (void)indexed->search_videos("warm up", 1, 0);
        auto ann = indexed->vector_index();
        ASSERT_TRUE(ann);
        ASSERT_TRUE(ann->wait_ready(20s));
    }

    struct Query {
        std::string text;
        int topic;  // -1: a random vector
        std::uint32_t limit, offset;
    };
    void expect_same(const std::vector<Query>& table) {
        for (const auto& q : table) {
            queries[q.text] = q.topic < 0 ? unit_random(rng) : topics[q.topic];
            SCOPED_TRACE(fmt::format("{} / topic {} / {}+{}", q.text, q.topic, q.offset, q.limit));
            const std::string want = answer(*exact, q.text, q.limit, q.offset);
            EXPECT_EQ(answer(*indexed, q.text, q.limit, q.offset), want);
            EXPECT_NE(want.find("\"total\""), std::string::npos);
        }
    }
    const std::vector<Query> kTable = {
        {"budget review", 0, 10, 0},  // phrase matches plus meaning
        {"budget", 3, 10, 0},         // word matches in most takes, meaning in two
        {"review budget", 5, 2, 1},   // words out of order, a later page
        {"weekly", 7, 10, 0},         // the title puts every frame of one take in
        {"zzzz", 1, 10, 0},           // meaning only
        {"zzzz", -1, 10, 0},          // nothing near: text would have to match
        {"notes", 6, 1, 0},           // every frame's text, one result
    };
};

TEST_F(VectorIndexSearch, AnswersAsTheExactScanDoes) {
    // Before the index is ready, the exact scan answers.
    expect_same(kTable);
    index_ready();
    EXPECT_TRUE(indexed->vector_index()->usable());
    // 33 of 40 frames per take have a vector; the one with a NaN is left out.
    EXPECT_EQ(indexed->vector_index()->size(), 6u * 32u);
    EXPECT_GT(indexed->vector_index()->memory_bytes(), 6u * 32u * kValues * sizeof(float));
    expect_same(kTable);

    // The query "zzzz" near topic 1 is about rec_0 and rec_1 only, and the index finds them.
    queries["zzzz"] = topics[1];
    auto r = indexed->search_videos("zzzz", 10, 0).value();
    ASSERT_EQ(r.videos.size(), 2u);
    EXPECT_EQ(r.total, 2u);
}

TEST_F(VectorIndexSearch, RemovedAndReindexedTakesNeverComeBack) {
    index_ready();
    auto ann = indexed->vector_index();
    {
        auto library = store::VideoLibrary::open(root).value();
        // rec_3 is removed; rec_4 is extracted again under a new generation and now leans
        // towards topics 0 and 1 instead of 4 and 5.
        ASSERT_TRUE(indexed->remove_recording("rec_3"));
        write_rows(library.connection(), "rec_4", std::string(32, 'z'), 0);
    }
    const std::vector<Query> after = {
        {"zzzz", 3, 10, 0},  // rec_3's topic
        {"zzzz", 4, 10, 0},  // rec_4's old topic
        {"zzzz", 0, 10, 0},  // rec_4's new topic
        {"budget", 4, 10, 0},
    };
    // At once (rec_4 no longer matches the index, so it is scanned) and once the index has
    // read it again.
    expect_same(after);
    const auto rec_4 = store::VideoLibrary::open(root).value().recording("rec_4").value().value();
    for (int i = 0; i < 200 && !(ann->covers(rec_4, 33) && ann->size() == 5u * 32u); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ann->covers(rec_4, 33));
    expect_same(after);

    // The graph itself no longer holds rec_3, nor rec_4's old frames.
    EXPECT_EQ(ann->size(), 5u * 32u);
    // Nothing left is near topic 4, which 28 frames of rec_3 and rec_4 were near before.
    auto proposed = ann->propose(topics[4], screenshot_search::kSimilarityThreshold);
    ASSERT_TRUE(proposed);
    EXPECT_FALSE(proposed->contains("rec_3"));
    std::size_t count = 0;
    for (const auto& [id, ordinals] : *proposed) count += ordinals.size();
    EXPECT_EQ(count, 0u);
    queries["zzzz"] = topics[4];
    auto by_old_topic = indexed->search_videos("zzzz", 10, 0);
    ASSERT_TRUE(by_old_topic);
    for (const auto& v : by_old_topic->videos) EXPECT_NE(v.recording_id, "rec_4");
    for (const auto& v : by_old_topic->videos) EXPECT_NE(v.recording_id, "rec_3");
}

TEST_F(VectorIndexSearch, VectorsStoredLaterJoinTheIndex) {
    // Built while the takes hold one vector too few to use it.
    indexed = make_index(true, 6 * 32 + 1);
    index_ready();
    auto ann = indexed->vector_index();
    EXPECT_FALSE(ann->usable());
    {
        // Indexing stores the vector of rec_1's frame 8 (it had none), near topic 6.
        auto library = store::VideoLibrary::open(root).value();
        std::string blob(screenshot_search_store::kVectorBlobBytes, '\0');
        for (std::size_t i = 0; i < kValues; ++i) {
            const auto bits = std::bit_cast<std::uint32_t>(topics[6][i]);
            for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
        sqlite3_stmt* q = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(library.connection(),
                                     "UPDATE frames SET model = ?1, vector = ?2 WHERE recording_id = 'rec_1' AND ordinal = 8",
                                     -1, &q, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(q, 1, store::kModelName.data(), -1, SQLITE_STATIC);
        sqlite3_bind_blob(q, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(q), SQLITE_DONE);
        sqlite3_finalize(q);
    }
    // The exact scan answers and sends rec_1 to the index, which then has enough to be used.
    expect_same({{"zzzz", 6, 10, 0}});
    for (int i = 0; i < 200 && !ann->usable(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ann->usable());
    expect_same({{"zzzz", 6, 10, 0}, {"budget", 6, 10, 0}});
    queries["zzzz"] = topics[6];
    auto r = indexed->search_videos("zzzz", 10, 0).value();
    ASSERT_FALSE(r.videos.empty());
    // rec_5 leans towards topics 5 and 6; rec_1's one frame now counts too.
    EXPECT_TRUE(std::any_of(r.videos.begin(), r.videos.end(), [](const auto& v) { return v.recording_id == "rec_1"; }));
}

}  // namespace
}  // namespace quillo::desktop::video_search
