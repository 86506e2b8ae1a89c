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
        fs::create_directories(app);
        auto install = [&](const fs::path& from, const char* as) {
            fs::copy_file(from, app / as, fs::copy_options::overwrite_existing);
            fs::permissions(app / as, fs::perms::owner_all);
        };
        // The capture program answers only a "quillo-desktop" of its own folder.
        install(QUILLO_CAPTURE_TEST_PARENT, "quillo-desktop");
        install(test::app_program("quillo-capture"), "quillo-capture");
        install(test::app_program("quillo-screenshot"), "quillo-screenshot");
        install(test::app_program("quillo-capture-media.so"), "quillo-capture-media.so");
        testing::install_tiny_model(assets::app_model_dir(assets::kAppName, testing::worker_test_pins()));
#endif
    }

    // Records 12 s of the window's region; the window is raised once 6 s of recording passed.
    Result<fs::path> record(test::VirtualDisplay& display, test::TextWindow& window) {
        const fs::path out = base / "take";
        process::SpawnOptions o;
        o.program = (app / "quillo-desktop").string();
        const auto& g = window.geometry();
        o.args = {(app / "quillo-capture").string(), "record", "-o", out.string(), "--duration", "12",
                  "--segment-duration", "2", "--framerate", "10", "--region",
                  fmt::format("{},{},{},{}", g.x, g.y, g.width, g.height)};
        o.env = display.child_environment();
        o.env.set("HOME", (base / "home").string()).set("XDG_RUNTIME_DIR", (base / "runtime").string());
        fs::create_directories(base / "runtime");
        fs::permissions(base / "runtime", fs::perms::owner_all);
        o.stdin_mode = process::Stream::pipe;
        o.stdout_mode = process::Stream::pipe;
        o.stderr_mode = process::Stream::pipe;
        auto child = TRY(process::spawn(o));
        // An empty credential frame: a local take.
        const char frame[4] = {0, 0, 0, 0};
        if (::write(child.stdin_pipe().get(), frame, 4) != 4) return fail("the credential frame was not taken");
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
        auto ended = TRY(child.wait_for(120s));
        std::string err;
        (void)process::read_available(child.stderr_pipe().get(), err);
        if (!ended || !ended->success()) return fail("recording failed: {}", err.substr(0, 2000));
        return out;
    }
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
    auto counts = index.counts().value();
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
