/*
 * Answers questions about displays, windows, the pointer and processes, and takes grabs, over one
 * X session that opens on first use. Methods that use the session lock mutex_ first, because
 * session() and grabArea() do not lock themselves; grabArea() turns a request into a global
 * rectangle for grabs, warm-up and streams. Streams and pointer taps get connections of their own,
 * and the process list comes from /proc without the X server.
 */
#include "platform/x11/X11ScreenPlatform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/x11/X11FrameStream.h"
#include "platform/x11/X11PointerEventTap.h"
#include "platform/x11/X11Session.h"
#include "types/CaptureErrors.h"

namespace quillo::capture::x11 {

X11ScreenPlatform::X11ScreenPlatform(std::string displayName) : displayName_(std::move(displayName)) {}
X11ScreenPlatform::~X11ScreenPlatform() = default;

// A failed open leaves session_ empty, so the next call tries again. The session stays owned by
// session_; callers hold mutex_ while they use the pointer.
Result<X11Session*> X11ScreenPlatform::session() {
    if (!session_) session_ = TRY(X11Session::open(displayName_));
    return session_.get();
}

bool X11ScreenPlatform::preflight() {
    std::lock_guard lock(mutex_);
    auto s = session();
    return s && (*s)->canRead();
}

// Windows keep the order of clients(). Applications are gathered from the windows that pass the
// flags, so one whose windows are all filtered out is not listed.
Result<ShareableContent> X11ScreenPlatform::fetchContent(const ContentFetchFlags& flags) {
    std::lock_guard lock(mutex_);
    X11Session* s = TRY(session());
    ShareableContent content;
    content.displays = s->monitors();
    for (auto& c : s->clients()) {
        ShareableWindow w;
        w.windowID = c.id;
        w.frame = c.frame;
        w.title = c.title;
        w.owningApplication = owningApplication(c);
        w.onScreen = c.viewable && !c.hidden;
        w.layer = c.layer;
        if (flags.onScreenWindowsOnly && !w.onScreen) continue;
        if (flags.excludingDesktopWindows && c.desktop) continue;
        if (w.owningApplication) {
            bool seen = false;
            // A known pid decides alone: two windows of pid 4000 with different class names give
            // one entry, named after the first. Without a pid the whole records are compared.
            for (const auto& a : content.applications)
                if (a.pid != 0 ? a.pid == w.owningApplication->pid : a == *w.owningApplication) seen = true;
            if (!seen) content.applications.push_back(*w.owningApplication);
        }
        content.windows.push_back(std::move(w));
    }
    return content;
}

std::optional<std::pair<double, double>> X11ScreenPlatform::pointerLocation() {
    std::lock_guard lock(mutex_);
    auto s = session();
    if (!s) return std::nullopt;
    return (*s)->pointer();
}

std::optional<std::int32_t> X11ScreenPlatform::frontmostProcessID() {
    std::lock_guard lock(mutex_);
    auto s = session();
    if (!s) return std::nullopt;
    return (*s)->activeWindowPid();
}

// Takes no lock, because activeDisplays() locks mutex_ itself and a second lock on the same thread
// would deadlock.
std::optional<std::pair<double, double>> X11ScreenPlatform::displayPixelSize(std::uint32_t displayID) {
    // X11 coordinates are pixels: a monitor's point size is its pixel size.
    auto displays = activeDisplays();
    if (!displays) return std::nullopt;
    for (const auto& d : *displays)
        if (d.displayID == displayID) return std::make_pair(d.frame.width, d.frame.height);
    return std::nullopt;
}

std::optional<std::vector<ShareableDisplay>> X11ScreenPlatform::activeDisplays() {
    std::lock_guard lock(mutex_);
    auto s = session();
    if (!s) return std::nullopt;
    return (*s)->monitors();
}

std::set<std::int32_t> X11ScreenPlatform::runningProcessIDs(const std::string& desktopProgramName) {
    // Asked twice for every capture, on machines with many hundreds of processes: plain calls
    // relative to the open /proc, no stream per process.
    std::set<std::int32_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    const int proc = ::dirfd(dir);
    const uid_t uid = ::getuid();
    char name[64];
    char comm[64];
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        // Entries that are not whole positive numbers are no processes: "self" parses as 0, and in
        // "12ab" the parse stops before the end.
        long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        // Keeps the directories that belong to this user. A process that ended meanwhile fails
        // here or at the open and is skipped.
        if (::fstatat(proc, e->d_name, &st, 0) != 0 || st.st_uid != uid) continue;
        std::snprintf(name, sizeof name, "%ld/comm", pid);
        const int fd = ::openat(proc, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        const ssize_t n = ::read(fd, comm, sizeof comm);
        ::close(fd);
        if (n <= 0) continue;
        std::string_view text(comm, static_cast<std::size_t>(n));
        if (text.ends_with('\n')) text.remove_suffix(1);
        // For ordinary processes Linux keeps at most 15 characters of the name, and the comparison
        // is exact.
        if (text == desktopProgramName) out.insert(static_cast<std::int32_t>(pid));
    }
    ::closedir(dir);
    return out;
}

// A window is looked up afresh at each call. A source rectangle is relative to its display: x 100
// on a display at x 1920 is 2020. Callers hold mutex_, as a window request uses session().
Result<Rect> X11ScreenPlatform::grabArea(const GrabRequest& request) {
    const auto& filter = request.filter;
    if (filter.singleWindow) {
        X11Session* s = TRY(session());
        for (const auto& c : s->clients())
            if (c.id == *filter.singleWindow) return c.frame;
        return fail("The window {} is no longer on the screen.", *filter.singleWindow);
    }
    const Rect& frame = filter.display.frame;
    if (!request.sourceRect) return frame;
    const Rect& r = *request.sourceRect;
    return Rect{frame.x + r.x, frame.y + r.y, r.width, r.height};
}

// Does ahead of time what would slow the first grab. Failures are ignored, as the grab reports its
// own.
void X11ScreenPlatform::warmUp(const GrabRequest& request) {
    std::lock_guard lock(mutex_);
    auto s = session();
    if (!s) return;
    if (!request.filter.singleWindow)
        if (auto area = grabArea(request)) (*s)->prepareSharedRead(*area);
    // A covered window can only be read once top-level windows are redirected; do it now
    // when one of ours is on the screen, so the capture itself does not wait for repaints.
    if (request.filter.excludedApplications.empty() && !request.filter.singleWindow) return;
    if (auto area = grabArea(request)) (*s)->prepareCompositionFor(request.filter, *area);
}

Result<Image> X11ScreenPlatform::grab(const GrabRequest& request) {
    std::lock_guard lock(mutex_);
    X11Session* s = TRY(session());
    Rect area = TRY(grabArea(request));
    return s->grab(request.filter, area);
}

// mutex_ stays held while use runs, so use must not call back into methods that lock it: that call
// would wait for a grab that waits for use.
Status X11ScreenPlatform::grabView(const GrabRequest& request, const GrabbedPixelsUse& use) {
    std::lock_guard lock(mutex_);
    X11Session* s = TRY(session());
    Rect area = TRY(grabArea(request));
    return s->grabView(request.filter, area, use);
}

// The area is fixed here; a window stream later reads its window's frame itself. The worker runs
// from start() on.
Result<std::unique_ptr<FrameStream>> X11ScreenPlatform::openStream(const FrameStreamConfiguration& configuration) {
    std::lock_guard lock(mutex_);
    Rect area = TRY(grabArea(configuration.grab));
    return std::unique_ptr<FrameStream>(new X11FrameStream(displayName_, configuration, area));
}

std::optional<Rect> X11ScreenPlatform::windowFrame(std::uint32_t windowID) {
    std::lock_guard lock(mutex_);
    auto s = session();
    if (!s) return std::nullopt;
    return (*s)->windowFrame(windowID);
}

Result<std::unique_ptr<PointerEventTap>> X11ScreenPlatform::openPointerEventTap(bool scrollKeys) {
    return X11PointerEventTap::open(displayName_, scrollKeys);
}

}  // namespace quillo::capture::x11
