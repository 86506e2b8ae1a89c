/*
 * Runs the desktop program as a child process on a virtual display with a home folder of its own,
 * and lets a test follow it from outside. Page starts and reports are recognised by lines in the
 * child's error output, windows by title and process id, and drawn content by repeated captures.
 * The session owns the child and stops it on destruction. Two helpers at the end search a home
 * folder for files the program left.
 */
#include "support/desktop_session.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "support/wait.h"

namespace quillo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Result<std::unique_ptr<DesktopSession>> DesktopSession::start(const VirtualDisplay& display, DesktopSessionOptions o) {
    fs::path program = o.program.empty() ? app_program("quillo-desktop") : o.program;
    if (!fs::exists(program)) return fail("{} is not built", program.string());
    if (o.home.empty()) return fail("a session needs a home folder");
    std::error_code ec;
    for (const char* sub : {".local/share", ".cache", ".local/state", ".config", "runtime"}) {
        fs::create_directories(o.home / sub, ec);
    }
    ::chmod((o.home / "runtime").c_str(), 0700);
    // Later settings replace earlier ones: first the display's variables, then the folders under
    // the session's home, then the test's own o.env, which can override both.
    auto env = display.child_environment();
    env.set("HOME", o.home.string())
        .set("XDG_DATA_HOME", (o.home / ".local/share").string())
        .set("XDG_CACHE_HOME", (o.home / ".cache").string())
        .set("XDG_STATE_HOME", (o.home / ".local/state").string())
        .set("XDG_CONFIG_HOME", (o.home / ".config").string())
        .set("XDG_RUNTIME_DIR", (o.home / "runtime").string());
    for (const auto& [name, value] : o.env) env.set(name, value);
    auto running = TRY(RunningProgram::start(program, std::move(env), std::move(o.args)));
    return std::unique_ptr<DesktopSession>(new DesktopSession(display, std::move(running)));
}

// A destructor has no way to report a failed stop, so the result is dropped.
DesktopSession::~DesktopSession() { (void)stop(); }

bool DesktopSession::wait_for_line(std::string_view needle, std::chrono::milliseconds limit) {
    return program_.wait_for([&](const std::string& err) { return err.find(needle) != std::string::npos; }, limit);
}

Status DesktopSession::wait_for_page(std::string_view label, std::chrono::milliseconds limit) {
    // The newline is part of the search, so waiting for "main" is not satisfied by a label that
    // only begins with it.
    std::string line = fmt::format("Quillo shell: first page call window={}\n", label);
    if (!wait_for_line(line, limit)) return fail("the page of window {} did not start; output:\n{}", label, err());
    return {};
}

Result<std::string> DesktopSession::page_report(std::string_view label, std::string_view prefix,
                                                std::chrono::milliseconds limit) {
    // The report is what follows the prefix on its line: for the prefix "status:", a line ending
    // in "label=status:ok" gives "ok". The search starts at the beginning of the output, so the
    // first matching line wins.
    std::string needle = fmt::format("Quillo shell: page ready window={} label={}", label, prefix);
    if (!wait_for_line(needle, limit)) return fail("window {} sent no report {}; output:\n{}", label, prefix, err());
    const std::string& e = err();
    size_t at = e.find(needle) + needle.size();
    return e.substr(at, e.find('\n', at) - at);
}

Result<unsigned long> DesktopSession::window(std::string_view title, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto found = TRY(display_.windows_titled(title));
        for (const auto& [name, id] : found) {
            // The title must match exactly, and the window must belong to this session's process,
            // so a window of the same name from another program on the display is passed over.
            if (name != title) continue;
            auto owner = window_pid(display_.name(), id);
            if (owner && *owner == pid()) return id;
        }
        // The deadline is checked after a search, so even a zero limit gets one look.
        if (std::chrono::steady_clock::now() > deadline) return fail("no window titled {} of pid {}", title, pid());
        std::this_thread::sleep_for(50ms);
    }
}

Result<WindowImage> DesktopSession::screenshot(unsigned long window, const fs::path& png) {
    auto image = TRY(capture_screen_of_window(display_.name(), window));
    if (!png.empty()) TRY(image.save_png(png));
    return image;
}

Result<WindowImage> DesktopSession::drawn(unsigned long window, std::chrono::milliseconds limit, const fs::path& png) {
    // While the shared shader cache is cold, the first frame waits on Mesa compiling the web
    // view's shaders, which two busy cores stretch past any fixed limit. So the limit counts from
    // the last shader the cache took, and six limits in all are the most it waits.
    using Clock = std::chrono::steady_clock;
    Result<WindowImage> last = fail("window {:#x} was never captured", window);
    const auto start = Clock::now();
    auto progress = start;
    auto cache = shared_shader_cache_bytes();
    bool shown = false;
    while (true) {
        last = screenshot(window);
        if (last && last->has_content()) {
            shown = true;
            break;
        }
        const auto now = Clock::now();
        // Any change in the cache's size counts as progress and restarts the shorter limit.
        if (const auto bytes = shared_shader_cache_bytes(); bytes != cache) {
            cache = bytes;
            progress = now;
        }
        // With a limit of 10 s, a cache that last changed at 25 s gives up at about 35 s, and one
        // that keeps changing at about 60 s.
        if (now - progress >= limit || now - start >= 6 * limit) break;
        std::this_thread::sleep_for(100ms);
    }
    // The last capture is saved even when it is blank, so a failed wait still leaves a picture to
    // look at.
    if (!png.empty() && last) TRY(last->save_png(png));
    if (!shown) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return fail("window {:#x} stayed blank for {} ms ({} ms after the shader cache last grew)", window, waited.count(),
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress).count());
    }
    return last;
}

Result<std::optional<process::ExitStatus>> DesktopSession::wait_for_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (auto status = TRY(program_.child().try_wait())) return status;
        // Running out of time is not an error here: the caller gets an empty optional and can tell
        // it from a failed wait.
        if (std::chrono::steady_clock::now() >= deadline) return std::optional<process::ExitStatus>();
        // Reading instead of sleeping keeps the child's error pipe drained. A child blocked on a
        // full pipe would never reach its exit.
        program_.read_for(50ms);
    }
}

Status DesktopSession::stop(std::chrono::milliseconds grace) {
    // A child that has already ended counts as success, so stop() can be called again, as the
    // destructor does after an explicit stop.
    if (!program_.child().running()) return {};
    TRY(program_.child().terminate(grace));
    return {};
}

fs::path e2e_screenshot_path(std::string_view name) {
    return app_dir().parent_path() / "screenshots" / "e2e" / (std::string(name) + ".png");
}

std::vector<std::filesystem::path> temporary_screenshots(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // The error_code forms keep the walk from throwing, for example when home does not exist. An
    // error ends the loop, and what was found until then is returned.
    for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() == ".png" && p.parent_path().filename() == "Temporary" &&
            p.parent_path().parent_path().filename() == "Screenshots")
            out.push_back(p);
    }
    return out;
}

std::string page_debug_log(const fs::path& home) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Every file of this name under home is appended whole, in the order the directory walk
        // meets them, which is unspecified.
        if (it->path().filename() != "debug.current.jsonl") continue;
        std::ifstream in(it->path(), std::ios::binary);
        out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

}  // namespace quillo::test
