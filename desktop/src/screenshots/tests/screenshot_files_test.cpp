// Screenshot ids, names from the template and from outside, reserved paths and the sweeps.
#include "screenshots/screenshot_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "quillo/common/ids.h"
#include "support/temp_home.h"

namespace quillo::desktop::screenshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a three-byte file dated as the test asks, creating its parent folders and truncating a
// file already there. The stream is a temporary that closes at the end of its own statement, so
// the write cannot replace the time set afterwards.
void touch(const fs::path& p, WallTime mtime) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "PNG";
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(mtime));
}

// Keeps what it is asked to keep, and can be told to fail or report no indexing.
struct Library final : LibraryKeeper {
    // A Result rather than a plain bool, so that a test can also have the library fail to say
    // whether indexing runs.
    Result<bool> running = true;
    bool keep_fails = false;
    // Holds "id name" for each successful keep. A refused keep returns before it is recorded, so
    // an empty list means nothing was handed over.
    std::vector<std::string> kept;
    Result<bool> indexing_is_running() override { return running; }
    Status keep(std::string_view id, std::string_view name, const fs::path&) override {
        if (keep_fails) return fail("index is busy");
        kept.push_back(std::string(id) + " " + std::string(name));
        return {};
    }
};

// Sweep ages are judged against this hand-moved clock, while files the code under test creates get
// the real file time. Tests that care about a reserved file's age restamp it with touch or start a
// clock at the real time.
struct Files : test::TempHomeTest {
    ManualClock clock;
    fs::path temp() const { return temp_home_.data_home() / "Quillo/Screenshots/Temporary"; }
};

TEST(ScreenshotNames, TemplatesExpandTheirTokensAndRefuseAnEmptyName) {
    // 2025-03-07 09:05:01 local time.
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from zero, so 125 and 2 mean March 2025.
    local.tm_year = 125, local.tm_mon = 2, local.tm_mday = 7, local.tm_hour = 9, local.tm_min = 5, local.tm_sec = 1;
    // A negative value lets mktime work out daylight saving itself, so the hour stays 09 in the
    // machine's own zone.
    local.tm_isdst = -1;
    const WallTime at = std::chrono::system_clock::from_time_t(std::mktime(&local));
    const std::string id = "sht_kqzvtrmbaaxlpecy";
    // The id is appended after a space when the template has no {id}, and not added again when it
    // has one. Slash, colon and tab each become "-". Tokens are case-sensitive, and an unknown one
    // such as {ID} or {other} stays in the name as written.
    struct Case {
        const char* tmpl;
        ScreenshotCaptureKind kind;
        const char* name;
    } cases[] = {
        {"Quillo Screenshot {yyyy}-{MM}-{dd} at {HH}.{mm}.{ss}", ScreenshotCaptureKind::display,
         "Quillo Screenshot 2025-03-07 at 09.05.01 sht_kqzvtrmbaaxlpecy.png"},
        {"{kind} {id}", ScreenshotCaptureKind::scrolling, "scrolling sht_kqzvtrmbaaxlpecy.png"},
        {"{id}-{id}", ScreenshotCaptureKind::region, "sht_kqzvtrmbaaxlpecy-sht_kqzvtrmbaaxlpecy.png"},
        {"a/b:c", ScreenshotCaptureKind::window, "a-b-c sht_kqzvtrmbaaxlpecy.png"},
        {"a\tb {ID} {other}", ScreenshotCaptureKind::window, "a-b {ID} {other} sht_kqzvtrmbaaxlpecy.png"},
    };
    for (const auto& c : cases) {
        auto name = screenshot_file_name(c.tmpl, c.kind, id, at);
        ASSERT_TRUE(name) << c.tmpl;
        EXPECT_EQ(*name, c.name);
    }
    // The second template is a no-break space, U+00A0, and an ordinary space. Both count as blank,
    // and the id is not appended to rescue them: the call fails instead of naming the file by its
    // id alone.
    for (const char* empty : {"   ", "\xC2\xA0 "}) {
        auto name = screenshot_file_name(empty, ScreenshotCaptureKind::display, id, at);
        ASSERT_FALSE(name);
        EXPECT_EQ(name.error().message, "Screenshot filename template produced an empty filename.");
    }
}

TEST(ScreenshotNames, NamesFromOutsideAreMadeSafe) {
    // Separators and control characters become "_", one for each character, so the two-byte U+009F
    // gives a single one. Spaces and dots are trimmed from both ends, and a name with nothing left
    // takes the fallback. The .png check ignores case but looks at the last extension only, so
    // "shot.png.txt" gains another. The 180-character cut comes before the extension is added,
    // which makes the longest result here 184 characters.
    struct Case {
        std::string in;
        std::string component;  // as a path component with the fallback "F"
        std::string png;
    } cases[] = {
        {"  ..report:1/2..  ", "report_1_2", "report_1_2.png"},
        {"", "F", "Quillo screenshot.png"},
        {" . .. ", "F", "Quillo screenshot.png"},
        {"Shot.PNG", "Shot.PNG", "Shot.PNG"},
        {"shot", "shot", "shot.png"},
        {"shot.png.txt", "shot.png.txt", "shot.png.txt.png"},
        {"a\\b\x01" "c\xC2\x9F" "d", "a_b_c_d", "a_b_c_d.png"},
        {std::string(200, 'x'), std::string(180, 'x'), std::string(180, 'x') + ".png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(sanitize_path_component(c.in, "F"), c.component);
        EXPECT_EQ(sanitize_png_file_name(c.in), c.png);
    }
    // Characters, not bytes: 200 two-byte letters keep 180 letters.
    std::string letters;
    for (int i = 0; i < 200; ++i) letters += "\xC3\xA9";
    EXPECT_EQ(sanitize_path_component(letters, "F").size(), 360u);
}

TEST(ScreenshotNames, IdsAndTheIdsInNames) {
    // Fifty draws, because one random id could pass by luck.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(ids::is_screenshot_id(create_screenshot_id().value()));
    // The id is the prefix and the sixteen lower-case letters after it, wherever that stands in
    // the name. The search passes over "sht_short" and finds the later match, and of seventeen
    // letters it takes the first sixteen.
    EXPECT_EQ(id_in_filename("x sht_abcdefghijklmnop-clipboard-12.png"), "sht_abcdefghijklmnop");
    EXPECT_EQ(id_in_filename("sht_short sht_abcdefghijklmnopq.png"), "sht_abcdefghijklmnop");
    EXPECT_EQ(id_in_filename("sht_ABCDEFGHIJKLMNOP.png"), std::nullopt);
}

TEST_F(Files, TheTemporarySweepKeepsRecentFilesAndOldOnesInTheLibrary) {
    const WallTime now = clock.wall_now();
    // The age limit is a day, so of the first two files the one of 25 hours goes and the one of 23
    // hours stays. The others vary the name: age alone is not enough, and notes.png, the .txt file
    // and the clipboard capture all survive at 100 hours.
    touch(temp() / "sht_aaaaaaaaaaaaaaaa.png", now - 25h);
    touch(temp() / "sht_bbbbbbbbbbbbbbbb.png", now - 23h);
    touch(temp() / "screenshot-old.png", now - 25h);
    touch(temp() / "notes.png", now - 100h);
    touch(temp() / "sht_x.txt", now - 100h);
    touch(temp() / "sht_cccccccccccccccc-clipboard-1.PNG", now - 100h);
    Library library;
    // The first reservation finds a sweep due and, with no runner in the context, has it done
    // before it returns.
    auto path = temp_screenshot_path("sht_dddddddddddddddd", {&clock, &library});
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, temp() / "sht_dddddddddddddddd.png");
    // The reservation is the empty file itself. Creating it claims the name, which is why the same
    // id fails further down with "File exists".
    EXPECT_EQ(fs::file_size(*path), 0u);
    // Only a file whose name carries an id is offered to the library. screenshot-old.png has none,
    // so it is removed without a keep.
    EXPECT_EQ(library.kept, std::vector<std::string>{"sht_aaaaaaaaaaaaaaaa sht_aaaaaaaaaaaaaaaa.png"});
    for (const char* gone : {"sht_aaaaaaaaaaaaaaaa.png", "screenshot-old.png"}) EXPECT_FALSE(fs::exists(temp() / gone)) << gone;
    for (const char* kept : {"sht_bbbbbbbbbbbbbbbb.png", "notes.png", "sht_x.txt", "sht_cccccccccccccccc-clipboard-1.PNG"})
        EXPECT_TRUE(fs::exists(temp() / kept)) << kept;

    // The same id again is refused, not retried.
    auto again = temp_screenshot_path("sht_dddddddddddddddd", {&clock, &library});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "Could not reserve screenshot temporary path " + path->string() + ": File exists");
}

// A reservation sweeps only once a file the last sweep saw has turned old.
TEST_F(Files, ReservationsSweepWhenAFileHasTurnedOld) {
    // An hour short of the limit: the sweep made by the next reservation leaves the file and notes
    // when it will turn old.
    touch(temp() / "sht_aaaaaaaaaaaaaaaa.png", clock.wall_now() - 23h);
    const SweepContext sweep{&clock, nullptr};
    ASSERT_TRUE(temp_screenshot_path("sht_bbbbbbbbbbbbbbbb", sweep));
    EXPECT_TRUE(fs::exists(temp() / "sht_aaaaaaaaaaaaaaaa.png"));
    // Dropped in from outside with an old time after the sweep: it waits for the next due sweep.
    touch(temp() / "sht_cccccccccccccccc.png", clock.wall_now() - 30h);
    // The first file is now 23 hours 59 minutes old, so nothing is due. The 30-hour file stays
    // too, because this reservation does not look through the folder.
    clock.advance(59min);
    ASSERT_TRUE(temp_screenshot_path("sht_dddddddddddddddd", sweep));
    EXPECT_TRUE(fs::exists(temp() / "sht_aaaaaaaaaaaaaaaa.png"));
    EXPECT_TRUE(fs::exists(temp() / "sht_cccccccccccccccc.png"));
    // This takes the first file to 24 hours and one second. The sweep it triggers reads the whole
    // folder and so removes the dropped-in file as well.
    clock.advance(1min + 1s);
    ASSERT_TRUE(temp_screenshot_path("sht_eeeeeeeeeeeeeeee", sweep));
    EXPECT_FALSE(fs::exists(temp() / "sht_aaaaaaaaaaaaaaaa.png"));
    EXPECT_FALSE(fs::exists(temp() / "sht_cccccccccccccccc.png"));
    EXPECT_TRUE(fs::exists(temp() / "sht_bbbbbbbbbbbbbbbb.png"));

    // A file the library kept back is tried again a minute later.
    touch(temp() / "sht_ffffffffffffffff.png", clock.wall_now() - 30h);
    Library library;
    library.keep_fails = true;
    // The keep fails, so the file stays and the schedule is set to retry. A direct sweep feeds the
    // same schedule that the reservations below consult.
    cleanup_old_temp_screenshots(temp(), {&clock, &library});
    library.keep_fails = false;
    ASSERT_TRUE(temp_screenshot_path("sht_gggggggggggggggg", {&clock, &library}));
    // The library would accept the file by now, but the retry time has not passed, so the
    // reservation did not sweep.
    EXPECT_TRUE(library.kept.empty());
    clock.advance(61s);
    ASSERT_TRUE(temp_screenshot_path("sht_hhhhhhhhhhhhhhhh", {&clock, &library}));
    EXPECT_EQ(library.kept, std::vector<std::string>{"sht_ffffffffffffffff sht_ffffffffffffffff.png"});
}

// A due sweep handed elsewhere does not hold the reservation up, and still happens.
TEST_F(Files, ADeferredSweepRunsAfterTheReservation) {
    touch(temp() / "sht_aaaaaaaaaaaaaaaa.png", clock.wall_now() - 30h);
    std::vector<std::function<void()>> later;
    // The third member takes the due sweep as a task. Here it only queues it, which lets the test
    // choose when, or whether, the sweep runs.
    SweepContext sweep{&clock, nullptr, [&](std::function<void()> fn) { later.push_back(std::move(fn)); }};
    ASSERT_TRUE(temp_screenshot_path("sht_bbbbbbbbbbbbbbbb", sweep));
    ASSERT_TRUE(temp_screenshot_path("sht_cccccccccccccccc", sweep));
    ASSERT_EQ(later.size(), 1u) << "one claimed sweep, not one per reservation";
    EXPECT_TRUE(fs::exists(temp() / "sht_aaaaaaaaaaaaaaaa.png"));
    // The new files as this clock sees them: written now.
    for (const char* name : {"sht_bbbbbbbbbbbbbbbb.png", "sht_cccccccccccccccc.png"}) touch(temp() / name, clock.wall_now());
    later[0]();
    EXPECT_FALSE(fs::exists(temp() / "sht_aaaaaaaaaaaaaaaa.png"));
    EXPECT_TRUE(fs::exists(temp() / "sht_bbbbbbbbbbbbbbbb.png"));
    EXPECT_TRUE(fs::exists(temp() / "sht_cccccccccccccccc.png"));

    // A deferred sweep that never ran is claimed again after the retry time.
    touch(temp() / "sht_dddddddddddddddd.png", clock.wall_now() - 30h);
    clock.advance(24h + 1s);
    later.clear();
    ASSERT_TRUE(temp_screenshot_path("sht_eeeeeeeeeeeeeeee", sweep));
    ASSERT_EQ(later.size(), 1u);
    // Drops the claimed task without running it, as if the runner had lost it. The claim must
    // expire by itself, or no later reservation would sweep again.
    later.clear();
    clock.advance(kSweepRetry + 1s);
    ASSERT_TRUE(temp_screenshot_path("sht_ffffffffffffffff", sweep));
    ASSERT_EQ(later.size(), 1u);
    later[0]();
    EXPECT_FALSE(fs::exists(temp() / "sht_dddddddddddddddd.png"));
}

// The sweeps keep going for the whole run, whatever an earlier one found: a folder that was
// empty at its first reservation still loses the captures of that run once they are a day old,
// and a file that turned old behind the schedule's back goes within the recheck time.
TEST_F(Files, CapturesOfARunThatBeganWithAnEmptyFolderGoOnceADayOld) {
    // Both folders are put through the same steps. The lambdas give the two reserve functions one
    // signature.
    struct Case {
        const char* folder;
        fs::path dir;
        std::function<Result<fs::path>(std::string_view, const SweepContext&)> reserve;
    } cases[] = {
        {"temporary", temp(), [](std::string_view id, const SweepContext& s) { return temp_screenshot_path(id, s); }},
        {"clipboard", temp_home_.data_home() / "Quillo/Screenshots/Clipboard",
         [](std::string_view id, const SweepContext& s) { return temp_clipboard_screenshot_path(id, s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        // The files get the real time, so this clock starts there.
        ManualClock now(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
        const SweepContext sweep{&now, nullptr};
        // The folder must not exist yet, so that the first reservation's sweep finds nothing that
        // could set a next due time.
        ASSERT_FALSE(fs::exists(c.dir));
        auto first = c.reserve("sht_aaaaaaaaaaaaaaaa", sweep);
        ASSERT_TRUE(first) << first.error().message;
        now.advance(2h);
        auto second = c.reserve("sht_bbbbbbbbbbbbbbbb", sweep);
        ASSERT_TRUE(second) << second.error().message;
        touch(*second, now.wall_now());

        // With the two hours already passed, the clock stands one second beyond kSweepAge after
        // its start. The first file is just too old and the second is two hours younger. The spare
        // second also covers the first file's real timestamp, which may fall slightly after the
        // clock's start.
        now.advance(kSweepAge - 2h + 1s);
        auto third = c.reserve("sht_cccccccccccccccc", sweep);
        ASSERT_TRUE(third) << third.error().message;
        EXPECT_FALSE(fs::exists(*first)) << "the first capture of the run outlived its day";
        EXPECT_TRUE(fs::exists(*second));
        touch(*third, now.wall_now());
        // Two hours more bring the second file to kSweepAge and one second, while the third is two
        // hours old.
        now.advance(2h);
        ASSERT_TRUE(c.reserve("sht_dddddddddddddddd", sweep));
        EXPECT_FALSE(fs::exists(*second)) << "a capture made after an empty sweep was never counted";
        EXPECT_TRUE(fs::exists(*third));

        // Set back by three days after the last sweep: gone within the recheck time.
        touch(*third, now.wall_now() - 72h);
        // The last sweep saw the third file as two hours old, so its expiry alone would put the
        // next sweep far off. The recheck time caps that wait.
        now.advance(kSweepRecheck + 1s);
        ASSERT_TRUE(c.reserve("sht_eeeeeeeeeeeeeeee", sweep));
        EXPECT_FALSE(fs::exists(*third));
    }
}

TEST_F(Files, OldFilesStayWhenTheLibraryCannotKeepThem) {
    const WallTime now = clock.wall_now();
    // A file may go once it is safely kept or when no indexing runs. The last case sets keep_fails
    // too, yet the file is removed: without indexing, the library's refusal does not hold it back.
    // An error about the indexing state counts as a reason to leave the file.
    struct Case {
        const char* how;
        Result<bool> running;
        bool keep_fails;
        bool removed;
    } cases[] = {
        {"indexing state unavailable", fail("Screenshot indexing state is unavailable."), false, false},
        {"the library refuses", true, true, false},
        {"no indexing", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const auto old = temp() / "sht_eeeeeeeeeeeeeeee.png";
        // Made anew for each case, since a case may remove it.
        touch(old, now - 48h);
        Library library;
        library.running = c.running;
        library.keep_fails = c.keep_fails;
        cleanup_old_temp_screenshots(temp(), {&clock, &library});
        EXPECT_EQ(!fs::exists(old), c.removed);
    }
    // Without a library at all, old screenshots simply go.
    const auto old = temp() / "sht_ffffffffffffffff.png";
    touch(old, now - 48h);
    cleanup_old_temp_screenshots(temp(), {&clock, nullptr});
    EXPECT_FALSE(fs::exists(old));
}

// The clock stands still, so equal ids ask for the same name and the number in it has to move on:
// ms, then ms + 1.
TEST_F(Files, ClipboardPathsAreFreshWithinOneMillisecond) {
    auto a = temp_clipboard_screenshot_path("sht_aaaaaaaaaaaaaaaa", {&clock, nullptr});
    auto b = temp_clipboard_screenshot_path("sht_aaaaaaaaaaaaaaaa", {&clock, nullptr});
    ASSERT_TRUE(a && b);
    const auto ms = unix_ms(clock.wall_now());
    EXPECT_EQ(a->filename(), fmt::format("sht_aaaaaaaaaaaaaaaa-clipboard-{}.png", ms));
    EXPECT_EQ(b->filename(), fmt::format("sht_aaaaaaaaaaaaaaaa-clipboard-{}.png", ms + 1));
    // Ninety-eight more calls after the first two use up ms to ms + 99. The next call finds all
    // hundred names taken and gives up with an error.
    for (int i = 2; i < 100; ++i) ASSERT_TRUE(temp_clipboard_screenshot_path("sht_aaaaaaaaaaaaaaaa", {&clock, nullptr}));
    auto full = temp_clipboard_screenshot_path("sht_aaaaaaaaaaaaaaaa", {&clock, nullptr});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message, "Could not reserve a screenshot clipboard path.");
}

// This sweep goes by age and not by name, so a plain old.png is removed. A subfolder goes when the
// sweep empties it, as sub does, and stays while it holds a recent file, as keep does.
TEST_F(Files, TheFolderSweepEntersFoldersButNotLinks) {
    const WallTime now = clock.wall_now();
    const fs::path root = temp_home_.home() / "drag";
    touch(root / "old.png", now - 25h);
    touch(root / "new.png", now - 1h);
    touch(root / "sub/old.png", now - 25h);
    touch(root / "keep/new.png", now - 1h);
    touch(temp_home_.home() / "outside/old.png", now - 25h);
    // The target holds an old file. Following the link would delete it from outside the root, so
    // both the link and the file must still be there afterwards.
    fs::create_directory_symlink(temp_home_.home() / "outside", root / "link");
    cleanup_old_files_under(root, sweep_cutoff(now));
    EXPECT_FALSE(fs::exists(root / "old.png"));
    EXPECT_FALSE(fs::exists(root / "sub"));
    EXPECT_TRUE(fs::exists(root / "new.png"));
    EXPECT_TRUE(fs::exists(root / "keep/new.png"));
    EXPECT_TRUE(fs::exists(temp_home_.home() / "outside/old.png"));
    EXPECT_TRUE(fs::is_symlink(root / "link"));
    // A missing root is accepted quietly.
    cleanup_old_files_under(temp_home_.home() / "missing", sweep_cutoff(now));
    // Ten hours after the epoch minus a day would be negative, so the cutoff stops at the epoch.
    EXPECT_EQ(sweep_cutoff(WallTime{} + 10h), WallTime{});
}

TEST_F(Files, WithoutHomeEveryFolderOperationFails) {
    // The XDG variables are cleared as well, because either could name a base folder without HOME.
    temp_home_.set_env("HOME", std::nullopt);
    temp_home_.set_env("XDG_DATA_HOME", std::nullopt);
    temp_home_.set_env("XDG_CACHE_HOME", std::nullopt);
    for (auto r : {temp_screenshot_path("sht_aaaaaaaaaaaaaaaa"), temp_clipboard_screenshot_path("sht_aaaaaaaaaaaaaaaa")}) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "HOME is unavailable.");
    }
    auto drag = screenshot_drag_cache_dir();
    ASSERT_FALSE(drag);
    EXPECT_EQ(drag.error().message, "Could not resolve screenshot drag cache directory: HOME is unavailable.");
}

}  // namespace
}  // namespace quillo::desktop::screenshot
