// A window for the picker tests under a virtual display: placed where asked, with the process id,
// opacity and override-redirect flag the test names. Prints its X11 id once it is mapped and
// lives until its standard input closes.
//
//   quillo-x-fixture-window TITLE X Y WIDTH HEIGHT [--pid N] [--opacity F] [--override-redirect]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Opens a window with the properties given on the command line, waits until the server reports it
// mapped, prints its id and then stays until standard input ends. The properties are set before
// mapping, so whoever reads the id finds them in place. Exit code 2 means too few arguments, 1 no
// display.
int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s TITLE X Y WIDTH HEIGHT [--pid N] [--opacity F] [--override-redirect]\n", argv[0]);
        return 2;
    }
    long pid = ::getpid();
    double opacity = -1;
    bool override_redirect = false;
    // Options start after the five positional arguments. An option that lacks its value at the end
    // of the line is skipped, as is an unknown word.
    for (int i = 6; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pid") && i + 1 < argc) pid = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--opacity") && i + 1 < argc) opacity = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--override-redirect")) override_redirect = true;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const unsigned w = std::atoi(argv[4]), h = std::atoi(argv[5]);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = override_redirect ? True : False;
    attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
    // MapNotify arrives only with this mask; without it the wait below would never end.
    attrs.event_mask = StructureNotifyMask;
    Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    XStoreName(d, win, argv[1]);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(argv[1]), static_cast<int>(std::strlen(argv[1])));
    XClassHint hint{const_cast<char*>("fixture"), const_cast<char*>("QuilloFixture")};
    XSetClassHint(d, win, &hint);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so the value
    // must not be narrowed to a 32-bit type.
    long pid_value = pid;
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid_value), 1);
    if (opacity >= 0) {
        // Scales 0 to 1 onto the full 32-bit range: 0.5 becomes 2147483647 after truncation. The
        // initial -1 means no option was given, and then no property is set.
        long value = static_cast<long>(opacity * 4294967295.0);
        XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&value), 1);
    }
    // Asks the window manager to keep the asked-for position.
    XSizeHints* sizes = XAllocSizeHints();
    sizes->flags = USPosition | USSize | PPosition | PSize;
    sizes->x = x;
    sizes->y = y;
    sizes->width = w;
    sizes->height = h;
    XSetWMNormalHints(d, win, sizes);
    XFree(sizes);
    XMapRaised(d, win);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == MapNotify) break;
    }
    XSync(d, False);
    std::printf("%lu\n", static_cast<unsigned long>(win));
    // Standard output to a pipe is buffered, so without the flush the reader would wait for the
    // id.
    std::fflush(stdout);
    pollfd in{0, POLLIN, 0};
    for (;;) {
        // Events that Xlib has already read into its queue no longer make the socket readable, so
        // the queue is emptied before each poll.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
        }
        pollfd fds[2] = {in, {ConnectionNumber(d), POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0) break;
        if (fds[0].revents) {
            char buf[64];
            // Zero bytes means the input was closed; bytes that do arrive are dropped and the
            // window stays.
            if (::read(0, buf, sizeof buf) <= 0) break;
        }
    }
    XCloseDisplay(d);
    return 0;
}
