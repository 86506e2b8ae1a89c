/*
 * Runs an httplib server on a loopback port in a thread of its own and passes the requests of all
 * registered methods to dispatch(). That records the request, wakes those who wait for arrivals,
 * and then runs the newest matching route. One mutex guards both the log and the routes, so tests
 * may add routes and read the log while the server works. start() returns only once the accept
 * loop runs, and stop() joins the thread before anything the handlers use goes away.
 */
#include "support/https_test_server.h"

#include <stdlib.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

namespace quillo::test {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Views need not end in a zero byte, so the comparison is bounded by the length, which must be
// equal first.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the X's in the string itself,
// which is then the path of the new folder.
Result<fs::path> make_temp_dir() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "quillo-ca-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("Could not create a folder for the test CA: {}", std::strerror(errno));
    return fs::path(pattern);
}

}  // namespace

// Gives the first header of that name, whatever its case. A missing header and an empty one both
// give an empty string; has_header() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

// Makes a callback that slows the reading of a body by sleeping, given the number of bytes read so
// far. bytes_per_second is a divisor and must not be zero, and release must be set if a request
// can reach stall_path.
std::function<void(const httplib::Request&, std::uint64_t)> read_at(std::uint64_t bytes_per_second,
                                                                    std::string stall_path, std::uint64_t stall_after,
                                                                    std::shared_ptr<std::atomic<bool>> release) {
    return [=](const httplib::Request& req, std::uint64_t read) {
        // One body at a time on a server thread: a new one starts when the count goes back.
        static thread_local Clock::time_point began;
        static thread_local std::uint64_t last = 0;
        if (last == 0 || read < last) began = Clock::now();
        last = read;
        // From stall_after bytes on, this path waits for release, at most 30 seconds per call.
        // Once released, the rest of the body is read without a pace.
        if (req.path == stall_path && read >= stall_after) {
            const auto until = Clock::now() + std::chrono::seconds(30);
            while (!*release && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return;
        }
        // Measured from the body's start, so time spent elsewhere is made up for rather than
        // added: at 100,000 bytes per second, 50,000 bytes are due after 500 ms.
        std::this_thread::sleep_until(began + std::chrono::microseconds(read * 1'000'000 / bytes_per_second));
    };
}

Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::start(HttpsTestServerOptions options) {
    std::unique_ptr<HttpsTestServer> s(new HttpsTestServer());
    s->tls_ = options.tls;
    if (options.tls) {
        auto ca = TRY(TestCertificateAuthority::create());
        s->leaf_ = TRY(ca.issue_server_certificate(options.certificate_names));
        s->ca_pem_ = ca.pem();
        s->ca_dir_ = TRY(make_temp_dir());
        s->ca_file_ = s->ca_dir_ / "ca.pem";
        std::ofstream out(s->ca_file_, std::ios::binary);
        out << s->ca_pem_;
        out.close();
        if (!out) return fail("Could not write {}", s->ca_file_.string());
        // The server context takes its own references to the certificate and key.
        auto server = std::make_unique<httplib::SSLServer>(s->leaf_.certificate.get(), s->leaf_.key.get());
        if (!server->is_valid()) return fail("The TLS test server could not load its certificate.");
        s->server_ = std::move(server);
    } else {
        s->server_ = std::make_unique<httplib::Server>();
    }

    // The object stays at one place on the heap while the unique_ptr moves, so handlers can keep
    // this pointer.
    HttpsTestServer* self = s.get();
    auto handler = [self](const httplib::Request& req, httplib::Response& res) { self->dispatch(req, res); };
    s->server_->Get(".*", handler);
    s->server_->Post(".*", handler);
    if (auto pace = options.pace_put_body) {
        // With a content reader httplib does not fill in the body itself. The handler collects it
        // in a copy of the request, and dispatch() sees the complete one. While pace sleeps
        // nothing is read from the socket, which is what slows the client down.
        s->server_->Put(".*", [self, pace](const httplib::Request& req, httplib::Response& res,
                                          const httplib::ContentReader& read) {
            httplib::Request whole = req;
            read([&](const char* data, size_t size) {
                whole.body.append(data, size);
                pace(req, whole.body.size());
                return true;
            });
            self->dispatch(whole, res);
        });
        // A network's segment size and a small receive buffer (accepted sockets take both from
        // the listener): loopback's 64 KiB segments would let the client's send buffer grow to
        // megabytes, and it would stop feeling the pace long before the end of a body.
        s->server_->set_socket_options([](socket_t sock) {
            // This callback takes the place of httplib's own, so address reuse has to be set here
            // too.
            int yes = 1, size = 32 * 1024, segment = 1400;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            ::setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
            ::setsockopt(sock, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
        });
    } else {
        s->server_->Put(".*", handler);
    }
    s->server_->Patch(".*", handler);
    s->server_->Delete(".*", handler);
    s->server_->Options(".*", handler);
    // Rethrows to get at the message and puts it into a 500 answer, so a throwing handler shows up
    // at the client. Exceptions of other types keep the general text.
    s->server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
            if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        res.status = 500;
        res.set_content(fmt::format("test handler threw: {}", what), "text/plain");
    });

    // Idle keep-alive connections hold a worker; a short wait keeps stop() prompt.
    s->server_->set_keep_alive_timeout(1);
    // As many requests on one connection as a client sends, as real servers allow.
    s->server_->set_keep_alive_max_count(100'000);
    // The system picks a free port, so servers running side by side do not collide.
    s->port_ = s->server_->bind_to_any_port("127.0.0.1");
    if (s->port_ <= 0) return fail("The test server could not bind 127.0.0.1.");
    // The socket already listens, so clients may connect before the accept loop runs.
    s->thread_ = std::thread([server = s->server_.get()] { server->listen_after_bind(); });
    // stop() only takes effect once the loop runs; wait for it so that stopping never hangs.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Gives the loop up to five seconds, looking every millisecond.
    while (!s->server_->is_running()) {
        if (Clock::now() > deadline) return fail("The test server thread did not start.");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return s;
}

Result<std::unique_ptr<HttpsTestServer>> HttpsTestServer::start_http() {
    HttpsTestServerOptions options;
    options.tls = false;
    return start(std::move(options));
}

// The thread ends first, then the CA folder goes; plain HTTP servers have none. The error code
// keeps a failed removal from throwing in the destructor.
HttpsTestServer::~HttpsTestServer() {
    stop();
    if (!ca_dir_.empty()) {
        std::error_code ec;
        fs::remove_all(ca_dir_, ec);
    }
}

// May be called more than once: after the join, or when the thread was never started, there is
// nothing to do.
void HttpsTestServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string HttpsTestServer::url(std::string_view path) const {
    return fmt::format("{}://127.0.0.1:{}{}", scheme(), port_, path);
}

// The same server under another host name, which clients treat as a different origin from url().
std::string HttpsTestServer::localhost_url(std::string_view path) const {
    return fmt::format("{}://localhost:{}{}", scheme(), port_, path);
}

void HttpsTestServer::on(std::string method, std::string path_pattern, Handler handler) {
    // The pattern is compiled before the lock is taken, so an invalid one throws in the caller
    // with the routes unchanged.
    Route route{std::move(method), std::regex(path_pattern), std::move(handler)};
    std::lock_guard lock(mutex_);
    routes_.push_back(std::move(route));
}

void HttpsTestServer::respond(std::string method, std::string path_pattern, int status, std::string body,
                              std::string content_type) {
    on(std::move(method), std::move(path_pattern),
       [status, body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                                httplib::Response& res) {
           res.status = status;
           res.set_content(body, content_type.c_str());
       });
}

// Requests are logged before a route is sought, so those that end in 404 are counted as well.
void HttpsTestServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.query.insert(req.params.begin(), req.params.end());
    record.headers.assign(req.headers.begin(), req.headers.end());
    record.body = req.body;
    record.remote_port = req.remote_port;

    Handler handler;
    std::smatch matches;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(record));
        // httplib sends HEAD requests to the GET handlers, so GET routes answer them here too; the
        // log keeps "HEAD".
        std::string_view method = req.method == "HEAD" ? "GET" : std::string_view(req.method);
        // Searched from the newest, so registering a path again overrides it. The pattern must
        // match the whole path: "/a" does not answer "/a/b".
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            if ((it->method == "*" || it->method == method) && std::regex_match(req.path, matches, it->pattern)) {
                // Copied out so that it runs without the lock: a slow handler does not hold up
                // others, and a handler may itself add routes or read the log.
                handler = it->handler;
                break;
            }
        }
    }
    arrived_.notify_all();
    if (!handler) {
        res.status = 404;
        res.set_content("no test route", "text/plain");
        return;
    }
    // httplib owns a mutable Request and hands it out as const; the captures belong in it.
    const_cast<httplib::Request&>(req).matches = std::move(matches);
    handler(req, res);
}

std::vector<RecordedRequest> HttpsTestServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

size_t HttpsTestServer::request_count() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

// Counts distinct client ports in the log: requests from ports 40001, 40001 and 40002 make two
// connections. A connection that sent no request, or none since clear_requests(), is not included.
size_t HttpsTestServer::connection_count() const {
    std::lock_guard lock(mutex_);
    std::set<int> ports;
    for (const auto& r : log_) ports.insert(r.remote_port);
    return ports.size();
}

void HttpsTestServer::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

// Counts the whole log since the last clear_requests(), not only new arrivals, so it returns at
// once when n are already there. False when the limit passes first.
bool HttpsTestServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return log_.size() >= n; });
}

}  // namespace quillo::test
