/*
 * Runs the capture program as a child process to read text out of an image or put an image on the
 * clipboard, and serves copied text on the X clipboard from a thread of this process. Both child
 * jobs build their command line in one place, wait under a time limit and turn the exit into a
 * result. A text copy opens its own X connection, takes the selection, confirms it and hands
 * connection and window to a detached thread. A shared generation counter lets a newer copy end
 * the older thread.
 */
#include "search/capture_program.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <xcb/xcb.h>

#include "quillo/common/json.h"
#include "quillo/common/paths.h"
#include "quillo/common/process.h"

namespace quillo::desktop::screenshot {

using namespace std::chrono_literals;

namespace {

process::SpawnOptions spawn_for(const CaptureProgramOptions& options, std::vector<std::string> args) {
    process::SpawnOptions o;
    // With launcher L, program P and arguments "clipboard-image --path a.png", the command becomes
    // "L P clipboard-image --path a.png".
    if (options.launcher) {
        o.program = options.launcher->string();
        args.insert(args.begin(), options.program.string());
    } else {
        o.program = options.program.string();
    }
    o.args = std::move(args);
    // The capture program reads a credential frame only for its upload commands; its standard
    // input stays the lease on it, so it is a pipe that we close when done.
    o.stdin_mode = process::Stream::pipe;
    return o;
}

std::string trimmed(std::string_view s) { return std::string(paths::trim_white_space(s)); }

}  // namespace

// Goes by the executable's real path, so the working directory matters only when the link cannot
// be read; the answer is then "./quillo-screenshot".
fs::path bundled_capture_program() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? fs::path(".") : self.parent_path()) / "quillo-screenshot";
}

CaptureProgram::CaptureProgram(CaptureProgramOptions options) : options_(std::move(options)) {
    if (options_.program.empty()) options_.program = bundled_capture_program();
}

// Only white space around the whole document is trimmed; the text itself is returned as it stands.
Result<std::string> parse_recognition_output(std::string_view out) {
    auto doc = json::parse(paths::trim_white_space(out));
    if (!doc) return fail("Could not parse text recognition output: {}", doc.error().message);
    auto record = doc->object("struct TextRecognitionResult");
    if (!record) return fail("Could not parse text recognition output: {}", record.error().message);
    auto text = record->required<std::string>("text");
    if (!text) return fail("Could not parse text recognition output: {}", text.error().message);
    return *text;
}

Result<std::string> CaptureProgram::extract_text(const fs::path& image, const std::atomic<bool>& stop) {
    // Checked before the spawn, so a caller that has already stopped costs no process.
    if (stop.load()) return fail(std::string(kRecognitionStopped));
    auto child = process::spawn(spawn_for(options_, {"recognize-text", "--path", image.string()}));
    if (!child) return fail("Could not start text recognition helper: {}", child.error().message);
    process::CommunicateOptions limits;
    limits.time_limit = options_.recognition_limit;
    limits.kill_grace = 0ms;
    // The caller's own flag, not a copy: another thread can set it while this call blocks.
    limits.cancel = &stop;
    auto out = child->communicate({}, limits);
    if (!out) return fail("Could not start text recognition helper: {}", out.error().message);
    // Stop comes before the time limit and the exit status, so a canceled child is not reported as
    // a failed recognition. The flag is read again to drop an answer that arrived just as it was
    // set.
    if (out->canceled || stop.load()) return fail(std::string(kRecognitionStopped));
    if (out->timed_out) return fail(std::string(kRecognitionTimedOut));
    if (!out->status.success()) {
        std::string err = trimmed(out->err);
        // The prefix is seven characters: "error: bad file" is reported as "bad file".
        if (err.starts_with("error: ")) err.erase(0, 7);
        return fail(err.empty() ? std::string(kNoTextExtracted) : err);
    }
    return parse_recognition_output(out->out);
}

// Takes no stop flag, so only the time limit bounds the wait. The child's own error text is not
// passed on.
Status CaptureProgram::copy_image(const fs::path& png) {
    auto child = process::spawn(spawn_for(options_, {"clipboard-image", "--path", png.string()}));
    if (!child) return fail("Could not start screenshot clipboard helper: {}", child.error().message);
    process::CommunicateOptions limits;
    limits.time_limit = options_.clipboard_limit;
    // The selection owner it leaves behind keeps no pipe of ours open.
    auto out = child->communicate({}, limits);
    if (!out) return fail("Could not start screenshot clipboard helper: {}", out.error().message);
    if (!out->status.success()) return fail(std::string(kClipboardFailed));
    return {};
}

// ---- the text clipboard ----

namespace {

struct Atoms {
    xcb_atom_t clipboard, targets, utf8, text, string, plain, timestamp;
};

// Creates the atom if the server lacks it, and waits for the reply. Gives XCB_ATOM_NONE when no
// reply comes.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                         &std::free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A newer copy in this process ends the owner of the older one.
std::atomic<std::uint64_t> g_generation{0};

// Owns the connection and window from here on, and has its own copy of the text because it
// outlives copy_text. It ends when another client takes the selection, a newer copy raises the
// counter or the connection fails.
void serve_selection(xcb_connection_t* c, xcb_window_t window, Atoms atoms, std::string text, std::uint64_t generation) {
    const int fd = xcb_get_file_descriptor(c);
    bool owner = true;
    while (owner && g_generation.load() == generation && !xcb_connection_has_error(c)) {
        // The 100 ms limit makes the loop look at the counter even when no event arrives.
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 100);
        // Drains the queue completely: one read may bring in several events, and poll does not see
        // those already taken off the socket.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> hold(event, &std::free);
            // The top bit marks events sent by another client; without it both kinds compare
            // equal.
            const auto type = event->response_type & ~0x80;
            if (type == XCB_SELECTION_CLEAR) {
                owner = false;
            } else if (type == XCB_SELECTION_REQUEST) {
                auto* req = reinterpret_cast<xcb_selection_request_event_t*>(event);
                // Older clients may name no property; by convention the target's name then serves
                // as the property.
                xcb_atom_t property = req->property == XCB_ATOM_NONE ? req->target : req->property;
                bool answered = true;
                if (req->target == atoms.targets) {
                    xcb_atom_t list[] = {atoms.targets, atoms.utf8, atoms.text, atoms.string, atoms.plain};
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                                        std::size(list), list);
                } else if (req->target == atoms.utf8 || req->target == atoms.text || req->target == atoms.string ||
                           req->target == atoms.plain) {
                    // TEXT leaves the encoding to the owner, so the reply names UTF8_STRING as the
                    // type.
                    xcb_atom_t type_atom = req->target == atoms.text ? atoms.utf8 : req->target;
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, req->requestor, property, type_atom, 8,
                                        static_cast<uint32_t>(text.size()), text.data());
                } else {
                    answered = false;
                }
                // Sent after the property is written, since the requestor reads it on this notice.
                // A refused target is answered too, with no property, so the requestor need not
                // wait in vain.
                xcb_selection_notify_event_t notify{};
                notify.response_type = XCB_SELECTION_NOTIFY;
                notify.time = req->time;
                notify.requestor = req->requestor;
                notify.selection = req->selection;
                notify.target = req->target;
                notify.property = answered ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
                xcb_send_event(c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
                // Polling for events does not send buffered requests, so the answer would
                // otherwise stay here.
                xcb_flush(c);
            }
        }
    }
    xcb_destroy_window(c, window);
    xcb_disconnect(c);
}

}  // namespace

Status X11TextClipboard::copy_text(const std::string& text) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) {
        // A failed connection is still an object that must be released.
        if (c) xcb_disconnect(c);
        return fail("Could not copy text to the clipboard: the display is unavailable.");
    }
    // Larger texts would need the incremental transfer; screenshot texts stay far below this.
    const std::size_t limit = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
    if (text.size() > limit) {
        xcb_disconnect(c);
        return fail("Could not copy text to the clipboard: the text is too long.");
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    // Never mapped; it exists only to own the selection and receive its events.
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    Atoms atoms{intern(c, "CLIPBOARD"), intern(c, "TARGETS"), intern(c, "UTF8_STRING"), intern(c, "TEXT"),
                XCB_ATOM_STRING, intern(c, "text/plain;charset=utf-8"), intern(c, "TIMESTAMP")};
    // If the last copy got 4, this one gets 5, and the thread holding 4 leaves its loop at its
    // next check.
    const std::uint64_t generation = ++g_generation;
    xcb_set_selection_owner(c, window, atoms.clipboard, XCB_CURRENT_TIME);
    // Taking the selection has no reply of its own, so the owner is asked for; waiting for that
    // answer also sends the buffered requests.
    auto cookie = xcb_get_selection_owner(c, atoms.clipboard);
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(c, cookie, nullptr), &std::free);
    if (!owner || owner->owner != window) {
        xcb_disconnect(c);
        return fail("Could not copy text to the clipboard: another program holds it.");
    }
    try {
        // Once the thread starts, the connection is its own and must not be touched here. If it
        // cannot start, the connection is still ours to close.
        std::thread(serve_selection, c, window, atoms, text, generation).detach();
    } catch (const std::system_error&) {
        xcb_disconnect(c);
        return fail("Could not copy text to the clipboard: no thread could be started.");
    }
    return {};
}

}  // namespace quillo::desktop::screenshot
