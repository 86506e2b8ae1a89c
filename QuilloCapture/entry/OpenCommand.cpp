/*
 * Builds an argument list for a desktop tool, runs the tool with a time limit and turns its exit
 * status into a Status. Opening runs the opener once; revealing first asks the file manager over
 * D-Bus and runs the opener on the parent folder only when that does not succeed.
 */
#include "entry/OpenCommand.h"

#include <filesystem>

#include "quillo/common/process.h"

namespace quillo::capture {

namespace {

std::string fileURI(const std::filesystem::path& path) {
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     std::string_view("-._~/!$&'()*+;=:@").find(static_cast<char>(c)) != std::string_view::npos;
        out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    return out;
}

// The tool's streams go nowhere: an application it starts must not hold our pipes open.
Result<process::ExitStatus> runTool(const std::string& program, std::vector<std::string> args,
                                    const OpenCommandTools& tools) {
    process::SpawnOptions spawn;
    spawn.program = program;
    spawn.args = std::move(args);
    spawn.stdin_mode = process::Stream::null;
    spawn.stdout_mode = process::Stream::null;
    spawn.stderr_mode = process::Stream::null;
    spawn.env = process::Environment::inherit_all();
    process::CommunicateOptions limits;
    limits.time_limit = tools.timeLimit;
    limits.drain_after_exit = std::chrono::milliseconds(0);
    auto out = TRY(process::run(spawn, {}, limits));
    // A timeout becomes a death by signal 9, so the caller sees an unsuccessful run and not a
    // start error.
    if (out.timed_out) return process::ExitStatus{process::ExitStatus::Kind::signaled, 0, 9};
    return out.status;
}

}  // namespace

Status runOpenCommand(const std::vector<std::string>& arguments, std::string_view actionName,
                      const OpenCommandTools& tools) {
    bool reveal = arguments.size() == 2 && arguments[0] == "-R";
    if (!reveal && arguments.size() != 1) return fail("Could not {}.", actionName);
    std::filesystem::path target = reveal ? arguments[1] : arguments[0];

    if (reveal) {
        // --print-reply makes dbus-send wait for the answer, so its exit status tells whether the
        // call worked.
        auto shown = runTool(tools.dbusSend,
                             {"--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                              "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                              "array:string:" + fileURI(target), "string:"},
                             tools);
        if (shown && shown->success()) return {};
        // No file manager on the bus: open the containing folder instead.
        target = target.parent_path().empty() ? std::filesystem::path("/") : target.parent_path();
    }
    // The time limit starts afresh here: with 30 s, a reveal that falls back can take about 60 s.
    auto status = runTool(tools.opener, {target.string()}, tools);
    if (!status) return fail("Could not {}: {}", actionName, status.error().message);
    if (!status->success()) return fail("Could not {}.", actionName);
    return {};
}

}  // namespace quillo::capture
