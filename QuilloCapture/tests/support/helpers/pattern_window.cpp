// A top-level X window that paints known colours, for capture tests.
//
//   capture_pattern_window --geometry WxH+X+Y --color RRGGBB [--inner RRGGBB] [--title T]
//                          [--class instance:Class] [--above] [--no-pid]
//
// The window is filled with --color by the server and repaints a centred square of --inner
// (half its size) on every expose. Once it is mapped and painted it prints its id in decimal
// on standard output; it exits when standard input closes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

unsigned long parseColor(const char* hex) { return std::strtoul(hex, nullptr, 16); }

}  // namespace

int main(int argc, char** argv) {
    int w = 200, h = 150, x = 0, y = 0;
    unsigned long color = 0xff0000;
    long inner = -1;
    std::string title = "Pattern";
    std::string instance = "pattern", cls = "Pattern";
    bool above = false, withPid = true;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--geometry") std::sscanf(next(), "%dx%d+%d+%d", &w, &h, &x, &y);
        else if (a == "--color") color = parseColor(next());
        else if (a == "--inner") inner = static_cast<long>(parseColor(next()));
        else if (a == "--title") title = next();
        else if (a == "--class") {
            std::string v = next();
            auto colon = v.find(':');
            instance = v.substr(0, colon);
            cls = colon == std::string::npos ? v : v.substr(colon + 1);
        } else if (a == "--above") above = true;
        else if (a == "--no-pid") withPid = false;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 2;
    Window root = DefaultRootWindow(d);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = color;
    attrs.event_mask = ExposureMask | StructureNotifyMask;
    Window win = XCreateWindow(d, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWEventMask, &attrs);
    XSizeHints hints{};
    hints.flags = USPosition | USSize | PPosition | PSize;
    hints.x = x, hints.y = y, hints.width = w, hints.height = h;
    XSetWMNormalHints(d, win, &hints);
    XClassHint classHint{instance.data(), cls.data()};
    XSetClassHint(d, win, &classHint);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XStoreName(d, win, title.c_str());
    if (withPid) {
        long pid = ::getpid();
        XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
    }
    // No decorations, so the window's frame is its own rectangle.
    long motif[5] = {2, 0, 0, 0, 0};
    Atom motifAtom = XInternAtom(d, "_MOTIF_WM_HINTS", False);
    XChangeProperty(d, win, motifAtom, motifAtom, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(motif), 5);
    if (above) {
        Atom state = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(d, win, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&state), 1);
    }
    GC gc = XCreateGC(d, win, 0, nullptr);
    XMapRaised(d, win);
    XFlush(d);

    bool announced = false;
    int exposes = 0;
    // A window manager that is still starting may drop the first map request: ask again until
    // the window shows.
    int waits = 0;
    for (;;) {
        if (!announced && exposes == 0 && ++waits % 5 == 0) {
            XMapRaised(d, win);
            XFlush(d);
        }
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == Expose && e.xexpose.count == 0) {
                if (inner >= 0) {
                    XSetForeground(d, gc, static_cast<unsigned long>(inner));
                    XFillRectangle(d, win, gc, w / 4, h / 4, static_cast<unsigned>(w / 2), static_cast<unsigned>(h / 2));
                }
                XSync(d, False);
                ++exposes;
            } else if (e.type == ConfigureNotify) {
                // the window manager's placement; nothing to do
            }
        }
        if (!announced && exposes > 0) {
            // Put where asked even if the window manager placed it elsewhere.
            XMoveWindow(d, win, x, y);
            XSync(d, False);
            std::printf("%lu\n", static_cast<unsigned long>(win));
            std::fflush(stdout);
            announced = true;
        }
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, 100) < 0) continue;
        if (fds[1].revents & (POLLIN | POLLHUP)) {
            char buf[64];
            if (::read(0, buf, sizeof buf) <= 0) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
