// One connection to the X server with what the capture code reads through it: monitors,
// managed windows and their owners, the pointer, and grabs that leave chosen windows out.
// Xlib stays inside the .cpp files of this folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ScreenPlatform.h"
#include "quillo/common/result.h"

struct _XDisplay;

namespace quillo::capture::x11 {

// A managed top-level window as the window manager lists it.
struct ClientWindow {
    std::uint32_t id = 0;
    Rect frame;  // with the window manager's decorations
    std::optional<std::string> title;
    std::optional<std::int32_t> pid;
    std::optional<std::string> instanceName;  // WM_CLASS instance
    std::optional<std::string> className;     // WM_CLASS class
    bool viewable = false;
    bool hidden = false;
    bool desktop = false;
    int layer = kLayerNormal;
};

class X11Session {
public:
    // Opens $DISPLAY (or displayName). Fails with code "x11:1" when the server cannot be reached.
    static Result<std::unique_ptr<X11Session>> open(const std::string& displayName = {});
    ~X11Session();
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    // Whether a 1 x 1 read of the root window succeeds.
    bool canRead();
    int screenWidth() const;
    int screenHeight() const;
    // Monitors in the server's order (one covering the screen without RandR monitors).
    std::vector<ShareableDisplay> monitors();
    // Managed windows from the top of the stack down.
    std::vector<ClientWindow> clients();
    std::optional<std::pair<double, double>> pointer();
    // _NET_WM_PID of the window in _NET_ACTIVE_WINDOW.
    std::optional<std::int32_t> activeWindowPid();

    // The pixels of area (global points, whole numbers) as the screen shows them, with the
    // windows of excluded applications left out unless excepted; or only one window's contents.
    // preserveAlpha (single windows): the window's own transparency stays in the alpha byte.
    Result<Image> grab(const CaptureFilter& filter, const Rect& area, bool preserveAlpha = false);
    // The same into out, which is resized to the area when its size differs.
    Status grabInto(const CaptureFilter& filter, const Rect& area, Image& out, bool preserveAlpha = false);
    // The same pixels handed to use(): where the server's replies put them when the area lies on
    // the screen and no window over it is left out, else through grab(). The area is then read in
    // bands of rows while use() runs on a thread of its own, so that the server's copying and the
    // work on the first rows overlap.
    Status grabView(const CaptureFilter& filter, const Rect& area, const GrabbedPixelsUse& use);
    // Attaches a shared segment of area's size and reads the screen into it once, so that the
    // pages of both sides are in place: a grabView of that size is then one request the server
    // answers with one copy into our memory. For a process that waits for its capture.
    void prepareSharedRead(const Rect& area);
    // Redirects top-level windows so that covered contents can be read (done once).
    // awaitRepaints: windows that stay in the picture lie under left-out ones, and their covered
    // parts are only there once they have repainted.
    void prepareComposition(bool awaitRepaints = true);
    // The same when a grab of area with filter leaves a window out (nothing otherwise).
    void prepareCompositionFor(const CaptureFilter& filter, const Rect& area);

    // For the frame stream: damage on the whole screen, and pointer shape changes once
    // watchCursor() ran. Returns true when anything changed since the last call, waiting at
    // most timeoutMs for a change; at once when the connection is lost.
    bool waitForDamage(int timeoutMs);
    // Reports pointer shape changes through waitForDamage and takeCursorChange.
    void watchCursor();
    // Whether the pointer's shape changed since the last call.
    bool takeCursorChange();
    // The pointer's picture: ARGB (premultiplied) pixels, its size and its hot spot.
    struct CursorImage {
        int width = 0;
        int height = 0;
        int hotX = 0;
        int hotY = 0;
        std::vector<std::uint32_t> argb;
    };
    std::optional<CursorImage> cursorImage();

    // A managed window's frame now (with decorations); none when it is gone.
    std::optional<Rect> windowFrame(std::uint32_t id);
    // True once the connection to the server broke; every later request fails.
    bool connectionLost() const;

private:
    X11Session() = default;
    struct State;
    std::unique_ptr<State> s_;
};

// Opens $DISPLAY (or displayName) after Xlib's process-wide set-up (threads, and error handlers
// that count protocol errors and report a lost connection instead of ending the process).
// Fails with code "x11:1" when the server cannot be reached.
Result<_XDisplay*> openX11Display(const std::string& displayName);

// "RRGGBB"-free conversion helpers are not needed outside; owners of client windows:
std::optional<RunningApplication> owningApplication(const ClientWindow& window);

}  // namespace quillo::capture::x11
