/*
 * Turns XInput2 raw events and polled pointer positions into PointerEvents for a handler. open()
 * selects the raw events on a connection of the tap's own; dispatch() then drains them through
 * readEvents(), adds a move when the position changed without one, and stamps place and time on
 * each event just before the handler gets it on the calling thread. lastPosition_ and shiftsDown_
 * carry over from one dispatch() to the next. Once the connection is lost, lost_ makes dispatch()
 * return.
 */
#include "platform/x11/X11PointerEventTap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#undef Status

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/x11/X11Session.h"
#include "quillo/common/clock.h"
#include "types/CaptureErrors.h"

namespace quillo::capture::x11 {

namespace {
// How often the pointer position is read while no event arrives.
constexpr int kPointerPollMs = 20;

// The keypad's keys are left out: with Num Lock on (as most people type) they type digits.
ScrollKey scrollKeyOf(KeySym sym, bool shift) {
    switch (sym) {
        case XK_Down: return ScrollKey::lineDown;
        case XK_Up: return ScrollKey::lineUp;
        case XK_Page_Down: return ScrollKey::pageDown;
        case XK_Page_Up: return ScrollKey::pageUp;
        case XK_space: return shift ? ScrollKey::pageUp : ScrollKey::pageDown;
        case XK_Home: return ScrollKey::home;
        case XK_End: return ScrollKey::end;
        default: return ScrollKey::none;
    }
}
}  // namespace

Result<std::unique_ptr<PointerEventTap>> X11PointerEventTap::open(const std::string& displayName, bool scrollKeys) {
    ::Display* d = TRY(openX11Display(displayName));
    std::unique_ptr<X11PointerEventTap> tap(new X11PointerEventTap());
    // From here the tap owns the connection: a failed return below closes it through the
    // destructor.
    tap->display_ = d;
    tap->root_ = DefaultRootWindow(d);
    // Without an exit handler of its own Xlib would end the process when the connection breaks.
    // The tap lives on the heap, so the pointer stays good when the unique_ptr is moved.
    XSetIOErrorExitHandler(
        d, [](::Display*, void* self) { static_cast<X11PointerEventTap*>(self)->lost_ = true; }, tap.get());
    int event = 0, error = 0;
    // From 2.1 on, raw events arrive during other clients' grabs too (a release ends a press's
    // implicit grab). Scrolls are read as buttons 4 to 7, emulated or not.
    int major = 2, minor = 2;
    // The server answers with the version it supports, up to the one asked for: 2.0 is refused,
    // 2.1 passes. The opcode is kept because XInput2 events arrive as generic events that it tells
    // apart.
    if (!XQueryExtension(d, "XInputExtension", &tap->opcode_, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
        return fail("XInput2 is not available on this display.");

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    if (scrollKeys) {
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
    }
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, tap->root_, &mask, 1);
    // Waits until the server has the selection, so input from the return of open() on is reported.
    XSync(d, False);
    return std::unique_ptr<PointerEventTap>(std::move(tap));
}

X11PointerEventTap::~X11PointerEventTap() {
    if (display_ && !lost_) XCloseDisplay(display_);
}

// Returns after the first pass that yields events, or once the timeout has run out. A timeout of 0
// or less still makes one pass.
void X11PointerEventTap::dispatch(int timeoutMs, const std::function<void(const PointerEvent&)>& handler) {
    using clock = std::chrono::steady_clock;
    ::Display* d = display_;
    const auto deadline = clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    std::vector<PointerEvent> batch;
    for (;;) {
        if (lost_) return;
        if (!XPending(d)) {
            // Waits are cut to 20 ms: with 50 ms left they last at most 20, 20 and 10 ms, and a
            // deadline already past becomes 0.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            pollfd pfd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 0, kPointerPollMs)));
        }
        readEvents(batch);
        // A warped pointer (and a synthetic one) moves without a raw event: its moves are seen
        // by reading the position now and then.
        auto position = queryPointer();
        // The first position read is a baseline: it counts as moved, but with no earlier position
        // no move is added.
        const bool moved = position && (!lastPosition_ || *position != *lastPosition_);
        const bool reported = std::any_of(batch.begin(), batch.end(), [](const PointerEvent& e) {
            return e.kind == PointerEvent::Kind::move;
        });
        // Before the slice's presses: the pointer got there first.
        if (moved && !reported && lastPosition_) batch.insert(batch.begin(), PointerEvent{PointerEvent::Kind::move});
        if (position) lastPosition_ = position;
        if (!batch.empty() || clock::now() >= deadline) break;
    }
    for (auto& event : batch) {
        if (lost_) return;
        // A move takes the last position known; presses, scrolls and keys read it anew. Without a
        // position the event is dropped.
        auto position = event.kind == PointerEvent::Kind::move && lastPosition_ ? lastPosition_ : queryPointer();
        if (!position) continue;
        event.x = position->first;
        event.y = position->second;
        event.hostTimeNs = mono_ns(std::chrono::steady_clock::now());
        handler(event);
    }
}

std::optional<std::pair<double, double>> X11PointerEventTap::queryPointer() {
    Window rootReturn, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int buttons = 0;
    if (lost_ || !XQueryPointer(display_, static_cast<Window>(root_), &rootReturn, &child, &rx, &ry, &wx, &wy, &buttons))
        return std::nullopt;
    return std::make_pair(double(rx), double(ry));
}

void X11PointerEventTap::readEvents(std::vector<PointerEvent>& batch) {
    ::Display* d = display_;
    // Runs of motion collapse into their last one: the position is read when it is handled.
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
                // Only neighbours collapse: move, press, move stays three events, so the press
                // keeps its place in the order.
                if (!batch.empty() && batch.back().kind == PointerEvent::Kind::move) batch.pop_back();
                break;
            case XI_RawButtonPress:
            case XI_RawButtonRelease: {
                const bool press = e.xcookie.evtype == XI_RawButtonPress;
                // detail is the button number: 1 is left and 3 right; the middle button and those
                // above 7 are dropped.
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
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                // The unshifted symbol of the key; only Shift's state and the scrolling keys are kept.
                const KeySym sym = XkbKeycodeToKeysym(d, static_cast<KeyCode>(raw->detail), 0, 0);
                const bool press = e.xcookie.evtype == XI_RawKeyPress;
                // Counted, since both Shift keys can be down. The floor at 0 covers a key that was
                // held before the tap opened, whose release comes without a press.
                if (sym == XK_Shift_L || sym == XK_Shift_R) shiftsDown_ = std::max(0, shiftsDown_ + (press ? 1 : -1));
                out.kind = PointerEvent::Kind::scrollKey;
                out.key = press ? scrollKeyOf(sym, shiftsDown_ > 0) : ScrollKey::none;
                // Releases come out as none and are dropped; they were needed for the Shift count.
                keep = out.key != ScrollKey::none;
                break;
            }
            default: keep = false;
        }
        XFreeEventData(d, &e.xcookie);
        if (keep) batch.push_back(out);
    }
}

}  // namespace quillo::capture::x11
