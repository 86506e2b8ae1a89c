// The user's credential store: the Secret Service through libsecret, one item per desktop
// credential (attributes "service" and "account", the key's bytes as the secret). There is no
// fallback: without a Secret Service nothing is stored.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::desktop::secret_store {

// A store call may wait on an unlock prompt; it is cancelled after this long.
inline constexpr std::chrono::milliseconds kCallLimit{30'000};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Adds the item or replaces its secret. Errors carry the store's own message.
    virtual Status store(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // The secret's bytes; none when there is no such item.
    virtual Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) = 0;
    // Removes the item; a missing item is no error.
    virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// The session's Secret Service; every call is cancelled once `limit` has passed.
class LibsecretStore final : public SecretStore {
public:
    explicit LibsecretStore(std::chrono::milliseconds limit = kCallLimit) : limit_(limit) {}
    Status store(std::string_view service, std::string_view account, std::string_view secret) override;
    Result<std::optional<std::string>> lookup(std::string_view service, std::string_view account) override;
    Status remove(std::string_view service, std::string_view account) override;

private:
    std::chrono::milliseconds limit_;
};

}  // namespace quillo::desktop::secret_store
