// The window operations on the GTK backend under a virtual display with a window manager and two
// monitors: reclaiming in real time, click-through, keep-above and the cursor's hide and show.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// Xlib's Status macro would replace ours.
#undef Status

#include "quillo/common/timer.h"
#include "shell/application.h"
#include "shell/gtk/gtk_backend.h"
#include "support/wait.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "windows/crosshair_cursor.h"
#include "windows/macos_window.h"
#include "windows/main_thread.h"
#include "windows/reopen_gates.h"
#include "windows/capture_services.h"
#include "windows/recorder_bar.h"
#include "windows/recording_windows.h"
#include "windows/window_management.h"

namespace quillo::desktop::window_management {
namespace {

using namespace std::chrono_literals;

shell::WindowConfig normal_window(const std::string& label, const std::string& title) {
    shell::WindowConfig c;
    c.label = label;
    c.title = title;
    c.width = 400;
    c.height = 300;
    c.decorations = false;
    return c;
}

shell::WindowConfig overlay_window(const std::string& label, const std::string& title) {
    shell::WindowConfig c = normal_window(label, title);
    c.always_on_top = true;
    c.skip_taskbar = true;
    c.focus = false;
    c.transparent = true;
    return c;
}

// The recorder bar's window as the program makes it: a horizontal bar's size, resized only by the
// program.
shell::WindowConfig recorder_window() {
    shell::WindowConfig c = overlay_window("recorder", "Quillo Probe Recorder");
    c.width = 760;
    c.height = 104;
    c.min_width = 620;
    c.min_height = 70;
    c.resizable = false;
    return c;
}

struct FixedTarget final : CaptureTargetStore {
    RecordingCaptureTarget target;
    Result<RecordingCaptureTarget> selected_capture_target() const override { return target; }
};

class WindowsOnX11 : public test::TwoMonitorTest {
protected:
    std::shared_ptr<FixedTarget> target;

    // The window's frame as the X server reports it.
    shell::Rect x_frame(unsigned long id) const {
        auto out = display->run_client("xwininfo", {"-id", std::to_string(id)});
        shell::Rect r;
        if (!out) return r;
        auto field = [&](const char* name) {
            auto at = out->out.find(name);
            return at == std::string::npos ? -1 : std::atoi(out->out.c_str() + at + std::strlen(name));
        };
        r.position = {field("Absolute upper-left X:"), field("Absolute upper-left Y:")};
        r.size = {field("Width:"), field("Height:")};
        return r;
    }


    // Runs scenario on a worker while this thread runs the GTK loop with these windows.
    void run(std::vector<shell::WindowConfig> windows,
             const std::function<void(shell::Application&, shell::GtkBackend&)>& scenario) {
        test::TempHome home;
        shell::GtkBackendOptions options;
        options.data_dir = home.data_home() / "webview";
        options.cache_dir = home.cache_home() / "webview";
        auto backend = shell::GtkBackend::create(std::move(options));
        ASSERT_TRUE(backend) << backend.error().message;
        RealTimerService timers("quillo-test-timers");
        shell::Builder b;
        ASSERT_TRUE(b.manage(std::make_shared<ReclaimableWindowLifecycleState>(timers)));
        ASSERT_TRUE(b.manage(std::make_shared<ScreenshotActionsWindowState>()));
        ASSERT_TRUE(b.manage(std::make_shared<RecorderBarPositionState>()));
        ASSERT_TRUE(b.manage(std::make_shared<RecorderWindowPlacementState>()));
        if (target) {
            ASSERT_TRUE(b.manage<CaptureTargetStore>(target));
        }
        shell::AppContext ctx;
        ctx.config.windows = std::move(windows);
        auto built = b.build(**backend, std::move(ctx));
        ASSERT_TRUE(built);
        shell::Application& app = *built->app;
        std::vector<std::string> declared;
        for (const auto& w : app.context().config.windows) declared.push_back(w.label);
        std::thread worker([&] {
            // The loop makes the declared windows first.
            EXPECT_TRUE(test::wait_until([&] { return app.backend().window_labels() == declared; }, 10s, 50ms));
            // Start-up's page loads can hold the main loop for seconds on a busy machine, longer
            // than the window steps may wait for it.
            EXPECT_TRUE(test::wait_until(
                [&] {
                    auto settled = on_main_thread(
                        app, "the test step", [&b = **backend] { return b.pages_settled(); }, 5000ms);
                    return settled && *settled;
                },
                20s, 50ms));
            scenario(app, **backend);
            app.exit(0);
        });
        EXPECT_EQ(app.run(), 0);
        worker.join();
        timers.stop();
    }

    // Runs fn on the main thread and answers its result.
    template <class F>
    static auto on_main(shell::Application& app, F fn) {
        return on_main_thread(app, "the test step", std::move(fn), 5000ms);
    }

    static unsigned long xid(shell::Application& app, shell::GtkBackend& backend, const std::string& label) {
        auto id = on_main(app, [&backend, label]() -> Result<unsigned long> { return backend.x11_window_id(label); });
        EXPECT_TRUE(id) << label;
        return id ? *id : 0;
    }

    static Result<bool> focused(shell::Application& app, const std::string& label) {
        auto st = window_state(app, label);
        if (!st) return fail(st.error());
        return st->focused;
    }

    void click_at(int x, int y) const {
        auto out = display->run_client("xdotool", {"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.2", "click", "1"});
        ASSERT_TRUE(out) << out.error().message;
    }
};

// The window manager copies a client's empty input shape to its frame some time after the client
// set it, so a window just made click-through can still take a click on a busy server: a click
// that must go through is tried again within limit, one that must not is tried once.
template <class Target, class Click>
bool a_click_reaches(Target& below, Click&& click, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const int before = below.presses_after(0, std::chrono::milliseconds(0));
        click();
        if (below.presses_after(before, std::chrono::milliseconds(2000)) > before) return true;
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

TEST_F(WindowsOnX11, AReclaimableWindowIsBuiltOnDemandAndGoneFifteenSecondsAfterAHide) {
    run({normal_window("main", "Quillo Probe Main")}, [&](shell::Application& app, shell::GtkBackend&) {
        // From this worker thread: the build is queued on the main thread and waited for.
        ASSERT_TRUE(get_or_create_reclaimable_window(app, "capture-bounds"));
        auto titled = display->windows_titled("Quillo Capture Bounds");
        ASSERT_TRUE(titled);
        ASSERT_EQ(titled->size(), 1u);
        const unsigned long id = titled->begin()->second;
        EXPECT_FALSE(*display->is_mapped(id)) << "built shown";

        // Placed over the whole right-hand monitor. (GDK lists only the monitor that has an
        // output; Xvfb's second one has none, so its record is written out here.)
        const shell::Monitor right{"quillo-right", {1920, 0}, {1920, 1080}, 1.0};
        ASSERT_TRUE(show_window(app, "capture-bounds"));
        ASSERT_TRUE(set_window_to_monitor_frame(app, "capture-bounds", right, "capture bounds"));
        EXPECT_TRUE(test::wait_until([&] { return x_frame(id) == shell::Rect{{1920, 0}, {1920, 1080}}; }, 5s, 50ms))
            << ::testing::PrintToString(x_frame(id).position) << " " << ::testing::PrintToString(x_frame(id).size);

        ASSERT_TRUE(hide_window(app, "capture-bounds"));
        schedule_reclaimable_window_destruction(app, "capture-bounds");
        const auto hidden_at = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(13s);
        EXPECT_EQ(display->windows_titled("Quillo Capture Bounds")->size(), 1u) << "reclaimed early";
        EXPECT_TRUE(test::wait_until([&] { return display->windows_titled("Quillo Capture Bounds")->empty(); }, 6s, 50ms));
        EXPECT_GE(std::chrono::steady_clock::now() - hidden_at, 15s);
    });
}

// A plain X client's window that counts the button presses it gets.
class ClickTarget {
public:
    explicit ClickTarget(const std::string& display_name, int x = 100, int y = 100)
        : dpy_(XOpenDisplay(display_name.c_str())) {
        if (!dpy_) return;
        XSetWindowAttributes attrs{};
        attrs.event_mask = ButtonPressMask | StructureNotifyMask;
        attrs.background_pixel = WhitePixel(dpy_, DefaultScreen(dpy_));
        window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, 400, 300, 0, CopyFromParent, InputOutput,
                                CopyFromParent, CWEventMask | CWBackPixel, &attrs);
        XStoreName(dpy_, window_, "Quillo Probe Below");
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = x;
        hints.y = y;
        hints.width = 400;
        hints.height = 300;
        XSetWMNormalHints(dpy_, window_, &hints);
        XMapWindow(dpy_, window_);
        XSync(dpy_, False);
    }
    ~ClickTarget() {
        if (!dpy_) return;
        XDestroyWindow(dpy_, window_);
        XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }
    // Presses seen until now, waiting up to limit for at least one more than before.
    int presses_after(int before, std::chrono::milliseconds limit) {
        test::wait_until(
            [&] {
                while (XPending(dpy_)) {
                    XEvent ev;
                    XNextEvent(dpy_, &ev);
                    if (ev.type == ButtonPress) ++presses_;
                }
                return presses_ > before;
            },
            limit, 50ms);
        return presses_;
    }

private:
    Display* dpy_ = nullptr;
    ::Window window_ = 0;
    int presses_ = 0;
};

TEST_F(WindowsOnX11, AClickThroughWindowLetsAClickReachTheWindowBelow) {
    // Without a compositing manager a see-through window whose page reports no outline shows
    // nothing and takes no click; the clicks it takes are tested where it is drawn.
    auto compositor = display->start_compositor();
    ASSERT_TRUE(compositor) << compositor.error().message;
    run({overlay_window("capture-bounds", "Quillo Probe Overlay")}, [&](shell::Application& app, shell::GtkBackend&) {
        ClickTarget below(display->name());
        ASSERT_TRUE(below.ok());
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(show_window(app, "capture-bounds"));
        ASSERT_TRUE(on_main(app, [&app] { return app.backend().set_position("capture-bounds", {100, 100}); }));
        auto click_reaches_below = [&](bool click_through) {
            EXPECT_TRUE(macos_window::configure_transparent_window(app, "capture-bounds", 23, click_through));
            EXPECT_TRUE(macos_window::order_front_regardless(app, "capture-bounds"));
            std::this_thread::sleep_for(300ms);
            return a_click_reaches(below, [&] { click_at(300, 250); }, click_through ? 5s : 0ms);
        };
        EXPECT_FALSE(click_reaches_below(false)) << "the overlay let the click through while it takes clicks";
        EXPECT_TRUE(click_reaches_below(true)) << "the click did not reach the window below";
    });
}

// Blended by a compositing manager, a bar's window with room for its tooltips takes clicks only on
// what its page draws: a click on the clear room beside the bar reaches the window below.
TEST_F(WindowsOnX11, ASeeThroughBarTakesClicksOnlyWithinItsPagesOutline) {
    auto compositor = display->start_compositor();
    ASSERT_TRUE(compositor) << compositor.error().message;
    shell::WindowConfig bar = overlay_window("recorder", "Quillo Probe Recorder");
    bar.clicks_within_outline = true;
    run({bar}, [&](shell::Application& app, shell::GtkBackend&) {
        ClickTarget below(display->name());
        ASSERT_TRUE(below.ok());
        std::this_thread::sleep_for(300ms);
        ASSERT_TRUE(show_window(app, "recorder"));
        ASSERT_TRUE(macos_window::configure_transparent_window(app, "recorder", kHudLevel, false));
        ASSERT_TRUE(macos_window::order_front_regardless(app, "recorder"));
        // The bar on the window's right quarter, the room on its left.
        const shell::WindowOutline outline{{{300, 0, 100, 300, 12}}, {30, 30, 30, 255}};
        ASSERT_TRUE(on_main(app, [&app, outline]() -> Status {
            TRY(app.backend().set_position("recorder", {100, 100}));
            return app.backend().set_window_outline("recorder", outline);
        }));
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(a_click_reaches(below, [&] { click_at(150, 250); }, 5s)) << "the clear room took the click";
        EXPECT_FALSE(a_click_reaches(below, [&] { click_at(450, 250); }, 0ms)) << "the bar let the click through";
    });
}

TEST_F(WindowsOnX11, AKeepAbovePanelStaysAboveANormalWindowThatIsRaised) {
    std::vector<shell::WindowConfig> windows = {normal_window("main", "Quillo Probe Normal"),
                                                overlay_window("recorder", "Quillo Probe Panel")};
    run(windows, [&](shell::Application& app, shell::GtkBackend& backend) {
        ASSERT_TRUE(macos_window::configure_transparent_window(app, "recorder", kHudLevel, false));
        for (const char* label : {"recorder", "main"}) {
            ASSERT_TRUE(show_window(app, label));
            ASSERT_TRUE(on_main(app, [&app, label] { return app.backend().set_position(label, {200, 200}); }));
        }
        const unsigned long main = xid(app, backend, "main");
        const unsigned long panel = xid(app, backend, "recorder");
        ASSERT_TRUE(macos_window::activate_app_and_focus_window(app, "main"));
        ASSERT_TRUE(macos_window::order_front_regardless(app, "main"));
        ASSERT_TRUE(display->run_client("xdotool", {"windowraise", std::to_string(main)}));
        std::vector<unsigned long> order;
        auto above = [&] {
            order = display->stacking().value_or(std::vector<unsigned long>{});
            auto m = std::find(order.begin(), order.end(), main);
            auto p = std::find(order.begin(), order.end(), panel);
            return m != order.end() && p != order.end() && p > m;
        };
        EXPECT_TRUE(test::wait_until(
            [&] {
                order = display->stacking().value_or(std::vector<unsigned long>{});
                return std::find(order.begin(), order.end(), main) != order.end();
            },
            5s, 50ms));
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(above()) << "panel " << panel << " below main " << main << " in " << ::testing::PrintToString(order);
    });
}

TEST_F(WindowsOnX11, TheXFixesHideAndShowPairLeavesTheCursorShown) {
    run({normal_window("main", "Quillo Probe Cursor")}, [&](shell::Application& app, shell::GtkBackend& backend) {
        macos_window::cursor_hide_depth().store(0);
        auto hidden = [&] { return *on_main(app, [&backend]() -> Result<bool> { return backend.cursor_hidden(); }); };
        ASSERT_TRUE(macos_window::push_crosshair_cursor(app));
        EXPECT_TRUE(hidden());
        EXPECT_EQ(macos_window::cursor_hide_depth().load(), 1);
        ASSERT_TRUE(macos_window::pop_cursor(app));
        EXPECT_FALSE(hidden());
        EXPECT_EQ(macos_window::cursor_hide_depth().load(), 0);
        // A show without a hide of ours never reaches the server (it would be an X error there).
        auto extra = on_main(app, [&backend] { return backend.show_cursor(); });
        EXPECT_FALSE(extra);
        ASSERT_TRUE(macos_window::pop_cursor(app));
        EXPECT_FALSE(hidden());
    });
}

TEST_F(WindowsOnX11, TheBarForARegionOnTheSecondMonitorLandsThereAndAHandMovedBarStays) {
    target = std::make_shared<FixedTarget>();
    target->target = {RecordingCaptureTarget::Kind::region, 0, {2200, 100, 800, 600}};
    run({normal_window("main", "Quillo Probe Main"), recorder_window()}, [&](shell::Application& app, shell::GtkBackend& backend) {
        auto list = monitors(app);
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 2u) << "the server's two monitors";
        const RectF work = logical_work_area((*list)[1]);
        const SizeF size = recorder_bar_size(BarPosition::bottom, work, false);
        const PointF at = edge_position(BarPosition::bottom, work, size);
        const shell::Rect want{to_shell_point(at), to_shell_size(size)};
        EXPECT_EQ(want.position.x, 1920 + (1920 - 760) / 2);

        ASSERT_TRUE(show_recorder_window_for_target(app, target->target));
        const unsigned long id = xid(app, backend, "recorder");
        EXPECT_TRUE(test::wait_until([&] { return x_frame(id) == want; }, 3s, 50ms))
            << ::testing::PrintToString(x_frame(id).position) << " " << ::testing::PrintToString(x_frame(id).size);

        // Shown again, then dragged by hand within the first correction's delay.
        ASSERT_TRUE(show_recorder_window_for_target(app, target->target));
        mark_recorder_window_manually_positioned(app);
        ASSERT_TRUE(display->run_client("xdotool", {"windowmove", std::to_string(id), "2000", "300"}));
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(x_frame(id).position, (shell::Point{2000, 300})) << "the corrections moved a bar placed by hand";
    });
}

// A vertical bar's window takes the size its page fits it to and keeps it at its edge through the
// corrections after a show: the window manager must not be handed the size the window was made with
// (GTK's own size hints), nor the corrections the first size.
TEST_F(WindowsOnX11, AVerticalBarKeepsTheSizeItsPageFittedAtItsEdge) {
    target = std::make_shared<FixedTarget>();
    target->target = {RecordingCaptureTarget::Kind::region, 0, {100, 100, 800, 600}};
    auto text = [](const shell::Rect& r) {
        return std::to_string(r.size.width) + "x" + std::to_string(r.size.height) + " at " + std::to_string(r.position.x) + "," +
               std::to_string(r.position.y);
    };
    run({normal_window("main", "Quillo Probe Main"), recorder_window()}, [&](shell::Application& app, shell::GtkBackend& backend) {
        auto list = monitors(app);
        ASSERT_TRUE(list && !list->empty());
        const RectF work = logical_work_area((*list)[0]);
        const unsigned long id = xid(app, backend, "recorder");
        for (BarPosition edge : {BarPosition::right, BarPosition::left}) {
            SCOPED_TRACE(edge == BarPosition::right ? "right" : "left");
            ASSERT_TRUE(set_recorder_bar_position(app, edge));
            ASSERT_TRUE(show_recorder_window_for_target(app, target->target));
            // The page's fit: narrower and taller than the first size, as a bar with its room.
            const SizeF fitted{234, 355};
            ASSERT_TRUE(fit_recorder_bar_window(app, "recorder", fitted.width, fitted.height));
            const shell::Rect want{to_shell_point(edge_position(edge, work, fitted)), to_shell_size(fitted)};
            ASSERT_TRUE(test::wait_until([&] { return x_frame(id) == want; }, 3s, 50ms)) << text(x_frame(id));
            // Past the last correction (about 920 ms after the show).
            std::vector<shell::Rect> moved;
            for (auto until = std::chrono::steady_clock::now() + 1500ms; std::chrono::steady_clock::now() < until;) {
                if (const shell::Rect now = x_frame(id); now != want) moved.push_back(now);
                std::this_thread::sleep_for(40ms);
            }
            EXPECT_TRUE(moved.empty()) << moved.size() << " frames off the fitted " << text(want) << ", the first "
                                       << text(moved.front());
            ASSERT_TRUE(hide_recorder_controls(app));
        }
    });
}

// Made on demand, after the window manager took the process on: its frame must take the empty input
// shape too.
TEST_F(WindowsOnX11, TheBoundsWindowCoversTheSecondMonitorAndLetsClicksThrough) {
    // The bounds are shown only where a compositing manager can blend their dimmed screen.
    auto compositor = display->start_compositor();
    ASSERT_TRUE(compositor) << compositor.error().message;
    target = std::make_shared<FixedTarget>();
    target->target = {RecordingCaptureTarget::Kind::region, 0, {2200, 100, 800, 600}};
    shell::WindowConfig bar = overlay_window("recorder", "Quillo Probe Recorder");
    run({normal_window("main", "Quillo Probe Main"), bar}, [&](shell::Application& app, shell::GtkBackend& backend) {
        ClickTarget below(display->name(), 2000, 200);
        ASSERT_TRUE(below.ok());
        auto bar = show_recorder_window_for_target(app, target->target);
        ASSERT_TRUE(bar) << bar.error().message;
        auto bounds = show_capture_bounds_window_for_target(app, target->target);
        ASSERT_TRUE(bounds) << bounds.error().message;
        const unsigned long id = xid(app, backend, "capture-bounds");
        EXPECT_TRUE(test::wait_until([&] { return x_frame(id) == shell::Rect{{1920, 0}, {1920, 1080}}; }, 3s, 50ms))
            << ::testing::PrintToString(x_frame(id).position) << " " << ::testing::PrintToString(x_frame(id).size);
        EXPECT_TRUE(a_click_reaches(below, [&] { click_at(2100, 300); }, 5s)) << "the bounds window took the click";
    });
}

}  // namespace
}  // namespace quillo::desktop::window_management
