// The automation server's HTTP front on the loopback port. Every connection is judged on its
// request head before anything else is read: the head as the client sent it (the bearer compared
// byte for byte, not as an HTTP library trims and decodes it), a body limit answered 413 before
// the body arrives, one time limit for the whole request, and a bound on connections that have
// not yet shown a valid token, the oldest of which makes way for a new one. A slow or idle
// connection of another local user can therefore neither fill memory nor hold the owner's
// requests back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "automation/zoom_mcp_protocol.h"
#include "quillo/common/result.h"

namespace quillo::desktop::zoom_mcp {

struct HttpLimits {
    // The request line and headers.
    std::size_t head_bytes = 16 * 1024;
    // The largest real request is a tools/call of set_zoom_blocks or set_cut_ranges that replaces
    // the whole list: about 110 bytes a block, so 4 MiB holds some 38,000 blocks, far more than a
    // zoom block a second in a two-hour take.
    std::size_t body_bytes = 4 * 1024 * 1024;
    // From the connection's arrival to the last byte of its body.
    std::chrono::milliseconds request_time{10'000};
    // Connections still sending their head; a new one closes the oldest beyond this.
    std::size_t unauthenticated = 8;
    // Connections served at once; later ones wait for a free thread.
    std::size_t threads = 64;
};

// The answer for a head that must go no further (401, 403, ...), or nullopt to read the body.
using HeadCheck = std::function<std::optional<HttpResponse>(const HttpRequest& head)>;
// Answers a whole request; the headers are those of parse_request_head.
using RequestHandler = std::function<HttpResponse(const HttpRequest& request)>;

class HttpFront {
public:
    HttpFront(HttpLimits limits, HeadCheck check, RequestHandler handler);
    ~HttpFront();
    HttpFront(const HttpFront&) = delete;
    HttpFront& operator=(const HttpFront&) = delete;

    // The bound port, or -1 (errno set).
    int bind_to_any_port(const std::string& host);
    // Serves until stop(); false when the accept loop failed.
    bool listen_after_bind();
    bool is_running() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::desktop::zoom_mcp
