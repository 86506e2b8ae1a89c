// Desktop credentials: the access key lives only in the Secret Service, the pages hold a
// "native-v1:" reference to it. Also the credential frame handed to a capture program on its
// standard input, whose pipe stays open as a lease until the program is done or the user signs out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "account/secret_store.h"
#include "quillo/common/fd.h"
#include "quillo/common/guarded.h"
#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::desktop::desktop_credentials {

inline constexpr std::string_view kReferencePrefix = "native-v1:";

inline constexpr std::string_view kRevoked = "Desktop sign-in has ended. Sign in again.";
inline constexpr std::string_view kLockFailed = "Desktop credential lock failed.";
inline constexpr std::string_view kUnavailable = "Desktop sign-in is unavailable in the keyring. Sign in again.";

// At least 10 bytes, the first being "native-v1:".
bool is_reference(std::string_view text);
// "native-v1:" and the SHA-256 of the key's bytes in lower-case hexadecimal.
std::string reference_of(std::string_view key);
// The hex SHA-256 of the key with white space trimmed at both ends: what upload jobs keep of the
// account that made them.
std::string fingerprint(std::string_view key);
// The store's service attribute: the application identifier and ".credentials.v1".
std::string service_name();

class Credentials;

// A holder's handle on one open credential pipe. Releasing it (its destructor) closes the pipe
// unless a sign-out closed it first.
class HelperCredentialLease {
public:
    HelperCredentialLease() = default;
    HelperCredentialLease(HelperCredentialLease&& other) noexcept;
    HelperCredentialLease& operator=(HelperCredentialLease&& other) noexcept;
    HelperCredentialLease(const HelperCredentialLease&) = delete;
    HelperCredentialLease& operator=(const HelperCredentialLease&) = delete;
    ~HelperCredentialLease();

    std::uint64_t id() const { return id_; }

private:
    friend class Credentials;
    HelperCredentialLease(std::weak_ptr<Credentials> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    void release() noexcept;
    std::weak_ptr<Credentials> owner_;
    std::uint64_t id_ = 0;
};

// One process's credential state over one secret store. The free functions below use the
// process-wide instance over the Secret Service.
class Credentials : public std::enable_shared_from_this<Credentials> {
public:
    static std::shared_ptr<Credentials> create(std::shared_ptr<secret_store::SecretStore> store);

    Result<std::string> store_credential(std::string_view key, bool from_sign_in);
    Result<std::optional<std::string>> resolve(std::optional<std::string_view> credential);
    // Writes the frame to the child's standard input and keeps the pipe as a lease.
    Result<HelperCredentialLease> authorize_helper(process::Child& child, std::optional<std::string_view> key);
    Status clear(std::string_view reference);
    Result<std::string> migrate(std::string_view access_key);

    // The number of open leases (tests).
    std::size_t lease_count();
    void poison_for_test() { state_.poison_for_test(); }

private:
    friend class HelperCredentialLease;
    struct State {
        std::set<std::string> revoked_references;
        std::map<std::uint64_t, std::pair<std::string, UniqueFd>> helper_leases;
        std::uint64_t lease_counter = 0;
    };
    explicit Credentials(std::shared_ptr<secret_store::SecretStore> store)
        : store_(std::move(store)), state_(std::string(kLockFailed)) {}
    void release(std::uint64_t id) noexcept;

    std::shared_ptr<secret_store::SecretStore> store_;
    Guarded<State> state_;
};

// The process-wide credentials over the Secret Service.
Credentials& process_credentials();

Result<std::string> store_credential(std::string_view key, bool from_sign_in);
Result<std::optional<std::string>> resolve(std::optional<std::string_view> credential);
Result<HelperCredentialLease> authorize_helper(process::Child& child, std::optional<std::string_view> key);
// The commands' bodies.
Status clear_desktop_credential(std::string_view credential_reference);
Result<std::string> migrate_desktop_credential(std::string_view access_key);

}  // namespace quillo::desktop::desktop_credentials
