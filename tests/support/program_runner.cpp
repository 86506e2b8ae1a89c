#include "support/program_runner.h"

#include <stdlib.h>

namespace quillo::test {
namespace fs = std::filesystem;

fs::path app_dir() {
    if (const char* env = ::getenv("QUILLO_APP_DIR"); env && *env) return fs::path(env);
#ifdef QUILLO_APP_DIR
    return fs::path(QUILLO_APP_DIR);
#else
    return fs::current_path() / "app";
#endif
}

fs::path app_program(std::string_view name) { return app_dir() / name; }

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

}  // namespace quillo::test
