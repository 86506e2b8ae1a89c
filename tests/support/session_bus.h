// A private D-Bus session bus for tests: dbus-daemon started (and stopped) by its pid, with the
// address it printed.
#pragma once

#include <memory>
#include <string>

#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::test {

class SessionBus {
public:
    // The daemon runs with env (its HOME and XDG folders).
    static Result<std::unique_ptr<SessionBus>> start(process::Environment env);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::string& address() const { return address_; }

private:
    SessionBus() = default;
    process::Child daemon_;
    std::string address_;
};

}  // namespace quillo::test
