// clipboard-image: the checks on the file (with a recording clipboard), and the detached X11
// owner under a private Xvfb, read back with xclip after the writer has returned.
#include <cairo.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "platform/x11/ClipboardOwner.h"
#include "still/ClipboardImage.h"
#include "support/virtual_display.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;

// A PNG of the given size; noise makes it large (little compression), flat makes it small.
std::string makePNG(const fs::path& to, int width, int height, bool noise) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    std::mt19937 rng(7);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width * 4; ++x) data[y * stride + x] = noise ? static_cast<unsigned char>(rng()) : 90;
    cairo_surface_mark_dirty(s);
    EXPECT_EQ(cairo_surface_write_to_png(s, to.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    return mediatest::readFile(to);
}

TEST(ClipboardImage, RefusesWhatIsNotAReadablePNGAndLeavesTheClipboardAlone) {
    mediatest::TempDir dir;
    const std::string png = makePNG(dir.path / "good.png", 40, 30, false);
    mediatest::writeFile(dir.path / "truncated.png", png.substr(0, png.size() - 20));
    mediatest::writeFile(dir.path / "empty.png", "");
    {
        tjhandle tj = tjInitCompress();
        std::vector<unsigned char> rgb(16 * 16 * 3, 128);
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(tj, rgb.data(), 16, 48, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0), 0);
        mediatest::writeFile(dir.path / "photo.png", std::string(reinterpret_cast<char*>(jpeg), size));
        tjFree(jpeg);
        tjDestroy(tj);
    }
    fs::create_directory(dir.path / "folder.png");

    int puts = 0;
    std::string put;
    PNGClipboardImageWriter writer([&](std::string bytes) -> Status {
        ++puts;
        put = std::move(bytes);
        return {};
    });
    const std::string d = dir.path.string();
    struct Case {
        std::optional<fs::path> path;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "clipboard-image requires --path <png>."},
        {dir.path / "missing.png", "PNG file does not exist at " + d + "/missing.png."},
        {dir.path / "folder.png", "PNG file does not exist at " + d + "/folder.png."},
        {dir.path / "empty.png", "clipboard-image requires a readable PNG image at " + d + "/empty.png."},
        {dir.path / "truncated.png", "clipboard-image requires a readable PNG image at " + d + "/truncated.png."},
        {dir.path / "photo.png", "clipboard-image requires a readable PNG image at " + d + "/photo.png."},
    };
    for (const auto& c : cases) {
        auto r = writer.write({c.path});
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(puts, 0);

    // A path with "." and ".." parts is reported standardised.
    fs::create_directory(dir.path / "sub");
    auto r = writer.write({dir.path / "sub" / "." / ".." / "good.png"});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->path, dir.path / "good.png");
    EXPECT_EQ(r->byteSize, static_cast<std::int64_t>(png.size()));
    EXPECT_EQ(put, png);

    PNGClipboardImageWriter refusing([](std::string) -> Status { return fail("no display"); });
    auto refused = refusing.write({dir.path / "good.png"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Could not write PNG image data to the clipboard.");
}

bool processGone(pid_t pid) {
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    // Reparented owners may linger as zombies where nobody reaps them.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool waitGone(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (processGone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return processGone(pid);
}

// Takes CLIPBOARD for a window of this test's own connection.
void takeClipboard(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
    ASSERT_NE(atom, nullptr);
    xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // round trip
    xcb_disconnect(c);
}

TEST(ClipboardImage, DetachedOwnerServesTheBytesUntilAnotherClientTakesTheSelection) {
    auto display = test::VirtualDisplay::start({.width = 320, .height = 240});
    ASSERT_TRUE(display) << display.error().message;
    mediatest::TempDir dir;
    // Small enough for one property, and large enough to need the INCR steps.
    const std::string small = makePNG(dir.path / "small.png", 64, 48, false);
    const std::string large = makePNG(dir.path / "large.png", 1100, 1000, true);
    ASSERT_GT(large.size(), 1'000'000u);

    for (const auto* file : {"small.png", "large.png"}) {
        SCOPED_TRACE(file);
        const std::string& expected = std::string(file) == "small.png" ? small : large;
        PNGClipboardImageWriter writer;
        auto r = writer.write({dir.path / file});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->byteSize, static_cast<std::int64_t>(expected.size()));

        auto targets = (*display)->run_client("xclip", {"-selection", "clipboard", "-t", "TARGETS", "-o"});
        ASSERT_TRUE(targets) << targets.error().message;
        EXPECT_NE(targets->out.find("image/png"), std::string::npos) << targets->out;
        for (int read = 0; read < 2; ++read) {
            auto out = (*display)->run_client("xclip", {"-selection", "clipboard", "-t", "image/png", "-o"});
            ASSERT_TRUE(out) << out.error().message;
            ASSERT_TRUE(out->status.success()) << out->err;
            EXPECT_TRUE(out->out == expected) << "got " << out->out.size() << " bytes of " << expected.size();
        }
    }

    // The owner of the last image ends once another client takes the selection.
    auto pid = x11::startClipboardOwner(small);
    ASSERT_TRUE(pid) << pid.error().message;
    EXPECT_FALSE(processGone(*pid));
    takeClipboard((*display)->name());
    EXPECT_TRUE(waitGone(*pid, std::chrono::seconds(5)));
}

TEST(ClipboardImage, OwnerWithoutADisplayFails) {
    mediatest::TempDir dir;
    makePNG(dir.path / "a.png", 8, 8, false);
    const char* old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    ::setenv("DISPLAY", ":9876", 1);
    auto r = PNGClipboardImageWriter().write({dir.path / "a.png"});
    if (old) {
        ::setenv("DISPLAY", saved.c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Could not write PNG image data to the clipboard.");
}

}  // namespace
}  // namespace quillo::capture
