// The pages as they ship, in WebKitGTK under the test display: the program with the end-to-end
// variant of the pages (each page reports what the web view made of it), and a transparent
// secondary window of the real pages over a known root colour.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/application.h"
#include "shell/built_in_web.h"
#include "shell/gtk/gtk_backend.h"
#include "support/desktop_session.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "support/window_image.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::filesystem::path kPagesApp = std::filesystem::path(QUILLO_PAGES_E2E_APP) / "quillo-desktop";

json report_of(test::DesktopSession& s, const std::string& label) {
    auto text = s.page_report(label, "report:", 40s);
    EXPECT_TRUE(text) << text.error().message;
    return text ? json::parse(*text, nullptr, false) : json();
}

// Waits until the window is shown and the page has painted its background at a corner.
test::WindowImage settled_shot(test::DesktopSession& s, const test::VirtualDisplay& d, unsigned long window,
                               test::Rgba8 background, const std::string& name) {
    test::WindowImage shot;
    test::WindowImage last;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto mapped = d.is_mapped(window);
        if (mapped && *mapped) {
            auto image = s.screenshot(window);
            // The page's own surface with its interface drawn and still (not the bare background
            // of a page that has not mounted, nor the pulsing "Opening Quillo…" of one loading).
            if (image && image->width > 20 && image->looks_like(10, image->height - 10, background) &&
                image->has_content()) {
                if (image->rgba == last.rgba) {
                    shot = std::move(*image);
                    break;
                }
                last = std::move(*image);
            }
        }
        // Long enough apart to see the placeholder's pulse.
        std::this_thread::sleep_for(1s);
    }
    if (shot.width > 0) {
        EXPECT_TRUE(shot.save_png(test::e2e_screenshot_path(name)));
    } else {
        auto mapped = d.is_mapped(window);
        auto image = s.screenshot(window, test::e2e_screenshot_path(name + "-unsettled"));
        ADD_FAILURE() << "window " << window << " mapped=" << (mapped ? *mapped : false) << " corner="
                      << (image ? int(image->at(10, image->height - 10).r) : -1) << " output:\n" << s.err();
    }
    return shot;
}

// A green root under the compositor and a backend of its own, for a transparent window to be
// seen against; the root goes back to black when it ends.
struct OverGreen {
    test::VirtualDisplay* display = nullptr;
    test::TempHome home;
    std::unique_ptr<GtkBackend> backend;
    ~OverGreen() {
        if (!display) return;
        display->stop_compositor();
        (void)display->set_root_colour("#000000");
    }
};

Result<std::unique_ptr<OverGreen>> over_green() {
    auto made = std::make_unique<OverGreen>();
    made->display = TRY(test::VirtualDisplay::shared());
    TRY(made->display->set_root_colour("#00ff00"));
    TRY(made->display->start_compositor());
    GtkBackendOptions options;
    options.data_dir = made->home.data_home() / "webview";
    options.cache_dir = made->home.cache_home() / "webview";
    made->backend = TRY(GtkBackend::create(std::move(options)));
    return made;
}

WindowConfig transparent_window(std::string label, std::string url, int width, int height) {
    WindowConfig w;
    w.label = std::move(label);
    w.title = "Probe " + w.label;
    w.url = std::move(url);
    w.width = width;
    w.height = height;
    w.transparent = true;
    w.decorations = false;
    w.visible = true;
    return w;
}

TEST(PagesEndToEnd, FontsComeFromTheBuiltInFilesAndTheStoredThemeReachesTheOtherWindows) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";

    {
        auto session = test::DesktopSession::start(**display, {.program = kPagesApp, .home = user});
        ASSERT_TRUE(session) << session.error().message;
        json main = report_of(**session, "main");
        EXPECT_EQ(main["theme"], "light");
        EXPECT_EQ(main["stored"], "light");
        std::set<std::string> fonts(main["fonts"].begin(), main["fonts"].end());
        for (const char* face : {"DM Sans 400", "DM Sans 700", "Old Standard TT 400", "Old Standard TT 700"}) {
            EXPECT_TRUE(fonts.count(face)) << face << " did not load: " << main.dump();
        }
        EXPECT_TRUE(main["failedFonts"].empty()) << main.dump();
        // Every face is a file beside the style sheet, which the program itself serves.
        EXPECT_TRUE(main["sheet"].get<std::string>().starts_with("quillo-app://")) << main.dump();
        EXPECT_FALSE(main["fontSources"].empty());
        for (const auto& src : main["fontSources"]) {
            std::string text = src.get<std::string>();
            EXPECT_TRUE(text.starts_with("url(\"./") || text.starts_with("url(\"quillo-app://")) << text;
            EXPECT_EQ(text.find("http"), std::string::npos) << text;
        }
        EXPECT_EQ(main["backgrounds"][1], "rgb(242, 241, 234)");
        auto window = (*session)->window("Quillo");
        ASSERT_TRUE(window) << window.error().message;
        auto shot = settled_shot(**session, **display, *window, test::rgb("#f2f1ea"), "main-window-light");
        EXPECT_GT(shot.width, 0) << "the main window never showed its light page";
        // The main page has stored the other theme by now (the end-to-end pages do); give the web
        // view's storage time to reach the disk before the program ends.
        report_of(**session, "recorder");
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE((*session)->stop());
    }
    {
        auto session = test::DesktopSession::start(**display, {.program = kPagesApp, .home = user});
        ASSERT_TRUE(session) << session.error().message;
        json main = report_of(**session, "main");
        EXPECT_EQ(main["theme"], "dark") << main.dump();
        json recorder = report_of(**session, "recorder");
        EXPECT_EQ(recorder["theme"], "dark") << recorder.dump();
        EXPECT_EQ(recorder["backgrounds"], json({"rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"}));
        std::set<std::string> classes(recorder["classes"].begin(), recorder["classes"].end());
        EXPECT_TRUE(classes.count("recorder-window") && classes.count("dark")) << recorder.dump();
        auto window = (*session)->window("Quillo");
        ASSERT_TRUE(window) << window.error().message;
        auto shot = settled_shot(**session, **display, *window, test::rgb("#181b18"), "main-window-dark");
        EXPECT_GT(shot.width, 0) << "the main window never showed its dark page";

        // A right click on the page's chrome opens no browser menu (Back, Forward, Reload).
        auto before = test::shown_popup_windows((*display)->name());
        ASSERT_TRUE(before);
        auto click = (*display)->click(*window, 300, 300, 3);
        ASSERT_TRUE(click) << click.error().message;
        std::this_thread::sleep_for(1s);
        auto after = test::shown_popup_windows((*display)->name());
        ASSERT_TRUE(after);
        // Popups of the start-up may still go away; none may come. Windows the pages show late on a
        // busy machine (the camera bubble) are framed, so they do not count.
        std::vector<unsigned long> appeared;
        std::ranges::set_difference(*after, *before, std::back_inserter(appeared));
        EXPECT_TRUE(appeared.empty()) << appeared.size() << " popup(s) appeared on a right click, a menu opened";
        (void)(*display)->run_client("xdotool", {"key", "Escape"});
        EXPECT_TRUE((*session)->stop());
    }
}

TEST(PagesEndToEnd, ASecondaryWindowShowsTheScreenOutsideItsOwnSurface) {
    auto screen = over_green();
    ASSERT_TRUE(screen) << screen.error().message;
    auto& display = (*screen)->display;
    auto& backend = (*screen)->backend;

    AppContext ctx;
    ctx.config.content_security_policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self';";
    // The recorder window's own width: a signed-out bar carries its "Sign in to record" text.
    ctx.config.windows = {transparent_window("recorder", "index.html?window=recorder", 760, 80)};
    ctx.assets.emplace(quillo_built_in_web_assets());
    std::atomic<bool> called{false};
    Builder builder;
    builder.on_setup([](Application&) -> Status { return {}; });
    builder.on_command([&](Application&, const PageCall& call, CommandReply reply) {
        if (call.origin.window_label == "recorder") called = true;
        reply(std::unexpected(json("not here")));
    });
    auto built = builder.build(*backend, std::move(ctx));
    ASSERT_TRUE(built);
    Application& app = *built->app;

    test::WindowImage shot;
    std::thread watcher([&] {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!called && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        auto id = (*backend).x11_window_id("recorder");
        // The page paints its surface once its app chunk and fonts are in.
        while (id && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(200ms);
            auto image = test::capture_screen_of_window(display->name(), *id);
            if (image && !image->looks_like(image->width / 2, image->height / 2, test::rgb("#00ff00"))) {
                // Painted. The first frame may come before the page's style sheet has cleared the
                // background; a busy machine takes a while for the next one, so the corners are
                // given up to 5 s to turn clear, and the faces a moment to swap in.
                auto clear = [&](const test::WindowImage& i) {
                    return i.looks_like(2, 2, test::rgb("#00ff00")) && i.looks_like(i.width - 3, i.height - 3, test::rgb("#00ff00"));
                };
                auto settled = std::move(*image);
                for (auto until = std::chrono::steady_clock::now() + 5s; !clear(settled) && std::chrono::steady_clock::now() < until;) {
                    std::this_thread::sleep_for(100ms);
                    if (auto next = test::capture_screen_of_window(display->name(), *id)) settled = std::move(*next);
                }
                std::this_thread::sleep_for(300ms);
                auto last = test::capture_screen_of_window(display->name(), *id);
                shot = last ? std::move(*last) : std::move(settled);
                break;
            }
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    ASSERT_GT(shot.width, 0) << "the bar never painted its surface";
    EXPECT_TRUE(shot.save_png(test::e2e_screenshot_path("recorder-over-green")));
    for (auto [x, y] : {std::pair{2, 2}, {shot.width - 3, 2}, {2, shot.height - 3}, {shot.width - 3, shot.height - 3}}) {
        EXPECT_TRUE(shot.looks_like(x, y, test::rgb("#00ff00"))) << "pixel " << x << "," << y << " is not the screen below";
    }
    EXPECT_FALSE(shot.looks_like(shot.width / 2, shot.height / 2, test::rgb("#00ff00")));
}


// A page's console output reaches the debug log file through the collector's one-second flush,
// redacted on the way.
TEST(PagesEndToEnd, ConsoleOutputOfAPageReachesTheDebugLogFileRedacted) {
    if (!std::filesystem::exists(kPagesApp)) GTEST_SKIP() << kPagesApp << " is not built";
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const auto user = home.home() / "user";
    const auto log = user / ".local/state/app.quillo.desktop/logs/diagnostics/debug.current.jsonl";

    auto session = test::DesktopSession::start(**display, {.program = kPagesApp, .home = user});
    ASSERT_TRUE(session) << session.error().message;
    report_of(**session, "main");

    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line.empty() && std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(log);
        for (std::string l; std::getline(in, l);) {
            if (l.find("e2e console line") != std::string::npos) line = l;
        }
        if (line.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(line.empty()) << "no console entry in " << log << "\n" << (*session)->err();
    json entry = json::parse(line, nullptr, false);
    ASSERT_TRUE(entry.is_object()) << line;
    EXPECT_EQ(entry["category"], "console");
    EXPECT_EQ(entry["level"], "warn");
    EXPECT_EQ(entry["windowMode"], "main");
    const std::string message = entry["message"];
    EXPECT_EQ(message.rfind("e2e console line token=[redacted]", 0), 0u) << message;
    EXPECT_EQ(line.find("e2e-secret-value"), std::string::npos) << line;
    EXPECT_EQ(line.find("e2e-password"), std::string::npos) << line;
    EXPECT_EQ(line.find("someone@example.org"), std::string::npos) << line;
}


// Whatever a transparent window stops drawing must give the screen back: a first frame drawn before
// the style sheet cleared the surface, and a box taken away, both leave the root colour behind.
TEST(PagesEndToEnd, WhatATransparentWindowStopsDrawingShowsTheScreenBelowAgain) {
    auto screen = over_green();
    ASSERT_TRUE(screen) << screen.error().message;
    auto& display = (*screen)->display;
    auto& backend = (*screen)->backend;
    AppContext ctx;
    ctx.config.windows = {transparent_window("probe", "clear.html", 400, 200)};
    ctx.assets.emplace(quillo_probe_web_assets());
    Builder builder;
    builder.on_setup([](Application&) -> Status { return {}; });
    auto built = builder.build(*backend, std::move(ctx));
    ASSERT_TRUE(built);
    Application& app = *built->app;

    const auto red = test::rgb("#ff0000"), green = test::rgb("#00ff00"), blue = test::rgb("#0000ff");
    struct Seen {
        bool opaque = false, boxed = false, cleared = false;
    } seen;
    test::WindowImage last;
    std::thread watcher([&] {
        auto shot = [&](auto&& good, std::chrono::seconds limit) {
            auto until = std::chrono::steady_clock::now() + limit;
            while (std::chrono::steady_clock::now() < until) {
                auto id = (*backend).x11_window_id("probe");
                if (auto image = id ? test::capture_screen_of_window(display->name(), *id) : std::unexpected(Error{"no window"})) {
                    last = std::move(*image);
                    if (good(last)) return true;
                }
                std::this_thread::sleep_for(50ms);
            }
            return false;
        };
        auto step = [&] { (*backend).post([&] { (*backend).evaluate_in_page("probe", "window.step()"); }); };
        auto corners = [](const test::WindowImage& i, test::Rgba8 c) {
            return i.looks_like(2, 2, c) && i.looks_like(i.width - 3, i.height - 3, c);
        };
        auto centre = [](const test::WindowImage& i, test::Rgba8 c) { return i.looks_like(i.width / 2, i.height / 2, c); };
        seen.opaque = shot([&](const auto& i) { return corners(i, red) && centre(i, red); }, 30s);
        if (seen.opaque) {
            step();
            seen.boxed = shot([&](const auto& i) { return corners(i, green) && centre(i, blue); }, 10s);
        }
        if (seen.boxed) {
            step();
            seen.cleared = shot([&](const auto& i) { return corners(i, green) && centre(i, green); }, 10s);
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    watcher.join();

    if (last.width > 0) EXPECT_TRUE(last.save_png(test::e2e_screenshot_path("transparent-window-cleared")));
    ASSERT_TRUE(seen.opaque) << "the probe never drew its opaque first frame";
    EXPECT_TRUE(seen.boxed) << "the surface did not turn clear around the box";
    EXPECT_TRUE(seen.cleared) << "the box stayed on screen after it was removed";
}

}  // namespace
}  // namespace quillo::shell
