/*
 * Runs a headless Xvfb server for tests, with an optional window manager, tray host and compositor
 * as further child processes. The server picks its own display number and reports it through a
 * pipe; every later connection and child uses the name built from that number. Each helper program
 * is started and then polled until it shows on the X server that it has taken its role. Queries
 * open a connection of their own for the one call or run a command-line client in the same
 * environment. One instance, guarded by a mutex, can be shared by the whole test process.
 */
#include "support/virtual_display.h"

#include <poll.h>
#include <stdlib.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib defines Status as a macro; ours is quillo::Status.
#undef Status

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "quillo/common/fd.h"
#include "support/program_runner.h"

namespace quillo::test {
namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollStep{20};
constexpr milliseconds kStopGrace{3'000};

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Clamped at 0 because poll() takes a negative timeout as "wait forever". Less than a whole
// millisecond left also counts as expired.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads the display number that Xvfb writes to -displayfd once it accepts connections.
Result<int> read_display_number(int fd, Clock::time_point deadline) {
    std::string text;
    // The number may arrive in pieces, so only the newline shows that it is complete: "1" could
    // still become "12".
    while (text.find('\n') == std::string::npos) {
        int left = remaining_ms(deadline);
        if (left == 0) return fail("Xvfb did not report its display in time.");
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, left);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(errno_error("poll on the display pipe"));
        }
        // A timeout is not reported here: the next pass finds no time left and returns the error.
        if (r == 0) continue;
        char buf[64];
        auto n = read_some(fd, buf, sizeof buf);
        if (!n) return fail(n.error());
        // End of file comes only when no process holds the write end any more, which is why
        // start() closes its own copy after the spawn.
        if (*n == 0) return fail("Xvfb exited before it reported a display.");
        text.append(buf, *n);
    }
    try {
        size_t used = 0;
        int number = std::stoi(text, &used);
        // Thrown into the handler below, so a negative number gives the same message as text that
        // std::stoi rejects.
        if (number < 0) throw std::out_of_range("negative");
        return number;
    } catch (const std::exception&) {
        return fail("Xvfb reported an unreadable display number: {}", text);
    }
}

// Retries until the deadline, but tries at least once even if the deadline has already passed.
Result<DisplayPtr> connect(const std::string& name, Clock::time_point deadline) {
    while (true) {
        if (Display* d = XOpenDisplay(name.c_str())) return DisplayPtr(d);
        if (remaining_ms(deadline) == 0) return fail("Could not connect to display {}.", name);
        std::this_thread::sleep_for(kPollStep);
    }
}

// A child that ended while we waited for it gets its exit status in the error.
Status still_running(process::Child& child, std::string_view what) {
    // Does not block: a child that is still running has no status yet and passes.
    auto st = child.try_wait();
    if (!st) return fail(st.error());
    if (*st) return fail("{} exited during start-up ({}).", what, (*st)->describe());
    return {};
}

// Builds xrandr's width/mm x height/mm + x + y form, with millimetres for 96 dots per inch. A
// 1920x1080 monitor at the origin gives 1920 * 25.4 / 96 = 508 and 285.75, rounded to 286, so
// "1920/508x1080/286+0+0".
std::string monitor_geometry(const MonitorSpec& m) {
    auto mm = [](int px) { return static_cast<int>(std::lround(px * 25.4 / 96.0)); };
    return fmt::format("{}/{}x{}/{}+{}+{}", m.width, mm(m.width), m.height, mm(m.height), m.x, m.y);
}

// Guards the two variables below. At most one of them is set: the running display, or the error of
// a start that failed.
std::mutex g_shared_mutex;
std::unique_ptr<VirtualDisplay> g_shared;
std::optional<Error> g_shared_error;

}  // namespace

// Order matters here: the display number must be known before anything can connect, and the server
// must answer before its clients start. An early return at any step destroys the display object,
// which stops the children already started and puts DISPLAY back.
Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start(const VirtualDisplayOptions& options) {
    if (options.width <= 0 || options.height <= 0 || options.depth <= 0)
        return fail("A virtual display needs a positive size and depth.");
    std::unique_ptr<VirtualDisplay> display(new VirtualDisplay());
    display->options_ = options;

    auto pipe = TRY(make_pipe());
    process::SpawnOptions spawn;
    spawn.program = "Xvfb";
    // With -noreset the server keeps its state when the last client disconnects. The helpers here
    // often connect for one call only, and a reset in between would drop root properties and
    // monitors.
    spawn.args = {"-displayfd", "3",
                  "-screen", "0", fmt::format("{}x{}x{}", options.width, options.height, options.depth),
                  "+extension", "RANDR", "+extension", "Composite",
                  "-nolisten", "tcp", "-noreset"};
    spawn.stdout_mode = process::Stream::null;
    spawn.stderr_mode = process::Stream::null;
    // The child gets the pipe's write end as descriptor 3, the number named after -displayfd.
    spawn.extra_fd = process::InheritedFd{pipe.write.get(), 3};
    display->server_ = TRY_CTX("Could not start Xvfb", process::spawn(spawn));
    // With our copy closed, a server that dies shows up as end of file on the read end instead of
    // a wait until the deadline.
    pipe.write.reset();

    auto deadline = Clock::now() + options.start_limit;
    auto number = read_display_number(pipe.read.get(), deadline);
    if (!number) {
        // Give a dying server a moment so that its exit status explains the failure.
        auto st = display->server_.wait_for(milliseconds{200});
        if (st && *st) return fail("{} ({})", number.error().message, (*st)->describe());
        return fail(number.error());
    }
    display->number_ = *number;
    // The connection is dropped at once; it only proves that the server answers under this name.
    TRY(connect(display->name(), deadline));

    if (options.set_display_env) {
        // old_display_ stays empty when DISPLAY was not set, so that stop_all() can tell "restore
        // it" from "unset it".
        if (const char* old = ::getenv("DISPLAY")) display->old_display_ = old;
        ::setenv("DISPLAY", display->name().c_str(), 1);
        display->restore_display_ = true;
    }
    if (options.window_manager) TRY(display->start_window_manager());
    if (options.tray_host) TRY(display->start_tray_host());
    return display;
}

VirtualDisplay::~VirtualDisplay() { stop_all(); }

void VirtualDisplay::stop_all() noexcept {
    // Clients first, so that none of them sees its server vanish and spins on reconnecting.
    for (process::Child* child : {&compositor_, &tray_host_, &window_manager_, &server_}) {
        // Skips a child that was never started and one whose exit status is already known.
        if (child->pid() > 0 && !child->status()) (void)child->terminate(kStopGrace);
    }
    if (restore_display_) {
        if (old_display_)
            ::setenv("DISPLAY", old_display_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
        // Cleared so that a second call leaves the environment alone.
        restore_display_ = false;
    }
}

std::string VirtualDisplay::name() const { return fmt::format(":{}", number_); }

std::optional<pid_t> VirtualDisplay::window_manager_pid() const {
    // Tells which process was started, without asking whether it still runs.
    if (window_manager_.pid() > 0) return window_manager_.pid();
    return std::nullopt;
}

std::optional<pid_t> VirtualDisplay::tray_host_pid() const {
    if (tray_host_.pid() > 0) return tray_host_.pid();
    return std::nullopt;
}

// Starts from a scrubbed environment, so a program run here sees this display whatever DISPLAY the
// test process has. Xvfb is started without an authority file, so clients need no XAUTHORITY.
process::Environment VirtualDisplay::child_environment() const {
    auto env = process::Environment::scrubbed_default();
    env.set("DISPLAY", name());
    env.unset("XAUTHORITY");
    // One Mesa shader cache for every program of every test: a test's fresh home would otherwise
    // make each new web view compile its drawing shaders in software (seconds before a window's
    // first frame, many more with the suite running beside it), which a user's machine does once.
    env.set("MESA_SHADER_CACHE_DIR", shared_shader_cache().string());
    return env;
}

std::filesystem::path shared_shader_cache() {
    // A function-local static: the directory is made on the first call, even with several threads
    // calling, and the path stays the same for the life of the process. A failure to create it is
    // not reported.
    static const std::filesystem::path shaders = [] {
        auto dir = app_dir().parent_path() / "test-cache" / "mesa-shaders";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return dir;
    }();
    return shaders;
}

std::uintmax_t shared_shader_cache_bytes() {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    // Entries come and go while programs write them: whatever cannot be read counts as nothing.
    for (auto it = std::filesystem::recursive_directory_iterator(shared_shader_cache(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // A separate error code, so that an entry that vanished is skipped while ec, which ends
        // the walk, stays clear.
        std::error_code size_ec;
        if (it->is_regular_file(size_ec)) {
            auto size = it->file_size(size_ec);
            if (!size_ec) bytes += size;
        }
    }
    return bytes;
}

// Does nothing when one is already running. Otherwise it returns only after openbox has announced
// itself on the root window, so windows opened afterwards are managed.
Status VirtualDisplay::start_window_manager() {
    if (window_manager_.running()) return {};
    process::SpawnOptions spawn;
    spawn.program = "openbox";
    spawn.args = {"--sm-disable"};
    spawn.stdout_mode = process::Stream::null;
    spawn.stderr_mode = process::Stream::null;
    spawn.env = child_environment();
    window_manager_ = TRY_CTX("Could not start openbox", process::spawn(spawn));
    return wait_for_window_manager(window_manager_);
}

Status VirtualDisplay::wait_for_window_manager(process::Child& wm) {
    auto deadline = Clock::now() + options_.start_limit;
    auto display = TRY(connect(name(), deadline));
    Atom check = XInternAtom(display.get(), "_NET_SUPPORTING_WM_CHECK", False);
    Window root = DefaultRootWindow(display.get());
    while (true) {
        // Checked on each pass, so that a crash is reported at once with its exit status and not
        // as a timeout.
        TRY(still_running(wm, "openbox"));
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads a single item. A property that does not exist yet also returns Success, but with
        // type None and no items, hence the three conditions below.
        int r = XGetWindowProperty(display.get(), root, check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                   &after, &data);
        bool ready = r == Success && type == XA_WINDOW && items == 1;
        // Xlib may allocate data even when the answer is not the one wanted, so it is freed before
        // any return.
        if (data) XFree(data);
        if (ready) return {};
        if (remaining_ms(deadline) == 0) return fail("openbox did not take over the display in time.");
        std::this_thread::sleep_for(kPollStep);
    }
}

// A compositor shows that it is active by owning the selection _NET_WM_CM_Sn, where n is the
// screen number: _NET_WM_CM_S0 for screen 0. Waiting for an owner means that compositing is
// claimed when this returns.
Status VirtualDisplay::start_compositor() {
    if (compositor_.running()) return {};
    process::SpawnOptions spawn;
    spawn.program = "xcompmgr";
    spawn.stdout_mode = process::Stream::null;
    spawn.stderr_mode = process::Stream::null;
    spawn.env = child_environment();
    compositor_ = TRY_CTX("Could not start xcompmgr", process::spawn(spawn));
    auto deadline = Clock::now() + options_.start_limit;
    auto display = TRY(connect(name(), deadline));
    Atom selection = XInternAtom(display.get(), fmt::format("_NET_WM_CM_S{}", DefaultScreen(display.get())).c_str(), False);
    while (XGetSelectionOwner(display.get(), selection) == None) {
        TRY(still_running(compositor_, "xcompmgr"));
        if (Clock::now() > deadline) return fail("xcompmgr did not take the compositing selection");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

void VirtualDisplay::stop_compositor() {
    // Does nothing when no compositor runs, so it can be called at any time; start_compositor()
    // can start a new one afterwards.
    if (compositor_.running()) (void)compositor_.terminate(kStopGrace);
}

Status VirtualDisplay::set_root_colour(const std::string& hex) {
    // A small tile in _XROOTPMAP_ID, as desktop background setters leave it: compositors paint
    // the root from that property, not from the root window's own background.
    if (hex.size() != 7 || hex[0] != '#') return fail("a colour is #rrggbb, not {}", hex);
    // The hex digits are used directly as the pixel value: "#ff8000" becomes 0xff8000, which fits
    // a visual with eight bits each of red, green and blue in that order.
    unsigned long pixel = std::strtoul(hex.c_str() + 1, nullptr, 16);
    Display* d = XOpenDisplay(name().c_str());
    if (!d) return fail("cannot open display {}", name());
    Window root = DefaultRootWindow(d);
    // The tile has the root window's depth, as a background pixmap must. The server repeats it, so
    // 8x8 covers a screen of any size.
    Pixmap tile = XCreatePixmap(d, root, 8, 8, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
    GC gc = XCreateGC(d, tile, 0, nullptr);
    XSetForeground(d, gc, pixel);
    XFillRectangle(d, tile, gc, 0, 0, 8, 8);
    XFreeGC(d, gc);
    for (const char* prop : {"_XROOTPMAP_ID", "ESETROOT_PMAP_ID"}) {
        // The property holds the pixmap's id, not its pixels. Xlib takes format 32 data as an
        // array of long, which matches the size of a Pixmap variable.
        XChangeProperty(d, root, XInternAtom(d, prop, False), XA_PIXMAP, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&tile), 1);
    }
    // Covers the case without a compositor: the root gets the tile as its own background, and
    // clearing the window paints it at once.
    XSetWindowBackgroundPixmap(d, root, tile);
    XClearWindow(d, root);
    // The tile outlives this connection.
    XSetCloseDownMode(d, RetainPermanent);
    XCloseDisplay(d);
    return {};
}

// Like the window manager, a running tray host is left as it is, and a new one is waited for until
// it is ready to take icons.
Status VirtualDisplay::start_tray_host() {
    if (tray_host_.running()) return {};
    process::SpawnOptions spawn;
    spawn.program = "trayer";
    spawn.args = {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                  "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"};
    spawn.stdout_mode = process::Stream::null;
    spawn.stderr_mode = process::Stream::null;
    spawn.env = child_environment();
    tray_host_ = TRY_CTX("Could not start trayer", process::spawn(spawn));
    return wait_for_tray(tray_host_);
}

Status VirtualDisplay::wait_for_tray(process::Child& tray) {
    auto deadline = Clock::now() + options_.start_limit;
    auto display = TRY(connect(name(), deadline));
    // The tray of screen n owns _NET_SYSTEM_TRAY_Sn. Xvfb is started with screen 0 alone, so the
    // name is fixed.
    Atom selection = XInternAtom(display.get(), "_NET_SYSTEM_TRAY_S0", False);
    while (true) {
        // Comes before the ownership test, so a trayer that has ended is an error even if some
        // other program owns the selection.
        TRY(still_running(tray, "trayer"));
        if (XGetSelectionOwner(display.get(), selection) != None) return {};
        if (remaining_ms(deadline) == 0) return fail("trayer did not take the tray selection in time.");
        std::this_thread::sleep_for(kPollStep);
    }
}

namespace {
// Windows of other programs may vanish while we look at them: their errors are not ours.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

Result<std::map<std::string, unsigned long>> VirtualDisplay::windows_titled(std::string_view prefix) const {
    auto display = TRY(connect(name(), Clock::now() + options_.start_limit));
    // Xlib's default handler ends the process on an error, and a window that closes during the
    // walk causes one. The handler is set for the whole process and stays set after this call.
    XSetErrorHandler(ignore_x_errors);
    std::map<std::string, unsigned long> out;
    // Depth-first over the whole tree: the program's windows sit under window-manager frames.
    std::vector<::Window> todo{DefaultRootWindow(display.get())};
    while (!todo.empty()) {
        ::Window w = todo.back();
        todo.pop_back();
        char* title = nullptr;
        if (XFetchName(display.get(), w, &title) && title) {
            std::string t(title);
            XFree(title);
            // Titles are the keys, so of two windows with the same title the one visited later
            // replaces the other.
            if (t.starts_with(prefix)) out[t] = w;
        }
        ::Window root = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        // A window that has vanished fails the query and is treated as having no children; the
        // walk goes on with the rest.
        if (XQueryTree(display.get(), w, &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; ++i) todo.push_back(children[i]);
            if (children) XFree(children);
        }
    }
    return out;
}

Result<VirtualDisplay::Geometry> VirtualDisplay::geometry(unsigned long window) const {
    auto out = TRY(run_client("xdotool", {"getwindowgeometry", "--shell", std::to_string(window)}));
    if (!out.status.success()) return fail("xdotool getwindowgeometry failed: {}", out.err);
    Geometry g;
    std::istringstream lines(out.out);
    // For the line "WIDTH=600" the key is "WIDTH" and the value 600. The number is converted
    // before the key is looked at, so each line with an equals sign must carry an integer. Keys
    // other than the four are ignored.
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const int value = std::stoi(line.substr(eq + 1));
        if (key == "X") g.x = value;
        if (key == "Y") g.y = value;
        if (key == "WIDTH") g.width = value;
        if (key == "HEIGHT") g.height = value;
    }
    return g;
}

Result<bool> VirtualDisplay::is_mapped(unsigned long window) const {
    auto display = TRY(connect(name(), Clock::now() + options_.start_limit));
    XSetErrorHandler(ignore_x_errors);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display.get(), window, &attrs)) return fail("No window {:#x}.", window);
    // A window that is mapped inside an unmapped parent has the state IsUnviewable and still
    // counts as mapped here.
    return attrs.map_state != IsUnmapped;
}

// Returns the window manager's own list, ordered from bottom to top. It holds client windows, not
// their frames. Without the property, as when no window manager runs, the result is an empty list
// and not an error.
Result<std::vector<unsigned long>> VirtualDisplay::stacking() const {
    auto display = TRY(connect(name(), Clock::now() + options_.start_limit));
    std::vector<unsigned long> ids;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom list = XInternAtom(display.get(), "_NET_CLIENT_LIST_STACKING", False);
    if (XGetWindowProperty(display.get(), DefaultRootWindow(display.get()), list, 0, 1 << 16, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data && type == XA_WINDOW && format == 32) {
        // Xlib hands out format 32 items as longs even where a long has 64 bits, so the data can
        // be read as an array of Window.
        const auto* windows = reinterpret_cast<const Window*>(data);
        ids.assign(windows, windows + count);
    }
    if (data) XFree(data);
    return ids;
}

Result<bool> VirtualDisplay::is_unshaped(unsigned long window) const {
    auto shape = TRY(run_client("xwininfo", {"-shape", "-id", std::to_string(window)}));
    if (!shape.status.success()) return fail("xwininfo could not read window {:#x}.", window);
    // Relies on the wording xwininfo prints for a window with no shape.
    return shape.out.find("No window shape defined") != std::string::npos;
}

// Tells whether the point, given relative to the window, would hit that window and not something
// on top of it. Take a frame at (100, 120), the window at (2, 22) inside it and the point (10,
// 10). The root position is (112, 152), where the first step finds the frame. Inside the frame
// that is (12, 32), where the second step finds the window, so the answer is true.
Result<bool> VirtualDisplay::shows_at(unsigned long window, int x, int y) const {
    auto display = TRY(connect(name(), Clock::now() + options_.start_limit));
    XSetErrorHandler(ignore_x_errors);
    const Window root = DefaultRootWindow(display.get());
    int rx = 0, ry = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display.get(), window, root, x, y, &rx, &ry, &child)) return fail("No window {:#x}.", window);
    // Down from the root through the mapped windows holding the point (the server leaves out what
    // a shape cuts away), to the window's frame and the window.
    Window at = root;
    // ax and ay are always relative to the window in at, so the two change together at the end of
    // each step.
    int ax = rx, ay = ry;
    while (true) {
        int cx = 0, cy = 0;
        child = 0;
        // Translating from a window to itself leaves the point as it is; the call is made for
        // child, the topmost mapped child under the point. No child means that the walk ended in
        // another window or on the bare root.
        if (!XTranslateCoordinates(display.get(), at, at, ax, ay, &cx, &cy, &child) || !child) return false;
        if (child == window) return true;
        Window below = 0;
        if (!XTranslateCoordinates(display.get(), at, child, ax, ay, &ax, &ay, &below)) return false;
        at = child;
    }
}

// Waits until the window shows at the point, since a click sent earlier would go to whatever
// covers it. The limit bounds only this wait, not the xdotool run.
Status VirtualDisplay::click(unsigned long window, int x, int y, int button, milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    // An error from shows_at(), such as a window that does not exist yet, counts as "not showing"
    // and is tried again.
    while (!shows_at(window, x, y).value_or(false)) {
        if (Clock::now() > deadline) return fail("window {:#x} does not show at ({}, {}) to be clicked", window, x, y);
        std::this_thread::sleep_for(milliseconds{50});
    }
    // One xdotool run does all three steps; the 0.15 s pause lets the program under the pointer
    // react to the move before the button goes down.
    auto out = TRY(run_client("xdotool", {"mousemove", "--window", std::to_string(window), std::to_string(x),
                                          std::to_string(y), "sleep", "0.15", "click", std::to_string(button)}));
    if (!out.status.success()) return fail("xdotool failed: {}", out.err);
    return {};
}

// Asks the program to close its window, as a window manager does for the close button. Success
// means that the message was sent; the program may still keep the window open.
Status VirtualDisplay::request_close(unsigned long window) const {
    auto display = TRY(connect(name(), Clock::now() + options_.start_limit));
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    if (!XSendEvent(display.get(), window, False, NoEventMask, &ev)) return fail("Could not send the close request.");
    XSync(display.get(), False);
    return {};
}

// A program that runs and exits with a failure is still a result here, not an error: callers must
// look at the status themselves or use check_client().
Result<process::Output> VirtualDisplay::run_client(const std::string& program, const std::vector<std::string>& args,
                                                   milliseconds limit) const {
    process::SpawnOptions spawn;
    spawn.program = program;
    spawn.args = args;
    spawn.env = child_environment();
    process::CommunicateOptions comm;
    comm.time_limit = limit;
    return process::run(spawn, {}, comm);
}

namespace {
// Folds both kinds of failure, a program that could not be run and one that exited badly, into one
// Status.
Status check_client(const Result<process::Output>& out, std::string_view what) {
    if (!out) return fail(out.error().wrapped(what));
    if (!out->status.success())
        return fail("{} failed ({}): {}", what, out->status.describe(), out->err);
    return {};
}
}  // namespace

// Replaces the monitors set by an earlier call. If one of the new ones fails, those before it stay
// in place and are still on the list that reset_monitors() works through.
Status VirtualDisplay::set_monitors(const std::vector<MonitorSpec>& monitors) {
    if (monitors.empty()) return fail("At least one monitor is needed.");
    TRY(reset_monitors());
    for (size_t i = 0; i < monitors.size(); ++i) {
        const MonitorSpec& m = monitors[i];
        if (m.name.empty() || m.width <= 0 || m.height <= 0) return fail("Monitor {} has no name or size.", i);
        // A leading "*" makes the monitor the primary one. It is not part of the name, so m.name
        // is what gets recorded for the later removal.
        std::string name = (m.primary ? "*" : "") + m.name;
        // Binding the first monitor to the output replaces the automatic monitor of that output.
        std::string output = i == 0 ? "screen" : "none";
        auto out = run_client("xrandr", {"--setmonitor", name, monitor_geometry(m), output});
        TRY(check_client(out, "xrandr --setmonitor"));
        added_monitors_.push_back(m.name);
    }
    return {};
}

Status VirtualDisplay::split_into_two_monitors() {
    // The right half takes what is left, so an odd width loses no column: 1921 splits into 960 and
    // 961.
    int half = options_.width / 2;
    return set_monitors({{"quillo-left", 0, 0, half, options_.height, true},
                         {"quillo-right", half, 0, options_.width - half, options_.height, false}});
}

Status VirtualDisplay::reset_monitors() {
    // Removes the newest first. A name leaves the list only after xrandr has deleted the monitor,
    // so after a failure the next call tries it again.
    while (!added_monitors_.empty()) {
        auto out = run_client("xrandr", {"--delmonitor", added_monitors_.back()});
        TRY(check_client(out, "xrandr --delmonitor"));
        added_monitors_.pop_back();
    }
    return {};
}

Result<std::vector<std::string>> VirtualDisplay::list_monitors() const {
    auto out = run_client("xrandr", {"--listmonitors"});
    TRY(check_client(out, "xrandr --listmonitors"));
    // "Monitors: 2" then lines like " 0: +*quillo-left 1920/508x1080/286+0+0  screen".
    std::vector<std::string> names;
    std::istringstream lines(out->out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string index, name;
        // Accepts only digits followed by one colon. "0:" passes, since its first non-digit is its
        // last character; the heading's "Monitors:" starts with a letter and is skipped.
        if (!(words >> index >> name) || index.size() < 2 || index.back() != ':' ||
            index.find_first_not_of("0123456789") != index.size() - 1)
            continue;
        while (!name.empty() && (name.front() == '+' || name.front() == '*')) name.erase(0, 1);
        names.push_back(name);
    }
    return names;
}

// Starts the display on first use and gives every later caller the same pointer, which the global
// owns. A failed start is remembered, so later tests fail at once with the same error instead of
// each waiting for the time limit.
Result<VirtualDisplay*> VirtualDisplay::shared() {
    std::lock_guard lock(g_shared_mutex);
    if (g_shared) return g_shared.get();
    if (g_shared_error) return fail(*g_shared_error);
    VirtualDisplayOptions options;
    // Wide enough for split_into_two_monitors() to make two monitors of 1920x1080.
    options.width = 3840;
    options.height = 1080;
    options.window_manager = true;
    options.tray_host = true;
    auto started = start(options);
    if (!started) {
        g_shared_error = started.error();
        return fail(started.error());
    }
    g_shared = std::move(*started);
    return g_shared.get();
}

void VirtualDisplay::stop_shared() {
    std::lock_guard lock(g_shared_mutex);
    // Stops the server and its clients, so pointers from shared() must not be used afterwards. The
    // next shared() call starts a new display.
    g_shared.reset();
}

// Gives each test a fresh split of the shared display. The server keeps running between tests;
// only the monitors are set up and removed.
void TwoMonitorTest::SetUp() {
    auto d = VirtualDisplay::shared();
    ASSERT_TRUE(d) << d.error().message;
    display = *d;
    ASSERT_TRUE(display->split_into_two_monitors());
}

void TwoMonitorTest::TearDown() {
    // googletest calls TearDown even after a failed assertion in SetUp, so there may be no display
    // to reset.
    if (display) (void)display->reset_monitors();
}

}  // namespace quillo::test
