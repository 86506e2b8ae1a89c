#include "platform/x11/ClipboardOwner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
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

// Reads exactly n bytes; false on end of file or an error.
bool readExactly(int fd, char* into, std::size_t n) {
    while (n > 0) {
        auto got = read_some(fd, into, n);
        if (!got || *got == 0) return false;
        into += *got;
        n -= *got;
    }
    return true;
}

// The owner's life: connect, then wait on the channel for the image (a 64-bit length, then the
// bytes; end of file instead ends it quietly), take CLIPBOARD, tell the starter, serve until the
// selection is taken away. Connecting before the image arrives keeps that work out of the copy.
int runOwner(int channel, const ClipboardOwnerOptions& options) {
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        report(channel, "The X display could not be opened.");
        return 1;
    }
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
    if (!screens.rem) {
        report(channel, "The X display has no screen.");
        return 1;
    }
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screens.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);

    // All names asked at once: one round trip instead of one per name.
    constexpr std::string_view kNames[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "image/png", "QUILLO_CLIPBOARD_STAMP"};
    xcb_intern_atom_cookie_t cookies[std::size(kNames)];
    for (std::size_t i = 0; i < std::size(kNames); ++i)
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kNames[i].size()), kNames[i].data());
    xcb_atom_t atoms[std::size(kNames)];
    bool named = true;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookies[i], nullptr);
        atoms[i] = reply ? reply->atom : XCB_NONE;
        named = named && atoms[i] != XCB_NONE;
        std::free(reply);
    }
    const auto [clipboard, targets, timestamp, incr, imagePNG, stamp] = atoms;
    if (!named) {
        report(channel, "The X display did not name the clipboard atoms.");
        return 1;
    }

    std::uint64_t size = 0;
    if (!readExactly(channel, reinterpret_cast<char*>(&size), sizeof size)) return 0;
    if (size > options.maxImageBytes) {
        report(channel, "The image is too large for the clipboard.");
        return 1;
    }
    std::string png(static_cast<std::size_t>(size), '\0');
    if (!readExactly(channel, png.data(), png.size())) return 0;

    // A server time for the ownership (selections refuse CurrentTime by convention): the time
    // of a property change on our own window. Taken now, not ahead: an owner that came since
    // would make an earlier time lose.
    xcb_change_property(c, XCB_PROP_MODE_APPEND, window, stamp, XCB_ATOM_STRING, 8, 0, "");
    xcb_flush(c);
    xcb_timestamp_t ownedSince = XCB_CURRENT_TIME;
    while (ownedSince == XCB_CURRENT_TIME) {
        xcb_generic_event_t* ev = xcb_wait_for_event(c);
        if (!ev) {
            report(channel, "The X display closed the connection.");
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
        report(channel, "Another client kept the clipboard.");
        return 1;
    }
    report(channel, fmt::format("ok {}", ::getpid()));
    ::close(channel);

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

Result<PendingClipboardOwner> PendingClipboardOwner::start(const ClipboardOwnerOptions& options) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(errno_error("Could not start the clipboard owner"));
    UniqueFd ours(pair[0]), theirs(pair[1]);
    const pid_t child = ::fork();
    if (child < 0) return std::unexpected(errno_error("Could not start the clipboard owner"));
    if (child == 0) {
        // The middle process only detaches the owner from the command's session and ends.
        ours.reset();
        ::setsid();
        const pid_t owner = ::fork();
        if (owner != 0) ::_exit(owner < 0 ? 1 : 0);
        int channel = theirs.release();
        if (channel < 3) {
            const int moved = ::fcntl(channel, F_DUPFD, 3);
            ::close(channel);
            channel = moved;
        }
        // Nothing of the command stays open in the owner: its output pipes must reach end of
        // file when the command exits, and its locks must be released.
        const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        if (channel > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(channel - 1), 0u);
        ::syscall(SYS_close_range, static_cast<unsigned>(channel + 1), ~0u, 0u);
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
        if (::chdir("/") != 0) {
            // The owner never touches files; a folder it cannot enter changes nothing.
        }
        ::_exit(runOwner(channel, options));
    }
    theirs.reset();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    PendingClipboardOwner pending;
    pending.channel_ = std::move(ours);
    pending.options_ = options;
    return pending;
}

Result<pid_t> PendingClipboardOwner::offer(std::string_view png) {
    if (!channel_) return fail("The clipboard owner was already given its image.");
    UniqueFd channel = std::move(channel_);
    // An owner that already ended has said why; its line is read below either way.
    const std::uint64_t size = png.size();
    bool sent = true;
    for (std::string_view part : {std::string_view(reinterpret_cast<const char*>(&size), sizeof size), png}) {
        while (sent && !part.empty()) {
            const ssize_t n = ::send(channel.get(), part.data(), part.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) sent = false;
            else part.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One line from the owner: "ok <pid>" once it holds the selection, else the reason.
    std::string line;
    const auto deadline = Clock::now() + options_.readyLimit;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return fail("The clipboard owner did not take the selection in time.");
        pollfd p{channel.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return std::unexpected(errno_error("Could not wait for the clipboard owner"));
        if (r == 0) continue;
        char buf[256];
        auto n = read_some(channel.get(), buf, sizeof buf);
        if (!n || *n == 0) break;
        line.append(buf, *n);
    }
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    if (line.rfind("ok ", 0) == 0) return static_cast<pid_t>(std::atol(line.c_str() + 3));
    if (line.empty()) return fail("The clipboard owner ended before it took the selection.");
    return fail(line);
}

Result<pid_t> startClipboardOwner(std::string png, const ClipboardOwnerOptions& options) {
    auto pending = TRY(PendingClipboardOwner::start(options));
    return pending.offer(png);
}

}  // namespace quillo::capture::x11
