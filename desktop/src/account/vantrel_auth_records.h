// What the identity sign-in's parts share: its settings, the records exchanged with the pages, the
// process-wide attempt bookkeeping and the attempt's random values.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/access_control.h"
#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::vantrel_auth {

inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:41763/oauth/callback";
inline constexpr std::uint16_t kCallbackPort = 41763;
inline constexpr std::string_view kCallbackPath = "/oauth/callback";
inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::chrono::seconds kBrowserWait{300};
inline constexpr std::string_view kReplaced = "A newer sign-in attempt replaced this one.";

// The identity service origin and client identifier (build-time settings).
std::string identity_origin();
std::string client_id();

struct VantrelSignInRequest {
    std::string api_base_url;
};

struct VantrelSignInResult {
    std::string credential_reference;
    bool authenticated = false;
    std::string organization_id;
    std::string source;
    access_control::AccessCheckUser user;
};

struct VantrelSignInError {
    enum class Kind { port_busy, web_sign_in_required, failed };
    Kind kind = Kind::failed;
    std::string message;
    static VantrelSignInError failed(std::string m) { return {Kind::failed, std::move(m)}; }
};

using SignInOutcome = std::expected<VantrelSignInResult, VantrelSignInError>;

nlohmann::ordered_json to_json(const VantrelSignInResult& r);
nlohmann::ordered_json to_json(const VantrelSignInError& e);

// One attempt's listener, stoppable from another thread.
class ListenerTask {
public:
    virtual ~ListenerTask() = default;
    // Closes the listening socket; requests being answered finish.
    virtual void stop() = 0;
    // Waits until the task has ended.
    virtual void join() = 0;
};

// The signals between an attempt, its listeners and a newer attempt.
struct AttemptSignals {
    std::mutex mutex;
    std::condition_variable changed;
    // The code channel: its one sending end, the value sent, and whether it closed unsent.
    bool sender_available = true;
    std::optional<Result<std::string>> delivered;  // a code, or a failure message
    bool code_channel_closed = false;
    // The outcome channel: written once, or closed without a value.
    std::optional<bool> outcome;
    bool outcome_closed = false;
    // The cancel channel.
    bool cancelled = false;
};

struct PendingSignIn {
    std::uint64_t id = 0;
    std::shared_ptr<AttemptSignals> cancel;  // emptied once the attempt has ended
    std::shared_ptr<AttemptSignals> signals;  // the attempt's channels, for closing its code channel
    std::vector<std::shared_ptr<ListenerTask>> listeners;
};

// The process-wide bookkeeping.
std::mutex& sign_in_start();
std::uint64_t next_sign_in_id();
struct PendingSlot {
    std::mutex mutex;
    std::optional<PendingSignIn> record;
};
PendingSlot& pending_sign_in();

// 32 random bytes as base64url without padding (43 characters).
Result<std::string> pkce_verifier();
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> random_hex(std::size_t n);
// base64url without padding.
std::string base64url(std::string_view bytes);

}  // namespace quillo::desktop::vantrel_auth

template <>
struct quillo::json::Decode<quillo::desktop::vantrel_auth::VantrelSignInRequest> {
    static quillo::Result<quillo::desktop::vantrel_auth::VantrelSignInRequest> read(const quillo::json::Value& v);
};
