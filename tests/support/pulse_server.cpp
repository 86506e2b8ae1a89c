/*
 * Runs pulseaudio on a unix socket inside the given folder and polls it with pactl until it
 * answers; the test process's PULSE_* variables are set only then. pactl() takes the address from
 * the object instead of those variables, which is why start can use it before they exist. Stopping
 * the server and clearing the variables are separate steps, and the destructor does both.
 */
#include "support/pulse_server.h"

#include <cstdlib>
#include <thread>

namespace quillo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

process::Environment PulseServer::environment() const {
    auto env = process::Environment::scrubbed_default();
    env.set("PULSE_SERVER", address_).set("PULSE_RUNTIME_PATH", runtime_.string());
    return env;
}

Result<std::unique_ptr<PulseServer>> PulseServer::start(const fs::path& folder) {
    std::unique_ptr<PulseServer> s(new PulseServer());
    s->runtime_ = folder / "pulse-runtime";
    std::error_code ec;
    fs::create_directories(s->runtime_, ec);
    fs::create_directories(folder / "pulse-state", ec);
    const std::string socket = (s->runtime_ / "native").string();
    s->address_ = "unix:" + socket;
    // The server stays in the foreground so that the spawned pid is its own, which try_wait and
    // terminate depend on. An idle time of -1 keeps it up without clients, and -n skips the
    // default startup script, leaving the socket module as the one asked for.
    process::SpawnOptions o;
    o.program = "pulseaudio";
    // As root it needs --system=false; it warns and runs.
    o.args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--system=false", "--use-pid-file=no",
              "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
              "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket};
    o.stdout_mode = process::Stream::null;
    o.stderr_mode = process::Stream::null;
    o.env = process::Environment::scrubbed_default();
    o.env.set("PULSE_RUNTIME_PATH", s->runtime_.string()).set("PULSE_STATE_PATH", (folder / "pulse-state").string());
    s->server_ = TRY(process::spawn(o));
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (s->pactl({"info"})) {
            ::setenv("PULSE_SERVER", s->address_.c_str(), 1);
            ::setenv("PULSE_RUNTIME_PATH", s->runtime_.c_str(), 1);
            return s;
        }
        // A server that has exited will never answer, so its exit status is reported at once
        // instead of after the 10 s.
        if (auto ended = s->server_.try_wait(); ended && *ended)
            return fail("the private PulseAudio server ended at start: {}", (*ended)->describe());
        std::this_thread::sleep_for(25ms);
    }
    return fail("the private PulseAudio server did not come up");
}

// A non-zero exit becomes an error carrying pactl's own message. Just trailing newlines and spaces
// are cut, so a module index printed as "3\n" comes back as "3".
Result<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
    process::SpawnOptions o;
    o.program = "pactl";
    o.args = args;
    o.env = environment();
    process::CommunicateOptions c;
    c.time_limit = 10s;
    auto out = TRY(process::run(o, {}, c));
    if (!out.status.success()) return fail("pactl {}: {}", args.empty() ? "" : args[0], out.err);
    while (!out.out.empty() && (out.out.back() == '\n' || out.out.back() == ' ')) out.out.pop_back();
    return out.out;
}

// The check lets the destructor call this again after a test has stopped the server itself.
void PulseServer::stop() {
    if (server_.running()) (void)server_.terminate(2s);
}

PulseServer::~PulseServer() {
    stop();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_RUNTIME_PATH");
}

}  // namespace quillo::test
