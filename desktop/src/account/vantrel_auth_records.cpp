/*
 * Holds the building blocks of a sign-in attempt: build-time settings, JSON for the outcome, the
 * decoder of the page's request, and random values. The start mutex, id counter and pending slot
 * are function-local statics, so callers throughout the process share one of each. An attempt is
 * told apart by its id, which late-finishing code compares with the slot's record.
 */
#include "account/vantrel_auth_records.h"

#include <sys/random.h>

#include <cerrno>

#include "quillo/build_settings.h"
#include "quillo/common/base64.h"
#include "quillo/common/ids.h"

namespace quillo::desktop::vantrel_auth {

namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop resumes
// after the bytes already filled until n is reached.
Result<std::string> random_bytes(std::size_t n) {
    std::string out(n, '\0');
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::getrandom(out.data() + done, n - done, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return fail("The system's random source failed.");
        done += static_cast<std::size_t>(got);
    }
    return out;
}

}  // namespace

std::string identity_origin() { return std::string(build_settings::identity_origin); }
std::string client_id() { return std::string(build_settings::identity_client_id); }

nlohmann::ordered_json to_json(const VantrelSignInResult& r) {
    nlohmann::ordered_json out;
    out["credentialReference"] = r.credential_reference;
    out["authenticated"] = r.authenticated;
    out["organizationId"] = r.organization_id;
    out["source"] = r.source;
    // Wraps the user in a throwaway check result so that access_control's serializer defines the
    // user's JSON form here too.
    out["user"] = access_control::to_json(access_control::AccessCheckResult{true, "", "", r.user})["user"];
    return out;
}

nlohmann::ordered_json to_json(const VantrelSignInError& e) {
    // Indexed by the enum's value, so the order must follow Kind: port_busy is 0,
    // web_sign_in_required 1, failed 2.
    static constexpr const char* kKinds[] = {"portBusy", "webSignInRequired", "failed"};
    nlohmann::ordered_json out;
    out["kind"] = kKinds[static_cast<int>(e.kind)];
    out["message"] = e.message;
    return out;
}

std::mutex& sign_in_start() {
    static std::mutex m;
    return m;
}

std::uint64_t next_sign_in_id() {
    // Starting at 1 keeps 0, the default id of a PendingSignIn, from being handed out.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

PendingSlot& pending_sign_in() {
    static PendingSlot slot;
    return slot;
}

std::string base64url(std::string_view bytes) {
    std::string b = base64::encode(bytes);
    while (b.ends_with('=')) b.pop_back();
    for (char& c : b) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return b;
}

// 32 bytes encode to 44 base64 characters, the last one a '=' that base64url strips, leaving 43.
Result<std::string> pkce_verifier() { return base64url(TRY(random_bytes(32))); }

Result<std::string> random_hex(std::size_t n) { return ids::random_hex(n); }

}  // namespace quillo::desktop::vantrel_auth

quillo::Result<quillo::desktop::vantrel_auth::VantrelSignInRequest>
quillo::json::Decode<quillo::desktop::vantrel_auth::VantrelSignInRequest>::read(const quillo::json::Value& v) {
    auto o = TRY(v.object("struct VantrelSignInRequest"));
    return quillo::desktop::vantrel_auth::VantrelSignInRequest{TRY(o.required<std::string>("apiBaseUrl"))};
}
