// Answers the desktop's dialogs under a virtual display as a user would, with xdotool.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillo/common/result.h"
#include "shell/application.h"
#include "shell/gtk/gtk_backend.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop::testing {

// A GTK application with no windows of its own, its web storage under the test's home, for the
// dialogs it opens. No session bus: GIO would otherwise start one bound to the display, which
// outlives the test.
struct DialogApp {
    std::unique_ptr<shell::GtkBackend> backend;
    std::unique_ptr<shell::Application> app;
};

inline Result<DialogApp> dialog_app(test::TempHome& home) {
    home.set_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    shell::GtkBackendOptions options;
    options.data_dir = home.data_home() / "webview";
    options.cache_dir = home.cache_home() / "webview";
    DialogApp made;
    made.backend = TRY(shell::GtkBackend::create(std::move(options)));
    shell::Builder builder;
    builder.on_setup([](shell::Application&) -> Status { return {}; });
    auto built = TRY(builder.build(*made.backend, shell::AppContext{}));
    if (!built.app) return fail("the application ended its launch");
    made.app = std::move(built.app);
    return made;
}

// Waits for the mapped window titled title, focuses it and runs each xdotool command in turn;
// false when no such window showed within 20 s.
inline bool answer_dialog(test::VirtualDisplay& display, const std::string& title,
                          const std::vector<std::vector<std::string>>& commands) {
    using namespace std::chrono_literals;
    std::optional<unsigned long> id;
    for (auto until = std::chrono::steady_clock::now() + 20s; !id && std::chrono::steady_clock::now() < until;) {
        if (auto w = display.windows_titled(title); w && w->count(title) && display.is_mapped(w->at(title)).value_or(false))
            id = w->at(title);
        else std::this_thread::sleep_for(50ms);
    }
    if (!id) return false;
    std::this_thread::sleep_for(300ms);
    (void)display.run_client("xdotool", {"windowactivate", "--sync", std::to_string(*id)});
    for (const auto& c : commands) (void)display.run_client("xdotool", c);
    return true;
}

}  // namespace quillo::desktop::testing
