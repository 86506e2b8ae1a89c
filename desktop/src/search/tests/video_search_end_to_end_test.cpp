// Video search with nothing scripted: a take recorded by the real capture program while a
// window of another program shows a sentence for the second half of it, deferred while its
// owner lock is held, then its frames extracted by the capture program, read by Tesseract and
// embedded by the worker on the tiny model, and found by a word of the sentence at its time.
#include <gtest/gtest.h>

#include <thread>

#include "quillo/common/paths.h"
#include "recording/recording_storage.h"
#include "recording/recording_upload_job.h"
#include "search/capture_program.h"
#include "search/embedding_client.h"
#include "search/tests/support/search_fixtures.h"
#include "search/video_index.h"
#include "support/temp_home.h"
#include "support/text_window.h"
#include "support/virtual_display.h"
#include "support/wait.h"
#include "zoom/tests/zoom_take_fixture.h"

namespace quillo::desktop::video_search {
namespace {

using namespace std::chrono_literals;
namespace assets = nembra_embed::assets;

constexpr const char* kId = "rec_e2e_sentence";

class VideoSearchEndToEnd : public test::TempHomeTest {
protected:
    fs::path base = temp_home_.home() / "capture";
    fs::path app = base / "app";

    void SetUp() override {
#ifndef QUILLO_CAPTURE_TEST_PARENT
        GTEST_SKIP() << "the capture program's tests are not built";
#else
        testing::install_tiny_model(assets::app_model_dir(assets::kAppName, testing::worker_test_pins()));
#endif
    }

#ifdef QUILLO_CAPTURE_TEST_PARENT
    // Records 12 s of the window's region; the window is raised once 6 s of recording passed.
    // The capture program's folder gets its screenshot name too, for the frames and their text.
    Result<fs::path> record(test::VirtualDisplay& display, test::TextWindow& window) {
        const fs::path out = base / "take";
        const auto& g = window.geometry();
        auto child = TRY(zoom::testing::start_capture(
            display, base,
            {"record", "-o", out.string(), "--duration", "12", "--segment-duration", "2", "--framerate", "10",
             "--region", fmt::format("{},{},{},{}", g.x, g.y, g.width, g.height)},
            process::Stream::pipe));
        fs::copy_file(app / "quillo-capture", app / "quillo-screenshot", fs::copy_options::overwrite_existing);
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (said.find("QUILLO_RECORDING_STATUS=recording") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return fail("the recording did not start: {}", said);
            auto got = TRY(process::read_available(child.stdout_pipe().get(), said));
            if (got && *got == 0) return fail("the capture program ended before recording: {}", said);
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(6s);
        window.raise();
        TRY(zoom::testing::finish_capture(child));
        return out;
    }
#else
    Result<fs::path> record(test::VirtualDisplay&, test::TextWindow&) { return fail("not built"); }
#endif
};

TEST_F(VideoSearchEndToEnd, ARecordedSentenceIsFoundAtItsTime) {
    auto display = test::VirtualDisplay::start({.width = 1024, .height = 600});
    ASSERT_TRUE(display) << display.error().message;
    test::TextWindow blank((*display)->name(), {" "}, {100, 120, 640, 160}, 40);
    test::TextWindow sentence((*display)->name(), {"Quarterly revenue report"}, {100, 120, 640, 160}, 40);
    ASSERT_NE(sentence.id(), 0u);
    sentence.lower();
    auto recorded = record(**display, sentence);
    ASSERT_TRUE(recorded) << recorded.error().message;

    const fs::path take = recording_storage::take_dir(kId).value();
    fs::create_directories(take.parent_path());
    fs::copy(*recorded, take, fs::copy_options::recursive);

    screenshot::CaptureProgramOptions capture;
    capture.program = app / "quillo-screenshot";
    capture.launcher = app / "quillo-desktop";
    screenshot_embeddings::ClientOptions client;
    client.worker_program = []() -> Result<fs::path> { return testing::worker_program(); };
    client.pins = testing::worker_test_pins();
    client.model_folder = assets::app_model_dir(assets::kAppName, client.pins);
    auto embeddings = std::make_shared<screenshot_embeddings::EmbeddingClient>(client);
    VideoIndexOptions options;
    options.extraction.program = app / "quillo-screenshot";
    options.extraction.launcher = app / "quillo-desktop";
    VideoIndex index(options);
    Session session = std::make_shared<std::atomic<bool>>(false);
    index.attach({[&]() -> Result<std::optional<Session>> { return std::optional<Session>(session); },
                  [&](const std::string& q, const std::atomic<bool>& stop) { return embeddings->embed_query(q, stop); },
                  embeddings, std::make_shared<screenshot::CaptureProgram>(capture)});
    ASSERT_TRUE(embeddings->model_status().value().ready);

    ASSERT_TRUE(index.discover(*session));
    {
        // Still owned (as while the capture program writes it): deferred, nothing extracted.
        auto owner = recording_upload_job::try_lock(take).value();
        ASSERT_TRUE(owner);
        EXPECT_FALSE(index.index_next(*session, true).value());
        EXPECT_TRUE(index.has_deferred().value());
    }
    ASSERT_TRUE(index.retry(*session));
    for (int i = 0; i < 40; ++i) {
        auto step = index.index_next(*session, true);
        ASSERT_TRUE(step) << step.error().message;
        if (!*step) break;
    }
    auto counts = index.counts(true).value();
    EXPECT_EQ(counts.recordings, 1u);
    EXPECT_GE(counts.total_frames, 3u);
    EXPECT_EQ(counts.indexed_frames, counts.total_frames);
    EXPECT_EQ(counts.failed_frames, 0u);

    auto found = index.search_videos("revenue", 10, 0);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->videos.size(), 1u) << to_json(*found).dump();
    const auto& item = found->videos[0];
    EXPECT_EQ(item.recording_id, kId);
    ASSERT_FALSE(item.matches.empty());
    // The sentence is on screen from about 6 s on: its best moment (by the words; the others
    // can come by image meaning alone) is a later frame, never the first.
    EXPECT_GE(item.matches[0].timestamp_seconds, 5.0);
    for (const auto& m : item.matches) EXPECT_TRUE(fs::is_regular_file(m.thumbnail_path)) << m.thumbnail_path;
    auto browse = index.search_videos("", 10, 0).value();
    ASSERT_EQ(browse.videos.size(), 1u);
    EXPECT_TRUE(browse.videos[0].thumbnail_path.has_value());
}

}  // namespace
}  // namespace quillo::desktop::video_search
