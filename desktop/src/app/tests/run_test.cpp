// Start-up of quillo-desktop: the built-in context, the entry's worker switch, and the real program
// under a virtual display (hidden windows with their hints, pages reporting, single instance).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillo/build_settings.h"
#include "quillo/common/process.h"
#include "app/run.h"
#include "windows/capture_picker.h"
#include "windows/capture_services.h"
#include "windows/recorder_bar.h"
#include "app/services.h"
#include "shell/headless/headless_backend.h"
#include "shell/capability.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::desktop {
namespace {

using namespace std::chrono_literals;
namespace bs = quillo::build_settings;

// The policy is compared as one whole string, so a moved directive, a changed source order or a
// single extra space fails here. The origins come from the build settings, which lets the test
// hold for a build with other origins.
TEST(RunContext, ContentSecurityPolicyInItsFixedOrder) {
    const std::string product(bs::product_web_origin), analytics(bs::analytics_origin), dev(bs::dev_web_origin);
    const std::string expected =
        "default-src 'self'; script-src 'self' " + analytics + "; style-src 'self' 'unsafe-inline'; img-src 'self' "
        "asset: quillo-app: data: http://127.0.0.1:* http://localhost:* http://*.localhost:* https://localhost:* "
        "https://*.localhost:* " + product + " " + analytics + "; connect-src 'self' http://127.0.0.1:* " + dev + " " +
        product + " " + analytics + " https://*." + std::string(bs::crash_report_domain) + " https://*." +
        std::string(bs::crash_report_ingest) + " https://*." + std::string(bs::crash_report_ingest_us) +
        "; frame-src " + dev + " " + product + "; object-src 'none';";
    EXPECT_EQ(run::content_security_policy(), expected);
}

// Row i is compared with window i, so a window added, removed or moved in built_in_windows() needs
// the same change in this table.
TEST(RunContext, SevenBuiltInWindowsInDeclarationOrder) {
    struct Row {
        const char* label;
        const char* title;
        int w, h, min_w, min_h;
    } rows[] = {
        {"main", "Quillo", 1040, 720, 900, 620},
        {"capture-picker", "Quillo Capture Picker", 1040, 720, 320, 240},
        {"recorder", "Quillo Recorder", 760, 104, 620, 70},
        {"recording-overlay", "Quillo Recording Overlay", 360, 104, 70, 70},
        {"screenshot-actions", "Quillo Screenshot", 176, 176, 176, 176},
        {"scrolling-capture-frame", "Quillo Scrolling Capture", 1040, 720, 320, 240},
        {"scrolling-capture-controls", "Quillo Scrolling Capture Controls", 232, 274, 232, 1},
    };
    auto windows = run::built_in_windows();
    ASSERT_EQ(windows.size(), std::size(rows));
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto& w = windows[i];
        const auto& r = rows[i];
        SCOPED_TRACE(r.label);
        // Index 0 is the main window, and most of the flags below are simply main or its opposite.
        // The page address follows it too: main loads plain index.html, while the recorder, for
        // example, loads index.html?window=recorder.
        bool main = i == 0;
        EXPECT_EQ(w.label, r.label);
        EXPECT_EQ(w.title, r.title);
        EXPECT_EQ(w.url, main ? std::string("index.html") : std::string("index.html?window=") + r.label);
        EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::tie(r.w, r.h, r.min_w, r.min_h));
        EXPECT_FALSE(w.visible);
        EXPECT_EQ(w.center, main);
        EXPECT_EQ(w.resizable, main);
        EXPECT_EQ(w.focus, main);
        EXPECT_EQ(w.transparent, !main);
        EXPECT_FALSE(w.decorations) << "no window-manager title bar; the main page draws its own";
        EXPECT_EQ(w.always_on_top, !main);
        EXPECT_EQ(w.visible_on_all_workspaces, !main);
        EXPECT_EQ(w.skip_taskbar, !main);
        EXPECT_EQ(w.shadow, main);
        // The scrolling-capture frame is the one overlay that differs from its siblings: like
        // main, it does not accept the first mouse click and keeps background throttling on.
        bool frame = w.label == "scrolling-capture-frame";
        EXPECT_EQ(w.accept_first_mouse, !main && !frame);
        EXPECT_EQ(w.background_throttling, main || frame);
    }
}

// A request is judged by three things together: the operation, the label of the asking window and
// whether the page is local. The last two rows ask from a page that is not local and are refused,
// although main is a label that other rows allow.
TEST(RunContext, PageGrantOutcomes) {
    auto grant = run::page_grant();
    struct Case {
        const char* op;
        const char* label;
        bool local;
        bool allowed;
    } cases[] = {
        {"shell:updater.check", "main", true, true},
        {"shell:updater.check", "zoom-editor", true, true},
        {"shell:updater.check", "recorder-camera", true, true},
        {"shell:updater.check", "screenshot-editor-42", true, true},
        {"shell:updater.check", "screenshot-editor", true, false},
        {"shell:updater.check", "Main", true, false},
        {"shell:window.destroy", "screenshot-editor-1", true, true},
        {"shell:window.intercept_close", "screenshot-editor-1", true, true},
        {"shell:window.intercept_close", "zoom-editor", true, true},
        {"shell:window.destroy", "zoom-editor", true, true},
        {"shell:window.set_position", "recorder", true, true},
        {"shell:window.start_dragging", "main", true, true},
        // The page's own title bar asks for the close the window manager's button would (main hides).
        {"shell:window.close", "main", true, true},
        {"shell:window.minimize", "main", true, true},
        {"shell:window.show", "main", true, false},
        {"shell:window.create", "main", true, false},
        {"shell:window.set_title", "main", true, false},
        {"shell:deep_link.get_current", "main", true, false},
        {"shell:global_shortcut.register", "main", true, false},
        {"shell:opener.open_path", "main", true, false},
        {"shell:event.emit", "main", false, false},
        {"shell:app.version", "capture-bounds", false, false},
    };
    for (const auto& c : cases) {
        // Labels match by case and by pattern: "main" passes and "Main" does not,
        // "screenshot-editor-42" passes and the bare "screenshot-editor" does not. A known label
        // is not enough either, since main may close or minimize its window but not show, create
        // or retitle one.
        EXPECT_EQ(grant.allows(c.op, c.label, c.local), c.allowed) << c.op << " " << c.label << " " << c.local;
    }
    // Pins the number of label patterns, so that widening the grant to another window has to be a
    // deliberate change here as well.
    EXPECT_EQ(grant.window_patterns.size(), 12u);
    for (const char* url : {"https://quillo.app/x", "http://example.com", "mailto:a@b.c", "tel:+1"}) {
        EXPECT_TRUE(grant.opener_allows(url)) << url;
    }
    // Schemes outside the web, mail and telephone ones above are refused, among them local files
    // and script addresses.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x"}) EXPECT_FALSE(grant.opener_allows(url)) << url;
}

TEST(RunContext, InnerBuildsTheWholeContext) {
    // Has to exist before inner() runs, because the file scope checked at the end is made of paths
    // below this home's data and cache folders.
    test::TempHome home;
    shell::WebAssetTable empty{};
    auto ctx = run::inner(empty);
    ASSERT_TRUE(ctx) << ctx.error().message;
    EXPECT_EQ(ctx->config.package.version, "0.5.200");
    // The numeric parts must agree with the version text, 0.5.200 giving 0, 5 and 200. A version
    // change touches both expectations.
    EXPECT_EQ(std::tie(ctx->config.package.major, ctx->config.package.minor, ctx->config.package.patch),
              std::make_tuple(0, 5, 200));
    EXPECT_EQ(ctx->config.product_name, "Quillo");
    EXPECT_EQ(ctx->config.windows.size(), 7u);
    EXPECT_EQ(ctx->default_window_icon.size(), 4096u);
    const auto& updater = ctx->config.plugin_settings["updater"];
    // The size is asserted first because the two lines below index into the list. Their order is
    // part of the check: the product origin comes before the maker origin.
    ASSERT_EQ(updater["endpoints"].size(), 2u);
    EXPECT_EQ(updater["endpoints"][0], std::string(bs::product_web_origin) + "/downloads/latest.json");
    EXPECT_EQ(updater["endpoints"][1], std::string(bs::maker_web_origin) + "/releases/quillo");
    EXPECT_EQ(updater["pubkey"].get<std::string>().size(), 152u);
    EXPECT_EQ(ctx->config.plugin_settings["deep-link"]["desktop"]["schemes"][0], "quillo");
    // Four of the five patterns lie below this folder, and the last one lies in the cache folder
    // under the app identifier. The vectors are compared in order, so a pattern that widens what
    // pages may read shows up as a failure.
    const std::string data = (home.data_home() / "Quillo").string();
    EXPECT_EQ(ctx->file_scope.patterns(),
              (std::vector<std::string>{data + "/Screenshots/Temporary/**", data + "/Screenshots/Library/images/**",
                                        data + "/VideoSearch/frames/**", data + "/Recordings/**/thumbnail.jpg",
                                        (home.cache_home() / std::string(bs::app_identifier)).string() +
                                            "/screenshot-drag/**"}));
}

// Without either display variable, application mode cannot open a window and fails quickly with
// its own exit status. That makes the two modes easy to tell apart from outside.
process::Environment no_display_env() {
    auto env = process::Environment::scrubbed_default();
    env.unset("DISPLAY");
    env.unset("WAYLAND_DISPLAY");
    return env;
}

// Runs the real program once per row and tells from the exit status which mode it chose. The
// switch counts at any tested position after the program path, even behind a link, but not with a
// value, in other letter case, with a leading space or as argv[0] itself.
TEST(Entry, OnlyTheExactSwitchAfterTheProgramPathStartsTheWorker) {
    test::TempHome home;
    // argv0 is set in just one row, where the switch stands in place of the program path and must
    // be ignored.
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> argv0;
        bool worker;
    } cases[] = {
        {{"--screenshot-embedding-worker"}, std::nullopt, true},
        {{"quillo://app/x", "--screenshot-embedding-worker"}, std::nullopt, true},
        {{"--screenshot-embedding-worker=1"}, std::nullopt, false},
        {{"--Screenshot-Embedding-Worker"}, std::nullopt, false},
        {{" --screenshot-embedding-worker"}, std::nullopt, false},
        {{}, std::string("--screenshot-embedding-worker"), false},
        {{}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        test::RunOptions o;
        o.args = c.args;
        o.argv0 = c.argv0;
        o.env = no_display_env();
        o.stdin_bytes = std::string("{\"id\":1}\n");
        o.time_limit = 20s;
        auto r = test::run_app("quillo-desktop", o);
        ASSERT_TRUE(r) << r.error().message;
        // Checked before the exit code, since a run cut off at the time limit has no meaningful
        // status of its own.
        ASSERT_FALSE(r->timed_out);
        if (c.worker) {
            EXPECT_EQ(r->exit_code(), 0) << r->err;
        } else {
            // Application mode without a display: a build failure, status 101.
            EXPECT_EQ(r->exit_code(), 101);
            EXPECT_NE(r->err.find("error while building Quillo"), std::string::npos) << r->err;
        }
    }
}

// The program with the probe pages (each page reports its window label through the test command).
std::filesystem::path probe_program() { return test::app_dir().parent_path() / "probe-app" / "quillo-desktop"; }

// Starts the program in the environment of the given display and leaves it running. The caller
// reads its output through the returned object and ends it.
Result<test::RunningProgram> start(const std::filesystem::path& program, const test::VirtualDisplay& display,
                                   std::vector<std::string> args = {}) {
    return test::RunningProgram::start(program, display.child_environment(), std::move(args));
}

// Window id by exact title, from the whole tree (hidden windows included).
std::map<std::string, unsigned long> windows_by_title(const test::VirtualDisplay& display) {
    // A failed query gives an empty map, which a polling caller treats as "not there yet". The map
    // is keyed by title, so two windows with the same title count as one.
    auto windows = display.windows_titled("Quillo");
    return windows ? *windows : std::map<std::string, unsigned long>{};
}

// The static windows and, built hidden once the start has settled, the tray menu.
const char* kTitles[] = {"Quillo", "Quillo Capture Picker", "Quillo Recorder", "Quillo Recording Overlay",
                         "Quillo Screenshot", "Quillo Scrolling Capture", "Quillo Scrolling Capture Controls",
                         "Quillo Menu"};

// Every window of kTitles exists (the menu comes some 10 s after the pages loaded).
std::map<std::string, unsigned long> all_windows(const test::VirtualDisplay& display) {
    std::map<std::string, unsigned long> windows;
    (void)test::wait_until([&] { return (windows = windows_by_title(display)).size() >= std::size(kTitles); }, 60s, 100ms);
    // The result of the wait is dropped: after 60 s the caller gets whatever the last poll found,
    // perhaps fewer windows than kTitles. Callers therefore check the size or look up each title
    // themselves.
    return windows;
}
// The labels of the static windows except main, whose page reports its label as "(none)" and is
// checked on its own.
const char* kLabels[] = {"capture-picker", "recorder", "recording-overlay", "screenshot-actions",
                         "scrolling-capture-frame", "scrolling-capture-controls"};

// Follows one instance through its life: pages load, windows get their hints, a second launch
// hands over to it, and after a SIGKILL a new start takes its place.
TEST(Startup, WindowsHiddenWithHintsPagesReportAndASecondLaunchHandsOver) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto first = start(probe_program(), **display);
    ASSERT_TRUE(first) << first.error().message;
    // Seven is the number of static windows. The tray menu, the eighth title, is built later,
    // which is why all_windows() waits again further down.
    bool all = first->wait_for([&](const std::string&) { return first->count("Quillo shell: page ready") >= 7; }, 60s);
    ASSERT_TRUE(all) << first->err();
    EXPECT_NE(first->err().find("page ready window=main label=(none)"), std::string::npos);
    for (const char* label : kLabels) {
        EXPECT_NE(first->err().find(fmt::format("page ready window={} label={}\n", label, label)), std::string::npos)
            << label;
    }

    auto windows = all_windows(**display);
    for (const char* title : kTitles) {
        SCOPED_TRACE(title);
        // Asserted before windows[title] is used, because operator[] on a missing title would
        // insert window id 0 and the checks would go on with that.
        ASSERT_TRUE(windows.count(title));
        // xprop gets the id in hexadecimal with its prefix, for example 4194307 as 0x400003.
        const std::string id = fmt::format("{:#x}", windows[title]);
        // Everything but the main window counts as an overlay here, the tray menu included.
        bool overlay = std::string(title) != "Quillo";
        // Every window is created hidden; an ordinary start shows the main one 350 ms after set-up,
        // which can be after the pages are ready.
        auto mapped = [&] { return (*display)->is_mapped(windows[title]).value_or(true); };
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Only the main window is waited for. An overlay is expected to be unmapped already, so
        // its state is read once without delay.
        while (!overlay && !mapped() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        // A failed query reads as mapped, so it cannot pass for a hidden overlay.
        EXPECT_EQ(mapped(), !overlay);
        auto props = (*display)->run_client("xprop", {"-id", id, "_NET_WM_STATE", "_NET_WM_WINDOW_TYPE"});
        ASSERT_TRUE(props);
        for (const char* hint : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY", "_NET_WM_STATE_SKIP_TASKBAR"}) {
            // Tests both directions with one line: each hint must be present on an overlay and
            // absent from the main window.
            EXPECT_EQ(props->out.find(hint) != std::string::npos, overlay) << hint << "\n" << props->out;
        }
        EXPECT_NE(props->out.find(overlay ? "_NET_WM_WINDOW_TYPE_UTILITY" : "_NET_WM_WINDOW_TYPE_NORMAL"),
                  std::string::npos)
            << props->out;
    }

    // A second launch hands over and ends with 0, showing and creating nothing (a link that is
    // neither a capture nor a view; one the program refuses is not handed over at all).
    test::RunOptions second;
    second.args = {"quillo://app/stop-recording"};
    second.env = (*display)->child_environment();
    second.time_limit = 20s;
    auto r = test::run_program(probe_program(), second);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code(), 0) << r->err;
    EXPECT_EQ(r->err.find("page ready"), std::string::npos);
    // Gives a wrongly opened window time to appear before the count, which would otherwise pass
    // too early.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(windows_by_title(**display).size(), std::size(kTitles));

    // Killed without clean-up, the first instance leaves its socket; the next start still runs.
    ASSERT_TRUE(first->child().kill(SIGKILL));
    (void)first->child().wait_for(5s);
    // The home and the display are the same as before, so this start meets what the killed
    // instance left behind.
    auto next = start(probe_program(), **display);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->wait_for([&](const std::string&) { return next->count("Quillo shell: page ready") >= 7; }, 60s))
        << next->err();
    (void)next->child().terminate(2s);
}

// A stopped process is alive but cannot answer, unlike the killed one in the test above. A launch
// beside it must give up by itself, report that and open no window, rather than run as a second
// instance.
TEST(Startup, ALaunchBesideAStoppedInstanceEndsNonZeroAndStartsNothing) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto first = start(probe_program(), **display);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->wait_for([&](const std::string&) { return first->count("Quillo shell: page ready") >= 7; }, 60s))
        << first->err();
    // All eight windows have to exist before the stop. A stopped process could not build the tray
    // menu any more, and the count at the end would no longer show whether the second launch added
    // something.
    ASSERT_EQ(all_windows(**display).size(), std::size(kTitles)) << first->err();
    ASSERT_TRUE(first->child().kill(SIGSTOP));

    test::RunOptions second;
    second.args = {"quillo://app/stop-recording"};
    second.env = (*display)->child_environment();
    second.time_limit = 20s;
    auto r = test::run_program(probe_program(), second);
    // Resumed before the result is looked at, because a failed assertion leaves the test at once
    // and a stopped child does not act on SIGTERM until it is continued.
    ASSERT_TRUE(first->child().kill(SIGCONT));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out);
    // Status 1 sets this outcome apart from a hand-over, which ends with 0, and from a failed
    // application build, which ends with 101.
    EXPECT_EQ(r->exit_code(), 1) << r->err;
    EXPECT_NE(r->err.find("Quillo is already running but did not answer."), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("page ready"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(windows_by_title(**display).size(), std::size(kTitles));
    // The first instance still owns the hand-over: the next launch reaches it.
    auto third = test::run_program(probe_program(), second);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->exit_code(), 0) << third->err;
    (void)first->child().terminate(2s);
}

// Uses the shipped pages instead of the probe pages, so it relies on the windows alone and not on
// "page ready" lines.
TEST(Startup, TheRealProgramKeepsOverlaysHiddenAndShowsTheMainWindow) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    auto app = start(test::app_program("quillo-desktop"), **display);
    ASSERT_TRUE(app) << app.error().message;
    auto windows = all_windows(**display);
    EXPECT_EQ(windows.size(), std::size(kTitles));
    // As above, a failed query counts as mapped and so fails the check on an overlay.
    auto unmapped = [&](unsigned long id) { return !(*display)->is_mapped(id).value_or(true); };
    // The overlays stay hidden; an ordinary start shows the main window 350 ms after set-up.
    for (const auto& [title, id] : windows) {
        if (title == "Quillo") continue;
        EXPECT_TRUE(unmapped(id)) << title;
    }
    ASSERT_TRUE(windows.count("Quillo"));
    bool shown = false;
    // Polls for up to 10 s and stops at the first sighting, so a slow start does not fail the
    // test.
    for (auto until = std::chrono::steady_clock::now() + 10s; !shown && std::chrono::steady_clock::now() < until;) {
        shown = !unmapped(windows["Quillo"]);
        if (!shown) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(shown);
    // The window could have been shown by a program that then crashed, so the process itself is
    // checked as well.
    EXPECT_TRUE(app->child().running());
    (void)app->child().terminate(2s);
}

}  // namespace
}  // namespace quillo::desktop

namespace quillo::desktop {
namespace {

// Registers the states on a builder, builds an app from it and reads them back by type. No display
// is needed for this.
TEST(RunStates, TheSharedStatesRegisteredOnceInTheirInitialState) {
    shell::Builder builder;
    ASSERT_TRUE(run::register_states(builder));
    // A second round fails on the first type: registering a state twice is an error.
    auto again = run::register_states(builder);
    // The refused second round must not disturb the builder: the same builder is built below and
    // still has to give the expected number of states.
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().message.find("CapturePickerWindowState"), std::string::npos);
    shell::HeadlessBackend backend;
    auto built = builder.build(backend, shell::AppContext{});
    ASSERT_TRUE(built);
    auto& app = *built->app;
    // Twenty-three states: the target store also under the interface recording start reads, the
    // recording store also under the one window management asks whether a recording runs, and the
    // screenshot road that window management asks.
    EXPECT_EQ(app.states().size(), 23u);
    auto recordings = app.state<recording_process::RecordingProcessStore>();
    ASSERT_TRUE(recordings);
    // Both lookups must give the same object, or window management would ask a store that never
    // hears of a recording. The cast yields the address of the base part, which may differ from
    // that of the whole object.
    EXPECT_EQ(app.state<window_management::RecordingControl>().get(),
              static_cast<window_management::RecordingControl*>(recordings.get()));
    EXPECT_TRUE(app.state<window_management::ScreenshotRoad>());
    auto target = app.state<capture_picker::RecordingCaptureTargetStore>();
    ASSERT_TRUE(target);
    // Before anything is chosen, the target is display 0.
    EXPECT_EQ(*target->selected(), capture_picker::RecordingCaptureTarget(capture_picker::DisplayTarget{0}));
    // The same sharing as for the recording store: a target chosen through one type has to be
    // visible through the other.
    EXPECT_EQ(app.state<window_management::CaptureTargetStore>().get(), target.get());
    EXPECT_EQ(*app.state<window_management::RecorderBarPositionState>()->position.snapshot(),
              window_management::BarPosition::bottom);
    // The recorder bar starts at the bottom and counts as not yet moved by hand.
    EXPECT_FALSE(app.state<window_management::RecorderWindowPlacementState>()->manually_positioned);
    EXPECT_TRUE(app.state<zoom_mcp::ZoomMcpState>());
}

}  // namespace
}  // namespace quillo::desktop
