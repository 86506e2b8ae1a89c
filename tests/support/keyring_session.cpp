/*
 * Brings up a session bus, starts the keyring daemon on it, and polls the bus until the secrets
 * name has an owner. Only after that does the test process's own DBUS_SESSION_BUS_ADDRESS change,
 * so a failed wait never points it at a bus without a keyring. The bus, the daemon and later
 * children all take their environment from session_env, which keeps them on one home and one
 * runtime folder.
 */
#include "support/keyring_session.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "quillo/common/fd.h"

namespace quillo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

process::Environment session_env(const fs::path& home, const std::string& bus) {
    return process::Environment::exact({{"PATH", "/usr/bin:/bin"},
                                        {"HOME", home.string()},
                                        {"XDG_DATA_HOME", (home / ".local/share").string()},
                                        {"XDG_CONFIG_HOME", (home / ".config").string()},
                                        {"XDG_CACHE_HOME", (home / ".cache").string()},
                                        {"XDG_RUNTIME_DIR", (home / "keyring-runtime").string()},
                                        {"DBUS_SESSION_BUS_ADDRESS", bus}});
}

// Asks the bus who owns the name, which does not itself start a service. A failed spawn, a
// timeout, a non-zero exit and "boolean false" all come out as false, so the caller can simply
// poll.
bool secrets_on_bus(const process::Environment& env) {
    process::SpawnOptions o;
    o.program = "/usr/bin/dbus-send";
    o.args = {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
              "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"};
    o.env = env;
    process::CommunicateOptions c;
    c.time_limit = 2'000ms;
    auto out = process::run(o, {}, c);
    return out && out->status.success() && out->out.find("boolean true") != std::string::npos;
}

}  // namespace

Result<std::unique_ptr<KeyringSession>> KeyringSession::start(const fs::path& home) {
    std::unique_ptr<KeyringSession> s(new KeyringSession());
    s->home_ = home;
    std::error_code ec;
    // The XDG rules want the runtime folder readable by its owner alone, whatever mode the umask
    // gave it.
    fs::create_directories(home / "keyring-runtime", ec);
    ::chmod((home / "keyring-runtime").c_str(), 0700);

    s->bus_ = TRY(SessionBus::start(session_env(home, "")));
    s->bus_address_ = s->bus_->address();

    const process::Environment env = session_env(home, s->bus_address_);
    process::SpawnOptions keyring;
    keyring.program = "/usr/bin/gnome-keyring-daemon";
    keyring.args = {"--foreground", "--unlock", "--components=secrets"};
    keyring.env = env;
    keyring.stdin_mode = process::Stream::pipe;
    keyring.stdout_mode = process::Stream::null;
    keyring.stderr_mode = process::Stream::null;
    s->keyring_ = TRY_CTX("gnome-keyring-daemon", process::spawn(keyring));
    // --unlock reads the login keyring's password from standard input up to its end.
    TRY(write_all(s->keyring_.stdin_pipe().get(), kKeyringTestPassword));
    s->keyring_.close_stdin();

    // The spawn returns before the daemon has claimed its name. The deadline is looked at only
    // after a failed probe, so one probe of up to 2 s can carry the wait past 10 s.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!secrets_on_bus(env)) {
        if (std::chrono::steady_clock::now() >= deadline) return fail("gnome-keyring-daemon did not start");
        std::this_thread::sleep_for(50ms);
    }
    // Copied before setenv, which may invalidate the pointer getenv gave. The flag tells an unset
    // variable from an empty one.
    if (const char* old = ::getenv("DBUS_SESSION_BUS_ADDRESS")) {
        s->had_old_bus_address_ = true;
        s->old_bus_address_ = old;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", s->bus_address_.c_str(), 1);
    return s;
}

Result<KeyringSession*> KeyringSession::shared() {
    static fs::path home = [] {
        fs::path dir = fs::temp_directory_path() / ("quillo-keyring-" + std::to_string(::getpid()));
        std::error_code ec;
        fs::create_directories(dir, ec);
        return dir;
    }();
    // Initialised once, even with several threads calling. A failure is kept too: later calls
    // return the same error without another try.
    static Result<std::unique_ptr<KeyringSession>> session = start(home);
    if (!session) return std::unexpected(session.error());
    return session->get();
}

KeyringSession::~KeyringSession() {
    (void)keyring_.terminate(2'000ms);
    bus_.reset();
    if (had_old_bus_address_) ::setenv("DBUS_SESSION_BUS_ADDRESS", old_bus_address_.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The prefix is the one shared() gives its folder; a home with another name is left to its
    // owner.
    if (home_.filename().string().starts_with("quillo-keyring-")) {
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
}

process::Environment KeyringSession::child_env() const { return session_env(home_, bus_address_); }

}  // namespace quillo::test
