#include "X11PointerEventTap.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "CaptureErrors.h"
#include "platform/x11/X11Session.h"
#include "quillo/common/clock.h"

namespace quillo::capture::x11 {

Result<std::unique_ptr<PointerEventTap>> X11PointerEventTap::open(const std::string& displayName) {
    installX11ErrorHandlers();
    ::Display* d = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!d) {
        const char* env = std::getenv("DISPLAY");
        std::string name = !displayName.empty() ? displayName : (env ? env : "");
        return std::unexpected(systemError("x11", 1, fmt::format("Could not open the X display \"{}\".", name)));
    }
    std::unique_ptr<X11PointerEventTap> tap(new X11PointerEventTap());
    tap->display_ = d;
    tap->root_ = DefaultRootWindow(d);
    XSetIOErrorExitHandler(
        d, [](::Display*, void* self) { static_cast<X11PointerEventTap*>(self)->lost_ = true; }, tap.get());
    int event = 0, error = 0;
    // Version 2.0 semantics: scrolls arrive as buttons 4 to 7, never as valuators.
    int major = 2, minor = 0;
    if (!XQueryExtension(d, "XInputExtension", &tap->opcode_, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success || major < 2)
        return fail("XInput2 is not available on this display.");

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, tap->root_, &mask, 1);
    XSync(d, False);
    return std::unique_ptr<PointerEventTap>(std::move(tap));
}

X11PointerEventTap::~X11PointerEventTap() {
    if (display_ && !lost_) XCloseDisplay(display_);
}

void X11PointerEventTap::dispatch(int timeoutMs, const std::function<void(const PointerEvent&)>& handler) {
    ::Display* d = display_;
    if (lost_) {
        ::poll(nullptr, 0, timeoutMs);
        return;
    }
    if (!XPending(d)) {
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&pfd, 1, timeoutMs);
    }
    // Runs of motion collapse into their last one: the position is read when it is handled.
    std::vector<PointerEvent> batch;
    while (!lost_ && XPending(d)) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type != GenericEvent || e.xcookie.extension != opcode_ || !XGetEventData(d, &e.xcookie)) continue;
        const auto* raw = static_cast<const XIRawEvent*>(e.xcookie.data);
        PointerEvent out;
        bool keep = true;
        switch (e.xcookie.evtype) {
            case XI_RawMotion:
                out.kind = PointerEvent::Kind::move;
                if (!batch.empty() && batch.back().kind == PointerEvent::Kind::move) batch.pop_back();
                break;
            case XI_RawButtonPress:
            case XI_RawButtonRelease: {
                const bool press = e.xcookie.evtype == XI_RawButtonPress;
                switch (raw->detail) {
                    case 1: out.kind = press ? PointerEvent::Kind::leftDown : PointerEvent::Kind::leftUp; break;
                    case 3: out.kind = press ? PointerEvent::Kind::rightDown : PointerEvent::Kind::rightUp; break;
                    case 4: case 5: case 6: case 7:
                        // One wheel step per press; the release carries nothing.
                        keep = press;
                        out.kind = PointerEvent::Kind::scroll;
                        out.scrollDeltaY = raw->detail == 4 ? 1 : raw->detail == 5 ? -1 : 0;
                        out.scrollDeltaX = raw->detail == 6 ? 1 : raw->detail == 7 ? -1 : 0;
                        break;
                    default: keep = false;
                }
                break;
            }
            default: keep = false;
        }
        XFreeEventData(d, &e.xcookie);
        if (keep) batch.push_back(out);
    }
    for (auto& event : batch) {
        if (lost_) return;
        Window rootReturn, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int buttons = 0;
        if (!XQueryPointer(d, static_cast<Window>(root_), &rootReturn, &child, &rx, &ry, &wx, &wy, &buttons)) continue;
        event.x = rx;
        event.y = ry;
        event.hostTimeNs = mono_ns(std::chrono::steady_clock::now());
        handler(event);
    }
}

}  // namespace quillo::capture::x11
