/*
 * Runs one sign-in attempt from start to end on the calling thread. It finds the identity
 * service's endpoints, starts the loopback listeners, opens the browser, waits for the code and
 * trades it for a token and then for a desktop key. The attempt and the callback threads meet in a
 * shared AttemptSignals: the callback delivers the code there, and the attempt writes back the
 * outcome that decides the browser's result page. One attempt at a time owns the pending slot, and
 * a newer one cancels the owner and waits for its listeners before it binds the same port.
 */
#include "account/vantrel_auth.h"

#include <atomic>
#include <cerrno>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "quillo/common/process.h"
#include "quillo/common/sha256.h"

namespace quillo::desktop::vantrel_auth {

namespace {

using namespace std::chrono_literals;
using Kind = VantrelSignInError::Kind;

std::unexpected<VantrelSignInError> failed(std::string message) {
    return std::unexpected(VantrelSignInError::failed(std::move(message)));
}

// Takes the registered attempt out, signals it and waits until its listeners have ended, so that
// the port is free again.
void replace_pending_sign_in() {
    std::optional<PendingSignIn> previous;
    {
        PendingSlot& slot = pending_sign_in();
        std::lock_guard lock(slot.mutex);
        // The swap empties the slot under its lock, and the waiting below happens without it. The
        // old attempt's CallbackListeners then finds no record of its own and leaves the slot
        // alone.
        previous.swap(slot.record);
    }
    if (!previous) return;
    // The cancel is null when that attempt has already ended: its guard reset it but left the
    // record behind. The listeners are still joined in that case, since the guard only told them
    // to stop.
    if (previous->cancel) {
        std::lock_guard lock(previous->cancel->mutex);
        previous->cancel->cancelled = true;
        previous->cancel->changed.notify_all();
    }
    for (const auto& l : previous->listeners) {
        l->stop();
        l->join();
    }
    // A callback still being answered after this point delivers nothing, because serve_callback
    // checks this flag first.
    if (previous->signals) {
        std::lock_guard lock(previous->signals->mutex);
        previous->signals->code_channel_closed = true;
        previous->signals->changed.notify_all();
    }
}

// The ticket of the attempt that started last.
std::atomic<std::uint64_t>& latest_start() {
    static std::atomic<std::uint64_t> ticket{0};
    return ticket;
}

// What the browser wait ended with.
Result<std::string> wait_for_browser(AttemptSignals& s, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(s.mutex);
    s.changed.wait_until(lock, deadline, [&] { return s.delivered || s.code_channel_closed || s.cancelled; });
    // Reaching the deadline counts as an event on the code side. If a cancel is present too, the
    // random bit decides: with a code delivered, 1 returns the code and 0 returns the replaced
    // message.
    const bool code_side = s.delivered || s.code_channel_closed || std::chrono::steady_clock::now() >= deadline;
    bool take_code_side = code_side;
    if (code_side && s.cancelled) take_code_side = std::random_device{}() & 1;  // neither has priority
    if (!take_code_side && s.cancelled) return fail(std::string(kReplaced));
    // The delivered value may itself be an error from the identity service, which is passed on
    // unchanged.
    if (s.delivered) return *s.delivered;
    if (s.code_channel_closed) return fail("Sign in was interrupted before your browser came back.");
    return fail("Sign in timed out waiting for your browser. Try again.");
}

// Ends the outcome channel when the attempt leaves: without a value unless one was written.
struct OutcomeCloser {
    std::shared_ptr<AttemptSignals> signals;
    ~OutcomeCloser() {
        std::lock_guard lock(signals->mutex);
        signals->outcome_closed = true;
        signals->changed.notify_all();
    }
    void write(bool ok) {
        std::lock_guard lock(signals->mutex);
        // The first outcome stays; a later write only wakes the waiters again.
        if (!signals->outcome) signals->outcome = ok;
        signals->changed.notify_all();
    }
};

}  // namespace

Result<std::string> authorize_url(const VantrelDiscovery& discovery, std::string_view code_challenge,
                                  std::string_view state) {
    auto parsed = url::parse(discovery.authorization_endpoint);
    if (!parsed) return fail("Vantrel identity advertised an unusable authorize endpoint: {}", parsed.error().message);
    const std::pair<std::string_view, std::string> pairs[] = {
        {"response_type", "code"},
        {"client_id", client_id()},
        {"redirect_uri", std::string(kRedirectUri)},
        {"scope", std::string(kScope)},
        {"state", std::string(state)},
        {"code_challenge", std::string(code_challenge)},
        {"code_challenge_method", "S256"},
        {"resource", identity_origin()},
    };
    // Starts from the endpoint's own query, so "tenant=t" becomes "tenant=t&response_type=code"
    // and so on, while an endpoint without one starts at "response_type=code" with no leading "&".
    std::string query = parsed->query.value_or("");
    for (const auto& [name, value] : pairs) {
        if (!query.empty()) query += '&';
        query += form_encode(name) + "=" + form_encode(value);
    }
    parsed->query = std::move(query);
    return parsed->serialize();
}

VantrelSignInError listener_bind_error(const CallbackListener::BindError& e) {
    // A taken port is something the user can resolve, so it has its own kind and advice; other
    // errors carry the system's text.
    if (e.error == EADDRINUSE)
        return {Kind::port_busy,
                "Port 41763 is in use, so sign in could not start. Quit whatever is using it and try again."};
    return VantrelSignInError::failed(fmt::format("Could not listen on port 41763 for sign in: {}", e.text));
}

Status open_in_browser(const std::string& target) {
    process::SpawnOptions o;
    o.program = "xdg-open";
    o.args = {target};
    o.stdout_mode = process::Stream::null;
    o.stderr_mode = process::Stream::null;
    auto child = process::spawn(o);
    if (!child) return std::unexpected(child.error());
    // The result has three forms: an error of the wait itself, no value when the opener still runs
    // after five seconds, or its exit status.
    auto ended = child->wait_for(5'000ms);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) {
        // Still running (some openers stay with the browser): let it go on, and reap it later.
        std::thread([c = std::move(*child)]() mutable { (void)c.wait_for(std::chrono::hours(24)); }).detach();
        return {};
    }
    if (!(*ended)->success()) return fail("xdg-open ended with {}", (*ended)->describe());
    return {};
}

SignInOutcome start_vantrel_sign_in(const VantrelSignInRequest& request, const SignInOptions& options) {
    auto base = api_transport::validate_credentialed_api_base_url(request.api_base_url);
    if (!base) return failed(base.error().message);

    // The discovery runs before the start lock, so a newer attempt never waits for an older one's
    // request; the start ticket keeps the newest attempt the one that stays.
    const std::uint64_t ticket = ++latest_start();
    auto discovery = vantrel_discovery();
    std::unique_lock starting(sign_in_start());
    // If attempt A draws ticket 1 and B draws ticket 2 while A is still in its discovery, A leaves
    // here and does not disturb B, whichever of them gets the lock first.
    if (latest_start().load() != ticket) return failed(std::string(kReplaced));
    replace_pending_sign_in();
    // A failed discovery is reported only after the replacement, so a newer attempt ends the older
    // one even when it cannot go on itself.
    if (!discovery) return failed(discovery.error().message);
    auto verifier = pkce_verifier();
    auto state = random_hex(16);
    if (!verifier || !state) return failed("The system's random source failed.");
    // Only this digest goes through the browser. The verifier stays in this function until the
    // token request, where it proves that the same client asks.
    const sha256::Digest digest = sha256::digest(*verifier);
    const std::string challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    auto authorize = authorize_url(*discovery, challenge, *state);
    if (!authorize) return failed(authorize.error().message);
    auto issuer = url::parse(discovery->issuer);
    if (!issuer) return failed(fmt::format("Vantrel identity advertised an unusable issuer: {}", issuer.error().message));

    auto signals = std::make_shared<AttemptSignals>();
    CallbackRoute route{*issuer, *state, signals, options.browser_wait};
    std::vector<std::shared_ptr<ListenerTask>> listeners;
    auto v4 = CallbackListener::start("127.0.0.1", kCallbackPort, route);
    if (!v4) return std::unexpected(listener_bind_error(v4.error()));
    listeners.push_back(*v4);
    if (auto v6 = CallbackListener::start("::1", kCallbackPort, route)) listeners.push_back(*v6);

    const std::uint64_t id = next_sign_in_id();
    {
        PendingSlot& slot = pending_sign_in();
        std::lock_guard lock(slot.mutex);
        // The same signals serve as the cancel and as the code channel; the guard later clears
        // only the cancel.
        slot.record = PendingSignIn{id, signals, signals, listeners};
    }
    CallbackListeners guard(id);
    OutcomeCloser outcome{signals};  // ends before the guard: the outcome is out before the listeners stop
    // The attempt is registered and can be cancelled from here on. Keeping the lock longer would
    // hold up a newer attempt for the whole browser wait.
    starting.unlock();

    const auto open = options.open_url ? options.open_url(*authorize) : open_in_browser(*authorize);
    if (!open) return failed(fmt::format("Could not open your browser to sign in: {}", open.error().message));
    auto code = wait_for_browser(*signals, options.browser_wait);
    // Nothing is written on this path. OutcomeCloser closes the channel instead, and a waiting
    // callback reads that as a failure.
    if (!code) return failed(code.error().message);

    auto token = vantrel_access_token(discovery->token_endpoint, *code, *verifier);
    if (!token) {
        outcome.write(false);
        return failed(token.error().message);
    }
    // The id lets the exchange refuse to store a key once another attempt has taken the slot.
    SignInOutcome result = exchange_vantrel_access_token(*base, *token, id);
    outcome.write(result.has_value());
    return result;
}

}  // namespace quillo::desktop::vantrel_auth
