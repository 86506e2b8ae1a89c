// Runs the built programs (or any program) as children for tests: arguments, standard input,
// environment and a time limit in; exit status and both output streams out.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/process.h"
#include "quillo/common/result.h"

namespace quillo::test {

struct RunOptions {
    std::vector<std::string> args;
    // Bytes for standard input; std::nullopt connects it to /dev/null.
    std::optional<std::string> stdin_bytes;
    // The scrubbed default keeps HOME, the XDG folders and DISPLAY, so TempHome and VirtualDisplay
    // reach the child.
    process::Environment env = process::Environment::scrubbed_default();
    // When it passes: SIGTERM, then SIGKILL after kill_grace.
    std::chrono::milliseconds time_limit{30'000};
    std::chrono::milliseconds kill_grace{2'000};
    std::optional<std::filesystem::path> cwd;
    std::optional<std::string> argv0;
};

struct RunResult {
    process::ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;

    // The exit code, or -1 when a signal ended the program.
    int exit_code() const { return status.exited() ? status.code : -1; }
};

// The application folder of this build: $QUILLO_APP_DIR when set (CTest sets it), else the folder
// the support library was built for.
std::filesystem::path app_dir();
// app_dir() / name, e.g. app_program("quillo-capture").
std::filesystem::path app_program(std::string_view name);
// The desktop program with the end-to-end variant of the pages, in its folder beside app_dir().
std::filesystem::path pages_e2e_desktop();

// Runs a program to completion (killed and reaped once the time limit passes; timed_out tells).
// Fails only when the program cannot be started.
Result<RunResult> run_program(const std::filesystem::path& program, const RunOptions& options = {});
// run_program(app_program(name), options), with a clear error when that program is not built.
Result<RunResult> run_app(std::string_view name, const RunOptions& options = {});

// A program left running, its standard error read as it comes (standard output goes nowhere).
class RunningProgram {
public:
    static Result<RunningProgram> start(const std::filesystem::path& program, process::Environment env,
                                        std::vector<std::string> args = {});

    // Reads standard error until pred holds on all of it so far, the stream ends, or the limit
    // passes; answers pred's last answer.
    bool wait_for(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit);
    // Reads for the whole of limit (to see that something does not happen).
    void read_for(std::chrono::milliseconds limit);
    // How often needle occurs in standard error so far.
    std::size_t count(std::string_view needle) const;

    const std::string& err() const { return err_; }
    process::Child& child() { return child_; }

private:
    process::Child child_;
    std::string err_;
};

}  // namespace quillo::test
