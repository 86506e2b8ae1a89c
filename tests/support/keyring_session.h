// A private Secret Service for tests: a D-Bus session bus and gnome-keyring-daemon, both started
// (and stopped) by pid, the login keyring created and unlocked with a known password. The test
// process's DBUS_SESSION_BUS_ADDRESS points at that bus while the session lives.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "support/session_bus.h"

namespace quillo::test {

inline constexpr std::string_view kKeyringTestPassword = "quillo-test-keyring";

class KeyringSession {
public:
    // Starts the bus and the keyring daemon with HOME and XDG folders under `home` (a TempHome).
    static Result<std::unique_ptr<KeyringSession>> start(const std::filesystem::path& home);
    // One session for the whole test process, started on first use (the Secret Service client
    // keeps its bus connection for the life of the process).
    static Result<KeyringSession*> shared();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    const std::string& bus_address() const { return bus_address_; }
    // An environment for children (secret-tool) that reach this session.
    process::Environment child_env() const;

private:
    KeyringSession() = default;
    std::filesystem::path home_;
    std::string bus_address_;
    std::string old_bus_address_;
    bool had_old_bus_address_ = false;
    std::unique_ptr<SessionBus> bus_;
    process::Child keyring_;
};

}  // namespace quillo::test
