// A private PulseAudio server for tests, started and stopped by its process id, reached through
// PULSE_SERVER (set while the object lives) and driven with pactl.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::test {

class PulseServer {
public:
    // Starts the server with no modules but its socket; fails when it is not answering within
    // the limit (or pulseaudio is missing).
    static Result<std::unique_ptr<PulseServer>> start(const std::filesystem::path& folder);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // pactl with these arguments against this server; its standard output, trimmed.
    Result<std::string> pactl(const std::vector<std::string>& args) const;
    // Stops the server (the variables stay set: clients then find nobody there).
    void stop();
    pid_t pid() const { return server_.pid(); }

private:
    PulseServer() = default;
    process::Environment environment() const;

    process::Child server_;
    std::string address_;
    std::filesystem::path runtime_;
};

}  // namespace quillo::test
