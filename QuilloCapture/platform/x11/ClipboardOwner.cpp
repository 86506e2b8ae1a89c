#include "platform/x11/ClipboardOwner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillo/common/fd.h"

namespace quillo::capture::x11 {

namespace {

using Clock = std::chrono::steady_clock;

xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return XCB_NONE;
    xcb_atom_t atom = reply->atom;
    std::free(reply);
    return atom;
}

// Best effort: the starter reads the line or notices the pipe closing.
void report(int fd, std::string_view line) {
    std::string text(line);
    text += '\n';
    (void)write_all(fd, text);
}

struct Transfer {
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    std::size_t offset = 0;
    Clock::time_point lastStep;
};

// The owner's life: take CLIPBOARD, tell the starter, serve until the selection is taken away.
int runOwner(int readyFd, const std::string& png, const ClipboardOwnerOptions& options) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        report(readyFd, "The X display could not be opened.");
        return 1;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        report(readyFd, "The X display has no screen.");
        return 1;
    }
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);

    const xcb_atom_t clipboard = intern(c, "CLIPBOARD");
    const xcb_atom_t targets = intern(c, "TARGETS");
    const xcb_atom_t timestamp = intern(c, "TIMESTAMP");
    const xcb_atom_t incr = intern(c, "INCR");
    const xcb_atom_t imagePNG = intern(c, "image/png");
    const xcb_atom_t stamp = intern(c, "QUILLO_CLIPBOARD_STAMP");
    if (!clipboard || !targets || !timestamp || !incr || !imagePNG || !stamp) {
        report(readyFd, "The X display did not name the clipboard atoms.");
        return 1;
    }

    // A server time for the ownership (selections refuse CurrentTime by convention): the time
    // of a property change on our own window.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(c);
    xcb_timestamp_t ownedSince = XCB_CURRENT_TIME;
    while (ownedSince == XCB_CURRENT_TIME) {
        xcb_generic_event_t* ev = xcb_wait_for_event(c);
        if (!ev) {
            report(readyFd, "The X display closed the connection.");
            return 1;
        }
        if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
            if (p->window == window && p->atom == stamp) ownedSince = p->time;
        }
        std::free(ev);
    }

    xcb_set_selection_owner(c, window, clipboard, ownedSince);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr);
    const bool owned = owner && owner->owner == window;
    std::free(owner);
    if (!owned) {
        report(readyFd, "Another client kept the clipboard.");
        return 1;
    }
    report(readyFd, fmt::format("ok {}", ::getpid()));
    ::close(readyFd);

    std::size_t chunk = options.chunkBytes;
    if (chunk == 0) {
        const std::size_t maxRequest = std::size_t(xcb_get_maximum_request_length(c)) * 4;
        chunk = std::min<std::size_t>(256 * 1024, maxRequest > 1024 ? maxRequest - 1024 : 4096);
    }
    std::vector<Transfer> transfers;
    const int xfd = xcb_get_file_descriptor(c);

    auto sendChunk = [&](Transfer& t) {
        const std::size_t n = std::min(chunk, png.size() - t.offset);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, t.requestor, t.property, imagePNG, 8,
                            static_cast<std::uint32_t>(n), png.data() + t.offset);
        t.offset += n;
        t.lastStep = Clock::now();
        return n;
    };

    while (true) {
        // Events xcb already read off the socket (a request that came in with the owner reply
        // above, say) do not wake poll: take those first, and sleep only on an empty queue.
        xcb_generic_event_t* first = xcb_poll_for_event(c);
        if (!first) {
            if (xcb_connection_has_error(c)) return 0;
            pollfd p{xfd, POLLIN, 0};
            const int ready = ::poll(&p, 1, 1000);
            if (ready < 0 && errno != EINTR) return 1;
            first = xcb_poll_for_event(c);
        }
        for (xcb_generic_event_t* ev = first; ev; ev = xcb_poll_for_event(c)) {
            const std::uint8_t type = ev->response_type & 0x7f;
            if (type == XCB_SELECTION_CLEAR) {
                auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
                const bool ours = e->selection == clipboard;
                std::free(ev);
                if (ours) {
                    xcb_disconnect(c);
                    return 0;
                }
                continue;
            }
            if (type == XCB_SELECTION_REQUEST) {
                auto* req = reinterpret_cast<xcb_selection_request_event_t*>(ev);
                // Clients from before the property argument pass None: the target names it.
                const xcb_atom_t property = req->property == XCB_NONE ? req->target : req->property;
                bool served = false;
                if (req->selection == clipboard && req->owner == window &&
                    (req->time == XCB_CURRENT_TIME || req->time >= ownedSince)) {
                    if (req->target == targets) {
                        const xcb_atom_t list[] = {targets, timestamp, imagePNG};
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32, 3,
                                            list);
                        served = true;
                    } else if (req->target == timestamp) {
                        xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_INTEGER, 32,
                                            1, &ownedSince);
                        served = true;
                    } else if (req->target == imagePNG) {
                        if (png.size() <= chunk) {
                            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, imagePNG, 8,
                                                static_cast<std::uint32_t>(png.size()), png.data());
                        } else {
                            // In steps: the requestor deletes the property after each one.
                            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
                            xcb_change_window_attributes(c, req->requestor, XCB_CW_EVENT_MASK, &events);
                            const std::uint32_t size = static_cast<std::uint32_t>(
                                std::min<std::size_t>(png.size(), UINT32_MAX));
                            xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, incr, 32, 1,
                                                &size);
                            transfers.push_back(Transfer{req->requestor, property, 0, Clock::now()});
                        }
                        served = true;
                    }
                }
                xcb_selection_notify_event_t notify{};
                notify.response_type = XCB_SELECTION_NOTIFY;
                notify.time = req->time;
                notify.requestor = req->requestor;
                notify.selection = req->selection;
                notify.target = req->target;
                notify.property = served ? property : XCB_NONE;
                xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
                xcb_flush(c);
            } else if (type == XCB_PROPERTY_NOTIFY) {
                auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
                if (e->state == XCB_PROPERTY_DELETE) {
                    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
                        if (it->requestor != e->window || it->property != e->atom) continue;
                        // The empty step after the last one ends the transfer.
                        if (sendChunk(*it) == 0) transfers.erase(it);
                        xcb_flush(c);
                        break;
                    }
                }
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(c)) return 0;  // the display went away
        const auto now = Clock::now();
        std::erase_if(transfers, [&](const Transfer& t) { return now - t.lastStep > options.transferIdleLimit; });
    }
}

}  // namespace

Result<pid_t> startClipboardOwner(std::string png, const ClipboardOwnerOptions& options) {
    Pipe pipe = TRY(make_pipe());
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(errno_error("Could not start the clipboard owner"));
    if (child == 0) {
        // The middle process only detaches the owner from the command's session and ends.
        pipe.read.reset();
        ::setsid();
        const pid_t owner = ::fork();
        if (owner != 0) ::_exit(owner < 0 ? 1 : 0);
        int ready = pipe.write.release();
        if (ready < 3) {
            const int moved = ::fcntl(ready, F_DUPFD, 3);
            ::close(ready);
            ready = moved;
        }
        // Nothing of the command stays open in the owner: its output pipes must reach end of
        // file when the command exits, and its locks must be released.
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        if (ready > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(ready - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(ready + 1), ~0u, 0u);
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
        if (::chdir("/") != 0) {
            // The owner never touches files; a folder it cannot enter changes nothing.
        }
        ::_exit(runOwner(ready, png, options));
    }
    pipe.write.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    // One line from the owner: "ok <pid>" once it holds the selection, else the reason.
    std::string line;
    const auto deadline = Clock::now() + options.readyLimit;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("The clipboard owner did not take the selection in time.");
        pollfd p{pipe.read.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(errno_error("Could not wait for the clipboard owner"));
        if (r == 0) continue;
        char buf[256];
        auto n = read_some(pipe.read.get(), buf, sizeof buf);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        line.append(buf, *n);
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    if (line.rfind("ok ", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 3));
    if (line.empty()) return fail("The clipboard owner ended before it took the selection.");
    return fail(line);
}

}  // namespace quillo::capture::x11
