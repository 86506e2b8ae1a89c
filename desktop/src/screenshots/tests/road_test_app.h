// The screenshot road's tests: the application's real states and command table on a backend the
// test chooses, pages' events read back from the headless windows, the capture program chosen by
// the test (the fake helper script, or the real program behind a stand-in parent).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run.h"
#include "app/setup.h"
#include "commands/command_table.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_helper.h"
#include "screenshots/screenshot_road.h"
#include "screenshots/screenshot_settings.h"
#include "shell/global_shortcut.h"
#include "shell/headless/headless_backend.h"
#include "windows/capture_picker.h"
#include "support/program_runner.h"
#include "support/temp_home.h"

namespace quillo::desktop::screenshot_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The scripted capture program beside this file; a relative __FILE__ is the build folder's
// (the test program lies one folder below it).
inline fs::path fake_helper() {
    fs::path here = fs::path(__FILE__).parent_path();
    if (here.is_relative()) here = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / here;
    return (here / "tools" / "fake_capture_helper.py").lexically_normal();
}

// The names in a folder, sorted; none when it cannot be listed.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The real capture program in an application folder of its own, started through the stand-in
// parent that it takes for the desktop program. Empty when the capture program is not built.
inline std::optional<screenshot_helper::HelperProgram> real_capture_program(const fs::path& app) {
#ifndef QUILLO_CAPTURE_TEST_PARENT
    (void)app;
    return std::nullopt;
#else
    fs::create_directories(app);
    auto install = [&](const fs::path& from, const char* as) {
        fs::copy_file(from, app / as, fs::copy_options::overwrite_existing);
        fs::permissions(app / as, fs::perms::owner_all);
    };
    install(QUILLO_CAPTURE_TEST_PARENT, "quillo-desktop");
    install(test::app_program("quillo-screenshot"), "quillo-screenshot");
    install(test::app_program("quillo-capture-media.so"), "quillo-capture-media.so");
    screenshot_helper::HelperProgram p;
    p.program = app / "quillo-screenshot";
    p.launcher = app / "quillo-desktop";
    return p;
#endif
}

// What the road's neighbours did, as the test's services saw it.
struct Recorded {
    std::mutex m;
    std::vector<std::string> texts;
    int sounds = 0;
};

struct RoadApp {
    shell::HeadlessBackend headless;
    std::unique_ptr<shell::Application> app;
    command_table::CommandTable table = command_table::build();
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    bool on_gtk = false;

    // On the headless backend with the windows main and screenshot-actions.
    void build(shell::Backend* backend = nullptr, shell::AppContext context = {}) {
        shell::Builder b;
        ASSERT_TRUE(run::register_states(b));
        // The program's shortcut service: a region flow takes Escape from it, and one that cannot is
        // cancelled at once.
        b.plugin(std::make_unique<shell::GlobalShortcutPlugin>(setup::shortcut_handler()));
        b.on_command(table.dispatch);
        on_gtk = backend != nullptr;
        auto built = b.build(backend ? *backend : headless, std::move(context));
        ASSERT_TRUE(built) << built.error().message;
        app = std::move(built->app);
        if (!backend) {
            for (const char* label : {"main", "screenshot-actions"}) {
                shell::WindowConfig w;
                w.label = label;
                w.url = std::string(label) == "main" ? "index.html" : std::string("index.html?window=") + label;
                ASSERT_TRUE(headless.create_window(w));
            }
        }
        screenshot::install(*app);
        auto services = std::make_shared<screenshot::RoadServices>();
        auto rec = recorded;
        services->copy_text = [rec](const std::string& text) -> Status {
            std::lock_guard lock(rec->m);
            rec->texts.push_back(text);
            return {};
        };
        services->play_sound = [rec] {
            std::lock_guard lock(rec->m);
            ++rec->sounds;
        };
        services->remove_from_library = [](std::string_view) -> Status { return {}; };
        screenshot::set_road_services(services);
        store()->set_library({});
    }

    ~RoadApp() { screenshot::set_road_services(nullptr); }

    // Headless windows by label, for the flows that need them (the picker, the scrolling windows).
    void add_windows(std::initializer_list<const char*> labels) {
        for (const char* label : labels) {
            shell::WindowConfig w;
            w.label = label;
            w.url = std::string("index.html?window=") + label;
            ASSERT_TRUE(headless.create_window(w));
        }
    }

    // The one-shot scrolling picker of a region flow, as the scrolling shortcut shows it.
    void open_scrolling_picker(std::uint32_t flow_id) {
        capture_picker::CapturePickerSession s;
        s.purpose = capture_picker::CapturePurpose::screenshot;
        s.show_controls = false;
        s.scrolling = true;
        s.screenshot_region_flow_id = flow_id;
        ASSERT_TRUE(capture_picker::picker_state(*app)->set_session(s, flow_id));
    }

    // Polls pred while this thread serves the windows' main-thread work.
    bool settle(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= until) return false;
            headless.run_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // The captures' flow errors on the main window.
    std::vector<std::string> flow_errors() const {
        std::vector<std::string> out;
        for (const auto& e : events()) {
            if (e["event"] == "quillo-screenshot-flow-error") out.push_back(e["payload"]["message"]);
        }
        return out;
    }

    std::shared_ptr<screenshot_artifacts::ScreenshotArtifactStore> store() const {
        return app->state<screenshot_artifacts::ScreenshotArtifactStore>();
    }

    void set_settings(const std::function<void(screenshot_settings::ScreenshotSettings&)>& change) {
        auto s = app->state<screenshot_settings::ScreenshotSettingsStore>();
        auto next = screenshot_settings::ScreenshotSettings::defaults();
        next.include_watermark = false;
        next.default_actions = {false, false, false};
        change(next);
        ASSERT_TRUE(s->cached.with([&](std::optional<screenshot_settings::ScreenshotSettings>& c) { c = next; }));
    }

    shell::CommandResult call(const std::string& command, json args, std::chrono::milliseconds limit = 60s,
                              const std::string& label = "main") {
        auto promise = std::make_shared<std::promise<shell::CommandResult>>();
        auto fut = promise->get_future();
        auto answered = std::make_shared<std::atomic<int>>(0);
        std::string uri = label == "main" ? "quillo-app://localhost/index.html"
                                          : "quillo-app://localhost/index.html?window=" + label;
        if (const auto* w = headless.window(label)) uri = w->document_uri;
        app->handle_page_call(shell::PageCall{{label, uri}, command, std::move(args)},
                              [promise, answered](shell::CommandResult r) {
                                  if (answered->fetch_add(1) == 0) promise->set_value(std::move(r));
                              });
        // Window work waits for the main thread: this one, when the backend is the headless one.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (fut.wait_for(on_gtk ? limit : 2ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() >= until) return std::unexpected(json("no answer in time"));
            if (!on_gtk) headless.run_pending();
        }
        if (!on_gtk) headless.run_pending();
        return fut.get();
    }

    // Every event a headless window received, as {event, payload}, in order.
    std::vector<json> events(const std::string& label = "main") const {
        std::vector<json> out;
        const auto* w = headless.window(label);
        if (!w) return out;
        for (const auto& script : w->scripts) {
            auto open = script.find("{detail:");
            auto close = script.rfind("}));");
            if (open == std::string::npos || close == std::string::npos) continue;
            auto detail = json::parse(script.substr(open + 8, close - open - 8), nullptr, false);
            if (detail.is_object() && detail.contains("event")) out.push_back(detail);
        }
        return out;
    }
    std::vector<std::string> event_names(const std::string& prefix = "screenshot-") const {
        std::vector<std::string> names;
        for (const auto& e : events())
            if (e["event"].get<std::string>().starts_with(prefix) && e["event"] != "screenshot-actions-window-shown")
                names.push_back(e["event"]);
        return names;
    }
};

inline std::string error_of(const shell::CommandResult& r) {
    if (r) return "(ok) " + r->dump();
    return r.error().is_string() ? r.error().get<std::string>() : r.error().dump();
}

}  // namespace quillo::desktop::screenshot_test
