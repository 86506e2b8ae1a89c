#include "automation/zoom_mcp_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "quillo/common/ascii.h"
#include "quillo/common/threads.h"

namespace quillo::desktop::zoom_mcp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kWriteLimit{5'000};
// How often a connection still sending its head looks whether it has to make way.
constexpr std::chrono::milliseconds kMakeWayCheck{50};

// Waits for events on fd until the deadline; false when it passed or the socket failed.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1'000)));
        if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

// The socket as the HTTP library reads it: what the head check already read is handed out
// first, and no read goes past the request's deadline.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

    enum class HeadError { closed, too_large };
    // Reads until the empty line that ends the head; the bytes stay to be read again. Once told
    // to make way, it takes only what has already arrived: a head that is complete by then (the
    // owner's, sent whole) still counts.
    std::expected<std::string_view, HeadError> read_head(std::size_t limit, const std::atomic<bool>& make_way) {
        for (;;) {
            for (std::string_view end : {"\r\n\r\n", "\n\n"}) {
                if (auto at = buffer_.find(end); at != std::string::npos && at + end.size() <= limit)
                    return std::string_view(buffer_).substr(0, at + end.size());
            }
            if (buffer_.size() >= limit) return std::unexpected(HeadError::too_large);
            const bool last = make_way.load();
            if (!last && !wait_for(fd_, POLLIN, std::min(deadline_, Clock::now() + kMakeWayCheck))) {
                if (Clock::now() >= deadline_) return std::unexpected(HeadError::closed);
                continue;
            }
            char chunk[4096];
            ssize_t n = ::recv(fd_, chunk, std::min(sizeof chunk, limit - buffer_.size() + 4), last ? MSG_DONTWAIT : 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::unexpected(HeadError::closed);
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool is_readable() const override { return offset_ < buffer_.size() || wait_for(fd_, POLLIN, deadline_); }
    bool is_writable() const override { return wait_for(fd_, POLLOUT, Clock::now() + kWriteLimit); }
    ssize_t read(char* ptr, size_t size) override {
        if (offset_ < buffer_.size()) {
            std::size_t n = std::min(size, buffer_.size() - offset_);
            std::memcpy(ptr, buffer_.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        return receive(ptr, size);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = write(bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    ssize_t receive(char* ptr, size_t size) {
        if (!wait_for(fd_, POLLIN, deadline_)) return -1;
        for (;;) {
            ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        char text[INET_ADDRSTRLEN] = {};
        if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sin_family == AF_INET &&
            ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) {
            ip = text;
            port = ntohs(addr.sin_port);
        }
    }

    int fd_;
    Clock::time_point deadline_;
    std::string buffer_;
    std::size_t offset_ = 0;
};

// Connections that have not shown a valid token yet, oldest first. Over the bound the oldest is
// told to make way; it ends at its next look (at most kMakeWayCheck later) unless its head has
// arrived whole by then.
class Unauthenticated {
public:
    explicit Unauthenticated(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}
    // make_way must outlive the connection's stay here (until leave).
    std::uint64_t enter(std::atomic<bool>& make_way) {
        std::lock_guard lock(mutex_);
        while (waiting_.size() >= bound_) {
            waiting_.begin()->second->store(true);
            waiting_.erase(waiting_.begin());
        }
        waiting_.emplace(++serial_, &make_way);
        return serial_;
    }
    void leave(std::uint64_t ticket) {
        std::lock_guard lock(mutex_);
        waiting_.erase(ticket);
    }

private:
    std::mutex mutex_;
    std::size_t bound_;
    std::uint64_t serial_ = 0;
    std::map<std::uint64_t, std::atomic<bool>*> waiting_;
};

// A thread for each connection up to a bound, so a connection that waits (for its bytes, for the
// editor page) never holds up another; beyond the bound connections wait in turn.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t bound) : bound_(std::max<std::size_t>(bound, 1)) {}
    void enqueue(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(fn));
        // Idle threads that were woken may not have taken their job yet: count jobs, not wake-ups.
        if (jobs_.size() > idle_ && threads_.size() < bound_) {
            threads_.emplace_back([this] {
                set_current_thread_name("quillo-zoom-mcp");
                work();
            });
        }
        ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) return;
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t bound_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 202: return "Accepted";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 431: return "Request Header Fields Too Large";
        default: return "Error";
    }
}

std::string response_bytes(const HttpResponse& r) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason(r.status));
    for (const auto& [k, v] : r.headers) out += fmt::format("{}: {}\r\n", k, v);
    out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size());
    out += r.body;
    return out;
}

HttpResponse status_only(int status) {
    HttpResponse r;
    r.status = status;
    return r;
}

// A body the front will not read: sent in chunks (no length to check first), or longer than
// the limit. Several lengths must agree.
std::optional<HttpResponse> refused_body(const HttpRequest& head, std::size_t limit) {
    std::optional<std::string_view> length;
    for (const auto& [k, v] : head.headers) {
        if (ascii::iequals(k, "Transfer-Encoding")) return status_only(411);
        if (!ascii::iequals(k, "Content-Length")) continue;
        if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return status_only(400);
        if (length && *length != v) return status_only(400);
        length = v;
    }
    if (length && std::stoull(std::string(*length)) > limit) return status_only(413);
    return std::nullopt;
}

// The head of the request being served on this thread, for the handler behind the library.
thread_local const HttpRequest* t_head = nullptr;

}  // namespace

class FrontServer final : public httplib::Server {
public:
    FrontServer(const HttpLimits& limits, HeadCheck check) : limits_(limits), check_(std::move(check)), waiting_(limits.unauthenticated) {}

    // The library listens with a backlog of 5: a burst of connections from anyone would drop the
    // owner's connection attempt for a second. Listening again sets the system's largest.
    void widen_backlog() { ::listen(svr_sock_, SOMAXCONN); }

private:
    bool process_and_close_socket(socket_t sock) override {
        ConnectionStream stream(sock, Clock::now() + limits_.request_time);
        std::atomic<bool> make_way{false};
        const std::uint64_t ticket = waiting_.enter(make_way);
        serve(stream, ticket, make_way);
        waiting_.leave(ticket);
        // A client still sending a refused body reads the answer before the close resets.
        ::shutdown(sock, SHUT_WR);
        ::close(sock);
        return true;
    }

    void serve(ConnectionStream& stream, std::uint64_t ticket, const std::atomic<bool>& make_way) {
        auto head = stream.read_head(limits_.head_bytes, make_way);
        if (!head) {
            if (head.error() == ConnectionStream::HeadError::too_large) stream.write_all(response_bytes(status_only(431)));
            return;
        }
        auto request = parse_request_head(*head);
        if (!request) return stream.write_all(response_bytes(status_only(400)));
        if (auto refused = check_(*request)) return stream.write_all(response_bytes(*refused));
        waiting_.leave(ticket);
        if (auto refused = refused_body(*request, limits_.body_bytes)) return stream.write_all(response_bytes(*refused));
        t_head = &*request;
        bool closed = false;
        (void)process_request(stream, true, closed, nullptr);
        t_head = nullptr;
    }

    HttpLimits limits_;
    HeadCheck check_;
    Unauthenticated waiting_;
};

struct HttpFront::Impl {
    Impl(const HttpLimits& limits, HeadCheck check) : server(limits, std::move(check)) {}
    FrontServer server;
};

HttpFront::HttpFront(HttpLimits limits, HeadCheck check, RequestHandler handler)
    : impl_(std::make_unique<Impl>(limits, std::move(check))) {
    auto& http = impl_->server;
    const std::size_t threads = limits.threads;
    http.new_task_queue = [threads] { return new ConnectionThreads(threads); };
    http.set_payload_max_length(limits.body_bytes);
    http.set_keep_alive_max_count(1);
    auto serve = [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        if (!t_head) {
            res.status = 500;
            return;
        }
        HttpRequest r = *t_head;
        r.body = req.body;
        HttpResponse answer = handler(r);
        res.status = answer.status;
        std::string type;
        for (const auto& [k, v] : answer.headers) {
            if (k == "Content-Type") type = v;
            else res.set_header(k, v);
        }
        if (!answer.body.empty() || !type.empty()) res.set_content(answer.body, type.empty() ? "text/plain" : type);
    };
    // Every method and path reaches the handler, which answers the wrong ones itself.
    const std::string any = ".*";
    http.Post(any, serve).Get(any, serve).Put(any, serve).Patch(any, serve).Delete(any, serve).Options(any, serve);
}

HttpFront::~HttpFront() = default;

int HttpFront::bind_to_any_port(const std::string& host) {
    const int port = impl_->server.bind_to_any_port(host);
    if (port > 0) impl_->server.widen_backlog();
    return port;
}
bool HttpFront::listen_after_bind() { return impl_->server.listen_after_bind(); }
bool HttpFront::is_running() const { return impl_->server.is_running(); }
void HttpFront::stop() { impl_->server.stop(); }

}  // namespace quillo::desktop::zoom_mcp
