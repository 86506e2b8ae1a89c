// The shipped capture program recording as the desktop program runs it: installed beside a test
// parent named quillo-desktop in an application folder, given its (empty) credential frame, its
// output read as it comes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "support/program_runner.h"
#include "support/virtual_display.h"
#include "tests/support/helpers/capture_app.h"
#include "tests/support/x11_fixtures.h"

namespace quillo::capture::recordingtest {

namespace fs = std::filesystem;

// A private X server (not the process's DISPLAY), with openbox when asked.
inline Result<std::unique_ptr<quillo::test::VirtualDisplay>> startDisplay(int width, int height, bool windowManager) {
    quillo::test::VirtualDisplayOptions options;
    options.width = width;
    options.height = height;
    options.window_manager = windowManager;
    options.set_display_env = false;
    return quillo::test::VirtualDisplay::start(options);
}

// An application folder with the test parent and the built capture program.
inline fs::path installApp(const fs::path& folder) { return testapp::installCaptureApp(folder, {"quillo-capture"}); }

class RecordingProcess {
public:
    // Starts `quillo-desktop quillo-capture record <args>` from app with env, and writes the
    // empty credential frame; standard input stays open until finish().
    static Result<std::unique_ptr<RecordingProcess>> start(const fs::path& app, std::vector<std::string> args,
                                                           process::Environment env) {
        process::SpawnOptions o;
        o.program = (app / "quillo-desktop").string();
        o.args = {(app / "quillo-capture").string(), "record"};
        for (auto& a : args) o.args.push_back(std::move(a));
        o.stdin_mode = process::Stream::pipe;
        o.env = std::move(env);
        std::unique_ptr<RecordingProcess> p(new RecordingProcess());
        p->child_ = TRY(process::spawn(o));
        TRY(write_all(p->child_.stdin_pipe().get(), std::string(4, '\0')));
        p->errReader_ = std::thread([raw = p.get()] { raw->drainErr(); });
        return p;
    }
    // Closing the credential pipe ends the capture program at once; the parent is killed.
    ~RecordingProcess() {
        child_.close_stdin();
        (void)child_.kill();
        if (errReader_.joinable()) errReader_.join();
    }

    // Reads standard output until a line holding needle arrived; false at the limit or the end.
    bool waitFor(std::string_view needle, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out_.find(needle) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !readSome(50)) return out_.find(needle) != std::string::npos;
        }
        return true;
    }

    // Waits for the exit (killing at the limit) and reads everything left; the exit code, or -1.
    int finish(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (readSome(50) && std::chrono::steady_clock::now() < deadline) {
        }
        auto status = child_.wait_for(std::max<std::chrono::milliseconds>(
            std::chrono::milliseconds(100),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())));
        child_.close_stdin();
        if (!status || !*status) {
            (void)child_.kill();
            return -1;
        }
        if (errReader_.joinable()) errReader_.join();
        return (*status)->exited() ? (*status)->code : -1;
    }

    const std::string& out() const { return out_; }
    std::string err() {
        std::lock_guard lock(errMutex_);
        return err_;
    }
    // The lifecycle lines seen so far, in order.
    std::vector<nlohmann::json> lifecycle() const {
        std::vector<nlohmann::json> lines;
        std::istringstream in(out_);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("{\"")) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> k;
        for (const auto& j : lifecycle()) k.push_back(j.value("kind", std::string()));
        return k;
    }

private:
    RecordingProcess() = default;

    // One read of standard output (waiting at most ms); false at its end.
    bool readSome(int ms) {
        pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return true;
        char buf[8192];
        ssize_t n = ::read(child_.stdout_pipe().get(), buf, sizeof buf);
        if (n <= 0) return false;
        out_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    void drainErr() {
        char buf[4096];
        for (;;) {
            ssize_t n = ::read(child_.stderr_pipe().get(), buf, sizeof buf);
            if (n <= 0) return;
            std::lock_guard lock(errMutex_);
            err_.append(buf, static_cast<std::size_t>(n));
        }
    }

    process::Child child_;
    std::string out_;
    std::mutex errMutex_;
    std::string err_;
    std::thread errReader_;
};

}  // namespace quillo::capture::recordingtest
