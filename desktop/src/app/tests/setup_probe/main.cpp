// quillo-desktop with a test shortcut (Control+Alt+K, a full-screen capture) registered after
// the set-up sequence, for the end-to-end checks of the set-up sequence and its events; with
// QUILLO_SETUP_PROBE_RESTART_INTO set, a restart starts that program file instead of itself; with
// QUILLO_SETUP_PROBE_ARTIFACT naming a PNG, that image is stored as a screenshot artifact (the
// page drags it out).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quillo/common/diagnostic.h"
#include "app/run.h"
#include "app/services.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_files.h"
#include "shell/global_shortcut.h"

const quillo::shell::WebAssetTable& quillo_setup_probe_web_assets();

int main(int argc, char** argv) {
    using namespace quillo;
    using namespace quillo::desktop;
    run::Options o{std::vector<std::string>(argv, argv + argc), &quillo_setup_probe_web_assets()};
    // The updater's restart into another program file: the test names the copy to start.
    std::error_code ec;
    native_diagnostic::write_line("setup probe: running {}", std::filesystem::read_symlink("/proc/self/exe", ec).string());
    o.after_setup = [](shell::Application& app) {
        if (const char* next = std::getenv("QUILLO_SETUP_PROBE_RESTART_INTO")) app.set_restart_program(next);
        auto key = shell::parse_hot_key("Control+Alt+KeyK").value();
        auto registry = app.state<screenshot_shortcuts::ScreenshotShortcutRegistry>();
        (void)registry->registered.with([&](auto& list) {
            list.push_back({key, screenshot_shortcuts::ScreenshotShortcutAction::full_screen});
        });
        auto s = app.plugin<shell::GlobalShortcutPlugin>()->register_hot_key(key);
        native_diagnostic::write_line("setup probe: test shortcut {}", s ? "registered" : s.error().message);
        if (const char* png = std::getenv("QUILLO_SETUP_PROBE_ARTIFACT")) {
            auto stored = [&]() -> Status {
                const std::string id = TRY(screenshot::create_screenshot_id());
                const auto temp = TRY(screenshot::temp_screenshot_path(id));
                std::error_code copy_ec;
                std::filesystem::copy_file(png, temp, std::filesystem::copy_options::overwrite_existing, copy_ec);
                if (copy_ec) return fail("{}", copy_ec.message());
                screenshot_artifacts::NewScreenshotArtifact n;
                n.artifact_id = id;
                n.file_name = "Probe drag.png";
                n.temp_path = temp;
                n.byte_size = std::filesystem::file_size(temp);
                TRY(app.state<screenshot_artifacts::ScreenshotArtifactStore>()->insert(std::move(n)));
                return {};
            }();
            native_diagnostic::write_line("setup probe: artifact {}", stored ? "stored" : stored.error().message);
        }
    };
    return run::run(o);
}
