/*
 * Wraps one X connection: it lists monitors and windows, watches damage and the cursor, and reads
 * screen pixels. open() probes the extensions and interns the atoms into State, and grabs choose
 * their path from those flags. With no window left out, a grab reads the root window; otherwise
 * topLevels() finds the windows, prepareComposition() redirects them, and compose() builds a
 * pixmap that is read instead. Pixels come through shared memory or GetImage requests. ErrorTrap
 * counts protocol errors, and a broken connection sets State::lost, after which grabs return an
 * error at once.
 */
#include "platform/x11/X11Session.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#undef Status

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "types/CaptureErrors.h"

namespace quillo::capture::x11 {

namespace {

// Rows per GetImage request of a banded grab: about half a megabyte of a full-HD screen, so the
// encoder starts early and the socket stays full.
constexpr int kGrabBandRows = 64;
// grabView() sends this many band requests at first, then one more before it waits for each reply,
// until all bands are asked for.
constexpr int kGrabBandsAhead = 3;

// MADV_POPULATE_WRITE (Linux 5.14); older kernels refuse it and the pages fault in as before.
constexpr int kPopulateWrite = 23;

// Xlib reports protocol errors through one process-wide handler; a trap counts them per thread.
thread_local int g_trappedErrors = 0;

// Returning keeps the process running, where Xlib's default handler would end it.
int errorHandler(::Display*, XErrorEvent*) {
    ++g_trappedErrors;
    return 0;
}

// A lost connection is reported by the session (connectionLost), not by ending the process.
int quietIOErrorHandler(::Display*) { return 0; }

// XInitThreads has to run before other Xlib calls, so openX11Display() comes through here first.
// call_once keeps later opens from setting the handlers again.
void installErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(errorHandler);
        XSetIOErrorHandler(quietIOErrorHandler);
    });
}

// Counts the protocol errors of the requests made while it lives.
class ErrorTrap {
public:
    // The sync brings in errors of earlier requests before the count is cleared, so they are not
    // blamed on this trap. Traps on one thread share the count: a new one wipes what an older one
    // has seen, so the older one has to be asked first, as grabInto() does before read().
    explicit ErrorTrap(::Display* d) : d_(d) {
        XSync(d_, False);
        g_trappedErrors = 0;
    }
    // True when a request failed.
    bool failed() {
        // Xlib sends requests without waiting for their outcome, so an error may still be on its
        // way; the round trip brings it in.
        XSync(d_, False);
        return g_trappedErrors != 0;
    }

private:
    ::Display* d_;
};

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    std::vector<unsigned char> bytes;  // for format 32: count longs
    // Valid for format 32 alone: Xlib hands such items out as C longs, so four of them take 32
    // bytes where a long has 8.
    const long* longs() const { return reinterpret_cast<const long*>(bytes.data()); }
};

// maxLongs counts 32-bit units, so the default reads up to 256 KiB and a longer value is cut. When
// the property has another type than the one asked for, Xlib reports that type with zero items:
// the result is then present but empty, so callers check format and count.
std::optional<Property> readProperty(::Display* d, Window w, Atom name, Atom type, long maxLongs = 1 << 16) {
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, name, 0, maxLongs, False, type, &actualType, &actualFormat, &count, &after, &data) !=
            Success ||
        actualType == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Property p;
    p.type = actualType;
    p.format = actualFormat;
    p.count = count;
    std::size_t unit = actualFormat == 32 ? sizeof(long) : actualFormat == 16 ? sizeof(short) : 1;
    if (data) {
        p.bytes.assign(data, data + count * unit);
        XFree(data);
    }
    return p;
}

// Latin-1 codes equal the first 256 Unicode ones, so two bytes are enough: 0xE9 becomes 0xC3 0xA9.
std::string latin1ToUtf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Gives an empty name when the process is gone, as the failed stream leaves the string empty.
std::string readProcComm(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

}  // namespace

// Null when the window says nothing about its owner. A pid of 0 stands for unknown. The class name
// is preferred as the name; when it is missing or empty, the process name is looked up by pid.
std::optional<RunningApplication> owningApplication(const ClientWindow& window) {
    if (!window.pid && !window.className && !window.instanceName) return std::nullopt;
    RunningApplication app;
    app.pid = window.pid.value_or(0);
    app.bundleID = window.instanceName.value_or("");
    if (window.className && !window.className->empty())
        app.name = *window.className;
    else if (window.pid)
        app.name = readProcComm(*window.pid);
    return app;
}

namespace {

// The counterpart of owningApplication(): a known pid decides alone; otherwise instance and class
// are compared with bundleID and name, a missing one counting as empty just as it was stored
// there.
bool matchesApplication(const RunningApplication& app, std::optional<std::int32_t> pid,
                        const std::optional<std::string>& instance, const std::optional<std::string>& cls) {
    if (app.pid != 0) return pid && *pid == app.pid;
    return instance.value_or("") == app.bundleID && cls.value_or("") == app.name;
}

// A top-level window over the grabbed area, and whether the filter leaves it out.
struct TopLevel {
    // The direct child of the root, which may be a window manager's frame around the client.
    Window window;
    XWindowAttributes attrs;
    bool excluded;
};

// A grab's area in whole pixels, at least 1 x 1.
struct PixelArea {
    int x, y, w, h;
};
// Position and size are rounded separately, halves away from zero: x 10.5 becomes 11, and a width
// of 0.3 rounds to 0 and is raised to 1.
PixelArea pixelArea(const Rect& area) {
    return {static_cast<int>(std::lround(area.x)), static_cast<int>(std::lround(area.y)),
            std::max(1, static_cast<int>(std::lround(area.width))), std::max(1, static_cast<int>(std::lround(area.height)))};
}

Error connectionLostError() { return systemError("x11", 4, "The connection to the X display was lost."); }
// A refused read, or the lost connection behind it.
Error readError(bool lost) { return lost ? connectionLostError() : systemError("x11", 2, "Could not read the screen contents."); }

}  // namespace

// What the session keeps between calls. The have flags are set by open(); haveShm is also cleared
// when attaching a segment fails.
struct X11Session::State {
    ::Display* d = nullptr;
    int screen = 0;
    Window root = None;
    bool haveRandrMonitors = false;
    bool haveShm = false;
    bool haveComposite = false;
    bool haveRender = false;
    bool haveDamage = false;
    int damageEventBase = 0;
    int fixesEventBase = 0;
    // Set by the IO error exit handler, or by grabView() when xcb reports the failure.
    std::atomic<bool> lost{false};
    bool cursorWatched = false;
    // Set by waitForDamage() and handed out once by takeCursorChange().
    bool cursorChanged = false;
    // Redirection is asked for once and lasts as long as the connection.
    bool redirected = false;
    bool repainted = false;  // windows have had their time to repaint after the redirection
    // None until ensureScreenDamage() makes it, and for good where the extensions are absent.
    Damage screenDamage = None;

    // One segment serves both shmImage and subImage.
    XShmSegmentInfo shm{};
    XImage* shmImage = nullptr;
    // prepareSharedRead read into shmImage once: both sides' pages are in place.
    bool sharedReadReady = false;
    // The limit for what a subImage header may cover.
    std::size_t shmBytes = 0;
    XImage* subImage = nullptr;  // a smaller read's header over the prepared segment

    Atom clientListStacking = None, clientList = None, wmPid = None, netWmName = None, utf8 = None, wmState = None,
         wmType = None, typeDesktop = None, typeDock = None, typeNotification = None, typeTooltip = None,
         typePopup = None, typeDropdown = None, typeCombo = None, typeDnd = None, netState = None,
         stateHidden = None, stateAbove = None, frameExtents = None, rootPixmap = None, cmSelection = None;

    ~State() {
        // After a lost connection every request would fail again; the memory is left.
        if (!d || lost) return;
        // Detaching is a request to the server, so it has to come before the display is closed.
        releaseShm();
        if (screenDamage != None) XDamageDestroy(d, screenDamage);
        XCloseDisplay(d);
    }

    void releaseSubImage() {
        if (!subImage) return;
        subImage->data = nullptr;  // the segment's memory belongs to shmImage
        XDestroyImage(subImage);
        subImage = nullptr;
    }

    // The smaller header goes first, as it points into the segment that is unmapped at the end.
    // The kernel frees the memory once both sides have detached.
    void releaseShm() {
        sharedReadReady = false;
        releaseSubImage();
        if (!shmImage) return;
        XShmDetach(d, &shm);
        XDestroyImage(shmImage);
        shmdt(shm.shmaddr);
        shmImage = nullptr;
    }

    // Returns an image of exactly w x h that State keeps owning, or null, on which read() falls
    // back to XGetImage. An image of the same size is used again; without a prepared segment,
    // another size replaces the old one.
    XImage* shmImageOf(int w, int h) {
        if (!haveShm) return nullptr;
        if (shmImage && shmImage->width == w && shmImage->height == h) return shmImage;
        if (sharedReadReady) {
            // The prepared segment stays for the capture; a smaller read uses a header of its own
            // over the same memory.
            if (subImage && subImage->width == w && subImage->height == h) return subImage;
            releaseSubImage();
            XImage* img = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, nullptr, &shm, w, h);
            if (!img) return nullptr;
            // A prepared 1920 x 1080 screen at 4 bytes per pixel has 8,294,400 bytes; an 800 x 600
            // read needs 1,920,000 and fits. A read too large for the segment gets null, and the
            // segment stays.
            if (static_cast<std::size_t>(img->bytes_per_line) * h > shmBytes) {
                XDestroyImage(img);
                return nullptr;
            }
            img->data = shm.shmaddr;
            subImage = img;
            return img;
        }
        releaseShm();
        Visual* visual = DefaultVisual(d, screen);
        XImage* img = XShmCreateImage(d, visual, DefaultDepth(d, screen), ZPixmap, nullptr, &shm, w, h);
        if (!img) return nullptr;
        shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * h, IPC_CREAT | 0600);
        if (shm.shmid < 0) {
            XDestroyImage(img);
            return nullptr;
        }
        shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
        shm.readOnly = False;
        // One call maps every page now, where reading the grab would fault them in one by one.
        if (shm.shmaddr != reinterpret_cast<char*>(-1))
            (void)madvise(shm.shmaddr, static_cast<std::size_t>(img->bytes_per_line) * h, kPopulateWrite);
        // A server that cannot reach this memory, such as a remote one, refuses the attach, and
        // that shows only after a round trip. The same wait makes sure the server has handled the
        // attach before the segment is marked for removal.
        ErrorTrap trap(d);
        XShmAttach(d, &shm);
        bool failed = trap.failed();
        // Marked for removal now: it goes away with the last detach, even after a crash.
        shmctl(shm.shmid, IPC_RMID, nullptr);
        // One failure switches shared memory off for the session, so later reads go straight to
        // the plain way.
        if (failed || shm.shmaddr == reinterpret_cast<char*>(-1)) {
            if (shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
            img->data = nullptr;
            XDestroyImage(img);
            haveShm = false;
            return nullptr;
        }
        // Stored last, so a segment that failed halfway is not taken for a usable one.
        shmImage = img;
        shmBytes = static_cast<std::size_t>(img->bytes_per_line) * h;
        return img;
    }

    // Whether the screen's ZPixmap images are 32-bit B, G, R, X bytes, as PixelView holds them.
    bool rootIsBGRX() const {
        if (ImageByteOrder(d) != LSBFirst) return false;
        const Visual* visual = DefaultVisual(d, screen);
        if (visual->red_mask != 0xff0000 || visual->green_mask != 0xff00 || visual->blue_mask != 0xff) return false;
        // Depth does not tell how a pixel is stored: depth 24 may take 24 or 32 bits, so the
        // server's format list is asked.
        int count = 0;
        XPixmapFormatValues* formats = XListPixmapFormats(d, &count);
        bool found = false;
        for (int i = 0; i < count; ++i)
            found = found || (formats[i].depth == DefaultDepth(d, screen) && formats[i].bits_per_pixel == 32 &&
                              formats[i].scanline_pad == 32);
        if (formats) XFree(formats);
        return found;
    }

    // Reads drawable's (x, y, w, h) into out at (ox, oy); false when the server refuses.
    bool read(Drawable drawable, int x, int y, int w, int h, Image& out, int ox, int oy, bool useShm = true) {
        // Tries shared memory first and falls through to XGetImage when there is no shared image
        // or the server refuses. The caller makes sure that out has room for w x h at (ox, oy).
        XImage* img = nullptr;
        bool fromShm = false;
        if (XImage* shmImg = useShm ? shmImageOf(w, h) : nullptr) {
            ErrorTrap trap(d);
            if (XShmGetImage(d, drawable, shmImg, x, y, AllPlanes) && !trap.failed()) {
                img = shmImg;
                fromShm = true;
            }
        }
        if (!img) {
            ErrorTrap trap(d);
            img = XGetImage(d, drawable, x, y, w, h, AllPlanes, ZPixmap);
            if (trap.failed() || !img) {
                if (img) XDestroyImage(img);
                return false;
            }
        }
        if (img->red_mask == 0 && img->green_mask == 0 && img->blue_mask == 0) {
            // Images of pixmaps carry no visual: they are in the screen's default one.
            Visual* visual = DefaultVisual(d, screen);
            img->red_mask = visual->red_mask;
            img->green_mask = visual->green_mask;
            img->blue_mask = visual->blue_mask;
        }
        // Rows already in the target layout are copied whole, fourth byte included, which is how
        // an alpha canvas keeps its transparency; the slow path sets that byte to 0xff.
        const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
                            img->green_mask == 0xff00 && img->blue_mask == 0xff;
        for (int row = 0; row < h; ++row) {
            std::uint8_t* dst = out.row(oy + row) + static_cast<std::size_t>(ox) * 4;
            if (direct) {
                std::memcpy(dst, img->data + static_cast<std::size_t>(row) * img->bytes_per_line,
                            static_cast<std::size_t>(w) * 4);
                continue;
            }
            for (int col = 0; col < w; ++col) {
                unsigned long p = XGetPixel(img, col, row);
                // Scales a channel to 0..255: with mask 0xf800 the shift is 11 and the maximum 31,
                // so 16 becomes 16 * 255 / 31 = 131.
                auto channel = [&](unsigned long mask) -> std::uint8_t {
                    if (!mask) return 0;
                    int shift = __builtin_ctzl(mask);
                    unsigned long max = mask >> shift;
                    return static_cast<std::uint8_t>(((p & mask) >> shift) * 255 / max);
                };
                dst[col * 4 + 0] = channel(img->blue_mask);
                dst[col * 4 + 1] = channel(img->green_mask);
                dst[col * 4 + 2] = channel(img->red_mask);
                dst[col * 4 + 3] = 0xff;
            }
        }
        // A shared image stays with State for the next read.
        if (!fromShm) XDestroyImage(img);
        return true;
    }

    // The client window inside a top-level (the one with WM_STATE), searched a few levels down.
    Window findClient(Window w, int depth) {
        // Window managers put WM_STATE on the client and not on their frame, so its mere presence
        // marks the client. Depth 0 tests the window itself and goes no deeper.
        if (readProperty(d, w, wmState, AnyPropertyType, 2)) return w;
        if (depth == 0) return None;
        Window rootReturn, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &rootReturn, &parent, &children, &n)) return None;
        Window found = None;
        // XQueryTree lists children bottom to top; going backwards finds the topmost client first.
        for (unsigned int i = n; i-- > 0 && found == None;) found = findClient(children[i], depth - 1);
        if (children) XFree(children);
        return found;
    }

    std::optional<std::int32_t> pidOf(Window w) {
        auto p = readProperty(d, w, wmPid, XA_CARDINAL, 1);
        // The count check also covers a property of the wrong type, which comes back with zero
        // items.
        if (!p || p->format != 32 || p->count < 1) return std::nullopt;
        return static_cast<std::int32_t>(p->longs()[0]);
    }

    void readClass(Window w, ClientWindow& c) {
        XClassHint hint{};
        // Without WM_CLASS both names stay unset, by which owningApplication() can tell that
        // nothing is known.
        if (XGetClassHint(d, w, &hint)) {
            if (hint.res_name) c.instanceName = hint.res_name;
            if (hint.res_class) c.className = hint.res_class;
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
    }

    std::optional<std::string> titleOf(Window w) {
        // The UTF-8 name is preferred. The older WM_NAME is Latin-1 when its encoding is STRING,
        // and Xlib converts other encodings.
        if (auto p = readProperty(d, w, netWmName, utf8); p && p->format == 8)
            return std::string(p->bytes.begin(), p->bytes.end());
        XTextProperty text{};
        if (!XGetWMName(d, w, &text) || !text.value) return std::nullopt;
        std::optional<std::string> out;
        if (text.encoding == XA_STRING) {
            out = latin1ToUtf8(std::string_view(reinterpret_cast<char*>(text.value), text.nitems));
        } else {
            char** list = nullptr;
            int count = 0;
            // A positive result counts characters that could not be converted; the text is still
            // there, so it is accepted.
            if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && count > 0 && list) out = list[0];
            if (list) XFreeStringList(list);
        }
        XFree(text.value);
        return out;
    }

    std::optional<ClientWindow> describe(Window w) {
        XWindowAttributes attrs;
        // A window that has vanished, or that takes input and shows no pixels, is left out.
        if (!XGetWindowAttributes(d, w, &attrs) || attrs.c_class == InputOnly) return std::nullopt;
        ClientWindow c;
        c.id = static_cast<std::uint32_t>(w);
        int rx = 0, ry = 0;
        Window child;
        // attrs.x and attrs.y are relative to the parent, often a window manager's frame, so the
        // place on the root is asked for.
        XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child);
        double left = 0, right = 0, top = 0, bottom = 0;
        if (auto p = readProperty(d, w, frameExtents, XA_CARDINAL, 4); p && p->format == 32 && p->count == 4) {
            left = double(p->longs()[0]);
            right = double(p->longs()[1]);
            top = double(p->longs()[2]);
            bottom = double(p->longs()[3]);
        }
        // The extents come as left, right, top, bottom: a client of 800 x 600 at (100, 130) with
        // 2, 2, 30, 2 gives a frame of 804 x 632 at (98, 100).
        c.frame = Rect{rx - left, ry - top, attrs.width + left + right, attrs.height + top + bottom};
        c.title = titleOf(w);
        c.pid = pidOf(w);
        readClass(w, c);
        c.viewable = attrs.map_state == IsViewable;
        if (auto p = readProperty(d, w, wmType, XA_ATOM, 32); p && p->format == 32) {
            // Types are listed in order of preference: the first one known here decides, and
            // unknown ones are passed over.
            for (unsigned long i = 0; i < p->count; ++i) {
                Atom t = static_cast<Atom>(p->longs()[i]);
                if (t == typeDesktop) {
                    c.desktop = true;
                    c.layer = kLayerDesktop;
                } else if (t == typeDock) {
                    c.layer = kLayerDock;
                } else if (t == typeNotification || t == typeTooltip || t == typePopup || t == typeDropdown ||
                           t == typeCombo || t == typeDnd) {
                    c.layer = kLayerNotification;
                } else {
                    continue;
                }
                break;
            }
        }
        if (auto p = readProperty(d, w, netState, XA_ATOM, 64); p && p->format == 32) {
            for (unsigned long i = 0; i < p->count; ++i) {
                Atom s = static_cast<Atom>(p->longs()[i]);
                if (s == stateHidden) c.hidden = true;
                // Staying above lifts an ordinary window only; a dock or notification keeps the
                // layer its type gave it.
                if (s == stateAbove && c.layer == kLayerNormal) c.layer = kLayerFloating;
            }
        }
        return c;
    }

    std::vector<Window> rootChildren() {
        Window rootReturn, parent;
        Window* children = nullptr;
        unsigned int n = 0;
        std::vector<Window> out;
        if (XQueryTree(d, root, &rootReturn, &parent, &children, &n)) out.assign(children, children + n);
        if (children) XFree(children);
        return out;
    }

    // A compositing manager owns this selection while it runs.
    bool compositingManagerRuns() { return cmSelection != None && XGetSelectionOwner(d, cmSelection) != None; }

    // Waits until damage on the screen has been quiet for quietMs (at most limitMs).
    void settle(int quietMs, int limitMs) {
        // Without damage events quiet cannot be told, so there is no wait.
        if (screenDamage == None) return;
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        auto lastChange = start;
        for (;;) {
            if (lost) return;
            XSync(d, False);
            bool changed = false;
            while (XPending(d)) {
                XEvent e;
                XNextEvent(d, &e);
                if (e.type == damageEventBase + XDamageNotify) changed = true;
            }
            if (changed) {
                // Damage is reported when the region goes from empty to not empty, so it has to be
                // emptied or no further event would come.
                XDamageSubtract(d, screenDamage, None, None);
                lastChange = clock::now();
            }
            auto now = clock::now();
            // With 100 and 1500 it returns after 100 ms without damage; a video that keeps
            // painting ends the wait after 1.5 s.
            if (now - lastChange >= std::chrono::milliseconds(quietMs) || now - start >= std::chrono::milliseconds(limitMs))
                return;
            pollfd pfd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&pfd, 1, 5);
        }
    }

    // The viewable top-level windows over [x0, x1) x [y0, y1), bottom to top, when the filter needs
    // them (a single window, or applications left out); anyExcluded tells whether any is left out.
    std::vector<TopLevel> topLevels(const CaptureFilter& filter, int x0, int y0, int x1, int y1, bool& anyExcluded) {
        std::vector<TopLevel> tops;
        anyExcluded = false;
        // An empty list with anyExcluded false sends the callers to a plain read of the screen.
        if (!filter.singleWindow && filter.excludedApplications.empty()) return tops;
        // Windows may go away between the requests below; their errors are swallowed and the
        // windows skipped.
        ErrorTrap trap(d);
        // Most top-levels are unmapped: whether each is shown is asked for all of them in one
        // round trip, and only the shown ones are read in full.
        const std::vector<Window> children = rootChildren();
        // Xlib and xcb share this connection. xcb splits a request from its reply, which lets the
        // requests for all windows go out before the first wait.
        xcb_connection_t* c = XGetXCBConnection(d);
        XFlush(d);
        std::vector<xcb_get_window_attributes_cookie_t> shown;
        shown.reserve(children.size());
        for (Window top : children) shown.push_back(xcb_get_window_attributes(c, static_cast<xcb_window_t>(top)));
        std::vector<bool> viewable(children.size(), false);
        for (std::size_t i = 0; i < children.size(); ++i) {
            xcb_generic_error_t* error = nullptr;
            // Taking the error here keeps it out of the event queue. Reply and error are both ours
            // to free, and either may be null.
            xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(c, shown[i], &error);
            viewable[i] = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE && reply->_class != XCB_WINDOW_CLASS_INPUT_ONLY;
            std::free(reply);
            std::free(error);
        }
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!viewable[i]) continue;
            const Window top = children[i];
            TopLevel t{top, {}, false};
            // Asked again because the window may have been unmapped or destroyed since the first
            // answer.
            if (!XGetWindowAttributes(d, top, &t.attrs) || t.attrs.map_state != IsViewable || t.attrs.c_class == InputOnly)
                continue;
            // x and y are the outer corner, while width and height leave the border out: a window
            // 100 wide with a border of 2 covers 104.
            Rect r{double(t.attrs.x), double(t.attrs.y), double(t.attrs.width + 2 * t.attrs.border_width),
                   double(t.attrs.height + 2 * t.attrs.border_width)};
            if (!r.intersects(Rect{double(x0), double(y0), double(x1 - x0), double(y1 - y0)})) continue;
            // pid and class sit on the client, not on the window manager's frame; without a client
            // the top-level stands for itself.
            Window client = findClient(top, 3);
            Window owner = client != None ? client : top;
            if (filter.singleWindow) {
                // The window may be named by its client or by its top-level; the others are left
                // out.
                t.excluded = *filter.singleWindow != owner && *filter.singleWindow != top;
            } else {
                ClientWindow c;
                c.pid = pidOf(owner);
                readClass(owner, c);
                for (const auto& app : filter.excludedApplications)
                    if (matchesApplication(app, c.pid, c.instanceName, c.className)) t.excluded = true;
                // Comes after the applications, so a window listed here stays though its
                // application is left out.
                for (std::uint32_t kept : filter.exceptingWindows)
                    if (kept == owner || kept == top) t.excluded = false;
            }
            anyExcluded = anyExcluded || t.excluded;
            tops.push_back(t);
        }
        (void)trap.failed();
        return tops;
    }

    // Composes the screen's (x0, y0, cw, ch) into a new pixmap: everything as shown, then the areas
    // of left-out windows rebuilt from what lies beneath (the wallpaper, the windows below). An
    // alpha canvas (single windows) keeps the window's transparency. The caller frees the pixmap.
    Pixmap compose(const CaptureFilter& filter, const std::vector<TopLevel>& tops, int x0, int y0, int cw, int ch,
                   bool alphaCanvas) {
        Visual* visual = DefaultVisual(d, screen);
        XRenderPictFormat* rootFormat = XRenderFindVisualFormat(d, visual);
        const bool single = filter.singleWindow.has_value();
        // An ordinary canvas has the screen's depth, so the shared image can read it; an alpha
        // canvas needs 32 bits for the fourth channel.
        XRenderPictFormat* canvasFormat = alphaCanvas ? XRenderFindStandardFormat(d, PictStandardARGB32) : rootFormat;
        Pixmap canvas = XCreatePixmap(d, root, cw, ch, alphaCanvas ? 32 : DefaultDepth(d, screen));
        Picture dst = XRenderCreatePicture(d, canvas, canvasFormat, 0, nullptr);
        XRenderPictureAttributes inferiors{};
        // Without this a window's picture would leave out the areas its child windows cover.
        inferiors.subwindow_mode = IncludeInferiors;
        Picture rootPicture = XRenderCreatePicture(d, root, rootFormat, CPSubwindowMode, &inferiors);

        // Everything as shown, then the area of left-out windows rebuilt from what lies beneath.
        std::vector<XRectangle> holes;
        for (const auto& t : tops) {
            if (!t.excluded) continue;
            // Holes are in canvas coordinates: a window at x 300 over an area from x 200 starts at
            // 100.
            holes.push_back(XRectangle{static_cast<short>(t.attrs.x - x0), static_cast<short>(t.attrs.y - y0),
                                       static_cast<unsigned short>(t.attrs.width + 2 * t.attrs.border_width),
                                       static_cast<unsigned short>(t.attrs.height + 2 * t.attrs.border_width)});
        }
        // A single window starts from an empty canvas, as nothing around it is wanted.
        if (!single) XRenderComposite(d, PictOpSrc, rootPicture, None, dst, x0, y0, 0, 0, 0, 0, cw, ch);
        XserverRegion clip = XFixesCreateRegion(d, holes.data(), static_cast<int>(holes.size()));
        // From here on drawing reaches the holes alone, so the rest stays as copied above. For a
        // single window the clip is not set and the whole canvas is drawn.
        if (!single) XFixesSetPictureClipRegion(d, dst, 0, 0, clip);

        // An alpha canvas starts fully transparent, others start with opaque black, which shows
        // where nothing is drawn over it.
        XRenderColor black{0, 0, 0, static_cast<unsigned short>(alphaCanvas ? 0 : 0xffff)};
        XRenderFillRectangle(d, PictOpSrc, dst, &black, 0, 0, cw, ch);
        if (!single) {
            // Programs that set the wallpaper publish its pixmap in this root property; without it
            // the black stays.
            if (auto p = readProperty(d, root, rootPixmap, XA_PIXMAP, 1); p && p->format == 32 && p->count == 1) {
                Pixmap wallpaper = static_cast<Pixmap>(p->longs()[0]);
                Picture wp = XRenderCreatePicture(d, wallpaper, rootFormat, 0, nullptr);
                XRenderComposite(d, PictOpSrc, wp, None, dst, x0, y0, 0, 0, 0, 0, cw, ch);
                XRenderFreePicture(d, wp);
            }
        }
        for (const auto& t : tops) {  // bottom to top
            if (t.excluded) continue;
            XRenderPictFormat* format = XRenderFindVisualFormat(d, t.attrs.visual);
            // A window whose visual has no Render format cannot be drawn and is passed over.
            if (!format) continue;
            Picture src = XRenderCreatePicture(d, t.window, format, CPSubwindowMode, &inferiors);
            const bool alpha = format->type == PictTypeDirect && format->direct.alphaMask;
            // Windows with an alpha channel blend with what lies below; opaque ones replace it.
            // The picture starts inside the border, hence the offset by its width, and the border
            // itself is not drawn.
            XRenderComposite(d, alpha ? PictOpOver : PictOpSrc, src, None, dst, 0, 0, 0, 0,
                             t.attrs.x + t.attrs.border_width - x0, t.attrs.y + t.attrs.border_width - y0,
                             t.attrs.width, t.attrs.height);
            XRenderFreePicture(d, src);
        }
        XFixesDestroyRegion(d, clip);
        XRenderFreePicture(d, rootPicture);
        XRenderFreePicture(d, dst);
        // Returned even when a request failed: the caller's trap tells, and the caller frees it
        // either way.
        return canvas;
    }

    // Whether a window that stays in the picture lies under one that is left out: only then do
    // windows have to repaint into their own storage before a composition shows what was covered.
    static bool keptUnderLeftOut(const std::vector<TopLevel>& tops) {
        auto frame = [](const TopLevel& t) {
            return Rect{double(t.attrs.x), double(t.attrs.y), double(t.attrs.width + 2 * t.attrs.border_width),
                        double(t.attrs.height + 2 * t.attrs.border_width)};
        };
        // The list runs bottom to top, so just the entries before a left-out window can lie
        // beneath it.
        for (std::size_t above = 0; above < tops.size(); ++above) {
            if (!tops[above].excluded) continue;
            for (std::size_t below = 0; below < above; ++below)  // bottom to top
                if (!tops[below].excluded && frame(tops[below]).intersects(frame(tops[above]))) return true;
        }
        return false;
    }

    void ensureScreenDamage() {
        if (!haveDamage || screenDamage != None) return;
        // One event announces that the region is no longer empty; the next follows only after the
        // region has been subtracted.
        screenDamage = XDamageCreate(d, root, XDamageReportNonEmpty);
        XSync(d, False);
    }
};

// The caller owns the connection and closes it. With an empty name Xlib reads DISPLAY itself;
// below, the variable is read just for the message.
Result<::Display*> openX11Display(const std::string& displayName) {
    installErrorHandler();
    ::Display* d = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!d) {
        const char* env = std::getenv("DISPLAY");
        std::string name = !displayName.empty() ? displayName : (env ? env : "");
        return std::unexpected(systemError("x11", 1, fmt::format("Could not open the X display \"{}\".", name)));
    }
    return d;
}

Result<std::unique_ptr<X11Session>> X11Session::open(const std::string& displayName) {
    ::Display* d = TRY(openX11Display(displayName));
    std::unique_ptr<X11Session> session(new X11Session());
    session->s_ = std::make_unique<State>();
    State& s = *session->s_;
    // From here State closes the connection when the session goes.
    s.d = d;
    s.screen = DefaultScreen(d);
    s.root = RootWindow(d, s.screen);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // XRRGetMonitors came with RandR 1.5; on older servers monitors() reports the whole screen.
    if (XRRQueryExtension(d, &eventBase, &errorBase) && XRRQueryVersion(d, &major, &minor))
        s.haveRandrMonitors = major > 1 || (major == 1 && minor >= 5);
    // The extension being there does not mean that the server can attach our memory; shmImageOf()
    // finds that out.
    s.haveShm = XShmQueryExtension(d);
    if (XCompositeQueryExtension(d, &eventBase, &errorBase)) {
        // Asks for 0.4 and gets back what the server agrees to; 0.2 is enough here.
        major = 0, minor = 4;
        XCompositeQueryVersion(d, &major, &minor);
        s.haveComposite = major > 0 || minor >= 2;
    }
    s.haveRender = XRenderQueryExtension(d, &eventBase, &errorBase);
    // Replaces Xlib's exit of the process on a broken connection. State has its own heap
    // allocation, so the address holds when the session is moved.
    XSetIOErrorExitHandler(
        d, [](::Display*, void* state) { static_cast<State*>(state)->lost = true; }, &s);
    int fixesError = 0;
    // Damage is used together with XFixes, for its regions and the cursor, so one without the
    // other counts as absent. Their versions are agreed on below before other requests of theirs
    // are made.
    s.haveDamage = XDamageQueryExtension(d, &s.damageEventBase, &errorBase) &&
                   XFixesQueryExtension(d, &s.fixesEventBase, &fixesError);
    if (s.haveDamage) {
        major = 1, minor = 1;
        XDamageQueryVersion(d, &major, &minor);
        major = 5, minor = 0;
        XFixesQueryVersion(d, &major, &minor);
    }
    // Every atom in one round trip.
    const std::string cmName = fmt::format("_NET_WM_CM_S{}", s.screen);
    const std::pair<const char*, Atom*> wanted[] = {
        {"_NET_CLIENT_LIST_STACKING", &s.clientListStacking}, {"_NET_CLIENT_LIST", &s.clientList},
        {"_NET_WM_PID", &s.wmPid}, {"_NET_WM_NAME", &s.netWmName}, {"UTF8_STRING", &s.utf8}, {"WM_STATE", &s.wmState},
        {"_NET_WM_WINDOW_TYPE", &s.wmType}, {"_NET_WM_WINDOW_TYPE_DESKTOP", &s.typeDesktop},
        {"_NET_WM_WINDOW_TYPE_DOCK", &s.typeDock}, {"_NET_WM_WINDOW_TYPE_NOTIFICATION", &s.typeNotification},
        {"_NET_WM_WINDOW_TYPE_TOOLTIP", &s.typeTooltip}, {"_NET_WM_WINDOW_TYPE_POPUP_MENU", &s.typePopup},
        {"_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", &s.typeDropdown}, {"_NET_WM_WINDOW_TYPE_COMBO", &s.typeCombo},
        {"_NET_WM_WINDOW_TYPE_DND", &s.typeDnd}, {"_NET_WM_STATE", &s.netState},
        {"_NET_WM_STATE_HIDDEN", &s.stateHidden}, {"_NET_WM_STATE_ABOVE", &s.stateAbove},
        {"_NET_FRAME_EXTENTS", &s.frameExtents}, {"_XROOTPMAP_ID", &s.rootPixmap}, {cmName.c_str(), &s.cmSelection},
    };
    std::vector<char*> names;
    for (const auto& [name, field] : wanted) names.push_back(const_cast<char*>(name));
    std::vector<Atom> atoms(names.size(), None);
    XInternAtoms(d, names.data(), static_cast<int>(names.size()), False, atoms.data());
    // names and wanted share one order, so index i belongs to the same atom in both.
    for (std::size_t i = 0; i < names.size(); ++i) *wanted[i].second = atoms[i];
    return session;
}

X11Session::~X11Session() = default;

int X11Session::screenWidth() const { return DisplayWidth(s_->d, s_->screen); }
int X11Session::screenHeight() const { return DisplayHeight(s_->d, s_->screen); }

// Reads one pixel of the root; a refusal comes as a protocol error, which the trap counts.
bool X11Session::canRead() {
    Image probe{1, 1, std::vector<std::uint8_t>(4)};
    XImage* img = nullptr;
    ErrorTrap trap(s_->d);
    img = XGetImage(s_->d, s_->root, 0, 0, 1, 1, AllPlanes, ZPixmap);
    bool failed = trap.failed();
    if (img) XDestroyImage(img);
    return img && !failed;
}

std::vector<ShareableDisplay> X11Session::monitors() {
    State& s = *s_;
    std::vector<ShareableDisplay> out;
    if (s.haveRandrMonitors) {
        int n = 0;
        // True asks for active monitors alone.
        XRRMonitorInfo* info = XRRGetMonitors(s.d, s.root, True, &n);
        for (int i = 0; i < n; ++i) {
            ShareableDisplay d;
            // A monitor's name is an atom, and its number serves as the ID.
            d.displayID = static_cast<std::uint32_t>(info[i].name);
            d.frame = Rect{double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)};
            d.width = info[i].width;
            d.height = info[i].height;
            out.push_back(d);
        }
        if (info) XRRFreeMonitors(info);
    }
    // Without monitors from RandR the whole screen becomes display 1, so the list is never empty.
    if (out.empty()) {
        ShareableDisplay d;
        d.displayID = 1;
        d.width = screenWidth();
        d.height = screenHeight();
        d.frame = Rect{0, 0, double(d.width), double(d.height)};
        out.push_back(d);
    }
    return out;
}

std::vector<ClientWindow> X11Session::clients() {
    State& s = *s_;
    ErrorTrap trap(s.d);  // windows may vanish while we read them
    std::vector<Window> stack;
    // The window manager's stacking list runs bottom to top; the plain client list is in the order
    // the windows were mapped.
    if (auto p = readProperty(s.d, s.root, s.clientListStacking, XA_WINDOW); p && p->format == 32)
        stack.assign(p->longs(), p->longs() + p->count);
    else if (auto q = readProperty(s.d, s.root, s.clientList, XA_WINDOW); q && q->format == 32)
        stack.assign(q->longs(), q->longs() + q->count);
    else {
        // No window manager: the top-level windows themselves, or the clients inside them.
        for (Window w : s.rootChildren()) {
            XWindowAttributes attrs;
            // Override-redirect windows, such as menus and tooltips, bypass window management and
            // are not listed.
            if (!XGetWindowAttributes(s.d, w, &attrs) || attrs.override_redirect || attrs.c_class == InputOnly) continue;
            Window client = s.findClient(w, 2);
            // A top-level without WM_STATE counts while it is shown.
            if (client == None && attrs.map_state == IsViewable) client = w;
            if (client != None) stack.push_back(client);
        }
    }
    std::vector<ClientWindow> out;
    // Backwards, so that with a stacking list the topmost window comes first; windows that
    // vanished give nothing.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (auto c = s.describe(*it)) out.push_back(std::move(*c));
    (void)trap.failed();
    return out;
}

std::optional<std::pair<double, double>> X11Session::pointer() {
    Window rootReturn, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    // False means that the pointer is on another screen of the display.
    if (!XQueryPointer(s_->d, s_->root, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask)) return std::nullopt;
    return std::make_pair(double(rx), double(ry));
}

std::optional<std::int32_t> X11Session::activeWindowPid() {
    State& s = *s_;
    ErrorTrap trap(s.d);
    auto p = readProperty(s.d, s.root, XInternAtom(s.d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 1);
    // 0 is how a window manager says that no window is active.
    if (!p || p->format != 32 || p->count < 1 || p->longs()[0] == 0) return std::nullopt;
    auto pid = s.pidOf(static_cast<Window>(p->longs()[0]));
    // The window may have closed since the property was read.
    if (trap.failed()) return std::nullopt;
    return pid;
}

// Gives the windows off-screen storage, after which their covered parts can be read. A call
// without awaitRepaints leaves the wait to a later call that needs it.
void X11Session::prepareComposition(bool awaitRepaints) {
    State& s = *s_;
    if (!s.haveComposite) return;
    if (!s.redirected) {
        s.redirected = true;
        // Under a compositing manager the windows already have storage of their own, so there is
        // no repaint to wait for.
        s.repainted = s.compositingManagerRuns();
        // Comes before the redirection, so that settle() sees the repaints it causes.
        s.ensureScreenDamage();
        // Automatic leaves it to the server to go on painting the windows on the screen.
        XCompositeRedirectSubwindows(s.d, s.root, CompositeRedirectAutomatic);
        XSync(s.d, False);
    }
    // Without a compositing manager the windows repaint into their new storage after the
    // redirection; wait until the screen has been quiet for a moment.
    if (awaitRepaints && !s.repainted) {
        // Set before the wait, which therefore happens once per session even if it runs into its
        // limit.
        s.repainted = true;
        s.settle(100, 1500);
    }
}

void X11Session::prepareCompositionFor(const CaptureFilter& filter, const Rect& area) {
    State& s = *s_;
    // Once the windows have repainted, there is nothing left to prepare.
    if (s.lost || s.repainted) return;
    const auto [ax, ay, w, h] = pixelArea(area);
    bool anyExcluded = false;
    const auto tops = s.topLevels(filter, ax, ay, ax + w, ay + h, anyExcluded);
    // Decides by the same test as the grab will, so the redirection and any wait are over before
    // it.
    if (anyExcluded) prepareComposition(State::keptUnderLeftOut(tops));
}

// True also stands for a lost connection or missing damage tracking, so a caller goes on instead
// of waiting for an event that cannot come. A timeout of 0 just drains the queue.
bool X11Session::waitForDamage(int timeoutMs) {
    State& s = *s_;
    if (s.lost) return true;
    s.ensureScreenDamage();
    if (s.screenDamage == None) return true;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool changed = false, damaged = false;
        while (!s.lost && XPending(s.d)) {
            XEvent e;
            XNextEvent(s.d, &e);
            // Both kinds of event count as changes, but just damage leaves a region to empty.
            if (e.type == s.damageEventBase + XDamageNotify) changed = damaged = true;
            if (e.type == s.fixesEventBase + XFixesCursorNotify) changed = s.cursorChanged = true;
        }
        if (s.lost) return true;
        if (changed) {
            // Emptied before the caller grabs: what changes from now on raises a new event, so no
            // change falls between a grab and the next wait.
            if (damaged) XDamageSubtract(s.d, s.screenDamage, None, None);
            XFlush(s.d);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return false;
        // Sleeps at most 50 ms at a time and then looks at the queue again.
        pollfd pfd{ConnectionNumber(s.d), POLLIN, 0};
        ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 50)));
    }
}

void X11Session::watchCursor() {
    State& s = *s_;
    if (s.cursorWatched || s.lost) return;
    s.cursorWatched = true;
    XFixesSelectCursorInput(s.d, s.root, XFixesDisplayCursorNotifyMask);
    // The request has no reply to wait for and could otherwise stay in Xlib's buffer.
    XFlush(s.d);
}

bool X11Session::takeCursorChange() { return std::exchange(s_->cursorChanged, false); }

std::optional<X11Session::CursorImage> X11Session::cursorImage() {
    State& s = *s_;
    if (s.lost) return std::nullopt;
    // The pixels are premultiplied ARGB, as drawCursor() expects.
    XFixesCursorImage* img = XFixesGetCursorImage(s.d);
    if (!img) return std::nullopt;
    CursorImage out;
    out.width = img->width;
    out.height = img->height;
    out.hotX = img->xhot;
    out.hotY = img->yhot;
    out.argb.resize(static_cast<std::size_t>(img->width) * img->height);
    // Xlib hands the 32-bit pixels out in longs.
    for (std::size_t i = 0; i < out.argb.size(); ++i) out.argb[i] = static_cast<std::uint32_t>(img->pixels[i]);
    XFree(img);
    return out;
}

// Computes the frame as describe() does, extents included, so a stream follows the same rectangle
// that clients() reports.
std::optional<Rect> X11Session::windowFrame(std::uint32_t id) {
    State& s = *s_;
    if (s.lost) return std::nullopt;
    ErrorTrap trap(s.d);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(s.d, static_cast<Window>(id), &attrs)) {
        (void)trap.failed();
        return std::nullopt;
    }
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(s.d, static_cast<Window>(id), s.root, 0, 0, &rx, &ry, &child);
    double left = 0, right = 0, top = 0, bottom = 0;
    if (auto p = readProperty(s.d, static_cast<Window>(id), s.frameExtents, XA_CARDINAL, 4);
        p && p->format == 32 && p->count == 4) {
        left = double(p->longs()[0]);
        right = double(p->longs()[1]);
        top = double(p->longs()[2]);
        bottom = double(p->longs()[3]);
    }
    // A window that closed halfway through would give a frame of mixed values, so the result is
    // dropped.
    if (trap.failed()) return std::nullopt;
    return Rect{rx - left, ry - top, attrs.width + left + right, attrs.height + top + bottom};
}

bool X11Session::connectionLost() const { return s_->lost; }

// Lends the pixels to use for the length of the call. Three ways lead there: a private image from
// grab(), the prepared shared segment, or bands that are still arriving while use works on the
// first ones.
Status X11Session::grabView(const CaptureFilter& filter, const Rect& area, const GrabbedPixelsUse& use) {
    State& s = *s_;
    if (s.lost) return std::unexpected(connectionLostError());
    const auto [ax, ay, w, h] = pixelArea(area);
    // The server refuses to read outside the screen, so such areas go through grab(), which fills
    // the rest with black.
    const bool onScreen = ax >= 0 && ay >= 0 && ax + w <= screenWidth() && ay + h <= screenHeight();
    bool anyExcluded = false;
    std::vector<TopLevel> tops;
    const bool banded = onScreen && !filter.singleWindow && s.rootIsBGRX();
    if (banded) tops = s.topLevels(filter, ax, ay, ax + w, ay + h, anyExcluded);
    // When windows cannot be composed, grab() returns the error that says so.
    if (!banded || (anyExcluded && (!s.haveComposite || !s.haveRender))) {
        Image image = TRY(grab(filter, area));
        return use(viewOf(image), {});
    }
    // With windows left out, the others are first composed on the server into a pixmap of the
    // area, which is then read as the screen would be.
    Pixmap canvas = None;
    if (anyExcluded) {
        prepareComposition(State::keptUnderLeftOut(tops));
        ErrorTrap trap(s.d);
        canvas = s.compose(filter, tops, ax, ay, w, h, false);
        if (trap.failed()) {
            XFreePixmap(s.d, canvas);
            return std::unexpected(readError(s.lost));
        }
    }
    const xcb_drawable_t source = static_cast<xcb_drawable_t>(canvas != None ? canvas : s.root);
    // The canvas starts at the area's corner, so its origin is 0.
    const int sourceX = canvas != None ? 0 : ax, sourceY = canvas != None ? 0 : ay;

    if (s.sharedReadReady && s.shmImage && s.shmImage->width == w && s.shmImage->height == h) {
        // The segment prepared while we waited: one request, and the rows are all there at once.
        ErrorTrap trap(s.d);
        const bool read = XShmGetImage(s.d, source, s.shmImage, sourceX, sourceY, AllPlanes) && !trap.failed();
        // The read is over and its pixels are in the segment, so the canvas is no longer needed.
        if (canvas != None && !s.lost) XFreePixmap(s.d, canvas);
        if (!read) {
            // Keeps later calls off the prepared path; this one falls back to grab().
            s.sharedReadReady = false;
            if (s.lost) return std::unexpected(readError(true));
            Image image = TRY(grab(filter, area));
            return use(viewOf(image), {});
        }
        PixelView view;
        // The view points into the segment, which a later shared read overwrites, so use must not
        // keep it.
        view.base = reinterpret_cast<const std::uint8_t*>(s.shmImage->data);
        view.bytesPerRow = static_cast<std::size_t>(s.shmImage->bytes_per_line);
        view.width = w;
        view.height = h;
        return use(view, {});
    }

    // Bands of rows read with pipelined GetImage requests: the server copies them from its frame
    // buffer into the socket, so no shared segment has to be faulted in on either side (in a
    // virtual machine that costs more than the copy). Each band stays in the reply xcb read it
    // into; use() waits for the rows it needs.
    xcb_connection_t* c = XGetXCBConnection(s.d);
    XFlush(s.d);
    const int bandRows = std::min(h, kGrabBandRows);
    // 1080 rows make 17 bands: 16 of 64 rows and a last one of 56. A height below 64 makes one
    // band.
    const int bandCount = (h + bandRows - 1) / bandRows;
    std::vector<xcb_get_image_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(bandCount));
    // A few requests ahead only: the server then writes each reply straight to the socket instead
    // of copying the whole screen into its own buffers first.
    auto request = [&] {
        // The number of requests made so far gives the next band's first row, so bands are asked
        // for in order from the top.
        const int y = static_cast<int>(cookies.size()) * bandRows;
        cookies.push_back(xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, source, static_cast<std::int16_t>(sourceX),
                                        static_cast<std::int16_t>(sourceY + y),
                                        static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(std::min(bandRows, h - y)),
                                        ~0u));
    };
    while (static_cast<int>(cookies.size()) < std::min(bandCount, kGrabBandsAhead)) request();
    xcb_flush(c);

    // Shared by this thread, which reads the replies, and the one that runs use. rows counts the
    // rows that have arrived from the top without a gap.
    struct Progress {
        std::mutex mutex;
        std::condition_variable arrived;
        int rows = 0;
        bool failed = false;
    } progress;
    // Blocks until the asked number of rows is there; a number above h waits for the last one.
    // False means that the rest will not come.
    const RowsReady ready = [&](int rows) {
        std::unique_lock lock(progress.mutex);
        progress.arrived.wait(lock, [&] { return progress.failed || progress.rows >= std::min(rows, h); });
        return !progress.failed;
    };
    // Owns the memory that bands points into, so it has to outlive the user thread, which is
    // joined below.
    std::vector<std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)>> replies;
    replies.reserve(static_cast<std::size_t>(bandCount));
    std::vector<const std::uint8_t*> bands(static_cast<std::size_t>(bandCount), nullptr);
    PixelView view;
    view.bytesPerRow = static_cast<std::size_t>(w) * 4;
    view.width = w;
    view.height = h;
    view.bands = bands.data();
    view.bandRows = bandRows;
    Status used;
    // use runs on a thread of its own, so reading goes on while it works. An exception leaving
    // that thread would end the process, hence the conversion to a Status.
    std::thread user([&] {
        try {
            used = use(view, ready);
        } catch (...) {
            used = std::unexpected(Error("The grabbed pixels could not be used."));
        }
    });
    int b = 0;
    for (; b < bandCount; ++b) {
        const int rows = std::min(bandRows, h - b * bandRows);
        // Sends the next request before waiting, which keeps the server busy while this reply is
        // read.
        if (static_cast<int>(cookies.size()) < bandCount) {
            request();
            xcb_flush(c);
        }
        xcb_generic_error_t* error = nullptr;
        replies.emplace_back(xcb_get_image_reply(c, cookies[b], &error), &std::free);
        std::free(error);
        const auto* reply = replies.back().get();
        // A band is handed on only with the screen's depth and enough bytes for its rows, since
        // the view promises bytesPerRow for each of them.
        const bool ok = reply && reply->depth == DefaultDepth(s.d, s.screen) &&
                        static_cast<std::size_t>(xcb_get_image_data_length(reply)) >= view.bytesPerRow * rows;
        {
            std::lock_guard lock(progress.mutex);
            if (ok) {
                // The pointer is set before rows grows, under the mutex that ready() takes, so a
                // row reported as ready can be reached.
                bands[b] = xcb_get_image_data(reply);
                progress.rows = b * bandRows + rows;
            } else {
                progress.failed = true;
            }
        }
        progress.arrived.notify_all();
        // b stays at the failed band, which the code after the loop takes as the sign of failure.
        if (!ok) break;
    }
    // Replies still under way would otherwise be kept by xcb: with band 3 failing after 7
    // requests, bands 4 to 6 are discarded.
    for (std::size_t rest = static_cast<std::size_t>(b) + 1; rest < cookies.size(); ++rest)
        xcb_discard_reply(c, cookies[rest].sequence);
    user.join();
    if (canvas != None && !s.lost) {
        XFreePixmap(s.d, canvas);
        XFlush(s.d);
    }
    // A failed read outweighs what use returned.
    if (b < bandCount) {
        // A break noticed by xcb has not gone through Xlib's exit handler here, so lost is set by
        // hand.
        if (xcb_connection_has_error(c)) s.lost = true;
        return std::unexpected(readError(s.lost));
    }
    return used;
}

// Reads the area once ahead of time, so that a later grabView() of the same size can use the
// segment with one request. Where a condition fails it does nothing.
void X11Session::prepareSharedRead(const Rect& area) {
    State& s = *s_;
    if (s.lost || !s.haveShm || !s.rootIsBGRX()) return;
    const auto [ax, ay, w, h] = pixelArea(area);
    if (ax < 0 || ay < 0 || ax + w > screenWidth() || ay + h > screenHeight()) return;
    XImage* img = s.shmImageOf(w, h);
    // grabView() hands the rows out as 4-byte pixels, so other layouts are not prepared.
    if (!img || img->bits_per_pixel != 32 || img->bytes_per_line < w * 4) return;
    ErrorTrap trap(s.d);
    s.sharedReadReady = XShmGetImage(s.d, s.root, img, ax, ay, AllPlanes) && !trap.failed();
}

Result<Image> X11Session::grab(const CaptureFilter& filter, const Rect& area, bool preserveAlpha) {
    Image image;
    TRY(grabInto(filter, area, image, preserveAlpha));
    return image;
}

// Fills image at the area's size. After an error the picture may be partly written, and neither
// caller uses it then.
Status X11Session::grabInto(const CaptureFilter& filter, const Rect& area, Image& image, bool preserveAlpha) {
    State& s = *s_;
    if (s.lost) return std::unexpected(connectionLostError());
    const auto [ax, ay, w, h] = pixelArea(area);
    // A buffer of the right size is used again, so a stream does not allocate for each frame.
    if (image.width != w || image.height != h ||
        image.pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4) {
        image.width = w;
        image.height = h;
        image.pixels.assign(static_cast<std::size_t>(w) * h * 4, 0);
    }
    // The part of the area on the screen; the rest stays black.
    const int x0 = std::max(ax, 0), y0 = std::max(ay, 0);
    // An area from x -100 with width 800 reads columns 0 to 699 of the screen and puts them at
    // column 100 of the image.
    const int x1 = std::min(ax + w, screenWidth()), y1 = std::min(ay + h, screenHeight());
    const bool partial = x0 != ax || y0 != ay || x1 != ax + w || y1 != ay + h;
    // A used buffer still holds its last picture where this read will not write.
    if (partial) std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{0});
    // An area wholly off the screen is no error: the image is black.
    if (x1 <= x0 || y1 <= y0) return {};
    auto readFailed = [&] { return std::unexpected(readError(s.lost)); };

    bool anyExcluded = false;
    const std::vector<TopLevel> tops = s.topLevels(filter, x0, y0, x1, y1, anyExcluded);

    if (!anyExcluded) {
        if (!s.read(s.root, x0, y0, x1 - x0, y1 - y0, image, x0 - ax, y0 - ay)) return readFailed();
        return {};
    }
    if (!s.haveComposite || !s.haveRender)
        return std::unexpected(systemError("x11", 3, "The X server cannot compose windows (Composite and Render are needed)."));
    prepareComposition(State::keptUnderLeftOut(tops));

    // Made after prepareComposition(), so it counts the composition's errors alone.
    ErrorTrap trap(s.d);
    const int cw = x1 - x0, ch = y1 - y0;
    const bool alphaCanvas = filter.singleWindow.has_value() && preserveAlpha;
    Pixmap canvas = s.compose(filter, tops, x0, y0, cw, ch, alphaCanvas);
    // The shared image has the screen's depth; an alpha canvas is read the plain way.
    bool ok = !trap.failed() && s.read(canvas, 0, 0, cw, ch, image, x0 - ax, y0 - ay, !alphaCanvas);
    // Freed whether the read worked or not.
    XFreePixmap(s.d, canvas);
    XSync(s.d, False);
    if (!ok) return readFailed();
    return {};
}

}  // namespace quillo::capture::x11
