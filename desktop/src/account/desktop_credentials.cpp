/*
 * Turns an access key into a reference, the hash-based name under which the secret store keeps the
 * key, and turns the reference back into the key on demand. Storing, resolving, clearing and
 * handing a key to a capture program each run under one state lock, so a sign-out cannot slip in
 * between the revocation check and the use of the key. Clearing puts the reference in the revoked
 * set, and a later sign-in that saves the same key takes it out again. Open pipes sit in a map by
 * number; a lease object holds only its number and a weak pointer to the state.
 */
#include "account/desktop_credentials.h"

#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "account/api_transport.h"
#include "quillo/build_settings.h"
#include "quillo/common/paths.h"
#include "quillo/common/sha256.h"
#include "quillo/common/signals.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::desktop_credentials {

namespace {

// Uses explicit_bzero because a plain memset before the string is freed may be optimised away. The
// string keeps its length, now filled with zero bytes.
void wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}

}  // namespace

bool is_reference(std::string_view text) { return text.size() >= 10 && text.starts_with(kReferencePrefix); }

// Equal keys give equal references, so saving a key twice addresses one store entry, and a raw key
// can be checked against the revoked set by hashing it.
std::string reference_of(std::string_view key) { return fmt::format("{}{}", kReferencePrefix, sha256::hex(key)); }

std::string fingerprint(std::string_view key) { return sha256::hex(paths::trim_white_space(key)); }

std::string service_name() { return fmt::format("{}.credentials.v1", build_settings::app_identifier); }

// ---- leases ----

HelperCredentialLease::HelperCredentialLease(HelperCredentialLease&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

HelperCredentialLease& HelperCredentialLease::operator=(HelperCredentialLease&& other) noexcept {
    if (this != &other) {
        // The lease already held goes first; overwriting its number would leave that pipe open in
        // the map with no handle to close it. The self-move test keeps an object from releasing
        // its own lease here.
        release();
        owner_ = std::move(other.owner_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

HelperCredentialLease::~HelperCredentialLease() { release(); }

void HelperCredentialLease::release() noexcept {
    // Zero means no lease: the counter is raised before each use, so the first real number is 1.
    // Moved-from leases are set to zero and release nothing.
    if (id_ == 0) return;
    if (auto owner = owner_.lock()) owner->release(id_);
    id_ = 0;
}

// ---- the credential state ----

std::shared_ptr<Credentials> Credentials::create(std::shared_ptr<secret_store::SecretStore> store) {
    return std::shared_ptr<Credentials>(new Credentials(std::move(store)));
}

void Credentials::release(std::uint64_t id) noexcept {
    // An unusable lock leaves the pipe open until the process ends.
    (void)state_.with([id](State& s) { s.helper_leases.erase(id); });
}

std::size_t Credentials::lease_count() {
    return state_.with([](State& s) { return s.helper_leases.size(); }).value_or(0);
}

Result<std::string> Credentials::store_credential(std::string_view key_text, bool from_sign_in) {
    std::optional<std::string> key = TRY(api_transport::validate_raw_access_key(key_text));
    if (!key) return fail("Desktop credential is empty.");
    if (is_reference(*key)) {
        wipe(*key);
        return fail("Expected a desktop credential, not a credential reference.");
    }
    std::string reference = reference_of(*key);
    auto stored = state_.with([&](State& s) -> Result<std::string> {
        // After a sign-out only a fresh sign-in may save the same key again; a migration of an old
        // copy is refused.
        if (!from_sign_in && s.revoked_references.contains(reference)) return fail(std::string(kRevoked));
        if (auto saved = store_->store(service_name(), reference, *key); !saved)
            return fail("Could not save desktop sign-in to the keyring: {}", saved.error().message);
        // The revocation is lifted only once the store has accepted the key, so a failed save
        // leaves it revoked.
        s.revoked_references.erase(reference);
        return reference;
    });
    // The result is held in a variable so that this copy of the key is wiped on success and on
    // failure alike.
    wipe(*key);
    return stored;
}

Result<std::optional<std::string>> Credentials::resolve(std::optional<std::string_view> credential) {
    std::optional<std::string> input = TRY(api_transport::validate_raw_access_key(credential));
    if (!input) return std::optional<std::string>();
    return state_.with([&](State& s) -> Result<std::optional<std::string>> {
        const bool reference = is_reference(*input);
        // A raw key is hashed for the check, so signing out by reference also stops callers that
        // still hold the key itself.
        const std::string checked = reference ? *input : reference_of(*input);
        if (s.revoked_references.contains(checked)) return fail(std::string(kRevoked));
        if (!reference) return std::move(input);
        auto found = store_->lookup(service_name(), checked);
        // A failed lookup and a missing entry give the same message.
        if (!found || !*found) return fail(std::string(kUnavailable));
        std::string data = std::move(**found);
        if (!utf8::is_valid(data)) {
            wipe(data);
            return fail("Desktop credential is invalid.");
        }
        auto key = api_transport::validate_raw_access_key(data);
        // The validated key is a copy of its own, so the bytes read from the store can be wiped
        // whether or not validation passed.
        wipe(data);
        return key;
    });
}

// The frame is a four-byte length, highest byte first, then the key: a 40-byte key is preceded by
// 00 00 00 28, and no key sends four zero bytes alone. The pipe then stays open as the lease.
Result<HelperCredentialLease> Credentials::authorize_helper(process::Child& child,
                                                            std::optional<std::string_view> key) {
    auto id = state_.with([&](State& s) -> Result<std::uint64_t> {
        std::string reference = reference_of(key.value_or(""));
        if (s.revoked_references.contains(reference)) return fail(std::string(kRevoked));
        if (!child.stdin_pipe()) return fail("Capture helper credential pipe is missing.");
        // Ownership leaves the child object, so the pipe's life is now tied to the map entry, or
        // to this scope if a write fails.
        UniqueFd pipe = std::move(child.stdin_pipe());
        const std::uint32_t n = static_cast<std::uint32_t>(key ? key->size() : 0);
        const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                                static_cast<char>(n)};
        if (api_transport::write_to_child(pipe.get(), std::string_view(header, 4)) != 0 ||
            (key && api_transport::write_to_child(pipe.get(), *key) != 0))
            return fail("Could not authorize the capture helper.");  // the pipe closes here
        s.lease_counter += 1;
        // The reference is kept beside the pipe so that clear can find each lease opened with that
        // key.
        s.helper_leases.emplace(s.lease_counter, std::make_pair(std::move(reference), std::move(pipe)));
        return s.lease_counter;
    });
    if (!id) return std::unexpected(id.error());
    return HelperCredentialLease(weak_from_this(), *id);
}

Status Credentials::clear(std::string_view reference) {
    if (!is_reference(reference)) return fail("Desktop credential reference is invalid.");
    return state_.with([&](State& s) -> Status {
        const std::string ref(reference);
        // Revoking and closing come before the keyring removal, so they hold even when that
        // removal fails.
        s.revoked_references.insert(ref);
        // Closing a pipe ends the capture program that was given this key.
        std::erase_if(s.helper_leases, [&](const auto& entry) { return entry.second.first == ref; });
        if (auto removed = store_->remove(service_name(), ref); !removed)
            return fail("Could not remove desktop sign-in from the keyring: {}", removed.error().message);
        return {};
    });
}

Result<std::string> Credentials::migrate(std::string_view access_key) {
    if (is_reference(access_key)) {
        // A reference is resolved only to prove that it still works; the key is wiped and the
        // reference returned unchanged.
        auto resolved = resolve(access_key);
        if (!resolved) return std::unexpected(resolved.error());
        if (*resolved) wipe(**resolved);
        return std::string(access_key);
    }
    return store_credential(access_key, false);
}

// ---- the process-wide instance ----

Credentials& process_credentials() {
    // Held by a shared_ptr because authorize_helper calls weak_from_this, which needs a shared
    // owner to give leases a usable pointer.
    static const std::shared_ptr<Credentials> instance =
        Credentials::create(std::make_shared<secret_store::LibsecretStore>());
    return *instance;
}

Result<std::string> store_credential(std::string_view key, bool from_sign_in) {
    return process_credentials().store_credential(key, from_sign_in);
}
Result<std::optional<std::string>> resolve(std::optional<std::string_view> credential) {
    return process_credentials().resolve(credential);
}
Result<HelperCredentialLease> authorize_helper(process::Child& child, std::optional<std::string_view> key) {
    return process_credentials().authorize_helper(child, key);
}
Status clear_desktop_credential(std::string_view credential_reference) {
    return process_credentials().clear(credential_reference);
}
Result<std::string> migrate_desktop_credential(std::string_view access_key) {
    return process_credentials().migrate(access_key);
}

}  // namespace quillo::desktop::desktop_credentials
