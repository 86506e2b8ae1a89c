// The loopback service behind http://127.0.0.1:41763/oauth/callback during a sign-in attempt: it
// checks the state, hands the code (or the identity service's error) to the waiting attempt and
// sends the browser to a result page on the identity service.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "account/vantrel_auth_records.h"
#include "quillo/common/url.h"

namespace httplib {
class Server;
}

namespace quillo::desktop::vantrel_auth {

struct CallbackRoute {
    url::Url issuer;
    std::string state;
    std::shared_ptr<AttemptSignals> signals;
    std::chrono::milliseconds outcome_limit = kBrowserWait;
};

struct CallbackQuery {
    std::optional<std::string> code, error, error_description, state;
};

// "{issuer origin}/signed-in?app=quillo", or "/sign-in-failed?app=quillo&reason={reason}".
std::string result_location(const url::Url& issuer, std::optional<std::string_view> reason);
// The Location of the 303 answer to one callback.
std::string serve_callback(const CallbackRoute& route, const CallbackQuery& query);
// Waits (at most limit) for the attempt's outcome; true only for a success.
bool sign_in_succeeded(AttemptSignals& signals, std::chrono::milliseconds limit);

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_encode(std::string_view text);

// One listening address of an attempt, served on a thread of its own; each connection has a
// thread of its own too, so stopping (and joining) a listener never waits for a request.
class CallbackListener final : public ListenerTask {
public:
    struct BindError {
        int error = 0;  // errno
        std::string text;
    };
    // Binds host ("127.0.0.1" or "::1") and port with address reuse and starts serving.
    static std::expected<std::shared_ptr<CallbackListener>, BindError> start(const std::string& host, std::uint16_t port,
                                                                            CallbackRoute route);
    ~CallbackListener() override;
    void stop() override;
    void join() override;

private:
    CallbackListener() = default;
    // Shared with the connections being answered.
    std::shared_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
};

// The attempt's hold on its listeners: ending it stops them (without waiting) and empties the
// record's cancel, when the record is still this attempt's.
class CallbackListeners {
public:
    explicit CallbackListeners(std::uint64_t id) : id_(id) {}
    ~CallbackListeners();
    CallbackListeners(const CallbackListeners&) = delete;
    CallbackListeners& operator=(const CallbackListeners&) = delete;

private:
    std::uint64_t id_;
};

}  // namespace quillo::desktop::vantrel_auth
