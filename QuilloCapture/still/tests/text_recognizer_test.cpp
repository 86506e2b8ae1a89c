// Text recognition on images rendered here with Pango/Cairo (PNG and JPEG), the watermark line
// left out, and the errors of missing and unreadable files.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "still/TextRecognizer.h"
#include "support/text_png.h"
#include "tests/support/media_fixtures.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog";

cairo_surface_t* render(const std::vector<std::string>& lines, int width = 960, int height = 320) {
    return test::render_text_lines(lines, width, height, 26);
}

void writePNG(cairo_surface_t* s, const fs::path& to) { ASSERT_EQ(cairo_surface_write_to_png(s, to.c_str()), CAIRO_STATUS_SUCCESS); }

void writeJPEG(cairo_surface_t* s, const fs::path& to) {
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, cairo_image_surface_get_data(s), cairo_image_surface_get_width(s),
                          cairo_image_surface_get_stride(s), cairo_image_surface_get_height(s), TJPF_BGRX, &jpeg,
                          &size, TJSAMP_420, 85, 0),
              0);
    mediatest::writeFile(to, std::string(reinterpret_cast<const char*>(jpeg), size));
    tjFree(jpeg);
    tjDestroy(tj);
}

TEST(TextRecognizer, ReadsRenderedSentencesAndDropsTheWatermarkLine) {
    mediatest::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool jpeg;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"png sentence", {kSentence}, false, kSentence},
        {"jpeg sentence", {kSentence}, true, kSentence},
        {"watermark line dropped", {kSentence, "quillo.app"}, false, kSentence},
        {"watermark alone with one word", {"Invoices", "Quillo.app"}, true, "Invoices"},
        {"watermark inside a longer line stays", {"Visit quillo.app today"}, false, "Visit quillo.app today"},
        {"blank image", {}, false, ""},
    };
    TesseractTextRecognizer recognizer;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cairo_surface_t* s = render(c.lines);
        const fs::path file = dir.path / fmt::format("image-{}.{}", n++, c.jpeg ? "jpg" : "png");
        if (c.jpeg) {
            writeJPEG(s, file);
        } else {
            writePNG(s, file);
        }
        cairo_surface_destroy(s);
        auto r = recognizer.recognize({file});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->text, c.expected);
    }
}

TEST(TextRecognizer, MissingPathFileAndUnreadableImage) {
    mediatest::TempDir dir;
    TesseractTextRecognizer recognizer;
    auto noPath = recognizer.recognize({});
    ASSERT_FALSE(noPath);
    EXPECT_EQ(noPath.error().message, "recognize-text requires --path <png>.");

    const fs::path missing = dir.path / "nothing.png";
    auto notFound = recognizer.recognize({missing});
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().message, "No image found at " + missing.string() + ".");

    const fs::path text = dir.path / "notes.png";
    mediatest::writeFile(text, "just some words, not an image\n");
    auto unreadable = recognizer.recognize({text});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "The file at " + text.string() + " is not a readable image.");
}

TEST(TextRecognizer, WatermarkMatchIgnoresCaseSpacingAndPunctuation) {
    EXPECT_EQ(joinedLinesWithoutWatermark({"Total: 42", "QUILLO.APP", "quillo . app", "Quillo app", "Thanks"}),
              "Total: 42\nThanks");
    EXPECT_EQ(joinedLinesWithoutWatermark({"see quillo.app", "quillo.apps"}), "see quillo.app\nquillo.apps");
    EXPECT_EQ(joinedLinesWithoutWatermark({"quillo.app"}), "");
}

}  // namespace
}  // namespace quillo::capture
