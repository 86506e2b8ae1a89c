// The program's own image clipboard under the test display: the GTK backend owns CLIPBOARD and
// another X client (xclip) reads back exactly the PNG file's bytes, large ones in INCR steps; a
// newer copy replaces the image, another client's copy releases it, and files that are no PNG
// leave the clipboard as it was.
#include <gtest/gtest.h>

#include <cairo.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "quillo/common/files.h"
#include "screenshots/screenshot_clipboard.h"
#include "shell/gtk/gtk_backend.h"
#include "support/temp_home.h"
#include "support/text_png.h"
#include "support/virtual_display.h"
#include "support/wait.h"

namespace quillo::desktop::screenshot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Noise does not compress: the PNG is far above the 256 KiB that GTK sends in one step.
bool write_noise_png(const fs::path& path, int width, int height) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(s);
    std::mt19937 random(7);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) data[y * stride + x] = static_cast<unsigned char>(random());
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

std::string bytes_of(const fs::path& path) { return files::read_file(path, std::size_t(1) << 30).value_or(std::string()); }

TEST(ScreenshotClipboardOnX11, AnotherClientReadsTheExactPngUntilItCopiesSomethingElse) {
    auto display = test::VirtualDisplay::shared();
    ASSERT_TRUE(display) << display.error().message;
    test::TempHome home;
    const fs::path large = home.home() / "large shot.png", small = home.home() / "small.png";
    ASSERT_TRUE(write_noise_png(large, 900, 700));
    ASSERT_TRUE(test::write_text_png(small, {"Copied"}, 400, 160));
    ASSERT_GT(fs::file_size(large), 1u << 20);
    const fs::path not_png = home.home() / "notes.png", truncated = home.home() / "cut.png";
    std::ofstream(not_png) << "not an image";
    {
        const std::string whole = bytes_of(small);
        std::ofstream(truncated, std::ios::binary) << whole.substr(0, whole.size() / 2);
    }

    shell::GtkBackendOptions options;
    options.data_dir = home.data_home() / "webview";
    options.cache_dir = home.cache_home() / "webview";
    auto backend = shell::GtkBackend::create(std::move(options));
    ASSERT_TRUE(backend) << backend.error().message;
    shell::Builder builder;
    builder.on_setup([](shell::Application&) -> Status { return {}; });
    auto built = builder.build(**backend, shell::AppContext{});
    ASSERT_TRUE(built) << built.error().message;
    shell::Application& app = *built->app;
    shell::PngClipboard& clipboard = **backend;

    auto read = [&](const char* target) {
        auto out = (*display)->run_client("xclip", {"-selection", "clipboard", "-t", target, "-o"}, 10s);
        return out && out->status.success() ? out->out : std::string("<nothing>");
    };
    Status copied_large, copied_small;
    std::string served_large, served_small, targets, after_refused, after_other;
    std::vector<std::pair<fs::path, std::string>> refused;
    bool released = false;
    Status prepared, prepared_missing;
    std::string served_prepared;
    std::thread worker([&] {
        // From a pool thread, as the road copies: the main thread only takes the selection.
        copied_large = copy_png_to_own_clipboard(app, clipboard, large);
        served_large = read("image/png");
        targets = read("TARGETS");
        copied_small = copy_png_to_own_clipboard(app, clipboard, small);
        served_small = read("image/png");
        for (const auto& bad : {not_png, truncated, home.home() / "missing.png", home.home()}) {
            auto r = copy_png_to_own_clipboard(app, clipboard, bad);
            refused.emplace_back(bad, r ? std::string("<copied>") : r.error().message);
        }
        after_refused = read("image/png");
        // A copy prepared ahead reads the file at once and takes the clipboard when it runs.
        prepared_missing = prepare_png_copy(app, clipboard, home.home() / "missing.png")();
        prepared = prepare_png_copy(app, clipboard, large)();
        served_prepared = read("image/png");

        // Another client's copy takes the selection: the image held for it is let go.
        auto bytes = std::make_shared<const std::string>(bytes_of(small));
        std::weak_ptr<const std::string> held = bytes;
        auto owned = app.on_main_thread([&] { (void)clipboard.own_clipboard_png(std::move(bytes)); }, 2s, "the clipboard");
        (void)owned;
        (void)(*display)->run_client("sh", {"-c", "printf other | xclip -selection clipboard -i >/dev/null 2>&1 &"});
        released = test::wait_until([&] { return held.expired(); }, 5s);
        after_other = read("UTF8_STRING");
        app.exit(0);
    });
    EXPECT_EQ(app.run(), 0);
    worker.join();

    ASSERT_TRUE(copied_large) << copied_large.error().message;
    EXPECT_TRUE(served_large == bytes_of(large)) << "served " << served_large.size() << " of " << fs::file_size(large)
                                                 << " bytes";
    EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
    ASSERT_TRUE(copied_small) << copied_small.error().message;
    EXPECT_TRUE(served_small == bytes_of(small));
    // The capture program's clipboard-image gave these texts for the same files.
    const std::vector<std::pair<fs::path, std::string>> expected = {
        {not_png, "error: clipboard-image requires a readable PNG image at " + not_png.string() + "."},
        {truncated, "error: clipboard-image requires a readable PNG image at " + truncated.string() + "."},
        {home.home() / "missing.png", "error: PNG file does not exist at " + (home.home() / "missing.png").string() + "."},
        {home.home(), "error: PNG file does not exist at " + home.home().lexically_normal().string() + "."},
    };
    EXPECT_EQ(refused, expected);
    EXPECT_TRUE(after_refused == bytes_of(small)) << "a refused file changed the clipboard";
    EXPECT_FALSE(prepared_missing);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_TRUE(served_prepared == bytes_of(large));
    EXPECT_TRUE(released) << "the image stayed held after another client took the clipboard";
    EXPECT_EQ(after_other, "other");
}

}  // namespace
}  // namespace quillo::desktop::screenshot
