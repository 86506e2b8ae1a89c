// Takes for the zoom bridge's tests: one short recording made by the real capture program on the
// shared virtual display (recorded once per test program), copied into the test's own HOME.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillo/common/fd.h"
#include "quillo/common/paths.h"
#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "recording/recording_storage.h"
#include "support/program_runner.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop::zoom::testing {

namespace fs = std::filesystem;

inline constexpr const char* kTakeId = "rec_aaaaaaaaaaaaaaaa";
// The root colour the end-to-end takes record (the screen behind their region).
inline constexpr const char* kRoot = "#3a66c4";

// What ffprobe says of the first video stream (the entries' values, one a line, without the last
// newline); empty when it fails.
inline std::string probe_video(const fs::path& media, const std::string& entries) {
    using namespace std::chrono_literals;
    auto r = test::run_program("/usr/bin/ffprobe", {.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", entries,
                                                             "-of", "default=noprint_wrappers=1:nokey=1", media.string()},
                                                    .time_limit = 60s});
    if (!r || r->exit_code() != 0) return {};
    std::string out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// One number ffprobe gives of the first video stream; -1 when it fails.
inline double probe_video_number(const fs::path& media, const std::string& entry) {
    const std::string out = probe_video(media, entry);
    return out.empty() ? -1 : std::atof(out.c_str());
}

#ifdef QUILLO_CAPTURE_TEST_PARENT
// The real capture program run by the tests' stand-in parent from a folder of its own under base,
// with a HOME there too; standard input gets an empty credential frame (no key: nothing is
// uploaded) and stays open while it records.
inline Result<process::Child> start_capture(const test::VirtualDisplay& display, const fs::path& base,
                                            std::vector<std::string> args, process::Stream stdout_mode) {
    const fs::path app = base / "app", home = base / "home";
    fs::create_directories(app);
    fs::create_directories(home / "runtime");
    fs::permissions(home / "runtime", fs::perms::owner_all);
    auto install = [&](const fs::path& from, const char* as) {
        fs::copy_file(from, app / as, fs::copy_options::overwrite_existing);
        fs::permissions(app / as, fs::perms::owner_all);
    };
    // The capture program answers only a "quillo-desktop" of its own folder.
    install(QUILLO_CAPTURE_TEST_PARENT, "quillo-desktop");
    install(test::app_program("quillo-capture"), "quillo-capture");
    install(test::app_program("quillo-capture-media.so"), "quillo-capture-media.so");
    process::SpawnOptions o;
    o.program = (app / "quillo-desktop").string();
    o.args = {(app / "quillo-capture").string()};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = display.child_environment();
    o.env.set("HOME", home.string()).set("XDG_RUNTIME_DIR", (home / "runtime").string());
    // A test's private sound server, for takes with system audio.
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH"})
        if (const char* value = std::getenv(name)) o.env.set(name, value);
    o.stdin_mode = process::Stream::pipe;
    o.stdout_mode = stdout_mode;
    o.stderr_mode = process::Stream::pipe;
    auto child = TRY(process::spawn(o));
    TRY(write_all(child.stdin_pipe().get(), std::string_view("\0\0\0\0", 4)));
    return child;
}

// Waits for the capture program to end on its own; its failure with what it wrote on stderr.
inline Status finish_capture(process::Child& child) {
    auto ended = TRY(child.wait_for(std::chrono::seconds(90)));
    std::string err;
    (void)process::read_available(child.stderr_pipe().get(), err);
    if (!ended || !ended->success())
        return fail("recording failed ({}): {}", ended ? ended->describe() : "still running", err.substr(0, 2000));
    return {};
}
#endif

// On a screen of root_colour: records three seconds of a 320 x 240 region away from the panels while xdotool moves the
// pointer and clicks twice.
inline Result<fs::path> record_take_with_clicks(test::VirtualDisplay& display, const fs::path& base,
                                               const std::string& root_colour) {
#ifndef QUILLO_CAPTURE_TEST_PARENT
    (void)display;
    (void)base;
    (void)root_colour;
    return fail("the capture program's tests are not built");
#else
    using namespace std::chrono_literals;
    const fs::path out = base / "take";
    TRY(display.set_root_colour(root_colour));
    auto child = TRY(start_capture(display, base,
                                            {"record", "-o", out.string(), "--duration", "3", "--segment-duration", "1",
                                             "--framerate", "15", "--region", "400,300,320,240", "--record-events"},
                                            process::Stream::pipe));
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (said.find("QUILLO_RECORDING_STATUS=recording") == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) return fail("the recording did not start: {}", said);
        auto got = TRY(process::read_available(child.stdout_pipe().get(), said));
        if (got && *got == 0) return fail("the capture program ended before recording: {}", said);
        std::this_thread::sleep_for(20ms);
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"mousemove", "480", "360"}, {"click", "1"}, {"mousemove", "640", "480"}, {"click", "1"}}) {
        auto r = TRY(display.run_client("xdotool", args));
        if (!r.status.success()) return fail("xdotool {} failed", args[0]);
        std::this_thread::sleep_for(200ms);
    }
    TRY(finish_capture(child));
    return out;
#endif
}

// Records `seconds` of the 320 x 240 region at 400,300 on a screen of root_colour, with the
// given capture arguments added; the take's folder.
inline Result<fs::path> record_region_take(test::VirtualDisplay& display, const fs::path& base,
                                           const std::string& root_colour, int seconds,
                                           const std::vector<std::string>& extra) {
#ifndef QUILLO_CAPTURE_TEST_PARENT
    (void)display;
    (void)base;
    (void)root_colour;
    (void)seconds;
    (void)extra;
    return fail("the capture program's tests are not built");
#else
    const fs::path out = base / "take";
    TRY(display.set_root_colour(root_colour));
    std::vector<std::string> args = {"record", "-o", out.string(), "--duration", std::to_string(seconds),
                                     "--segment-duration", "2", "--region", "400,300,320,240"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = TRY(start_capture(display, base, args, process::Stream::null));
    TRY(finish_capture(child));
    return out;
#endif
}

// The recorded take's folder, made on first use; an error when the capture program is not built
// or the recording failed.
inline Result<fs::path> recorded_take() {
    static const Result<fs::path> take = []() -> Result<fs::path> {
#ifndef QUILLO_CAPTURE_TEST_PARENT
        return fail("the capture program's tests are not built");
#else
        auto display = TRY(test::VirtualDisplay::shared());
        const fs::path base = fs::temp_directory_path() / ("quillo-zoom-takes-" + std::to_string(::getpid()));
        const fs::path out = base / "take";
        fs::remove_all(base);
        // Gone when the test program ends: each take is about 100 MB.
        struct RemovedAtExit {
            fs::path dir;
            ~RemovedAtExit() {
                std::error_code ec;
                fs::remove_all(dir, ec);
            }
        };
        static const RemovedAtExit removed{base};
        auto child = TRY(start_capture(*display, base,
                                       {"record", "-o", out.string(), "--duration", "2", "--segment-duration", "1",
                                        "--framerate", "15"},
                                       process::Stream::null));
        TRY(finish_capture(child));
        return out;
#endif
    }();
    return take;
}

// The recorded take copied into this HOME as Recordings/<id>; the test is skipped without one.
inline fs::path install_take(const std::string& id = kTakeId) {
    auto take = recorded_take();
    if (!take) return {};
    const fs::path to = recording_storage::take_dir(id).value();
    fs::create_directories(to.parent_path());
    fs::copy(*take, to, fs::copy_options::recursive);
    return to;
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_file(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace quillo::desktop::zoom::testing
