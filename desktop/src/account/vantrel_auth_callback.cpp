/*
 * Answers the browser's return to the loopback address during a sign-in. A listener thread accepts
 * connections and hands each to a thread of its own, which reads the query, passes the code or
 * error to the waiting attempt through the shared AttemptSignals, and for a code holds the answer
 * back until the attempt reports its outcome. The redirect then shows the real result. Starting a
 * listener checks the port, binds it and waits for the server to run; ending it needs a stop
 * before the join.
 */
#include "account/vantrel_auth_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>

#include "account/vantrel_auth_requests.h"
#include "quillo/common/diagnostic.h"
#include "quillo/common/threads.h"

namespace quillo::desktop::vantrel_auth {

namespace {

constexpr std::string_view kNoCode = "The sign-in redirect carried no authorization code. Try signing in again.";

// Binds (and at once closes) a socket as the listener will, for the system's exact error.
int probe_bind(const std::string& host, std::uint16_t port) {
    // A colon occurs only in the IPv6 form of the two addresses.
    const bool v6 = host.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc;
    // Both branches set the same options as the listener does, so that the probe runs into the
    // same conflicts.
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The error is saved first, because close may overwrite errno.
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
}

// The query as a form ("+" is a space); one of the four keys given twice fails the reading.
CallbackQuery read_query(const httplib::Request& req, std::string& failure) {
    CallbackQuery q;
    const std::size_t mark = req.target.find('?');
    const std::string query = mark == std::string::npos ? std::string() : req.target.substr(mark + 1);
    for (auto& [key, value] : url::parse_form_urlencoded(query)) {
        // Unknown keys have no slot and are skipped, so they may repeat. For "code=a&code=b" the
        // second finds its slot filled and the reading fails with "duplicate field `code`"; a
        // first value that is blank fills the slot too.
        std::optional<std::string>* slot = key == "code"                ? &q.code
                                           : key == "error"             ? &q.error
                                           : key == "error_description" ? &q.error_description
                                           : key == "state"             ? &q.state
                                                                        : nullptr;
        if (!slot) continue;
        if (*slot) {
            failure = fmt::format("duplicate field `{}`", key);
            return q;
        }
        *slot = std::move(value);
    }
    return q;
}

// Each connection on a thread of its own that keeps the server alive, and a shutdown that waits
// for none of them: stopping a listener closes its socket at once, while a browser request that
// waits for the attempt's exchanges is answered after the listener has gone.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::weak_ptr<httplib::Server> server) : server_(std::move(server)) {}
    void enqueue(std::function<void()> fn) override {
        // The connection's thread holds this strong reference, so the server lives until the
        // answer is out, even after its listener is gone.
        auto server = server_.lock();
        if (!server) return;
        // The function is shared and not moved into the thread, so that it can still be called
        // below if the thread cannot be created. It catches everything, since an exception leaving
        // a detached thread would end the process.
        auto serve = std::make_shared<std::function<void()>>([fn = std::move(fn)] {
            try {
                fn();
            } catch (const std::exception& e) {
                native_diagnostic::write_line("[vantrel-auth] sign-in callback failed: {}", e.what());
            } catch (...) {
                native_diagnostic::write_line("[vantrel-auth] sign-in callback failed");
            }
        });
        try {
            std::thread([server, serve] {
                set_current_thread_name("quillo-sign-in-callback");
                (*serve)();
            }).detach();
        } catch (const std::exception&) {
            // No thread to be had: answer on the listener's (and close the socket) all the same.
            (*serve)();
        }
    }
    void shutdown() override {}

private:
    std::weak_ptr<httplib::Server> server_;
};

}  // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    // The byte is read as unsigned so that one above 127 gives exactly two hex digits: "é" in
    // UTF-8 becomes %C3%A9.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string result_location(const url::Url& issuer, std::optional<std::string_view> reason) {
    url::Url u = issuer;
    u.path = {reason ? "sign-in-failed" : "signed-in"};
    u.query = "app=quillo";
    if (reason) *u.query += "&reason=" + form_encode(*reason);
    return u.serialize();
}

bool sign_in_succeeded(AttemptSignals& s, std::chrono::milliseconds limit) {
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, limit, [&] { return s.outcome.has_value() || s.outcome_closed; });
    // A timeout and a channel closed without a value both count as a failure. An outcome written
    // before the close is still found.
    return s.outcome.value_or(false);
}

std::string serve_callback(const CallbackRoute& route, const CallbackQuery& query) {
    // A wrong or absent state returns before the signals are touched, so a stray request cannot
    // use up the attempt's single delivery.
    if (!query.state || *query.state != route.state) return result_location(route.issuer, "failed");
    const bool denied = query.error && *query.error == "access_denied";
    // An error wins over a code when the query carries both.
    Result<std::string> decided = query.error ? fail(authorize_error_message(*query.error, query.error_description))
                                  : !query.code ? fail(std::string(kNoCode))
                                                : Result<std::string>(*query.code);
    {
        // The lock must end with this block, because sign_in_succeeded takes the same mutex. Only
        // the first callback delivers; a repeated one, such as a page reload, changes nothing but
        // still waits for the same outcome.
        AttemptSignals& s = *route.signals;
        std::lock_guard lock(s.mutex);
        if (s.sender_available && !s.code_channel_closed) {
            s.sender_available = false;
            s.delivered = decided;
            s.changed.notify_all();
        }
    }
    if (!decided) return result_location(route.issuer, denied ? "cancelled" : "failed");
    return sign_in_succeeded(*route.signals, route.outcome_limit) ? result_location(route.issuer, std::nullopt)
                                                                 : result_location(route.issuer, "failed");
}

std::expected<std::shared_ptr<CallbackListener>, CallbackListener::BindError> CallbackListener::start(
    const std::string& host, std::uint16_t port, CallbackRoute route) {
    // The server's own bind reports only success or failure, so the probe comes first to get the
    // error number.
    if (int err = probe_bind(host, port); err != 0) return std::unexpected(BindError{err, std::strerror(err)});
    // The constructor is private, which std::make_shared cannot reach.
    std::shared_ptr<CallbackListener> l(new CallbackListener());
    l->server_ = std::make_shared<httplib::Server>();
    httplib::Server& server = *l->server_;
    // The server stores this function, so a strong pointer in it would make the server keep itself
    // alive.
    server.new_task_queue = [weak = std::weak_ptr<httplib::Server>(l->server_)] { return new ConnectionThreads(weak); };
    // Address reuse only: with port reuse a second program could share the port.
    server.set_socket_options([v6 = host.find(':') != std::string::npos](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    });
    // One request for each connection, so its thread ends after the answer and does not wait for
    // another.
    server.set_keep_alive_max_count(1);
    const std::string path(kCallbackPath);
    // The handler has its own copy of the route and so keeps the signals alive after the attempt
    // has returned.
    server.Get(path, [route](const httplib::Request& req, httplib::Response& res) {
        std::string failure;
        CallbackQuery q = read_query(req, failure);
        if (!failure.empty()) {
            // A malformed query is refused without reaching the attempt, which goes on waiting.
            res.status = 400;
            res.set_content("Failed to deserialize query string: " + failure, "text/plain; charset=utf-8");
            return;
        }
        res.status = 303;
        res.set_header("Location", serve_callback(route, q));
    });
    auto not_allowed = [](const httplib::Request&, httplib::Response& res) { res.status = 405; };
    server.Post(path, not_allowed);
    server.Put(path, not_allowed);
    server.Patch(path, not_allowed);
    server.Delete(path, not_allowed);
    server.Options(path, not_allowed);
    if (!server.bind_to_port(host, port)) {
        // The failed bind may leave errno at zero, and the port being taken is then assumed.
        const int err = errno ? errno : EADDRINUSE;
        return std::unexpected(BindError{err, std::strerror(err)});
    }
    // The thread uses a plain pointer and does not own the listener; the destructor joins it
    // before the members go away.
    l->thread_ = std::thread([raw = l.get()] {
        set_current_thread_name("quillo-sign-in-listener");
        try {
            if (!raw->server_->listen_after_bind() && !raw->stopping_)
                native_diagnostic::write_line("[vantrel-auth] sign-in listener stopped: the server ended");
        } catch (const std::exception& e) {
            native_diagnostic::write_line("[vantrel-auth] sign-in listener stopped: {}", e.what());
        }
    });
    // A stop before the server runs would be lost: return only once it serves.
    for (int i = 0; i < 500 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return l;
}

void CallbackListener::stop() {
    // Set before the server stops, so that the thread sees a wanted end and does not log it as a
    // failure.
    stopping_ = true;
    server_->stop();
}

void CallbackListener::join() {
    // A listener may be joined by a newer attempt and again by its destructor, and one whose bind
    // failed has no thread at all.
    if (thread_.joinable()) thread_.join();
}

CallbackListener::~CallbackListener() {
    stop();
    join();
}

CallbackListeners::~CallbackListeners() {
    PendingSlot& slot = pending_sign_in();
    std::lock_guard lock(slot.mutex);
    // After a newer attempt has taken over, the slot is empty or holds another id, and those
    // listeners are not this attempt's to stop.
    if (!slot.record || slot.record->id != id_) return;
    slot.record->cancel.reset();
    // The record stays in the slot with its listeners, so that the next attempt can join them
    // before it binds the port.
    for (const auto& l : slot.record->listeners) l->stop();
}

}  // namespace quillo::desktop::vantrel_auth
