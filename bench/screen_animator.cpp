// A full-screen window whose picture moves every frame, for the recording benchmark: a
// server-side pixmap of coloured blocks and lines (like scrolling text and panels) copied
// into the window at a new offset 60 times a second. Runs until SIGTERM or SIGINT, then prints
// how many of its frames were drawn more than a period late: a starved animator (or X server)
// moves the picture in jumps and pauses, which changes how well every encoder compresses it.
//
//   screen_animator [fps]
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {
volatile std::sig_atomic_t stop = 0;
void onStop(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
    const int fps = argc > 1 ? std::atoi(argv[1]) : 60;
    std::signal(SIGTERM, onStop);
    std::signal(SIGINT, onStop);
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    const int screen = DefaultScreen(d);
    const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    Window root = RootWindow(d, screen);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x202020;
    Window win = XCreateWindow(d, root, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(d, win);
    // Twice the screen's height, so that a copy at any offset fills the window.
    Pixmap art = XCreatePixmap(d, win, w, h * 2, DefaultDepth(d, screen));
    GC gc = XCreateGC(d, art, 0, nullptr);
    XSetForeground(d, gc, 0x1e1e1e);
    XFillRectangle(d, art, gc, 0, 0, w, h * 2);
    unsigned seed = 7;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8); };
    for (int y = 0; y < h * 2; y += 14)
        for (int x = 8; x < w - 8;) {
            const int word = 12 + static_cast<int>(rnd() % 90);
            XSetForeground(d, gc, 0x404040 + (rnd() & 0x7f7f7f));
            XFillRectangle(d, art, gc, x, y + 3, word, 8);
            x += word + 7;
            if (rnd() % 9 == 0) break;  // ragged line ends
        }
    GC copy = XCreateGC(d, win, 0, nullptr);
    const auto period = std::chrono::microseconds(1'000'000 / std::max(1, fps));
    auto next = std::chrono::steady_clock::now();
    int frame = 0, late = 0;
    std::chrono::steady_clock::duration worst{};
    for (; !stop; ++frame) {
        const auto behind = std::chrono::steady_clock::now() - next;
        if (behind > period) ++late;
        worst = std::max(worst, behind);
        XCopyArea(d, art, win, copy, 0, (frame * 4) % h, w, h, 0, 0);
        XSync(d, False);
        next += period;
        std::this_thread::sleep_until(next);
    }
    std::printf("animator: %d of %d frames drawn more than a period late (worst %.0f ms)\n", late, frame,
                std::chrono::duration<double, std::milli>(worst).count());
    return 0;
}
