// Local search with nothing scripted: PNGs in the temporary and offline folders imported, their
// text recognised by Tesseract in the real capture program, their vectors from the real worker
// on the tiny model, then found by phrase, words and meaning, deleted for good, and copied to
// the X clipboard.
#include <gtest/gtest.h>

#include <fstream>

#include "account/screenshot_upload_job.h"
#include "quillo/common/paths.h"
#include "search/local_screenshot_commands.h"
#include "search/screenshot_search.h"
#include "search/tests/support/search_fixtures.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop::screenshot_search {
namespace {

using namespace std::chrono_literals;
namespace assets = nembra_embed::assets;

// These tests drive the whole local search over real files. SetUp lays out a program folder and
// the tiny model under a temporary home, and make_search wires a ScreenshotSearch to them. Each
// test writes its images before start_indexing, then waits for the background work before reading
// results, because the counts and hits depend on it having ended. The ids below go into the file
// names, and the searches are expected to report those same ids.
constexpr const char* kA = "sht_aaaaaaaaaaaaaaaa";
constexpr const char* kB = "sht_bbbbbbbbbbbbbbbb";
constexpr const char* kC = "sht_cccccccccccccccc";

// Opened as binary so the bytes can be compared exactly with what the clipboard returns. A file
// that cannot be opened gives an empty string, not an error.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class SearchEndToEnd : public test::TempHomeTest {
protected:
    fs::path app = temp_home_.home() / "app";
    // Members are initialised in declaration order, so data must stay above temporary, which is
    // built from it.
    fs::path data = paths::app_support_dir().value();
    fs::path temporary = data / "Screenshots" / "Temporary";
    // The same folder that make_search names as "~/Saved" in the settings; change both together or
    // the files put here are not imported.
    fs::path offline = temp_home_.home() / "Saved";

    void SetUp() override {
#ifndef QUILLO_CAPTURE_TEST_PARENT
        GTEST_SKIP() << "the capture program's tests are not built";
#else
        // The capture program answers only a "quillo-desktop" of its own folder.
        fs::create_directories(app);
        // The copy is given owner read, write and execute rights, so it can be started whatever
        // the mode of the built file.
        auto install = [&](const fs::path& from, const char* as) {
            fs::copy_file(from, app / as, fs::copy_options::overwrite_existing);
            fs::permissions(app / as, fs::perms::owner_all);
        };
        install(QUILLO_CAPTURE_TEST_PARENT, "quillo-desktop");
        install(test::app_program("quillo-screenshot"), "quillo-screenshot");
        install(test::app_program("quillo-capture-media.so"), "quillo-capture-media.so");
        // The folder is worked out from the same name and pins as o.model_folder in make_search,
        // so the client finds the model put here.
        testing::install_tiny_model(assets::app_model_dir(assets::kAppName, testing::worker_test_pins()));
#endif
    }

    // Builds a search over the folders SetUp prepared. It does not start indexing, so a test can
    // place its files before or after this call.
    std::unique_ptr<ScreenshotSearch> make_search() {
        screenshot::CaptureProgramOptions capture;
        capture.program = app / "quillo-screenshot";
        capture.launcher = app / "quillo-desktop";
        // One capture program object serves both as text recogniser and as image clipboard below.
        auto program = std::make_shared<screenshot::CaptureProgram>(capture);
        screenshot_embeddings::ClientOptions o;
        o.worker_program = []() -> Result<fs::path> { return testing::worker_program(); };
        o.pins = testing::worker_test_pins();
        o.model_folder = assets::app_model_dir(assets::kAppName, o.pins);
        client_ = std::make_shared<screenshot_embeddings::EmbeddingClient>(o);
        Dependencies d;
        d.data_folder = [] { return paths::app_support_dir(); };
        // The settings come from this function and not from a file, with the offline folder given
        // in its home-relative form.
        d.read_settings = [] { return Result<SearchSettings>(SearchSettings{true, "~/Saved"}); };
        d.embeddings = client_;
        d.text = program;
        d.image_clipboard = program;
        d.text_clipboard = std::make_shared<screenshot::X11TextClipboard>();
        return std::make_unique<ScreenshotSearch>(std::move(d));
    }

    std::vector<std::string> ids(const LocalScreenshotSearchResult& r) {
        std::vector<std::string> out;
        for (const auto& s : r.screenshots) out.push_back(s.screenshot_id);
        return out;
    }

    // Also held by the fixture, so the client outlives the search object, which is local to the
    // test body.
    std::shared_ptr<screenshot_embeddings::EmbeddingClient> client_;
};

TEST_F(SearchEndToEnd, ImportedScreenshotsAreFoundCopiedAndDeletedForGood) {
    // The texts are chosen for ranking: the first holds "revenue report" as adjacent words, while
    // the second holds both words apart and over two lines.
    testing::render_text_png(temporary / ("Screenshot " + std::string(kA) + ".png"), {"Quarterly revenue report"}, 520, 120);
    testing::render_text_png(offline / ("notes " + std::string(kB) + ".png"), {"Revenue figures", "for the report"}, 400, 210);
    fs::copy_file(nembra_embed::testing::worker_image("shot.png"), offline / (std::string(kC) + ".png"));
    auto search = make_search();
    search->start_indexing();
    // Indexing runs in the background; the pause gives it a moment to begin before wait_idle looks
    // for the end of the work.
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(search->wait_idle(120s));

    auto status = search->search_status().value();
    EXPECT_TRUE(status.enabled);
    EXPECT_TRUE(status.model.ready);
    // One image lies in the temporary folder and two in the offline one, hence three. The error
    // text is printed on a mismatch because it tells more than the numbers.
    EXPECT_EQ(status.counts, (screenshot_search_store::StatusCounts{3, 3, 0, 0})) << status.error.value_or("");
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_FALSE(status.indexing);

    // Phrase first, then all words; the text recognised is Tesseract's.
    auto words = search->search("Revenue Report", 10, 0).value();
    // At least two, not exactly two, since a search may also return hits by meaning. Only the
    // first two places are fixed: the phrase match, then the match on separate words.
    ASSERT_GE(words.screenshots.size(), 2u);
    EXPECT_EQ(ids(words)[0], kA);
    EXPECT_EQ(ids(words)[1], kB);
    // The photo has no text: it is found by meaning alone (cosine 0.525 in the reference).
    auto meaning = search->search("a cat on the sofa", 10, 0).value();
    EXPECT_NE(std::find(ids(meaning).begin(), ids(meaning).end(), kC), ids(meaning).end());
    EXPECT_EQ(meaning.error, std::nullopt);

    // Copies reach the X clipboard.
    test::VirtualDisplayOptions vd;
    vd.width = 320;
    vd.height = 240;
    // The display starts after the search and its clipboards were built, so they have to find it
    // when they copy. The variable lives to the end of the test, past the last xclip call.
    auto display = test::VirtualDisplay::start(vd);
    ASSERT_TRUE(display) << display.error().message;
    auto copied = local_screenshots::copy_text(*search, kA);
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(*copied, "Quarterly revenue report");
    // An X selection is served on request by its owner, so reading it from another process shows
    // that the text is still offered after copy_text has returned.
    auto clip = test::run_program("/usr/bin/xclip", {.args = {"-o", "-selection", "clipboard"}, .time_limit = 10s});
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->out, "Quarterly revenue report");
    // A capture without text is a success with an empty string, not an error.
    EXPECT_EQ(local_screenshots::copy_text(*search, kC).value(), "") << "no text, clipboard untouched";
    auto image = local_screenshots::copy_image(*search, kB);
    ASSERT_TRUE(image) << image.error().message;
    auto png = test::run_program("/usr/bin/xclip",
                                 {.args = {"-o", "-selection", "clipboard", "-t", "image/png"}, .time_limit = 10s});
    ASSERT_TRUE(png);
    // The image must arrive byte for byte as it is stored, so re-encoding it on the way would fail
    // here even if the picture looked the same.
    EXPECT_EQ(png->out, read_all(search->capture_path(kB).value()));

    // Deleted for good: a re-import of both folders does not bring it back.
    ASSERT_TRUE(local_screenshots::delete_screenshot(*search, kA));
    EXPECT_TRUE(screenshot_upload_job::was_canceled(kA)) << "its upload is withdrawn with it";
    // The PNG files were placed by this test in folders that are scanned again here, so this
    // second pass is what could bring the deleted id back.
    ASSERT_TRUE(local_screenshots::request_indexing(*search));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(search->wait_idle(120s));
    EXPECT_EQ(search->search_status()->counts.total, 2u);
    // Only the deleted image held this word. Others may still turn up by meaning, so the check is
    // for the missing id and not for an empty list.
    auto after = ids(search->search("quarterly", 10, 0).value());
    EXPECT_EQ(std::find(after.begin(), after.end(), kA), after.end());
    EXPECT_EQ(local_screenshots::path_text(*search, kA).error().message, screenshot_search_store::kNotFound);
}

// The header takes 33 bytes and the other 67 of the 100 are zeros, so there is no image data to
// decode. The failure must be counted against the file while the pass still reaches idle.
TEST_F(SearchEndToEnd, AFileTheCaptureProgramCannotReadIsStoredAsFailed) {
    // A PNG header with nothing behind it: admitted by its header, refused by the recogniser.
    testing::write_bytes(temporary / (std::string(kA) + ".png"), testing::png_header(64, 64, 100));
    auto search = make_search();
    search->start_indexing();
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(search->wait_idle(120s));
    auto status = search->search_status().value();
    EXPECT_EQ(status.counts.failed, 1u);
    EXPECT_EQ(status.error, std::string(kOneFailed));
}

}  // namespace
}  // namespace quillo::desktop::screenshot_search
