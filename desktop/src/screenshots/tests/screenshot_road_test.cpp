// The screenshot road through the real command table on the headless shell, with a scripted
// capture program: what its answers become, what is refused, the offline copy, the artifact
// store, the prewarm slot and the commands on artifacts.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "quillo/common/ids.h"
#include "recording/recording_process_store.h"
#include "windows/recorder_bar.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/screenshot_flow.h"
#include "screenshots/screenshot_shortcuts.h"
#include "screenshots/tests/road_test_app.h"
#include "search/screenshot_search.h"
#include "search/tests/support/search_fixtures.h"
#include "support/wait.h"
#include "support/text_png.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace helper = screenshot_helper;
namespace artifacts = screenshot_artifacts;

// Drives the screenshot commands through the app's command table while a scripted helper program
// plays the capture program. The fixture writes a PNG, builds the app, sets an offline folder and
// installs the helper; mode() picks the helper's behaviour through the environment, and capture()
// sends a display request unless given another. Tests then compare the answered JSON, whose keys
// this function lists in iteration order, with the artifact store, the events and the files on
// disk. Tests without the fixture call the offline copy, id check, helper protocol, store and
// timestamps directly. The helper and its variables belong to the whole process, so TearDown
// resets them.
std::vector<std::string> keys(const json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

class ScreenshotRoad : public test::TempHomeTest {
protected:
    RoadApp road;
    fs::path png = temp_home_.home() / "fixture.png";
    fs::path saved = temp_home_.home() / "Saved";

    void SetUp() override {
        ASSERT_TRUE(test::write_text_png(png, {"Quarterly report"}, 600, 200));
        road.build();
        // Only the folder is chosen here. Saving offline stays off until a test turns the default
        // action on.
        road.set_settings([&](auto& s) { s.offline_folder = saved.string(); });
        helper::HelperProgram p;
        p.program = fake_helper();
        // Short enough for the hanging helper cases, long enough for a loaded machine.
        p.capture_limit = 4000ms;
        helper::set_helper_program(p);
        mode("ok");
        ::setenv("QUILLO_FAKE_PNG", png.c_str(), 1);
    }
    void TearDown() override {
        // Claiming the lock ends a process still parked in the prewarm slot, so it does not
        // outlive the test that started it.
        helper::claim_capture_lock();
        helper::set_helper_program({});
        ::unsetenv("QUILLO_FAKE_HELPER_MODE");
        ::unsetenv("QUILLO_FAKE_PNG");
        ::unsetenv("QUILLO_FAKE_TEXT");
    }
    // The helper is a separate process that takes its mode from the environment, so the mode has
    // to be set before the run that should follow it.
    static void mode(const char* m) { ::setenv("QUILLO_FAKE_HELPER_MODE", m, 1); }
    fs::path temporary() const { return screenshot::screenshot_temp_dir().value(); }

    shell::CommandResult capture(json request = {{"target", {{"kind", "display"}, {"display_index", 0}}}}) {
        return road.call("capture_screenshot", {{"request", std::move(request)}});
    }
};

TEST_F(ScreenshotRoad, ACaptureIsStoredWithItsKeysInOrderAndItsEventsInOrder) {
    ::setenv("QUILLO_FAKE_TEXT", "Quarterly report", 1);
    // Copying and saving are on and uploading is off, as the actions in the answer below show.
    road.set_settings([&](auto& s) {
        s.offline_folder = saved.string();
        s.default_actions = {true, true, false};
    });
    // The request names only the text action. Copying and saving still happen, which shows that
    // actions left out of a request keep their defaults.
    auto r = capture({{"target", {{"kind", "region"}, {"x", 10}, {"y", 20.5}, {"width", 600}, {"height", 200}}},
                      {"actions", {{"extractText", true}}}});
    ASSERT_TRUE(r) << error_of(r);
    // The whole list is compared, so a key that is added, dropped or renamed fails here.
    EXPECT_EQ(keys(*r), (std::vector<std::string>{"actions", "artifactId", "byteSize", "captureKind", "createdAt",
                                                   "fileName", "format", "height", "savedPath", "shareUrl", "target",
                                                   "tempPath", "uploadState", "width"}));
    const std::string id = (*r)["artifactId"];
    EXPECT_TRUE(ids::is_screenshot_id(id));
    EXPECT_EQ((*r)["actions"], (json{{"copiedImage", true}, {"savedOffline", true}, {"uploaded", false}}));
    EXPECT_EQ((*r)["captureKind"], "display") << "the program's own word wins over the region fallback";
    // The target is stored as a string of JSON, not as a nested object, and its whole numbers gain
    // a decimal: 10 is written as 10.0.
    EXPECT_EQ((*r)["target"], R"({"kind":"region","x":10.0,"y":20.5,"width":600.0,"height":200.0})");
    EXPECT_EQ((*r)["uploadState"], (json{{"state", "idle"}}));
    EXPECT_EQ((*r)["shareUrl"], nullptr);
    EXPECT_EQ((*r)["width"], 600);
    EXPECT_EQ(fs::path((*r)["tempPath"].get<std::string>()), temporary() / (id + ".png"));
    const fs::path copy = (*r)["savedPath"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), saved);
    EXPECT_EQ(read_bytes(copy), read_bytes(png));
    EXPECT_EQ(names_in(saved), std::vector<std::string>{copy.filename().string()}) << "no partial file is left";
    EXPECT_EQ((*r)["byteSize"], fs::file_size(png));

    // event_names() leaves out the window-shown events; the loop over events() below keeps them to
    // check where they fall.
    EXPECT_EQ(road.event_names(), (std::vector<std::string>{"screenshot-artifact", "screenshot-artifact",
                                                            "screenshot-text-extracted", "screenshot-artifact"}));
    // The actions panel is shown after the first event and again after the last.
    std::vector<json> shots;
    std::vector<std::string> all;
    for (auto& e : road.events()) {
        const std::string name = e["event"];
        if (!name.starts_with("screenshot-")) continue;
        all.push_back(name);
        // With the window events dropped, the payloads are 0 for the fresh artifact, 1 for the
        // copied one, 2 for the text and 3 for the final artifact.
        if (name != "screenshot-actions-window-shown") shots.push_back(e["payload"]);
    }
    EXPECT_EQ(all, (std::vector<std::string>{"screenshot-artifact", "screenshot-actions-window-shown",
                                             "screenshot-artifact", "screenshot-text-extracted", "screenshot-artifact",
                                             "screenshot-actions-window-shown"}));
    ASSERT_EQ(shots.size(), 4u);
    EXPECT_FALSE(shots[0]["actions"]["copiedImage"].get<bool>());
    EXPECT_TRUE(shots[1]["actions"]["copiedImage"].get<bool>());
    EXPECT_EQ(shots[2], (json{{"artifactId", id}, {"text", "Quarterly report"}}));
    EXPECT_EQ(road.recorded->texts, std::vector<std::string>{"Quarterly report"});
    EXPECT_EQ(road.recorded->sounds, 1);

    // The stored artifact has to equal the answer in full, so no later step may change one without
    // the other.
    auto latest = road.call("get_latest_screenshot_artifact", json::object());
    ASSERT_TRUE(latest);
    EXPECT_EQ(*latest, *r);
}

TEST_F(ScreenshotRoad, BadHelperResultsAreRefusedWithTheirTextsAndLeaveNoArtifact) {
    struct Case {
        const char* mode;
        std::string text;  // the error begins with this (the rest names the file)
    };
    const std::vector<Case> cases{
        {"jpeg", "Screenshot helper returned a non-PNG image."},
        {"other-path", "Could not read screenshot PNG header " + temporary().string()},
        {"short", "Could not read screenshot PNG header " + temporary().string()},
        {"not-png", "Screenshot output is not a PNG file."},
        {"no-json", "Could not read screenshot PNG header " + temporary().string()},
        {"fail", "error: Screen recording permission is required."},
        {"fail-silent", "Screenshot capture helper failed."},
        // Killed once its time passed; what it said on its way is the error.
        {"hang", "warning: the display stopped answering"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        mode(c.mode);
        // The counter is read before each capture; a rise of exactly one shows that a refused
        // result does not make the road run the helper again.
        const auto started = helper::sessions_started();
        auto r = capture();
        ASSERT_FALSE(r);
        EXPECT_TRUE(error_of(r).starts_with(c.text)) << error_of(r);
        EXPECT_EQ(helper::sessions_started(), started + 1);
        EXPECT_EQ(*road.store()->latest(), std::nullopt);
        // An artifact's PNG has a name of 24 characters: 4 for sht_, 16 for the letters and 4 for
        // .png. Other names in the folder are not held against the capture.
        for (const auto& name : names_in(temporary())) EXPECT_FALSE(name.size() == 24 && name.ends_with(".png")) << name;
    }
    EXPECT_TRUE(road.event_names().empty());
    // The 20-byte file's text names the read error itself.
    mode("short");
    // The loop above compares only how the message begins; this looks for the cause that follows
    // the path.
    EXPECT_NE(error_of(capture()).find(": failed to fill whole buffer"), std::string::npos);
}

TEST_F(ScreenshotRoad, RequestsAreReadByTheirRules) {
    struct Case {
        json request;
        std::string error;  // empty: the capture goes ahead
    };
    // The last request puts kind after the coordinates and gives null for the actions. Both are
    // accepted, so key order does not matter and null counts as no actions.
    const std::vector<Case> cases{
        {json::object(), "missing field `target`"},
        {{{"target", {{"kind", "window"}, {"window_id", 3}}}}, "unknown variant `window`"},
        {{{"target", {{"kind", "display"}}}}, "missing field `display_index`"},
        {{{"target", {{"x", 0}, {"y", 0}, {"width", 4}, {"height", 4}, {"kind", "region"}}}, {"actions", nullptr},
          {"pickerFlowId", 7}, {"hideObstructingWindows", false}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request.dump());
        auto r = capture(c.request);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << error_of(r);
        } else {
            // The error is searched rather than compared whole, since the reading rule's text may
            // sit inside a longer message.
            EXPECT_NE(error_of(r).find(c.error), std::string::npos) << error_of(r);
        }
    }
}

TEST_F(ScreenshotRoad, TheCaptureKindFollowsTheProgramsWordIgnoringCase) {
    mode("window-kind");
    auto r = road.call("capture_screenshot_full_screen", {{"request", json::object()}});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ((*r)["captureKind"], "window");
    // This request names no target, and the artifact then stores null instead of a made-up one.
    EXPECT_EQ((*r)["target"], nullptr);
    EXPECT_EQ((*r)["savedPath"], nullptr) << "save offline is off in these settings";
}

TEST_F(ScreenshotRoad, AnOfflineFolderThatIsMissingOrTakenNeverRefusesTheCapture) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> folder;
        bool saved;
    };
    const fs::path file_in_the_way = temp_home_.home() / "not-a-folder";
    // The third folder lacks two levels, new and deeper, so a successful copy also shows that
    // missing parents are created.
    const std::vector<Case> cases{
        {"no folder chosen", [] {}, std::nullopt, false},
        {"a file where the folder should be", [&] { std::ofstream(file_in_the_way) << "x"; }, file_in_the_way.string(),
         false},
        {"a folder that does not exist yet", [] {}, (temp_home_.home() / "new" / "deeper").string(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        road.set_settings([&](auto& s) {
            s.offline_folder = c.folder;
            s.default_actions.save_offline = true;
        });
        auto r = capture();
        ASSERT_TRUE(r) << error_of(r);
        // Path and flag have to agree: a copy that was skipped or failed leaves a null path and a
        // false flag, while the capture itself still succeeds.
        EXPECT_EQ((*r)["savedPath"].is_string(), c.saved);
        EXPECT_EQ((*r)["actions"]["savedOffline"].get<bool>(), c.saved);
    }
}

TEST(OfflineCopy, TakenNamesMoveOnAndNoPartialFileIsLeft) {
    test::TempHome home;
    const fs::path folder = home.home() / "Shots";
    const fs::path source = home.home() / "source.png";
    std::ofstream(source, std::ios::binary) << "png bytes";
    struct Case {
        std::vector<std::string> existing;
        std::string name;
        std::string expected;  // file name, or the error's beginning
        bool ok = true;
    };
    // With Shot.png and Shot 2.png taken, the count goes on to Shot 3.png. Only a lower-case .png
    // is treated as an ending, so for a taken a.PNG the number and a new ending go behind the
    // whole name: a.PNG 2.png.
    const std::vector<Case> cases{
        {{}, "Shot.png", "Shot.png"},
        {{"Shot.png", "Shot 2.png"}, "Shot.png", "Shot 3.png"},
        {{"a.PNG"}, "a.PNG", "a.PNG 2.png"},
        {{"x.png"}, "x.png", "x 2.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty folder, because the file count below allows only for its
        // own files: two existing names and the copy make three.
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (const auto& e : c.existing) std::ofstream(folder / e) << "kept";
        auto r = screenshot::save_screenshot_offline(source, folder.string(), c.name);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(fs::path(*r).filename(), c.expected);
        EXPECT_EQ(read_bytes(*r), "png bytes");
        for (const auto& e : c.existing) EXPECT_EQ(read_bytes(folder / e), "kept") << "never replaced";
        EXPECT_EQ(names_in(folder).size(), c.existing.size() + 1) << "no partial file is left";
    }
    // Every numbered name taken: the time in milliseconds names it.
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::ofstream(folder / "n.png") << "kept";
    // Together with n.png this takes the numbers 2 to 9999, so 9999 files stand in the way and the
    // copy has to fall back to the clock.
    for (int i = 2; i <= 9999; ++i) std::ofstream(folder / fmt::format("n {}.png", i)) << "kept";
    // The clock is passed in and fixed, which makes the fallback name predictable: n 1234567.png.
    auto last = screenshot::save_screenshot_offline(source, folder.string(), "n.png", {[] { return std::int64_t{1234567}; }});
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(fs::path(*last).filename(), "n 1234567.png");

    // Failures before the name is reserved leave nothing behind.
    fs::remove_all(folder);
    // The source does not exist, so the copy fails early; the message still names the full path
    // the copy would have had.
    auto missing = screenshot::save_screenshot_offline(home.home() / "gone.png", folder.string(), "g.png");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Could not save screenshot to " + (folder / "g.png").string() + ": "))
        << missing.error().message;
    EXPECT_TRUE(names_in(folder).empty());
    // Without a folder the call answers with a request to choose one, even though the source is
    // readable.
    EXPECT_EQ(screenshot::save_screenshot_offline(source, std::nullopt, "g.png").error().message,
              "Choose a screenshot folder before saving offline.");
}

// A disk that fills during the copy: the capture is stored, the folder holds nothing.
TEST_F(ScreenshotRoad, ADiskThatFillsDuringTheOfflineCopyLeavesNoPartialFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path small = temp_home_.home() / "small";
    fs::create_directories(small);
    // The mount holds 64 KiB, a limit that a single copy can exceed without filling the machine's
    // real disk.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "tmpfs: " << std::strerror(errno);
    // Unmounts on each way out of the test, also when an ASSERT returns early. It runs before the
    // fixture removes the temporary home, and the lazy detach works even while something still has
    // a file open there.
    struct Unmount {
        fs::path p;
        ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
    } unmount{small};
    // A PNG header with 400 KiB behind it: more than the folder holds.
    std::string big = read_bytes(png).substr(0, 33) + std::string(400 * 1024, '\x5a');
    std::ofstream(png, std::ios::binary | std::ios::trunc) << big;
    road.set_settings([&](auto& s) {
        s.offline_folder = small.string();
        s.default_actions.save_offline = true;
    });
    auto r = capture();
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ((*r)["savedPath"], nullptr);
    EXPECT_TRUE(names_in(small).empty()) << ::testing::PrintToString(names_in(small));
    // The temporary PNG lies outside the small mount, so it must be complete although the offline
    // copy failed.
    EXPECT_EQ(read_bytes((*r)["tempPath"].get<std::string>()), big);
    // The capture hides why the copy failed; calling the copy directly brings out the system's
    // reason.
    auto direct = screenshot::save_screenshot_offline(png, small.string(), "Shot.png");
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().message.find("No space left on device"), std::string::npos) << direct.error().message;
}

TEST_F(ScreenshotRoad, ALibraryThatRefusesACaptureDoesNotRefuseItAndIsAskedAgainLater) {
    // Shared pointers, because the lambda is kept by the store and called again later, while the
    // test changes the flag and reads the list from outside.
    auto refuse = std::make_shared<std::atomic<bool>>(true);
    auto seen = std::make_shared<std::vector<std::string>>();
    road.store()->set_library([refuse, seen](const artifacts::LibraryCapture& c) -> Status {
        seen->push_back(c.artifact_id);
        if (*refuse) return fail("The local screenshot library is unavailable.");
        return {};
    });
    auto r = capture();
    ASSERT_TRUE(r) << error_of(r);
    const std::string id = (*r)["artifactId"];
    // The refused capture is stored all the same and its id is remembered, so that it can be
    // offered again.
    EXPECT_EQ(*road.store()->unindexed(), std::vector<std::string>{id});
    EXPECT_EQ(road.event_names().back(), "screenshot-artifact");
    refuse->store(false);
    // The result counts the captures the library took this time: the one that was waiting.
    EXPECT_EQ(*road.store()->retry_library(), 1u);
    EXPECT_TRUE(road.store()->unindexed()->empty());
    // The library was asked twice about the same capture, once while it was taken and once by the
    // retry.
    EXPECT_EQ(*seen, (std::vector<std::string>{id, id}));
}

// Local search's neighbours for the wiring test: no text, no model, no takes.
struct NoText final : screenshot::TextRecognizer {
    Result<std::string> extract_text(const fs::path&, const std::atomic<bool>&) override { return std::string(); }
};

// With offline search on and the program's own wiring, no capture leaves the local library for
// good: an old temporary capture is kept there before the sweep removes its file, and a capture
// the library refused is offered again by the next capture it takes and by the next import.
TEST_F(ScreenshotRoad, TheProgramKeepsEveryCaptureInTheLocalLibrary) {
    auto& search = screenshot_search::instance();
    // The dependencies are replaced before search is turned on, so its work starts with these
    // quiet ones and needs neither a model nor real text reading.
    auto& deps = search.dependencies();
    deps.read_settings = [] { return Result<screenshot_search::SearchSettings>(screenshot_search::SearchSettings{true, {}}); };
    deps.text = std::make_shared<NoText>();
    deps.embeddings = std::make_shared<desktop::testing::NoModel>();
    deps.videos = std::make_shared<video_search::NullVideoSearch>();
    search.set_enabled(true);
    ASSERT_TRUE(search.wait_idle(20s));
    screenshot::install(*road.app);
    // The library counts as holding a capture when it can give a path for its id.
    auto in_library = [&](const std::string& id) { return static_cast<bool>(search.capture_path(id)); };

    // A day-old capture of an earlier run, found by the first reservation's sweep.
    const std::string old_id = "sht_qqqqqqqqqqqqqqqq";
    const fs::path old_file = temporary() / (old_id + ".png");
    fs::create_directories(temporary());
    fs::copy_file(png, old_file);
    // A fresh copy carries the current time; setting it back 30 hours makes the sweep see an old
    // file.
    fs::last_write_time(old_file, fs::file_time_type::clock::now() - 30h);
    auto first = capture();
    ASSERT_TRUE(first) << error_of(first);
    // The file's removal is waited for because the sweep may end after the capture has answered.
    // Once the file is gone, the library must already hold the capture, which the next check
    // confirms.
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(old_file); }, 10s)) << "the sweep did not run";
    EXPECT_TRUE(in_library(old_id)) << "the sweep removed a capture the library never kept";
    EXPECT_TRUE(in_library((*first)["artifactId"]));

    // A library that cannot be opened refuses captures; once it can, they are handed over again.
    const fs::path library = temporary().parent_path() / "Library", aside = library.string() + ".aside";
    // Moves the library folder aside and puts a plain file in its place, so opening the library
    // fails while its contents survive for unblock() to bring back.
    auto block = [&] {
        ASSERT_TRUE(search.wait_idle(20s));  // no cycle makes the folder again meanwhile
        fs::rename(library, aside);
        std::ofstream(library) << "not a folder";
    };
    auto unblock = [&] {
        fs::remove(library);
        fs::rename(aside, library);
    };
    // The two ways by which a refused capture gets its second chance. Both run after the library
    // is back in place.
    struct Case {
        const char* retried_by;
        std::function<void()> retry;
    } cases[] = {
        {"the next capture", [&] { ASSERT_TRUE(capture()); }},
        {"the next import", [&] {
             auto session = search.session();
             ASSERT_TRUE(session && *session);
             ASSERT_TRUE(search.request_work(**session, {true, true, false, false}));
             ASSERT_TRUE(search.wait_idle(20s));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retried_by);
        // The order matters: the capture has to meet the blocked library so that its id is left
        // waiting, and the library has to be back before the retry, which would otherwise be
        // refused too.
        block();
        auto refused = capture();
        ASSERT_TRUE(refused) << error_of(refused);
        const std::string id = (*refused)["artifactId"];
        EXPECT_EQ(*road.store()->unindexed(), std::vector<std::string>{id});
        unblock();
        c.retry();
        EXPECT_TRUE(road.store()->unindexed()->empty());
        EXPECT_TRUE(in_library(id));
    }
}

// Uploads whose attempts take a quarter of an hour on the road's virtual clock, then succeed.
struct LongUploads : screenshot::ScreenshotUploads {
    ManualClock clock;
    // Built on the clock above, so the clock has to stay declared first: members are initialised
    // in the order of their declaration.
    std::shared_ptr<VirtualTimerService> timers = std::make_shared<VirtualTimerService>(clock);
    Result<artifacts::ScreenshotArtifact> upload(shell::Application&, artifacts::ScreenshotArtifactStore& store,
                                                 screenshot::ScreenshotAuthStore&, const artifacts::ScreenshotArtifact& artifact,
                                                 const std::optional<std::string>&,
                                                 const std::optional<std::string>&) override {
        // Time moves before the upload answers, so a shorter limit waiting on these timers would
        // come due in the middle of the upload, without the test really waiting.
        timers->advance(15min);
        return store.set_upload_state(artifact, artifacts::UploadUploaded{"scr_late", "https://quillo.test/s/late"});
    }
};

// A capture whose post-capture steps run long (upload retries) answers what it came to, on every
// way in that waits for one: not "did not finish in time" while it goes on to succeed.
TEST_F(ScreenshotRoad, ACaptureThatRunsLongAnswersWhatItCameTo) {
    auto uploads = std::make_shared<LongUploads>();
    // Starts from a copy of the present services, so only the uploads and the timers differ from
    // what the road normally uses.
    auto services = std::make_shared<screenshot::RoadServices>(*screenshot::road_services());
    services->uploads = uploads;
    // The road's task timers and the uploads must share one clock. With separate clocks the
    // quarter of an hour would pass unseen by the road's own limits.
    services->task_timers = uploads->timers;
    screenshot::set_road_services(services);
    road.add_windows({"capture-picker"});
    const json upload = {{"upload", true}};
    struct Case {
        const char* command;
        json args;
    };
    // The actions do not sit in the same place in every command: the shortcut command takes them
    // at the top level, the others inside the request.
    const Case cases[] = {
        {"capture_screenshot", {{"request", {{"target", {{"kind", "display"}, {"display_index", 0}}}, {"actions", upload}}}}},
        {"capture_screenshot_full_screen", {{"request", {{"actions", upload}}}}},
        {"capture_screenshot_full_screen_from_shortcut", {{"actions", upload}}},
        {"finish_screenshot_picker_selection",
         {{"request", {{"target", {{"kind", "region"}, {"x", 40}, {"y", 30}, {"width", 600}, {"height", 200}}},
                       {"actions", upload}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Finishing a selection needs a picker session opened for a screenshot, so one is set up
        // just before the call; the other commands capture without a picker.
        if (std::string_view(c.command) == "finish_screenshot_picker_selection") {
            capture_picker::CapturePickerSession session;
            session.purpose = capture_picker::CapturePurpose::screenshot;
            ASSERT_TRUE(capture_picker::picker_state(*road.app)->set_session(session, std::nullopt));
        }
        const auto started = uploads->clock.now();
        auto r = road.call(c.command, c.args);
        ASSERT_TRUE(r) << error_of(r);
        // Exactly a quarter of an hour means that the upload ran once; a second attempt would add
        // another 15 minutes.
        EXPECT_EQ(uploads->clock.now() - started, 15min) << "the upload ran on the road's clock";
        EXPECT_EQ((*r)["uploadState"], (json{{"state", "uploaded"}, {"screenshotId", "scr_late"},
                                             {"shareUrl", "https://quillo.test/s/late"}}));
        EXPECT_EQ(road.call("get_latest_screenshot_artifact", json::object()).value_or(json()), *r) << "and it is stored so";
    }
}

TEST_F(ScreenshotRoad, TheArtifactCommandsActOnTheStoredArtifact) {
    road.set_settings([&](auto& s) {
        s.offline_folder = saved.string();
        s.default_actions.save_offline = true;
    });
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) {
        auto r = capture();
        ASSERT_TRUE(r) << error_of(r);
        ids.push_back((*r)["artifactId"]);
    }
    // The newest five whose files exist; one removed file drops out.
    fs::remove(temporary() / (ids[5] + ".png"));
    auto shown = road.call("show_screenshot_capture_history", json::object());
    ASSERT_TRUE(shown) << error_of(shown);
    // Six captures were made and ids[5] has lost its file, which leaves ids[4] down to ids[0],
    // newest first.
    EXPECT_EQ(*shown, 5);
    json history;
    for (auto& e : road.events())
        if (e["event"] == "screenshot-capture-history") history = e["payload"]["artifacts"];
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[0]["artifactId"], ids[4]);
    EXPECT_EQ(history[4]["artifactId"], ids[0]);

    // Ids are trimmed; a forget removes the temporary PNG and keeps the saved copy.
    auto before = *road.store()->get(ids[1]);
    ASSERT_TRUE(road.call("delete_screenshot_artifact", {{"artifactId", "  " + ids[1] + "\n"}}));
    EXPECT_FALSE(fs::exists(before.temp_path));
    EXPECT_TRUE(fs::exists(*before.saved_path));
    EXPECT_EQ(error_of(road.call("copy_screenshot_image_to_clipboard", {{"artifactId", ids[1]}})),
              "Screenshot artifact was not found.");
    // Deleting is repeatable, unlike copying, which reports the same missing id as an error.
    EXPECT_TRUE(road.call("delete_screenshot_artifact", {{"artifactId", ids[1]}})) << "an unknown id is no error";

    auto copied = road.call("copy_screenshot_image_to_clipboard", {{"artifactId", " " + ids[2]}});
    ASSERT_TRUE(copied) << error_of(copied);
    EXPECT_TRUE((*copied)["actions"]["copiedImage"].get<bool>());
    EXPECT_EQ(road.event_names().back(), "screenshot-artifact");

    ::setenv("QUILLO_FAKE_TEXT", "", 1);
    auto none = road.call("copy_screenshot_text_to_clipboard", {{"artifactId", ids[2]}});
    ASSERT_TRUE(none) << error_of(none);
    EXPECT_EQ(*none, "");
    EXPECT_TRUE(road.recorded->texts.empty()) << "an empty text leaves the clipboard alone";
    ::setenv("QUILLO_FAKE_TEXT", "Revenue", 1);
    EXPECT_EQ(*road.call("copy_screenshot_text_to_clipboard", {{"artifactId", ids[2]}}), "Revenue");
    // Exactly one entry: the empty text before it added nothing to the clipboard's record.
    EXPECT_EQ(road.recorded->texts, std::vector<std::string>{"Revenue"});
    mode("text-fails");
    // The helper's own message is passed on as the command's error.
    EXPECT_EQ(error_of(road.call("copy_screenshot_text_to_clipboard", {{"artifactId", ids[2]}})),
              "error: Text recognition failed.");

    EXPECT_EQ(error_of(road.call("upload_screenshot_artifact", {{"artifactId", ids[2]}})),
              "Screenshot uploads are not available yet.");
    EXPECT_TRUE(road.call("resume_screenshot_uploads", json::object()));
    EXPECT_TRUE(road.call("copy_text_to_clipboard", {{"text", "plain"}}));
    EXPECT_EQ(road.recorded->texts.back(), "plain");
}

// "Delete Quillo's copy" on the "On this computer" page, for a capture the library never took:
// the artifact leaves the store, its temporary PNG goes, and the capture history no longer
// shows its card; the other capture stays.
TEST_F(ScreenshotRoad, ALocalDeleteTakesTheCaptureOutOfTheStoreWithItsFileAndCard) {
    auto kept = capture();
    ASSERT_TRUE(kept) << error_of(kept);
    auto gone = capture();
    ASSERT_TRUE(gone) << error_of(gone);
    const std::string id = (*gone)["artifactId"];
    const fs::path file = (*gone)["tempPath"].get<std::string>();
    // Checked before the delete, so that the file's absence afterwards can be put down to it.
    ASSERT_TRUE(fs::exists(file));

    auto deleted = road.call("delete_local_screenshot", {{"screenshotId", id}});
    ASSERT_TRUE(deleted) << error_of(deleted);
    // A different command looks the id up here, so the artifact has to be gone from the store
    // itself and not only from the history.
    EXPECT_EQ(error_of(road.call("copy_screenshot_image_to_clipboard", {{"artifactId", id}})),
              "Screenshot artifact was not found.");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists((*kept)["tempPath"].get<std::string>()));
    auto shown = road.call("show_screenshot_capture_history", json::object());
    ASSERT_TRUE(shown) << error_of(shown);
    // Two captures were made and one deleted, so a single card is left, and it has to be the kept
    // one.
    EXPECT_EQ(*shown, 1);
    json history;
    for (auto& e : road.events())
        if (e["event"] == "screenshot-capture-history") history = e["payload"]["artifacts"];
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["artifactId"], (*kept)["artifactId"]);
}

// The recording overlay comes back after a screenshot only around a recording that records or
// is paused, never around one that is still starting or already finishing.
TEST_F(ScreenshotRoad, TheOverlayComesBackOnlyForARecordingThatRecordsOrIsPaused) {
    road.add_windows({"recording-overlay"});
    auto recordings = road.app->state<recording_process::RecordingProcessStore>();
    ASSERT_TRUE(recordings);
    using S = recording_process::RecordingLifecycleStatus;
    for (auto [status, shown] : {std::pair{S::starting, false}, std::pair{S::recording, true},
                                 std::pair{S::paused, true}, std::pair{S::finishing, false}}) {
        SCOPED_TRACE(std::string(recording_process::status_word(status)));
        // Hidden at the start of each case, or an overlay shown for the case before would count
        // for this one.
        ASSERT_TRUE(road.headless.hide_window("recording-overlay"));
        // Puts a recording with the wanted status straight into the process store, so no recorder
        // has to run.
        ASSERT_TRUE(recordings->state().with([&](recording_process::RecordingProcessState& s) {
            recording_process::ActiveRecording a;
            a.snapshot.status = status;
            s.active = std::move(a);
        }));
        screenshot::restore_swept_windows_after_capture(*road.app, std::nullopt);
        // Lets the shell work off what is queued before the window's visibility is read.
        road.headless.run_pending();
        EXPECT_EQ(road.headless.window("recording-overlay")->state.visible, shown);
    }
}

// The recording press as start-up wires it: the recorder bar for the picker's target (a whole
// display, which has no frame), and while a recording runs the bar's refusal on the main window.
TEST_F(ScreenshotRoad, TheRecordingPressShowsTheBarOrSaysARecordingRuns) {
    road.add_windows({"recorder"});
    // A window that does not exist counts as not visible, so labels this test never added can be
    // asked about too.
    const auto visible = [&](const char* label) {
        const auto* w = road.headless.window(label);
        return w && w->state.visible;
    };
    const auto said = [&] {
        std::vector<std::string> out;
        for (const auto& e : road.events())
            if (e["event"] == "quillo-recording-flow-error") out.push_back(e["payload"]["message"]);
        return out;
    };
    (void)screenshot_shortcuts::register_screenshot_shortcuts(*road.app);
    // Sends both halves of the key stroke, as a real keyboard would, through the shortcut
    // registered above.
    const auto press = [&] {
        const auto key = shell::parse_hot_key("CommandOrControl+Shift+Digit5").value();
        road.headless.hot_key_event(key, shell::ShortcutState::pressed);
        road.headless.hot_key_event(key, shell::ShortcutState::released);
    };
    // The bar's show ends with its "visible" event (after it is brought to the front): hiding it
    // before that would race the show's last step.
    const auto bar_shown = [&] {
        for (const auto& e : road.events())
            if (e["event"] == window_management::kRecorderVisibleEvent && e["payload"] == true) return true;
        return false;
    };
    press();
    // Both the event and the window's state are waited for; if they do not come, the messages said
    // so far explain the failure.
    EXPECT_TRUE(road.settle([&] { return bar_shown() && visible("recorder"); }, 10s)) << ::testing::PrintToString(said());
    EXPECT_FALSE(visible("capture-bounds"));
    EXPECT_EQ(said(), std::vector<std::string>{});

    // The bar is still up from the first press. It has to be hidden, or the last check could not
    // tell whether the second press showed it.
    ASSERT_TRUE(road.headless.hide_window("recorder"));
    auto recordings = road.app->state<recording_process::RecordingProcessStore>();
    // An active recording is written into the store before the second press, which must then be
    // answered with a message instead of the bar.
    ASSERT_TRUE(recordings->state().with([](recording_process::RecordingProcessState& s) {
        recording_process::ActiveRecording a;
        a.snapshot.status = recording_process::RecordingLifecycleStatus::recording;
        s.active = std::move(a);
    }));
    press();
    EXPECT_TRUE(road.settle([&] { return !said().empty(); }, 10s));
    EXPECT_EQ(said(), std::vector<std::string>{"A recording is already running."});
    EXPECT_FALSE(visible("recorder"));
}

TEST(ScreenshotLookupId, OnlyTheShtFormIsAccepted) {
    // In turn: upper-case letters, a 1 among the letters, 15 letters, 17 letters, a wrong prefix
    // and an empty string. The accepted form has exactly 16 lower-case letters here.
    for (const char* bad : {"sht_ABCDEFGHIJKLMNOP", "sht_1bcdefghijklmnop", "sht_abcdefghijklmno", "sht_abcdefghijklmnopq",
                            "shot_abcdefghijklmnop", ""}) {
        EXPECT_EQ(screenshot::validate_screenshot_lookup_id(bad).error().message, "Screenshot ID must use the sht_ ID format.")
            << bad;
    }
    // Blanks and tabs around a good id are dropped, and the trimmed id is what comes back.
    EXPECT_EQ(*screenshot::validate_screenshot_lookup_id("  sht_abcdefghijklmnop\t"), "sht_abcdefghijklmnop");
}

TEST(HelperOutput, OnlyTheLastObjectShapedLineCounts) {
    struct Case {
        std::string out;
        std::optional<std::uint32_t> width;  // none: no usable line
    };
    // The search goes by the last line that looks like an object. In the second case the line ends
    // in a carriage return and a warning follows, yet width 3 is found. The last case has no line
    // end, a null value and an unknown key, and all three are accepted.
    const std::vector<Case> cases{
        {"{\"width\":1}\n{\"width\":2}\n", 2},
        {"{\"width\":3}\r\nwarning: done\n", 3},
        {"{\"width\":4}\n{\"width\":\n", 4},  // not shaped like an object: skipped
        {"{\"width\":5}\n{\"width\":\"x\"}\n", std::nullopt},  // the last one does not parse: no other is tried
        {"{\"width\":6,\"width\":7}\n", std::nullopt},        // a key given twice
        {"", std::nullopt},
        {"{\"width\":8,\"pixelsAfterRequestMs\":null,\"extra\":[1]}", 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto got = helper::last_result_line(c.out);
        ASSERT_EQ(got.has_value(), c.width.has_value());
        if (got) {
            EXPECT_EQ(got->width, c.width);
        }
    }
}

TEST(HelperRequest, TheLineCarriesItsKeysInOrder) {
    helper::ScreenshotHelperRequest r;
    r.output = "/tmp/a b/sht_x.png";
    r.included_window_ids = {7, 9};
    r.apply_watermark = false;
    // A fresh request aims at the display under the cursor. The unset mode and the unset copy flag
    // leave their keys out altogether instead of writing null or false.
    EXPECT_EQ(*helper::encode_request(r),
              R"({"target":{"kind":"displayUnderCursor"},"output":"/tmp/a b/sht_x.png","includedQuilloWindowIDs":[7,9],"applyWatermark":false})");
    // Numbers are written as floating point: 1 becomes 1.0, 2.5 stays as it is and 1e20 keeps its
    // exponent.
    r.target = helper::RegionTarget{1, 2.5, 3, 1e20};
    r.mode = "scrolling";
    EXPECT_EQ(*helper::encode_request(r),
              R"({"target":{"kind":"region","x":1.0,"y":2.5,"width":3.0,"height":1e20},"output":"/tmp/a b/sht_x.png","includedQuilloWindowIDs":[7,9],"applyWatermark":false,"mode":"scrolling"})");
    // Clearing the mode takes its key out again, and the copy flag then adds its own key at the
    // end.
    r.mode = std::nullopt;
    r.copy_to_clipboard = true;
    EXPECT_EQ(*helper::encode_request(r),
              R"({"target":{"kind":"region","x":1.0,"y":2.5,"width":3.0,"height":1e20},"output":"/tmp/a b/sht_x.png","includedQuilloWindowIDs":[7,9],"applyWatermark":false,"copyToClipboard":true})");
    // The byte 0xff is not valid UTF-8 and cannot go into a JSON string, so encoding has to fail
    // instead of sending a damaged path.
    r.output = std::string("/tmp/\xff.png");
    EXPECT_FALSE(helper::encode_request(r));
}

TEST(HelperOutput, TheCopyAnswerIsRead) {
    struct Case {
        const char* line;
        std::optional<bool> copied;
        std::optional<std::string> error;
        bool parses = true;
    };
    // A missing answer stays empty, which keeps "not said" apart from "not copied". A value of the
    // wrong type makes the whole line unusable, although its width is fine.
    const std::vector<Case> cases{
        {R"({"width":1})", {}, {}},
        {R"({"width":1,"copiedToClipboard":true})", true, {}},
        {R"({"width":1,"copiedToClipboard":false,"clipboardError":"Another client kept the clipboard."})", false,
         "Another client kept the clipboard."},
        {R"({"width":1,"copiedToClipboard":"yes"})", {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = helper::parse_sidecar_output(c.line);
        ASSERT_EQ(got.has_value(), c.parses);
        if (!got) continue;
        EXPECT_EQ(got->copied_to_clipboard, c.copied);
        EXPECT_EQ(got->clipboard_error, c.error);
    }
}

TEST(ArtifactStore, KeepsTheNewestTwentyAndItsUploadRules) {
    artifacts::ScreenshotArtifactStore store;
    auto add = [&](int i) {
        artifacts::NewScreenshotArtifact n;
        // Pads the number with a to 16 characters: 5 gives fifteen a and a 5, and 20 gives
        // fourteen a and 20.
        n.artifact_id = fmt::format("sht_{:a>16}", i);
        n.file_name = "f.png";
        n.temp_path = "/tmp/t.png";
        return store.insert(n);
    };
    // Inserts 21 artifacts, one more than the store keeps, so number 0 drops out and numbers 20
    // down to 1 remain, newest first.
    for (int i = 0; i < 21; ++i) ASSERT_TRUE(add(i));
    auto recent = *store.recent();
    ASSERT_EQ(recent.size(), 20u);
    EXPECT_EQ(recent.front().artifact_id, fmt::format("sht_{:a>16}", 20));
    EXPECT_EQ(recent.back().artifact_id, fmt::format("sht_{:a>16}", 1));
    EXPECT_EQ(store.get(fmt::format("sht_{:a>16}", 0)).error().message, "Screenshot artifact was not found.");

    const std::string id = fmt::format("sht_{:a>16}", 5);
    // This copy is taken before the artifact is marked as copied and is stale from then on. It is
    // passed to the updates below on purpose, to show that they do not write its old fields back.
    auto a = *store.get(id);
    ASSERT_TRUE(store.mark_copied(id));
    auto uploading = *store.set_upload_state(a, artifacts::UploadUploading{});
    EXPECT_TRUE(uploading.actions.copied_image) << "fields other than the upload come from the stored artifact";
    auto done = *store.set_upload_state(a, artifacts::UploadUploaded{"srv1", "https://x/s"});
    EXPECT_TRUE(done.actions.uploaded);
    EXPECT_EQ(done.share_url, "https://x/s");
    EXPECT_EQ(artifacts::to_json(done.upload_state).dump(),
              R"({"state":"uploaded","screenshotId":"srv1","shareUrl":"https://x/s"})");
    // Once uploaded, nothing moves it back.
    EXPECT_TRUE(std::holds_alternative<artifacts::UploadUploaded>(store.mark_upload_failed(id, "late")->upload_state));
    // The same rule holds when the state is set directly through the stale copy: the answer still
    // says uploaded.
    EXPECT_TRUE(std::holds_alternative<artifacts::UploadUploaded>(
        store.set_upload_state(a, artifacts::UploadFailed{"x"})->upload_state));
    // An evicted artifact is answered updated and not added.
    auto gone = a;
    gone.artifact_id = fmt::format("sht_{:a>16}", 0);
    EXPECT_TRUE(std::holds_alternative<artifacts::UploadFailed>(
        store.set_upload_state(gone, artifacts::UploadFailed{"x"})->upload_state));
    // The update of the evicted artifact must not bring it back, or the store would have pushed
    // out a newer one for it.
    EXPECT_EQ(store.recent()->size(), 20u);
    // Removing an unknown id succeeds with an empty result and is not an error.
    EXPECT_EQ(*store.remove("sht_nothere"), std::nullopt);
}

TEST(ArtifactTimestamp, UtcWithTruncatedMilliseconds) {
    using namespace std::chrono;
    struct Case {
        WallTime t;
        std::string text;
    };
    // 999900 microseconds are 999.9 milliseconds and are cut to .999; rounding would have moved
    // the time on to 13:00:01.000. The date of that case is a leap day.
    const std::vector<Case> cases{
        {WallTime{}, "1970-01-01T00:00:00.000Z"},
        {WallTime{sys_days{2024y / 2 / 29}.time_since_epoch() + 13h + 999900us}, "2024-02-29T13:00:00.999Z"},
        {WallTime{sys_days{2025y / 3 / 7}.time_since_epoch() + 9h + 5min + 2s + 45ms}, "2025-03-07T09:05:02.045Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(*artifacts::timestamp_at(c.t), c.text);
    // One second before the epoch is an error, not a negative or wrapped time.
    EXPECT_TRUE(artifacts::timestamp_at(WallTime{} - 1s).error().message.starts_with("System clock is before Unix epoch: "));
}

// The slot parks one process per region flow and hands it over at most once.
TEST_F(ScreenshotRoad, ThePrewarmSlotHoldsOneSessionForItsFlow) {
    auto flow = road.app->state<screenshot_flow::ScreenshotFlowState>();
    // A hanging helper keeps running, so the parked process is still alive whenever the slot is
    // looked at.
    mode("hang");
    const auto started = helper::sessions_started();
    // Beginning a region flow prewarms by itself; nothing else has filled the slot that the next
    // line waits for.
    auto id = flow->try_begin_region(*road.app, {});
    ASSERT_TRUE(id);
    ASSERT_TRUE(test::wait_until([&] { return helper::parked_flow_for_test() == *id; }, 10s));
    // Taking with the wrong flow id returns nothing and empties the slot too, so the process
    // cannot be picked up by the right flow later.
    EXPECT_EQ(helper::take_prewarmed_for_region(*id + 1), std::nullopt) << "another flow's take ends it";
    EXPECT_EQ(helper::parked_flow_for_test(), std::nullopt);

    // A claim ends what is parked; a discard for another flow leaves it.
    helper::prewarm_for_region(*road.app, *id, [](std::uint32_t) { return true; });
    ASSERT_TRUE(test::wait_until([&] { return helper::parked_flow_for_test() == *id; }, 10s));
    // Unlike a take, a discard with another flow's id leaves the parked process where it is.
    helper::discard_prewarmed_for_region(*id + 1);
    EXPECT_EQ(helper::parked_flow_for_test(), *id);
    helper::claim_capture_lock();
    EXPECT_EQ(helper::parked_flow_for_test(), std::nullopt);

    // A flow that is no longer selecting gets nothing; a process that already ended is not handed out.
    helper::prewarm_for_region(*road.app, *id, [](std::uint32_t) { return false; });
    mode("fail-silent");
    helper::prewarm_for_region(*road.app, *id, [](std::uint32_t) { return true; });
    ASSERT_TRUE(test::wait_until([&] { return helper::parked_flow_for_test() == *id; }, 10s));
    // The scripted program exits at once; on a loaded machine that can take a while.
    ASSERT_TRUE(test::wait_until([] { return !helper::parked_session_running_for_test(); }, 10s));
    // The slot still names the flow although its process has ended, so the take has to notice that
    // itself and answer with nothing.
    EXPECT_EQ(helper::take_prewarmed_for_region(*id), std::nullopt);
    // Three starts: the one from beginning the flow, the one parked before the claim and the one
    // that failed silently. The prewarm whose callback said false adds none.
    EXPECT_EQ(helper::sessions_started(), started + 3);

    // A session parked for the next full-screen capture serves only that and gives way to a region
    // flow's.
    mode("hang");
    helper::prewarm_for_full_screen(*road.app);
    ASSERT_TRUE(test::wait_until([] { return helper::parked_for_full_screen_for_test(); }, 10s));
    // A full-screen session fills the same slot but belongs to no region flow, so no flow id is
    // reported for it.
    EXPECT_EQ(helper::parked_flow_for_test(), std::nullopt);
    EXPECT_EQ(helper::take_prewarmed_for_region(*id), std::nullopt) << "not a region flow's";
    EXPECT_FALSE(helper::parked_for_full_screen_for_test()) << "the take ended it";
    helper::prewarm_for_full_screen(*road.app);
    ASSERT_TRUE(test::wait_until([] { return helper::parked_for_full_screen_for_test(); }, 10s));
    // The region prewarm replaces the full-screen session already parked; the slot never holds
    // both.
    helper::prewarm_for_region(*road.app, *id, [](std::uint32_t) { return true; });
    ASSERT_TRUE(test::wait_until([&] { return helper::parked_flow_for_test() == *id; }, 10s));
    // The refusal works in this direction as well: the take returns nothing and still ends the
    // region flow's session.
    EXPECT_EQ(helper::take_prewarmed_for_full_screen(), std::nullopt) << "a region flow's session is not handed out";
    EXPECT_EQ(helper::parked_flow_for_test(), std::nullopt);
    helper::prewarm_for_full_screen(*road.app);
    ASSERT_TRUE(test::wait_until([] { return helper::parked_for_full_screen_for_test(); }, 10s));
    auto taken = helper::take_prewarmed_for_full_screen();
    ASSERT_TRUE(taken);
    // The session handed out is marked as prewarmed, and taking it leaves the slot empty for the
    // next one.
    EXPECT_TRUE(taken->prewarmed());
    EXPECT_FALSE(helper::parked_for_full_screen_for_test());
    helper::claim_capture_lock();
    // Ends the flow begun at the top, so the app's flow state is not left selecting.
    flow->end_region(*road.app, *id);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
