/*
 * Starts real X servers and looks at them from outside, through Xlib, command line clients,
 * process ids and the socket file. The first two tests and the last start servers of their own,
 * while the monitor tests use one shared display and so depend on each other leaving it with its
 * single default monitor. DISPLAY belongs to the whole process, which is why several tests check
 * its value.
 */
#include "support/virtual_display.h"

#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <X11/Xlib.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quillo::test {
namespace {

// A reaped child no longer exists at all (a zombie would still accept signal 0).
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Turns a failed query into a single entry holding the message in angle brackets, so a comparison
// with the expected names fails and shows the reason.
std::vector<std::string> monitors(const VirtualDisplay& display) {
    auto names = display.list_monitors();
    if (!names) return {"<" + names.error().message + ">"};
    return *names;
}

// Xlib wants somewhere to store the three codes, but only the returned yes or no is used here.
bool has_extension(Display* d, const char* name) {
    int opcode = 0, event = 0, error = 0;
    return XQueryExtension(d, name, &opcode, &event, &error);
}

TEST(VirtualDisplay, StartsAServerWithRandrAndCompositeAndStopsEverything) {
    ::setenv("DISPLAY", ":9999", 1);
    // Filled in while the display lives and checked after the scope has destroyed it.
    pid_t server = 0, wm = 0, tray = 0;
    std::string socket;
    ino_t socket_inode = 0;
    {
        VirtualDisplayOptions options;
        options.width = 1280;
        options.height = 720;
        options.window_manager = true;
        options.tray_host = true;
        auto started = VirtualDisplay::start(options);
        ASSERT_TRUE(started) << started.error().message;
        auto& display = *started;
        EXPECT_EQ(::getenv("DISPLAY"), display->name());

        Display* x = XOpenDisplay(display->name().c_str());
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(DisplayWidth(x, 0), 1280);
        EXPECT_EQ(DisplayHeight(x, 0), 720);
        EXPECT_EQ(DefaultDepth(x, 0), 24);
        EXPECT_TRUE(has_extension(x, "RANDR"));
        EXPECT_TRUE(has_extension(x, "Composite"));
        // Closed while the server still runs: by default Xlib ends the whole process when it finds
        // that a connection is lost.
        XCloseDisplay(x);

        auto info = display->run_client("xdpyinfo", {});
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_TRUE(info->status.success()) << info->err;
        EXPECT_NE(info->out.find("1280x720 pixels"), std::string::npos);

        // A window manager that follows the EWMH convention sets this property on the root window,
        // so a window id in the output shows that one is in charge, not merely started.
        auto wm_check = display->run_client("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
        ASSERT_TRUE(wm_check);
        EXPECT_NE(wm_check->out.find("window id"), std::string::npos) << wm_check->out;

        server = display->server_pid();
        ASSERT_TRUE(display->window_manager_pid());
        ASSERT_TRUE(display->tray_host_pid());
        wm = *display->window_manager_pid();
        tray = *display->tray_host_pid();
        for (pid_t pid : {server, wm, tray}) EXPECT_FALSE(process_gone(pid)) << pid;
        // Display number 5, for example, has its socket at /tmp/.X11-unix/X5.
        socket = fmt::format("/tmp/.X11-unix/X{}", display->number());
        struct stat st {};
        ASSERT_EQ(::stat(socket.c_str(), &st), 0) << socket;
        // The inode identifies this very socket, because the path alone may be reused by another
        // server once the number is free.
        socket_inode = st.st_ino;
    }
    for (pid_t pid : {server, wm, tray}) EXPECT_TRUE(process_gone(pid)) << pid << " was not reaped";
    // Gone, or another test's new server that took the freed display number.
    struct stat st {};
    EXPECT_TRUE(::stat(socket.c_str(), &st) != 0 || st.st_ino != socket_inode) << socket << " was left behind";
    EXPECT_STREQ(::getenv("DISPLAY"), ":9999");
    ::unsetenv("DISPLAY");
}

TEST(VirtualDisplay, TwoServersGetDifferentDisplays) {
    VirtualDisplayOptions options;
    // Neither server may touch DISPLAY. The last check needs it unset on entry, which is how the
    // test above leaves it.
    options.set_display_env = false;
    auto a = VirtualDisplay::start(options);
    auto b = VirtualDisplay::start(options);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_NE((*a)->number(), (*b)->number());
    EXPECT_EQ(::getenv("DISPLAY"), nullptr);
}

TEST(VirtualDisplay, SplitsIntoTwoMonitorsAndBack) {
    auto shared = VirtualDisplay::shared();
    ASSERT_TRUE(shared) << shared.error().message;
    VirtualDisplay& display = **shared;
    EXPECT_EQ(::getenv("DISPLAY"), display.name());

    ASSERT_TRUE(display.split_into_two_monitors());
    auto out = display.run_client("xrandr", {"--listmonitors"});
    ASSERT_TRUE(out);
    EXPECT_NE(out->out.find("Monitors: 2"), std::string::npos) << out->out;
    // xrandr prints pixels/millimetres for each side, then the offset, with a star for the primary
    // monitor. At 96 dpi, 1920 pixels are 1920 / 96 * 25.4 = 508 mm and 1080 are 285.75, rounded
    // to 286. The right half starts at x = 1920, where the left one ends.
    EXPECT_NE(out->out.find("*quillo-left 1920/508x1080/286+0+0"), std::string::npos) << out->out;
    EXPECT_NE(out->out.find("quillo-right 1920/508x1080/286+1920+0"), std::string::npos) << out->out;
    EXPECT_EQ(monitors(display), (std::vector<std::string>{"quillo-left", "quillo-right"}));

    // Replacing the list drops the old monitors.
    ASSERT_TRUE(display.set_monitors({{"solo", 0, 0, 1000, 800, true}}));
    EXPECT_EQ(monitors(display), (std::vector<std::string>{"solo"}));

    // Needed by the next test too, which expects the shared display to list only "screen".
    ASSERT_TRUE(display.reset_monitors());
    EXPECT_EQ(monitors(display), (std::vector<std::string>{"screen"}));

    // The second lookup is the same display, not a new server.
    auto again = VirtualDisplay::shared();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, &display);
}

TEST(VirtualDisplay, RefusesBadMonitorsWithoutChangingTheScreen) {
    auto shared = VirtualDisplay::shared();
    ASSERT_TRUE(shared) << shared.error().message;
    VirtualDisplay& display = **shared;
    // An empty list and a monitor without a name are both refused, and the list read afterwards
    // must still be the default one.
    EXPECT_FALSE(display.set_monitors({}));
    EXPECT_FALSE(display.set_monitors({{"", 0, 0, 10, 10}}));
    EXPECT_EQ(monitors(display), (std::vector<std::string>{"screen"}));
}

TEST(VirtualDisplay, ReportsAServerThatCannotStart) {
    VirtualDisplayOptions options;
    options.depth = 7;  // Xvfb refuses depths it has no visuals for
    options.set_display_env = false;
    // Bounds the wait for a server that will not come up; the error must then name Xvfb so that
    // the cause can be found.
    options.start_limit = std::chrono::milliseconds(5'000);
    auto started = VirtualDisplay::start(options);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().message.find("Xvfb"), std::string::npos) << started.error().message;
}

}  // namespace
}  // namespace quillo::test
