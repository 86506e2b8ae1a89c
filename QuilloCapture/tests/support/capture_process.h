// The capture program run as a child of a test parent installed as "quillo-desktop" in a
// temporary application folder: the real program or the entry with scripted services.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "tests/support/helpers/capture_app.h"

namespace quillo::capture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testapp::helperProgram;

// Puts a four-byte length, highest byte first, in front of the key. A key of 300 bytes gives 0, 0,
// 1, 44 and then the key. The braces build the prefix from single characters, so zero bytes are
// kept and do not end the string.
inline std::string frame(std::string_view key) {
    auto n = static_cast<std::uint32_t>(key.size());
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           std::string(key);
}

// quillo-screenshot of the application folder `app` under its proper parent, waiting for its
// capture request on standard input.
inline process::SpawnOptions awaitingCaptureRequest(const fs::path& app, process::Environment env) {
    process::SpawnOptions spawn;
    // The parent is what gets spawned; the program under test is its first argument, followed by
    // that program's own arguments.
    spawn.program = (app / "quillo-desktop").string();
    spawn.args = {(app / "quillo-screenshot").string(), "screenshot", "--await-capture-request"};
    spawn.stdin_mode = process::Stream::pipe;
    spawn.stderr_mode = process::Stream::inherit;
    spawn.env = std::move(env);
    return spawn;
}

class CaptureProcessTest : public quillo::test::TempHomeTest {
protected:
    void SetUp() override {
        app_ = testapp::installCaptureApp(temp_home_.home() / "app");
    }

    void install(const fs::path& from, const std::string& as, const fs::path& folder = {}) {
        // An empty folder stands for app_, which SetUp has to have filled in first.
        testapp::installFile(from, folder.empty() ? app_ : folder, as);
    }
    // The entry with scripted services, under both names.
    void useFake(const nlohmann::json& script) {
        install(helperProgram("capture_fake_capture"), "quillo-capture");
        install(helperProgram("capture_fake_capture"), "quillo-screenshot");
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before a child can be started. A null script is written as an empty object.
        std::ofstream(temp_home_.home() / "script.json") << (script.is_null() ? nlohmann::json::object() : script).dump();
    }

    process::SpawnOptions throughParent(const std::string& program, std::vector<std::string> args,
                                        std::vector<std::string> parentArgs = {}) {
        process::SpawnOptions o;
        o.program = (app_ / "quillo-desktop").string();
        // The parent's own arguments come first, then the program's full path, then its arguments:
        // {"-p"}, "quillo-capture" and {"a"} give -p, <app>/quillo-capture, a.
        o.args = std::move(parentArgs);
        o.args.push_back((app_ / program).string());
        for (auto& a : args) o.args.push_back(std::move(a));
        o.stdin_mode = process::Stream::pipe;
        o.env.set("QUILLO_FAKE_SERVICES_SCRIPT", (temp_home_.home() / "script.json").string());
        // Keeps the display of the session running the tests out of the child's environment.
        o.env.unset("DISPLAY");
        return o;
    }

    process::Output run(const process::SpawnOptions& o, std::string_view input = {}) {
        process::CommunicateOptions limits;
        limits.time_limit = 20s;
        auto out = process::run(o, input, limits);
        // The message after << is evaluated only when the check fails, so error() is not touched
        // on a good result. A failure is recorded and the test goes on with an empty Output.
        EXPECT_TRUE(out.has_value()) << out.error().message;
        return out ? *out : process::Output{};
    }

    // Reads child's stdout until a line containing needle arrives (at most limit).
    static std::string readUntil(process::Child& child, std::string_view needle, std::chrono::milliseconds limit) {
        // Collects everything read so far, so a needle split over two reads is still found. The
        // result can hold text beyond the needle or, after a timeout or end of output, lack it;
        // callers have to check.
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + limit;
        int fd = child.stdout_pipe().get();
        while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Short waits let the loop look at the deadline again about every 50 ms, even when the
            // child is silent.
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Writes the credential frame, keeps standard input open (the parent's lease) and collects
    // both output streams until the program exits.
    process::Output runHolding(const process::SpawnOptions& o, const std::string& credentialFrame,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        process::Output result;
        auto child = process::spawn(o);
        EXPECT_TRUE(child.has_value());
        if (!child) return result;
        // The pipe is deliberately not closed after writing: it lives as long as child, which is
        // destroyed when this function returns.
        EXPECT_TRUE(write_all(child->stdin_pipe().get(), credentialFrame).has_value());
        (void)set_nonblocking(child->stdout_pipe().get());
        (void)set_nonblocking(child->stderr_pipe().get());
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Both streams are drained in the same loop, because a child blocked on a full pipe for
        // one would not go on to finish the other.
        bool outOpen = true, errOpen = true;
        while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
            pollfd p[2] = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
            ::poll(p, 2, 50);
            if (outOpen) {
                auto n = process::read_available(child->stdout_pipe().get(), result.out);
                // Only a successful read of zero bytes marks the end of a stream. An error or an
                // empty optional leaves it open, to be tried again until the deadline.
                if (n && *n && **n == 0) outOpen = false;
            }
            if (errOpen) {
                auto n = process::read_available(child->stderr_pipe().get(), result.err);
                if (n && *n && **n == 0) errOpen = false;
            }
        }
        // These five seconds come on top of limit, so a call with the default can take about 65
        // seconds. A child without an exit status by then fails the test and sets timed_out.
        auto status = child->wait_for(std::chrono::seconds(5));
        EXPECT_TRUE(status.has_value() && status->has_value()) << "still running";
        if (status && *status) result.status = **status;
        else result.timed_out = true;
        return result;
    }

    fs::path app_;
};

}  // namespace quillo::capture
