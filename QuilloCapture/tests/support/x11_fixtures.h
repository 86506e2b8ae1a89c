// Fixture windows for the tests that run against a private X server: each is a
// capture_pattern_window child that paints known colours and ends when its input closes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::capture::x11test {

// The test helper programs are built beside the test program.
inline std::filesystem::path helperProgram(const std::string& name) {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

struct PatternWindow {
    process::Child child;
    std::uint32_t id = 0;
};

// Opens a pattern window (arguments as capture_pattern_window takes them) and waits until it
// is mapped and painted. env: the child's environment (DISPLAY), the scrubbed default when unset.
inline Result<PatternWindow> openPattern(const std::vector<std::string>& args,
                                         std::optional<process::Environment> env = std::nullopt) {
    process::SpawnOptions spawn;
    spawn.program = helperProgram("capture_pattern_window").string();
    spawn.args = args;
    spawn.stdin_mode = process::Stream::pipe;
    spawn.stderr_mode = process::Stream::inherit;
    if (env) spawn.env = *env;
    PatternWindow w;
    w.child = TRY(process::spawn(spawn));
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.find('\n') == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return fail("The pattern window did not appear.");
        pollfd pfd{w.child.stdout_pipe().get(), POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[64];
        ssize_t n = ::read(w.child.stdout_pipe().get(), buf, sizeof buf);
        if (n == 0) return fail("The pattern window exited.");
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    w.id = static_cast<std::uint32_t>(std::stoul(out));
    return w;
}

}  // namespace quillo::capture::x11test
