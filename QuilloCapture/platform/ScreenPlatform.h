// The screen as the capture program sees it, behind one interface: displays, top-level windows
// with their owners, the pointer, still grabs and a frame stream. The X11 backend lives in
// x11/; FakeScreenPlatform stands in where no display can exist.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillo/common/result.h"
#include "types/pixel-view.h"

namespace quillo::capture {

// A rectangle in global display points (x to the right, y downwards).
struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    bool allFinite() const {
        return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
    }
    bool contains(double px, double py) const { return px >= minX() && px < maxX() && py >= minY() && py < maxY(); }
    // The overlap; none when the two do not meet at all (touching edges give an empty rectangle).
    std::optional<Rect> intersection(const Rect& other) const {
        double x0 = std::max(minX(), other.minX());
        double y0 = std::max(minY(), other.minY());
        double x1 = std::min(maxX(), other.maxX());
        double y1 = std::min(maxY(), other.maxY());
        if (x1 < x0 || y1 < y0) return std::nullopt;
        return Rect{x0, y0, x1 - x0, y1 - y0};
    }
    bool intersects(const Rect& other) const {
        auto i = intersection(other);
        return i && !i->isEmpty();
    }
    bool operator==(const Rect&) const = default;
};

// A process that shows windows. On X11: _NET_WM_PID, and WM_CLASS (class as the name,
// instance as the identifier; a process without WM_CLASS is named by its command).
struct RunningApplication {
    std::string name;
    std::string bundleID;
    std::int32_t pid = 0;
    bool operator==(const RunningApplication&) const = default;
};

struct ShareableDisplay {
    std::uint32_t displayID = 0;
    Rect frame;
    std::int64_t width = 0;   // points, as reported
    std::int64_t height = 0;
    bool operator==(const ShareableDisplay&) const = default;
};

// Window layers: 0 is a normal window; above it floating (kept-above) windows, docks and
// notifications, below it desktop windows.
inline constexpr int kLayerDesktop = -1;
inline constexpr int kLayerNormal = 0;
inline constexpr int kLayerFloating = 3;
inline constexpr int kLayerDock = 20;
inline constexpr int kLayerNotification = 25;

struct ShareableWindow {
    std::uint32_t windowID = 0;
    Rect frame;
    std::optional<std::string> title;
    std::optional<RunningApplication> owningApplication;
    bool onScreen = false;
    int layer = kLayerNormal;
    bool operator==(const ShareableWindow&) const = default;
};

// One snapshot of the screen: displays in the system's order, windows front to back.
struct ShareableContent {
    std::vector<ShareableDisplay> displays;
    std::vector<ShareableWindow> windows;
    std::vector<RunningApplication> applications;
};

// What a fetch includes.
struct ContentFetchFlags {
    bool excludingDesktopWindows = false;
    bool onScreenWindowsOnly = false;
};

// 32-bit pixels, bytes B, G, R, X (little-endian xRGB, Cairo's RGB24), rows packed.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4

    std::size_t stride() const { return static_cast<std::size_t>(width) * 4; }
    std::uint8_t* row(int y) { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
    const std::uint8_t* row(int y) const { return pixels.data() + static_cast<std::size_t>(y) * stride(); }
    // 0xRRGGBB at (x, y).
    std::uint32_t rgb(int x, int y) const {
        const std::uint8_t* p = row(y) + static_cast<std::size_t>(x) * 4;
        return (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[1]) << 8) | p[0];
    }
};

// Blocks until the first `rows` rows of a grab that is still arriving may be read; false when
// they never will (the grab failed). Empty: every row is there already.
using RowsReady = std::function<bool(int rows)>;
using GrabbedPixelsUse = std::function<Status(const PixelView& pixels, const RowsReady& ready)>;

inline PixelView viewOf(const Image& image) { return {image.pixels.data(), image.stride(), image.width, image.height}; }

// What a still or a stream captures: an area of one display with the windows that are left
// out. Everything outside excluded pixels is what the screen shows.
struct CaptureFilter {
    ShareableDisplay display;
    // Applications whose windows are left out (matched by process id, else by identifier).
    std::vector<RunningApplication> excludedApplications;
    // Windows kept although their application is excluded.
    std::vector<std::uint32_t> exceptingWindows;
    // A single window on its own, whatever covers it (then display is where it mostly lies).
    std::optional<std::uint32_t> singleWindow;
};

struct GrabRequest {
    CaptureFilter filter;
    // Display-relative points; the whole display when absent.
    std::optional<Rect> sourceRect;
    int pixelWidth = 0;
    int pixelHeight = 0;
};

// Status of one stream frame.
enum class FrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct StreamFrame {
    std::optional<FrameStatus> status;
    std::shared_ptr<const Image> image;  // none for idle frames
    // Host time (CLOCK_MONOTONIC nanoseconds) of the moment the frame shows.
    std::optional<std::int64_t> hostTimeNs;
    // Frames of a changing screen that were due before this one and not captured (the stream
    // ran late, or every picture was still held).
    std::int64_t missedBefore = 0;
    // Window streams: where the window's content lies in the picture, in points from the
    // picture's top left, and the pixels per point.
    std::optional<Rect> contentRect;
    std::optional<double> scaleFactor;
};

struct FrameStreamCallbacks {
    std::function<void(const StreamFrame&)> onFrame;
    // The stream stopped by itself (the display went away); no frame follows.
    std::function<void(const Error&)> onStop;
};

// A running stream of frames of one grab; frames arrive on the stream's own thread.
class FrameStream {
public:
    virtual ~FrameStream() = default;
    virtual Status start(FrameStreamCallbacks callbacks) = 0;
    // Returns once no callback runs any more.
    virtual Status stop() = 0;
};

struct FrameStreamConfiguration {
    GrabRequest grab;
    // Shortest time between frames.
    double minimumFrameIntervalSeconds = 1.0 / 60.0;
    // Frames the receiver may hold at once; the stream waits for one to be let go (and then
    // delivers the screen as it is by then) rather than queue more.
    int queueDepth = 3;
    // Draw the pointer into the pictures.
    bool showsCursor = false;
    // Window streams: keep the window's transparency in the alpha byte (0 where nothing is),
    // and give every picture this size with the window at its top left. Zero: the window's.
    bool preservesAlpha = false;
    int outputWidth = 0;
    int outputHeight = 0;
};

// A key that scrolls in most programs. A tap reports no other key.
enum class ScrollKey : std::uint8_t { none, lineDown, lineUp, pageDown, pageUp, home, end };

// One pointer event as the listen-only tap sees it (and the scrolling keys, when asked for).
struct PointerEvent {
    enum class Kind { leftDown, leftUp, rightDown, rightUp, move, scroll, scrollKey };
    Kind kind = Kind::move;
    std::int64_t hostTimeNs = 0;  // CLOCK_MONOTONIC
    double x = 0;                 // global points
    double y = 0;
    double scrollDeltaX = 0;      // scroll: positive to the left
    double scrollDeltaY = 0;      // scroll: positive upwards
    ScrollKey key = ScrollKey::none;  // scrollKey: the key pressed
};

// A listen-only source of every pointer event of the session, read on one thread.
class PointerEventTap {
public:
    virtual ~PointerEventTap() = default;
    // Hands every event that arrives within timeoutMs to handler; returns after the first batch
    // or at the time limit.
    virtual void dispatch(int timeoutMs, const std::function<void(const PointerEvent&)>& handler) = 0;
};

class ScreenPlatform {
public:
    virtual ~ScreenPlatform() = default;
    // Whether the display can be opened and read, asking nobody.
    virtual bool preflight() = 0;
    virtual Result<ShareableContent> fetchContent(const ContentFetchFlags& flags) = 0;
    // The pointer in global points; none when it cannot be read.
    virtual std::optional<std::pair<double, double>> pointerLocation() = 0;
    // Process id of the application of the active window; none when unknown.
    virtual std::optional<std::int32_t> frontmostProcessID() = 0;
    // Pixel size of a display by id; none when unknown.
    virtual std::optional<std::pair<double, double>> displayPixelSize(std::uint32_t displayID) = 0;
    // Current bounds of every active display, in the system's order; none when unreadable.
    virtual std::optional<std::vector<ShareableDisplay>> activeDisplays() = 0;
    // Process ids of running desktop programs.
    virtual std::set<std::int32_t> runningProcessIDs(const std::string& desktopProgramName) = 0;
    // Prepares what a first grab needs (connection, shared memory, redirection).
    virtual void warmUp(const GrabRequest& request) = 0;
    virtual Result<Image> grab(const GrabRequest& request) = 0;
    // Hands use() the grabbed pixels, valid during the call. A platform that can, lends them where
    // they were read (no copy), and may call use() while later rows are still arriving (ready tells
    // when they have); by default they are grabbed into an Image first.
    virtual Status grabView(const GrabRequest& request, const GrabbedPixelsUse& use) {
        Image image = TRY(grab(request));
        return use(viewOf(image), {});
    }
    virtual Result<std::unique_ptr<FrameStream>> openStream(const FrameStreamConfiguration& configuration) = 0;
    // The window's frame now (global points, with decorations); none when it cannot be read.
    virtual std::optional<Rect> windowFrame(std::uint32_t windowID) = 0;
    // The session's pointer events, and presses of the scrolling keys when scrollKeys is set; an
    // error when the system offers no such tap.
    virtual Result<std::unique_ptr<PointerEventTap>> openPointerEventTap(bool scrollKeys = false) = 0;
};

}  // namespace quillo::capture
