// A top-level X window that shows the synthetic scrolling page of the stitcher tests and scrolls
// it on command, for end-to-end scrolling captures.
//
//   capture_scroll_window --geometry WxH+X+Y --header N --footer N [--page-rows N] [--wheel N]
//                         [--managed]
//
// Once mapped and painted it prints its id on standard output. Then each line "N" on standard
// input repaints the page at scroll offset N and answers "N" once the server has the pixels; with
// --wheel, a press of button 5 (4) scrolls N rows down (up), kept within the page, and answers
// the same way. It exits when standard input closes. With --managed it is an ordinary window of the
// window manager (undecorated, at the asked position), which other windows can cover, instead of
// one that stays above them.
// The page first: Xlib defines Status as a macro.
#include "tests/support/scrolling_page.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

using quillo::capture::scrolling_fixture::PageLayout;
using quillo::capture::scrolling_fixture::plainPage;
using quillo::capture::scrolling_fixture::ScrollingPage;

int main(int argc, char** argv) {
    int w = 320, h = 240, x = 0, y = 0, wheel = 0;
    bool managed = false;
    PageLayout layout = plainPage();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--managed") {
            managed = true;
            continue;
        }
        const char* value = i + 1 < argc ? argv[++i] : "0";
        if (a == "--geometry") std::sscanf(value, "%dx%d+%d+%d", &w, &h, &x, &y);
        else if (a == "--header") layout.headerRows = std::atoi(value);
        else if (a == "--footer") layout.footerRows = std::atoi(value);
        else if (a == "--page-rows") layout.pageRows = std::atoi(value);
        else if (a == "--wheel") wheel = std::atoi(value);
    }
    layout.width = w;
    layout.height = h;
    const ScrollingPage page(layout);

    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    const int screen = DefaultScreen(d);
    if (DefaultDepth(d, screen) != 24) return 3;
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0xffffff;
    attrs.event_mask = ExposureMask | (wheel > 0 ? ButtonPressMask : 0) | (managed ? StructureNotifyMask : 0);
    attrs.override_redirect = managed ? False : True;  // exactly where asked, whatever manages the screen
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWEventMask | CWOverrideRedirect, &attrs);
    if (managed) {
        // The asked position and size, fixed, and no frame, so that the page is where asked.
        XSizeHints* hints = XAllocSizeHints();
        hints->flags = USPosition | USSize | PMinSize | PMaxSize;
        hints->x = x;
        hints->y = y;
        hints->width = hints->min_width = hints->max_width = w;
        hints->height = hints->min_height = hints->max_height = h;
        XSetWMNormalHints(d, win, hints);
        XFree(hints);
        struct {
            unsigned long flags, functions, decorations;
            long input_mode;
            unsigned long status;
        } motif{2, 0, 0, 0, 0};
        const Atom motif_atom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
        XChangeProperty(d, win, motif_atom, motif_atom, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&motif), 5);
        XStoreName(d, win, "Scrolling page");
    }
    GC gc = XCreateGC(d, win, 0, nullptr);
    // Frames go to a pixmap first and reach the window in one copy: a large XPutImage is split
    // into several requests, and a grab in between would see half of each offset.
    Pixmap back = XCreatePixmap(d, win, static_cast<unsigned>(w), static_cast<unsigned>(h), 24);
    XMapRaised(d, win);

    int offset = 0;
    auto frame = page.renderFrame(offset);
    auto paint = [&] {
        XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(frame.data()),
                                     static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
        XPutImage(d, back, gc, image, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
        image->data = nullptr;  // the frame's bytes stay ours
        XDestroyImage(image);
        XCopyArea(d, back, win, gc, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
        XSync(d, False);
    };

    bool announced = false, exposed = false;
    // Once painted where asked: a window manager that placed it elsewhere is asked to move it.
    auto announce = [&] {
        if (announced || !exposed) return;
        if (managed) {
            int rx = 0, ry = 0;
            Window child;
            XTranslateCoordinates(d, win, DefaultRootWindow(d), 0, 0, &rx, &ry, &child);
            if (rx != x || ry != y) {
                XMoveWindow(d, win, x, y);
                XSync(d, False);
                return;
            }
            paint();
        }
        std::printf("%lu\n", static_cast<unsigned long>(win));
        std::fflush(stdout);
        announced = true;
    };
    std::string input;
    for (;;) {
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == Expose && e.xexpose.count == 0) {
                exposed = true;
                paint();
                announce();
            } else if (e.type == ConfigureNotify) {
                announce();
            } else if (e.type == ButtonPress && (e.xbutton.button == Button4 || e.xbutton.button == Button5)) {
                const int step = e.xbutton.button == Button5 ? wheel : -wheel;
                const int next = std::clamp(offset + step, 0, std::max(0, page.maxOffset()));
                if (next != offset) {
                    offset = next;
                    frame = page.renderFrame(offset);
                    paint();
                }
                std::printf("%d\n", offset);
                std::fflush(stdout);
            }
        }
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) continue;
        if (!(fds[1].revents & (POLLIN | POLLHUP))) continue;
        char buf[256];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        input.append(buf, static_cast<std::size_t>(n));
        for (auto newline = input.find('\n'); newline != std::string::npos; newline = input.find('\n')) {
            offset = std::atoi(input.substr(0, newline).c_str());
            input.erase(0, newline + 1);
            frame = page.renderFrame(offset);
            paint();
            std::printf("%d\n", offset);
            std::fflush(stdout);
        }
    }
    XFreePixmap(d, back);
    XCloseDisplay(d);
    return 0;
}
