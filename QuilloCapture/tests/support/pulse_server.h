// A private PulseAudio server for tests, run as the test's own child (found by its process id and
// stopped in teardown), with null sinks: "speakers" is the default output (system audio is its
// monitor) and "desk" stands in for the microphone (its monitor is the default source).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillo/common/clock.h"
#include "tests/support/media_fixtures.h"

extern char** environ;

namespace quillo::capture::pulsetest {

using namespace std::chrono_literals;
using mediatest::TempDir;
namespace fs = std::filesystem;

// An idle null sink finishes its current long block (up to 2 s) before it follows a new
// stream's latency; the tones are played once the flow has begun.
inline constexpr auto kFlowStart = 2200ms;

inline std::int64_t nowNs() { return mono_ns(std::chrono::steady_clock::now()); }

inline pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

inline int runWait(const std::vector<std::string>& argv) {
    pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string capture(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The server runs as the test's own child, found by its process id and stopped in teardown.
// As root it needs --system=false; it warns and runs.
class PulseServer : public ::testing::Test {
public:
    void SetUp() override {
        if (capture("command -v pulseaudio").empty()) GTEST_SKIP() << "pulseaudio is not installed";
        runtime_ = dir_.path / "runtime";
        fs::create_directories(runtime_);
        fs::create_directories(dir_.path / "home");
        const std::string socket = (runtime_ / "native").string();
        ::setenv("HOME", (dir_.path / "home").c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", runtime_.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
        ::setenv("PULSE_STATE_PATH", (dir_.path / "state").c_str(), 1);
        pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--system=false",
                      "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr", "--log-level=error",
                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                      "--load=module-null-sink sink_name=speakers rate=48000 channels=2 "
                      "sink_properties=device.description=Speakers"});
        ASSERT_GT(pid_, 0);
        bool up = false;
        for (int i = 0; i < 200 && !up; ++i) {
            up = runWait({"pactl", "info"}) == 0;
            if (!up) std::this_thread::sleep_for(25ms);
        }
        ASSERT_TRUE(up) << "the private PulseAudio server did not come up";
        deskModule_ = capture("pactl load-module module-null-sink sink_name=desk rate=44100 channels=1 "
                              "sink_properties=device.description=Desk");
        ASSERT_FALSE(deskModule_.empty());
        ASSERT_EQ(runWait({"pactl", "set-default-sink", "speakers"}), 0);
        ASSERT_EQ(runWait({"pactl", "set-default-source", "desk.monitor"}), 0);
    }

    void TearDown() override {
        for (pid_t p : players_) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::unsetenv("PULSE_SERVER");
        ::unsetenv("PULSE_RUNTIME_PATH");
    }

    // Plays a sine of hz at amp for seconds into a sink, from a raw float file; returns at once.
    void play(const std::string& sink, double hz, double amp, double seconds, int rate, int channels) {
        const fs::path file = dir_.path / fmt::format("tone-{}-{}.raw", sink, hz);
        std::ofstream out(file, std::ios::binary);
        const auto frames = static_cast<std::int64_t>(seconds * rate);
        for (std::int64_t i = 0; i < frames; ++i) {
            float v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
            for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
        out.close();
        pid_t p = spawn({"paplay", "--raw", "--format=float32le", fmt::format("--rate={}", rate),
                         fmt::format("--channels={}", channels), "-d", sink, file.string()});
        ASSERT_GT(p, 0);
        players_.push_back(p);
    }

    TempDir dir_;
    fs::path runtime_;
    pid_t pid_ = -1;
    std::string deskModule_;
    std::vector<pid_t> players_;
};

// Goertzel power of one frequency, as an amplitude of a sine.
inline double toneLevel(const std::vector<float>& x, double hz, int rate) {
    if (x.empty()) return 0;
    const double w = 2 * std::numbers::pi * hz / rate;
    const double k = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        double s = v + k * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return 2 * std::sqrt(std::max(0.0, power)) / static_cast<double>(x.size());
}

}  // namespace quillo::capture::pulsetest
