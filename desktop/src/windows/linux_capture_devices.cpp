/*
 * Finds cameras through V4L2 nodes and microphones through the PulseAudio client library. A camera
 * scan collects the numbered video nodes, sorts them, asks each one what it is, and keeps those
 * that capture video, naming them from the by-id links where possible. A microphone read connects
 * to the server, waits for the connection to be ready, then asks for the default source and the
 * source list together. Both waits run on the calling thread and share one deadline, so a slow
 * connection leaves less time for the listing.
 */
#include "windows/linux_capture_devices.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <pulse/pulseaudio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "quillo/common/fd.h"

namespace quillo::desktop::linux_capture_devices {

namespace fs = std::filesystem;

namespace {

// What one node said about itself. open_error has meaning only while opened is false; a node that
// opened but did not answer the query keeps capture false and is skipped by the scan.
struct NodeAnswer {
    bool opened = false;
    int open_error = 0;
    bool capture = false;
    std::string card;
    std::string bus;
};

// Driver text sits in a fixed-size array, so strnlen bounds the read even if no terminator is
// present.
std::string trimmed_field(const unsigned char* text, std::size_t size) {
    std::string s(reinterpret_cast<const char*>(text), strnlen(reinterpret_cast<const char*>(text), size));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n')) s.pop_back();
    return s;
}

NodeAnswer query_device(const fs::path& node) {
    NodeAnswer a;
    // O_CLOEXEC keeps the descriptor out of programs started by other threads meanwhile, and the
    // query needs no more than read access.
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        a.open_error = errno;
        return a;
    }
    a.opened = true;
    v4l2_capability cap{};
    int r;
    do r = ::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap);
    while (r != 0 && errno == EINTR);
    if (r != 0) return a;
    // capabilities describes the whole device and device_caps this node alone. A webcam's metadata
    // node would pass as a camera if the first were used where the second is available.
    const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    a.capture = (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
    a.card = trimmed_field(cap.card, sizeof cap.card);
    a.bus = trimmed_field(cap.bus_info, sizeof cap.bus_info);
    return a;
}

// The stand-in node of a test folder: "key=value" lines.
NodeAnswer query_stand_in(const fs::path& node) {
    NodeAnswer a;
    std::ifstream in(node);
    if (!in) {
        a.open_error = errno ? errno : ENOENT;
        return a;
    }
    a.opened = true;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "card") a.card = value;
        else if (key == "bus") a.bus = value;
        else if (key == "caps") a.capture = value.find("video_capture") != std::string::npos;
        else if (key == "error" && value == "EACCES") {
            // Drops whatever earlier lines set, so the node looks exactly like one that could not
            // be opened.
            a = NodeAnswer{};
            a.open_error = EACCES;
            return a;
        }
    }
    return a;
}

// "video12" -> 12; other names are not capture nodes.
std::optional<unsigned> node_number(const std::string& name) {
    // Bare "video" has no number and is rejected, as is a name like "video1a" by the digit check
    // below.
    if (!name.starts_with("video") || name.size() == 5) return std::nullopt;
    unsigned n = 0;
    for (char c : name.substr(5)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// Resolved node path -> its stable by-id name (the smallest, when a node has several).
std::map<fs::path, std::string> by_id_names(const fs::path& dev) {
    std::map<fs::path, std::string> out;
    std::error_code ec;
    // With the error code overload a missing folder yields no entries instead of throwing, and
    // cameras then take their ids from the bus info.
    for (const auto& entry : fs::directory_iterator(dev / "v4l" / "by-id", ec)) {
        auto target = fs::canonical(entry.path(), ec);
        if (ec) continue;
        std::string name = entry.path().filename().string();
        auto [it, added] = out.emplace(target, name);
        // Directory order is unspecified, so taking the smallest name gives the same id on each
        // scan with the same links.
        if (!added && name < it->second) it->second = name;
    }
    return out;
}

}  // namespace

fs::path v4l2_root() {
    const char* v = std::getenv(kV4l2RootVariable);
    return v && *v ? fs::path(v) : fs::path("/");
}

CameraScan scan_cameras(const fs::path& root) {
    CameraScan scan;
    const fs::path dev = root / "dev";
    // Any root other than "/" switches to text files, even if it holds real device nodes.
    const bool stand_in = root != fs::path("/");
    std::vector<std::pair<unsigned, fs::path>> nodes;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dev, ec)) {
        if (auto n = node_number(entry.path().filename().string())) nodes.emplace_back(*n, entry.path());
    }
    // Sorts by number, not by text, so video2 comes before video10. This order decides which
    // camera devices.cpp picks as default.
    std::sort(nodes.begin(), nodes.end());
    auto ids = by_id_names(dev);
    for (const auto& [number, node] : nodes) {
        ++scan.nodes;
        NodeAnswer a = stand_in ? query_stand_in(node) : query_device(node);
        if (!a.opened) {
            // Refusals are counted apart, so a caller can tell "no camera" from "not allowed";
            // other failures, such as a node that has vanished, are just skipped.
            if (a.open_error == EACCES || a.open_error == EPERM) ++scan.refused;
            continue;
        }
        if (!a.capture) continue;
        Camera c;
        auto resolved = fs::canonical(node, ec);
        // The map is keyed by resolved paths, so the node must be resolved too. If that fails or
        // no link points here, the id falls back to the bus info, then to the file name, and so is
        // never empty.
        auto id = ec ? ids.end() : ids.find(resolved);
        c.id = id != ids.end() ? id->second : a.bus;
        if (c.id.empty()) c.id = node.filename().string();
        c.label = a.card.empty() ? c.id : a.card;
        c.external = c.id.starts_with("usb-");
        scan.cameras.push_back(std::move(c));
    }
    return scan;
}

namespace {

// One non-threaded main loop, iterated until a condition holds or the deadline passes.
class PulseClient {
public:
    // The deadline is fixed at construction and covers every later run_until call together. Either
    // pointer may be null on failure, so context() must be checked before use.
    explicit PulseClient(std::chrono::milliseconds limit)
        : deadline_(std::chrono::steady_clock::now() + limit), loop_(pa_mainloop_new()) {
        if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillo");
    }
    // The context works through the loop's API, so it has to be released before the loop is freed.
    ~PulseClient() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    pa_context* context() const { return context_; }

    // Tests the condition before waiting and again after each dispatch, since callbacks run inside
    // dispatch. The remaining time is the poll's limit in microseconds: with 300 ms left it sleeps
    // at most 300000. False means the deadline passed or the loop failed.
    template <class Pred>
    bool run_until(Pred done) {
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
            if (pa_mainloop_poll(loop_) < 0) return false;
            if (pa_mainloop_dispatch(loop_) < 0) return false;
        }
        return true;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

using Fault = std::pair<SoundServerFault, std::string>;

// Only access and authentication errors count as refused; others are reported as unreachable.
Fault fault_of(int error) {
    const bool refused = error == PA_ERR_ACCESS || error == PA_ERR_AUTHKEY;
    return {refused ? SoundServerFault::refused : SoundServerFault::unreachable, pa_strerror(error)};
}

}  // namespace

std::expected<Microphones, Fault> read_microphones(std::chrono::milliseconds limit) {
    PulseClient client(limit);
    pa_context* ctx = client.context();
    if (!ctx) return std::unexpected(Fault{SoundServerFault::unreachable, "could not create a sound server client"});
    // Never start a server of our own: an absent one means no microphone.
    if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(fault_of(pa_context_errno(ctx)));
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    // Also stops on a failed or ended connection, so that case is reported at once instead of
    // after the full limit. The state is checked separately below.
    bool settled = client.run_until([&] {
        state = pa_context_get_state(ctx);
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return std::unexpected(Fault{SoundServerFault::unreachable, "the sound server did not answer in time"});
    if (state != PA_CONTEXT_READY) return std::unexpected(fault_of(pa_context_errno(ctx)));

    struct Reply {
        Microphones mics;
        bool info_done = false;
        bool list_done = false;
    } reply;
    // A captureless lambda converts to the C callback type the library takes, so the reply travels
    // through the data pointer.
    auto on_info = [](pa_context*, const pa_server_info* i, void* data) {
        auto* r = static_cast<Reply*>(data);
        if (i && i->default_source_name) r->mics.default_source = i->default_source_name;
        r->info_done = true;
    };
    auto on_source = [](pa_context*, const pa_source_info* i, int eol, void* data) {
        auto* r = static_cast<Reply*>(data);
        // A nonzero eol marks the closing call, which carries no source to read.
        if (eol != 0) {
            r->list_done = true;
            return;
        }
        // A real input monitors no sink and has PA_INVALID_INDEX here; anything else is the
        // recording side of an output.
        if (!i || i->monitor_of_sink != PA_INVALID_INDEX || !i->name) return;
        r->mics.sources.push_back({i->name, i->description ? i->description : i->name});
    };
    pa_operation* info = pa_context_get_server_info(ctx, on_info, &reply);
    pa_operation* list = pa_context_get_source_info_list(ctx, on_source, &reply);
    // run_until also returns true when the connection drops, so both flags are tested again before
    // the reply is believed.
    bool done = info && list && client.run_until([&] {
        return (reply.info_done && reply.list_done) || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
    }) && reply.info_done && reply.list_done;
    for (pa_operation* op : {info, list}) {
        if (!op) continue;
        // reply is declared after client and destroyed before it. Cancelling stops an unfinished
        // request from calling back into it, while unref alone would only give up this reference.
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
    }
    if (!done) return std::unexpected(Fault{SoundServerFault::unreachable, "the sound server did not list its sources in time"});
    return std::move(reply.mics);
}

}  // namespace quillo::desktop::linux_capture_devices
