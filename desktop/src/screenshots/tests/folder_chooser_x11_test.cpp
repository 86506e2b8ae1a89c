// The desktop's folder chooser on a real X server: the dialog opens on the main thread while a
// worker waits, and the user's Escape comes back as a cancel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "screenshots/screenshot_settings.h"
#include "shell/application.h"
#include "shell/folder_chooser.h"
#include "shell/gtk/gtk_backend.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"

namespace quillo::desktop::screenshot_settings {
namespace {

using namespace std::chrono_literals;

TEST(FolderChooserOnX11, TheDialogOpensOnTheMainThreadAndItsCancelReachesTheWorker) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    // No session bus: the chooser must not start one (an autolaunched bus outlives the test and
    // ends it with its display).
    home.set_env("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    home.set_env("GIO_USE_VFS", "local");
    home.set_env("GIO_USE_VOLUME_MONITOR", "unix");
    const auto shots = home.home() / "Shots";
    std::filesystem::create_directories(shots);

    shell::GtkBackendOptions options;
    options.data_dir = home.data_home() / "webview";
    options.cache_dir = home.cache_home() / "webview";
    auto backend = shell::GtkBackend::create(std::move(options));
    ASSERT_TRUE(backend) << backend.error().message;
    shell::Builder builder;
    builder.runtime(shell::make_inline_runtime());
    auto built = builder.build(**backend, shell::AppContext{});
    ASSERT_TRUE(built);
    shell::Application& app = *built->app;

    std::vector<shell::FolderChoice> answers;
    std::string failure;
    std::thread user([&] {
        auto dialog_shown = [&] {
            for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
                auto found = (*display)->run_client("xdotool", {"search", "--onlyvisible", "--name", std::string(kFolderPrompt)});
                if (found && found->status.success() && !found->out.empty()) return found->out.substr(0, found->out.find('\n'));
                std::this_thread::sleep_for(100ms);
            }
            return std::string();
        };
        for (const char* keys : {"Escape"}) {
            std::atomic<bool> answered{false};
            std::thread asker([&] {
                answers.push_back(shell::choose_folder(
                    app, shell::FolderChoiceRequest{std::string(kFolderPrompt), "_Choose", shots.string()}, 15s));
                answered = true;
            });
            std::string window = dialog_shown();
            if (window.empty()) failure = "no dialog";
            else {
                std::this_thread::sleep_for(500ms);
                // Real key events (not sent events, which GTK ignores) to the focused dialog.
                (void)(*display)->run_client("xdotool", {"windowactivate", "--sync", window, "key", keys});
            }
            asker.join();
        }
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    user.join();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]) << answers[0].error().message;
    EXPECT_EQ(*answers[0], std::nullopt);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_settings
