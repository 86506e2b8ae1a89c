// The screenshot editor's native side through the real command table on the headless shell: the
// edited export (saved beside the screenshots as a new artifact, or copied), every refusal of the
// page's PNG, and the editor window, opened only on a prepared file.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdlib>

#include "quillo/common/base64.h"
#include "quillo/common/url.h"
#include "screenshots/screenshot_editor.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/tests/road_test_app.h"
#include "support/text_png.h"
#include "windows/reopen_gates.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace artifacts = screenshot_artifacts;

// A black-and-white PNG of any size (one bit a pixel keeps the widest rows small).
std::string png_of(std::uint32_t width, std::uint32_t height) {
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands &out back through png_get_io_ptr, so each piece of the encoded image is
    // appended to the string and no file is needed.
    png_set_write_fn(
        png, &out, [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One bit a pixel, rounded up to whole bytes: 120 pixels take 15 bytes and 65 take 9. The same
    // zeroed buffer serves as each row, so the image is black throughout.
    std::vector<unsigned char> row((width + 7) / 8, 0);
    for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    // Writes the closing chunk; before this call the string is not a complete PNG.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Builds the app with a save folder and a file name template in its settings and a fake helper in
// place of the real one. Exports go in as Base64 through export_edit(), while open() needs a file
// that prepared() has put into the drag cache.
class ScreenshotEditor : public test::TempHomeTest {
protected:
    RoadApp road;
    fs::path saved = temp_home_.home() / "Saved";

    void SetUp() override {
        road.build();
        road.set_settings([&](auto& s) {
            s.offline_folder = saved.string();
            s.filename_template = "Shot {id}.png";
        });
        screenshot_helper::HelperProgram p;
        p.program = fake_helper();
        screenshot_helper::set_helper_program(p);
        ::setenv("QUILLO_FAKE_HELPER_MODE", "ok", 1);
    }
    void TearDown() override {
        // The helper program and its mode variable are not part of the fixture object, so they
        // have to be reset by hand for the next test.
        screenshot_helper::set_helper_program({});
        ::unsetenv("QUILLO_FAKE_HELPER_MODE");
    }
    fs::path temporary() const { return screenshot::screenshot_temp_dir().value(); }
    fs::path drag_cache() const { return screenshot::screenshot_drag_cache_dir().value(); }

    // Encodes correct Base64 itself; tests that need broken text call the command directly.
    shell::CommandResult export_edit(const std::string& png, bool save) {
        return road.call("export_screenshot_edit", {{"pngBase64", base64::encode(png)}, {"saveCopy", save}});
    }
    // The ID is passed on as given, so a test can add blanks or use a malformed one.
    shell::CommandResult open(const fs::path& file, const std::string& id) {
        return road.call("open_screenshot_editor", {{"filePath", file.string()}, {"screenshotId", id}});
    }
    // A PNG in the drag cache, as the prepare commands leave one.
    fs::path prepared(const std::string& name) {
        const fs::path p = drag_cache() / "sht_abcdefghijklmnop" / name;
        fs::create_directories(p.parent_path());
        // A fatal assertion needs a function that returns void, so this one only records the
        // failure.
        EXPECT_TRUE(test::write_text_png(p, {"Edit me"}, 200, 100));
        return p;
    }
};

TEST_F(ScreenshotEditor, ASavedEditIsANewRegionArtifactBesideTheScreenshots) {
    const std::string png = png_of(120, 80);
    auto r = export_edit(png, true);
    ASSERT_TRUE(r) << error_of(r);
    const fs::path path = r->get<std::string>();
    EXPECT_EQ(path.parent_path(), saved);
    const std::string name = path.filename().string();
    // A template ending in ".png" loses it before " edited.png" is added.
    ASSERT_TRUE(name.starts_with("Shot sht_") && name.ends_with(" edited.png")) << name;
    EXPECT_EQ(name.find(".png.png"), std::string::npos);
    EXPECT_EQ(read_bytes(path), png);

    // The first value() unwraps the result of the store call, the second the optional that is
    // empty when there is no artifact.
    auto artifact = road.store()->latest().value().value();
    EXPECT_EQ(artifact.file_name, name);
    EXPECT_EQ(artifact.saved_path, path.string());
    // The export takes no new capture, but its artifact is still filed as a region.
    EXPECT_EQ(artifact.capture_kind, screenshot::ScreenshotCaptureKind::region);
    EXPECT_EQ(artifact.byte_size, png.size());
    EXPECT_EQ(artifact.width, 120u);
    EXPECT_EQ(artifact.height, 80u);
    EXPECT_TRUE(artifact.actions.saved_offline);
    EXPECT_EQ(fs::path(artifact.temp_path), temporary() / (artifact.artifact_id + ".png"));
    EXPECT_EQ(read_bytes(artifact.temp_path), png) << "the saved edit keeps its temporary PNG";
    ASSERT_FALSE(road.events().empty());
    // The last event has to announce this very artifact, which is how its ID is checked against
    // the store's.
    EXPECT_EQ(road.events().back()["event"], "screenshot-artifact");
    EXPECT_EQ(road.events().back()["payload"]["artifactId"], artifact.artifact_id);

    // A second save of the same name takes a free one.
    auto again = export_edit(png, true);
    ASSERT_TRUE(again) << error_of(again);
    // The second export has the same pixels and settings, yet it must not write over the first
    // file.
    EXPECT_NE(again->get<std::string>(), path.string());
}

TEST_F(ScreenshotEditor, ACopiedEditLeavesNoFileAndNoArtifact) {
    auto r = export_edit(png_of(40, 30), false);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_TRUE(r->is_null());
    EXPECT_TRUE(names_in(temporary()).empty());
    // The store itself must answer without an error; it is the optional inside that has to be
    // empty.
    EXPECT_FALSE(road.store()->latest().value().has_value());
    EXPECT_TRUE(names_in(saved).empty());
}

TEST_F(ScreenshotEditor, EveryBadImageIsRefusedWithItsTextAndLeavesNothing) {
    // A PNG whose Base64 ends in padding.
    std::string good = png_of(64, 64);
    // Base64 ends in "=" only when the byte count is not a multiple of three, and the compressed
    // size shifts with the side, so the image grows until padding appears.
    for (std::uint32_t side = 65; base64::encode(good).back() != '='; ++side) good = png_of(side, side);
    // The length 13 is given because the header contains zero bytes that would end a C string. The
    // 40 zeros make it long enough for a PNG header, so it is refused for its signature, not its
    // size.
    const std::string gif = std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00", 13) + std::string(40, '\0');
    // The last 20 bytes are the 12-byte end chunk, the checksum of the image data and the last
    // four bytes of that data. The header stays whole, so the fault only shows while decoding.
    const std::string truncated = good.substr(0, good.size() - 20);
    struct Case {
        const char* what;
        std::string text;  // the Base64 as the page sends it
        std::string message;
    };
    // The line break case puts a newline, character code 10, after eight symbols, which gives the
    // "symbol 10, offset 8" of its message. In "iVBORw1=" the last symbol "1" has the value 53,
    // binary 110101, and its two lowest bits, which belong to no byte, are not zero.
    const std::string good64 = base64::encode(good);
    // The header case keeps 23 bytes, one short of the 24 that reach to the end of the height. The
    // last two cases test separate limits: 32,769 x 1 has few pixels but too long a side, while
    // 32,768 x 3,052 has an allowed side but 100,007,936 pixels.
    const Case cases[] = {
        {"padding left out", good64.substr(0, good64.find('=')), "Could not decode the edited image: Invalid input length."},
        {"a line break", good64.substr(0, 8) + "\n" + good64.substr(8), "Could not decode the edited image: Invalid symbol 10, offset 8."},
        {"non-zero unused bits", "iVBORw1=", "Could not decode the edited image: Invalid last symbol."},
        {"a GIF", base64::encode(gif), "The edited image must be a PNG."},
        {"too short for a header", base64::encode(good.substr(0, 23)), "The edited image must be a PNG."},
        {"a cut-off PNG", base64::encode(truncated), "The edited PNG is invalid: unexpected end of file"},
        {"a side of 32,769", base64::encode(png_of(32'769, 1)), "The edited image dimensions are too large."},
        {"100,007,936 pixels", base64::encode(png_of(32'768, 3'052)), "The edited image dimensions are too large."},
    };
    // Without any "=" the first case would keep its whole text and be a valid image.
    ASSERT_EQ(good64.back(), '=') << "the fixture needs padding";
    for (const auto& c : cases) {
        // Asks for a saved copy, so an image accepted by mistake would show up in the folders and
        // the store checked below.
        auto r = road.call("export_screenshot_edit", {{"pngBase64", c.text}, {"saveCopy", true}});
        EXPECT_EQ(error_of(r), c.message) << c.what;
    }
    EXPECT_TRUE(names_in(temporary()).empty());
    EXPECT_TRUE(names_in(saved).empty());
    EXPECT_FALSE(road.store()->latest().value().has_value());
}

TEST(EditedPng, TheLimitsHoldToTheLastCharacterAndPixel) {
    // The length is checked before decoding: one character over is refused however it decodes.
    std::string text(screenshot::kMaxEditBase64Chars, 'A');
    // A row of "A" decodes to zero bytes. Getting the PNG message means that a text of exactly the
    // maximum length passed the length check and was decoded.
    EXPECT_EQ(screenshot::check_edited_png(text).error().message, "The edited image must be a PNG.");
    text.push_back('A');
    EXPECT_EQ(screenshot::check_edited_png(text).error().message, "The edited image is too large to export.");

    // 32,768 x 3,051 is 99,975,168 pixels: decoded whole and accepted.
    auto widest = screenshot::check_edited_png(base64::encode(png_of(32'768, 3'051)));
    ASSERT_TRUE(widest) << widest.error().message;
    EXPECT_EQ(widest->width, 32'768u);
    EXPECT_EQ(widest->height, 3'051u);
    // libpng refuses to write an image with a zero side, so a valid 10 x 10 PNG is patched
    // instead. Width sits in bytes 16 to 19 and height in bytes 20 to 23, highest byte first, so
    // 10 is stored as 0, 0, 0, 10.
    for (auto [w, h] : {std::pair{0u, 10u}, {10u, 0u}}) {
        std::string png = png_of(10, 10);
        for (int i = 0; i < 4; ++i) {
            png[16 + i] = char((w >> (24 - 8 * i)) & 0xFF);
            png[20 + i] = char((h >> (24 - 8 * i)) & 0xFF);
        }
        // The patch also breaks the header's checksum, yet the message is about dimensions, so the
        // sides are judged before the image is decoded.
        EXPECT_EQ(screenshot::check_edited_png(base64::encode(png)).error().message,
                  "The edited image dimensions are too large.");
    }
}

TEST_F(ScreenshotEditor, TheWindowOpensOnlyOnAPreparedFileAndComesBackUnchanged) {
    const std::string id = "sht_abcdefghijklmnop";
    const fs::path first = prepared("1700000000000-My shot.png");
    auto r = open(first, id);
    ASSERT_TRUE(r) << error_of(r);
    const auto* w = road.headless.window("screenshot-editor-" + id);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->config.title, "Quillo Screenshot Editor");
    // The query reads back, through the URL standard's form decoding, as the window and the file.
    const std::string prefix = "index.html?";
    ASSERT_TRUE(w->config.url.starts_with(prefix)) << w->config.url;
    // Form encoding writes the space in "My shot.png" as a plus sign.
    EXPECT_TRUE(w->config.url.ends_with("My+shot.png")) << w->config.url;
    const auto query = url::parse_form_urlencoded(w->config.url.substr(prefix.size()));
    const std::vector<std::pair<std::string, std::string>> expected{{"window", "screenshot-editor"},
                                                                    {"file", fs::canonical(first).string()}};
    // Comparing the whole list also fixes the order and rules out further parameters. The file is
    // given by its canonical path, with links resolved.
    EXPECT_EQ(query, expected);
    EXPECT_EQ(w->config.width, 1100);
    EXPECT_EQ(w->config.height, 800);
    EXPECT_EQ(w->config.min_width, 700);
    EXPECT_EQ(w->config.min_height, 500);

    // Again with another file: the window that exists is shown as it was.
    const std::string url = w->config.url;
    // Hidden first, so that the visible state at the end can only come from the second call.
    ASSERT_TRUE(road.headless.hide_window(w->config.label));
    // The blanks and the line break around the ID are trimmed, so the label still names the same
    // window.
    auto again = open(prepared("1700000000001-Other.png"), " " + id + "\n");
    ASSERT_TRUE(again) << error_of(again);
    // The address still holds the first file: opening again shows the window and ignores the new
    // path.
    EXPECT_EQ(road.headless.window("screenshot-editor-" + id)->config.url, url);
    EXPECT_TRUE(road.headless.window("screenshot-editor-" + id)->state.visible);
}

TEST_F(ScreenshotEditor, FilesOutsideTheDragCacheAndNotTheLibrarysAreRefused) {
    const std::string id = "sht_abcdefghijklmnop";
    // The artifact's temporary PNG itself.
    const fs::path temp = temporary() / (id + ".png");
    fs::create_directories(temp.parent_path());
    ASSERT_TRUE(test::write_text_png(temp, {"x"}, 50, 50));
    const fs::path text = drag_cache() / id / "notes.png";
    fs::create_directories(text.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // cases run.
    std::ofstream(text) << "not an image, but long enough for a header";
    struct Case {
        fs::path file;
        std::string id;
        std::string message;
    } cases[] = {
        {temp, id, "Prepare the screenshot file before editing it."},
        {drag_cache() / id, id, "Prepare the screenshot file before editing it."},
        {drag_cache() / "missing.png", id, "Could not open the screenshot: No such file or directory"},
        {prepared("1-a.png"), "sht_ABCDEFGHIJKLMNOP", "Screenshot ID must use the sht_ ID format."},
        {text, id, "Screenshot output is not a PNG file."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(open(c.file, c.id)), c.message) << c.file;
    // No refusal may leave a window behind, not even a hidden one.
    EXPECT_EQ(road.headless.window("screenshot-editor-" + id), nullptr);

    // The local library's own file of that id is trusted wherever it lies.
    auto services = std::make_shared<screenshot::RoadServices>(*screenshot::road_services());
    // Path and ID are captured by value because the services are kept beyond this statement. The
    // other services stay as they were, since the object began as a copy of the current ones.
    services->library_capture_path = [temp, id](std::string_view asked) -> Result<fs::path> {
        if (asked == id) return temp;
        return fail("The local screenshot was not found.");
    };
    screenshot::set_road_services(services);
    auto own = open(temp, id);
    EXPECT_TRUE(own) << error_of(own);
    // For another ID the library lookup fails, so the ordinary rule applies again and the same
    // file is refused for lying outside the drag cache.
    EXPECT_EQ(error_of(open(temp, "sht_bbbbbbbbbbbbbbbb")), "Prepare the screenshot file before editing it.");
}

TEST_F(ScreenshotEditor, ADragCacheReachedThroughALinkStillHoldsItsFiles) {
    const fs::path real_cache = temp_home_.home() / "real-cache";
    fs::create_directories(real_cache);
    const fs::path linked = temp_home_.home() / "linked-cache";
    fs::create_directory_symlink(real_cache, linked);
    // Has to be set before prepared() runs, so that the file is written through the link. Its
    // canonical path then lies under real-cache, and the check only passes if the cache folder is
    // resolved in the same way.
    temp_home_.set_env("XDG_CACHE_HOME", linked.string());
    auto r = open(prepared("5-linked.png"), "sht_abcdefghijklmnop");
    EXPECT_TRUE(r) << error_of(r);
}

TEST_F(ScreenshotEditor, NoEditorOpensWhileThePixelsAreRead) {
    const fs::path file = prepared("7-busy.png");
    {
        // The guard holds until the end of this block, so the refusal has to come while it is
        // alive.
        auto reading = window_management::begin_screenshot_pixel_read_guard(*road.app);
        EXPECT_EQ(error_of(open(file, "sht_abcdefghijklmnop")),
                  "Finish or cancel the screenshot before opening the editor.");
    }
    // Same file and same ID as before: with the guard gone nothing else stands in the way.
    auto r = open(file, "sht_abcdefghijklmnop");
    EXPECT_TRUE(r) << error_of(r);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
