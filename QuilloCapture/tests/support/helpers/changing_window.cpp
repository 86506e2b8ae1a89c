// A window over the screen whose picture changes a given number of times a second (0: never),
// for the recording drills: a bar moves across stripes, so every change touches many rows.
//
//   capture_changing_window --geometry WxH+X+Y --rate N
//
// Override-redirect, so no window manager is needed. Prints "ready" once mapped and painted;
// exits when standard input closes.
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

// A single loop serves X events, timed repaints and standard input in turn. The first completed
// Expose paints and announces the window, and only then may the rate drive further changes.
int main(int argc, char** argv) {
    int w = 640, h = 480, x = 0, y = 0, rate = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Steps past the value so it isn't read as an option. A missing value becomes "", which
        // leaves the geometry defaults alone and makes the rate 0.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--geometry") std::sscanf(next(), "%dx%d+%d+%d", &w, &h, &x, &y);
        else if (a == "--rate") rate = std::atoi(next());
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x204060;
    attrs.event_mask = ExposureMask;
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    GC gc = XCreateGC(d, win, 0, nullptr);
    XMapRaised(d, win);
    int step = 0;
    auto paint = [&] {
        for (int row = 0; row < h; row += 16) {
            XSetForeground(d, gc, (row / 16) % 2 ? 0x306090 : 0x183050);
            XFillRectangle(d, win, gc, 0, row, static_cast<unsigned>(w), 16);
        }
        XSetForeground(d, gc, 0xf0c040);
        // The bar moves 37 pixels per paint and wraps at the width: at w = 640, step 17 puts it at
        // 629, clipped by the window's edge, and step 18 at 26.
        XFillRectangle(d, win, gc, (step * 37) % w, 0, static_cast<unsigned>(w / 8), static_cast<unsigned>(h));
        // Waits until the server has handled the drawing; False keeps queued events for the loop.
        XSync(d, False);
        ++step;
    };
    bool announced = false;
    const auto interval = rate > 0 ? std::chrono::microseconds(1'000'000 / rate) : std::chrono::microseconds(100'000);
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        // Emptied before polling, since events Xlib has already read no longer make the connection
        // readable.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            // A count of 0 marks the last Expose of a series, so one repaint covers them all.
            if (e.type == Expose && e.xexpose.count == 0) {
                paint();
                if (!announced) {
                    std::printf("ready\n");
                    std::fflush(stdout);
                    announced = true;
                }
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (announced && rate > 0 && now >= due) {
            paint();
            // Counting from the due time keeps small delays from adding up. After a long one,
            // missed changes are dropped: at rate 10, due 0 and now 250 ms, the next is at 350.
            due += interval;
            if (due < now) due = now + interval;
        }
        auto waitMs = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::max(due - now, std::chrono::steady_clock::duration{})).count());
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, std::min(waitMs, 100)) < 0) continue;
        // A closed pipe may report only POLLHUP. Bytes that arrive are discarded; end of input or
        // a read error ends the loop.
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[64];
            if (::read(0, buf, sizeof buf) <= 0) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
