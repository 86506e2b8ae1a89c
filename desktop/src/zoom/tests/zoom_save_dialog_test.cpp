// The editor's save dialog under a virtual display, answered with xdotool as a user would: it
// opens in the user's Videos folder for a video and Pictures for a GIF even when the program was
// started in another folder, and in the folder last chosen for that format thereafter.
#include <gtest/gtest.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "shell/gtk/gtk_backend.h"
#include "support/temp_home.h"
#include "support/virtual_display.h"
#include "windows/tests/dialog_user.h"
#include "zoom/zoom_exports.h"

namespace quillo::desktop::zoom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ZoomSaveDialog, OpensInVideosOrPicturesNotTheStartFolderThenInTheLastFolderChosen) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    for (const char* f : {"Films", "Images", "Elsewhere", "Chosen"}) fs::create_directories(home.home() / f);
    std::ofstream(home.config_home() / "user-dirs.dirs") << "XDG_VIDEOS_DIR=\"$HOME/Films\"\nXDG_PICTURES_DIR=\"$HOME/Images\"\n";
    g_reload_user_special_dirs_cache();
    // Started from another folder: a dialog without a folder of its own would open here.
    const fs::path started_in = fs::current_path();
    fs::current_path(home.home() / "Elsewhere");

    auto made = desktop::testing::dialog_app(home);
    ASSERT_TRUE(made) << made.error().message;
    shell::Application& app = *made->app;
    ZoomSaveDestinations saves;

    // Opens the dialog for format, types name into it and answers with the path it chose.
    auto save_as = [&](ZoomSaveFormat format, const std::string& name) -> std::string {
        auto asked = std::async(std::launch::async, [&] {
            return zoom_choose_save_destination(app, saves, "rec_aaaaaaaaaaaaaaaa", format);
        });
        const std::string title = format == ZoomSaveFormat::gif ? "Save GIF" : "Save video";
        if (!desktop::testing::answer_dialog(**display, title, {{"key", "ctrl+a"}, {"type", "--delay", "20", name}, {"key", "Return"}}))
            return "no dialog titled " + title;
        auto token = asked.get();
        if (!token) return token.error().message;
        if (!*token) return "cancelled";
        return saves.pending.with([&](auto& table) { return table.at(**token).path.string(); }).value();
    };

    std::vector<std::string> chosen;
    std::thread user([&] {
        chosen.push_back(save_as(ZoomSaveFormat::mp4, "first.mp4"));
        chosen.push_back(save_as(ZoomSaveFormat::gif, "first.gif"));
        chosen.push_back(save_as(ZoomSaveFormat::mp4, (home.home() / "Chosen/second.mp4").string()));
        chosen.push_back(save_as(ZoomSaveFormat::mp4, "third.mp4"));
        chosen.push_back(save_as(ZoomSaveFormat::gif, "second.gif"));
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    user.join();
    fs::current_path(started_in);

    const fs::path h = home.home();
    EXPECT_EQ(chosen, (std::vector<std::string>{(h / "Films/first.mp4").string(), (h / "Images/first.gif").string(),
                                                (h / "Chosen/second.mp4").string(), (h / "Chosen/third.mp4").string(),
                                                (h / "Images/second.gif").string()}));
}

}  // namespace
}  // namespace quillo::desktop::zoom
