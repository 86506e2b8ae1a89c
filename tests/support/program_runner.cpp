/*
 * Finds the built programs and runs them in two ways: to completion, with both outputs collected,
 * or left running with standard error gathered into a buffer. For a running program, wait_for is
 * the one place that reads the pipe; read_for goes through it, and count and err see just what it
 * has appended so far.
 */
#include "support/program_runner.h"

#include <poll.h>
#include <stdlib.h>

#include "quillo/common/fd.h"

namespace quillo::test {
namespace fs = std::filesystem;

fs::path app_dir() {
    // An empty variable counts as unset. The order is the environment, then the folder compiled
    // in, then "app" under the current folder.
    if (const char* env = ::getenv("QUILLO_APP_DIR"); env && *env) return fs::path(env);
#ifdef QUILLO_APP_DIR
    return fs::path(QUILLO_APP_DIR);
#else
    return fs::current_path() / "app";
#endif
}

fs::path app_program(std::string_view name) { return app_dir() / name; }

// With app_dir() at /b/app this gives /b/pages-e2e-app/quillo-desktop.
fs::path pages_e2e_desktop() { return app_dir().parent_path() / "pages-e2e-app" / "quillo-desktop"; }

Result<RunResult> run_program(const fs::path& program, const RunOptions& options) {
    process::SpawnOptions spawn;
    spawn.program = program.string();
    spawn.args = options.args;
    spawn.argv0 = options.argv0;
    spawn.env = options.env;
    spawn.cwd = options.cwd;
    spawn.stdin_mode = options.stdin_bytes ? process::Stream::pipe : process::Stream::null;
    process::CommunicateOptions comm;
    comm.time_limit = options.time_limit;
    comm.kill_grace = options.kill_grace;
    auto out = TRY_CTX(program.string(), process::run(spawn, options.stdin_bytes.value_or(""), comm));
    RunResult result;
    result.status = out.status;
    result.out = std::move(out.out);
    result.err = std::move(out.err);
    result.timed_out = out.timed_out;
    return result;
}

Result<RunResult> run_app(std::string_view name, const RunOptions& options) {
    fs::path program = app_program(name);
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return fail("{} is not built.", program.string());
    return run_program(program, options);
}

Result<RunningProgram> RunningProgram::start(const fs::path& program, process::Environment env,
                                             std::vector<std::string> args) {
    process::SpawnOptions o;
    o.program = program.string();
    o.args = std::move(args);
    o.env = std::move(env);
    o.stdout_mode = process::Stream::null;
    o.stderr_mode = process::Stream::pipe;
    RunningProgram r;
    r.child_ = TRY(process::spawn(o));
    // A read on an empty pipe must return at once, or wait_for could not keep its deadline.
    TRY(set_nonblocking(r.child_.stderr_pipe().get()));
    return r;
}

// pred is tested before the clock, so text already buffered satisfies even a limit of zero.
// Silence is waited out in slices of at most 200 ms: a limit of 500 polls for about 200, 200 and
// 100.
bool RunningProgram::wait_for(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(err_)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{child_.stderr_pipe().get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200)));
        auto got = process::read_available(child_.stderr_pipe().get(), err_);
        // An empty optional is neither case: nothing was there yet, and the loop goes on.
        if (!got || (*got && **got == 0)) return pred(err_);  // end of file or a broken pipe
    }
    return true;
}

// The predicate never holds, so the limit ends the wait, or the end of the stream if that comes
// sooner.
void RunningProgram::read_for(std::chrono::milliseconds limit) {
    (void)wait_for([](const std::string&) { return false; }, limit);
}

std::size_t RunningProgram::count(std::string_view needle) const {
    std::size_t n = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t pos = err_.find(needle); pos != std::string::npos; pos = err_.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace quillo::test
