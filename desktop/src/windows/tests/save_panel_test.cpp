// The save dialog under a virtual display, answered with xdotool as a user would.
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell/gtk/gtk_backend.h"
#include "shell/headless/headless_backend.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "windows/save_panel.h"
#include "windows/tests/dialog_user.h"

namespace quillo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SavePanel, ChosenNameComesBackAndEscapeGivesNone) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    fs::create_directories(home.home() / "Fetched");
    // Written before the application is made and the downloads folder is asked for: GLib caches
    // the user directories, and a file that comes later is not seen until a reload.
    std::ofstream(home.config_home() / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    auto made = testing::dialog_app(home);
    ASSERT_TRUE(made) << made.error().message;
    shell::Application& app = *made->app;

    auto answer_dialog = [&](const std::string& title, const std::vector<std::vector<std::string>>& keys) {
        return testing::answer_dialog(**display, title, keys);
    };

    // Both start as failures with their own text, so a request that never ran cannot pass for an
    // answer.
    Result<std::optional<std::string>> typed = fail("not asked"), escaped = fail("not asked");
    bool saw_first = false, saw_second = false;
    std::thread user([&] {
        auto asked = std::async(std::launch::async, [&] {
            return save_panel::choose_save_path(app, "Save a take", "take.mp4", save_panel::downloads_folder());
        });
        // ctrl+a selects the suggested take.mp4 first, so the typed name replaces it instead of
        // being added to it.
        saw_first = answer_dialog("Save a take", {{"key", "ctrl+a"}, {"type", "--delay", "20", "chosen.mp4"}, {"key", "Return"}});
        typed = asked.get();
        auto second = std::async(std::launch::async, [&] {
            return save_panel::choose_save_path(app, "Export the take", "export.gif", std::nullopt);
        });
        saw_second = answer_dialog("Export the take", {{"key", "Escape"}});
        escaped = second.get();
        // Ends app.run() below. It has to come after the second answer, as the dialogs need the
        // loop running.
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    user.join();

    EXPECT_TRUE(saw_first);
    EXPECT_TRUE(saw_second);
    ASSERT_TRUE(typed) << typed.error().message;
    EXPECT_EQ(*typed, std::optional<std::string>((home.home() / "Fetched/chosen.mp4").string()));
    ASSERT_TRUE(escaped) << escaped.error().message;
    // Cancelling is a success that holds no value, which is why the outer result is checked before
    // the inner optional.
    EXPECT_EQ(*escaped, std::nullopt);
}

TEST(SavePanel, RefusesTheMainThreadAndKeepsItsOpeningErrorText) {
    shell::HeadlessBackend backend;
    shell::Builder builder;
    auto built = builder.build(backend, shell::AppContext{});
    ASSERT_TRUE(built);
    // This thread is the one that would have to run the loop, so the call must fail at once rather
    // than wait on itself.
    auto on_main = save_panel::choose_save_path(*built->app, "Save", "a.mp4", std::nullopt);
    ASSERT_FALSE(on_main);
    EXPECT_TRUE(on_main.error().message.starts_with("Could not open the save panel: ")) << on_main.error().message;

    // A backend that cannot show the dialog: the worker is told so, it does not wait.
    Result<std::optional<std::string>> off_main = fail("not asked");
    std::thread worker([&] {
        off_main = save_panel::choose_save_path(*built->app, "Save", "a.mp4", std::nullopt);
        backend.exit(0);
    });
    backend.run([] {});
    worker.join();
    ASSERT_FALSE(off_main);
    EXPECT_EQ(off_main.error().message, "Could not open the save panel: this backend has no save dialog");
}

TEST(SavePanel, MediaFoldersComeFromTheUserDirectoriesElseHome) {
    struct Case {
        const char* user_dirs;  // null: no file
        save_panel::MediaFolder kind;
        const char* want;       // under HOME; "" is HOME itself
    };
    const Case cases[] = {
        {nullptr, save_panel::MediaFolder::videos, ""},
        {"XDG_VIDEOS_DIR=\"$HOME/Films\"\n", save_panel::MediaFolder::videos, "Films"},
        {"XDG_VIDEOS_DIR=\"$HOME/Films\"\n", save_panel::MediaFolder::pictures, ""},
        {"XDG_PICTURES_DIR=\"$HOME/Images\"\n", save_panel::MediaFolder::pictures, "Images"},
        // Named but never made: the dialog could not open there.
        {"XDG_VIDEOS_DIR=\"$HOME/Gone\"\n", save_panel::MediaFolder::videos, ""},
    };
    test::TempHome home;
    fs::create_directories(home.home() / "Films");
    fs::create_directories(home.home() / "Images");
    for (const Case& c : cases) {
        fs::remove(home.config_home() / "user-dirs.dirs");
        if (c.user_dirs) std::ofstream(home.config_home() / "user-dirs.dirs") << c.user_dirs;
        // GLib keeps the directories it has read for the whole process; without the reload later
        // rows would be answered from stale values.
        g_reload_user_special_dirs_cache();
        // An empty want selects HOME itself: the third row asks for pictures while its file names
        // a videos folder, so it expects HOME and not Films.
        const fs::path want = *c.want ? home.home() / c.want : home.home();
        EXPECT_EQ(save_panel::media_folder(c.kind), std::optional<std::string>(want.string())) << (c.user_dirs ? c.user_dirs : "no file");
    }
}

}  // namespace
}  // namespace quillo::desktop
