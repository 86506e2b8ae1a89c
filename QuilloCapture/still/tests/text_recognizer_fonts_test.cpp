// Text recognition of the small fonts of terminals and desktop programs: a table of type faces and
// pixel sizes drawn as they are on screen (grey anti-aliasing, or none as bitmap terminal fonts),
// each page of terminal lines read back, counted in characters right.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "still/TextRecognizer.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/text_pages.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kTerminalLines{"$ ls -l /var/log", "total 1428", "drwxr-xr-x 2 root root 4096 syslog",
                                              "1661", "1662", "1663", "Build finished: 42 tests passed"};

struct FontCase {
    const char* face;
    int pixels;
    bool antialias;
};

const std::vector<FontCase> kFonts{
    {"DejaVu Sans Mono", 10, false}, {"DejaVu Sans Mono", 11, true}, {"DejaVu Sans Mono", 13, true},
    {"DejaVu Sans Mono", 16, true},  {"DejaVu Sans Mono", 22, true}, {"DejaVu Sans", 11, true},
    {"DejaVu Sans", 13, true},       {"DejaVu Sans", 16, true},      {"DejaVu Serif", 13, true},
};

void drawPage(const FontCase& font, const fs::path& to) {
    const int lineHeight = font.pixels * 3 / 2 + 1;
    const int width = font.pixels * 26, height = lineHeight * static_cast<int>(kTerminalLines.size()) + 2 * font.pixels;
    std::vector<std::uint8_t> pixels =
        text_pages::drawLines(kTerminalLines, width, height, lineHeight, font.pixels, font.pixels, font.face, font.antialias);
    cairo_surface_t* surface =
        cairo_image_surface_create_for_data(pixels.data(), CAIRO_FORMAT_RGB24, width, height, 4 * width);
    cairo_surface_write_to_png(surface, to.c_str());
    cairo_surface_destroy(surface);
}

// Characters of want that got holds in place: want's length less the edit distance, at least 0.
int charactersRight(const std::string& want, const std::string& got) {
    std::vector<int> row(got.size() + 1);
    for (std::size_t j = 0; j <= got.size(); ++j) row[j] = static_cast<int>(j);
    for (std::size_t i = 1; i <= want.size(); ++i) {
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= got.size(); ++j) {
            const int up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (want[i - 1] != got[j - 1])});
            diagonal = up;
        }
    }
    return std::max(0, static_cast<int>(want.size()) - row[got.size()]);
}

std::string expectedText() {
    std::string text;
    for (const auto& line : kTerminalLines) text += (text.empty() ? "" : "\n") + line;
    return text;
}

int readRight(const TesseractTextRecognizerConfig& config, const fs::path& page) {
    auto r = TesseractTextRecognizer(config).recognize({page});
    EXPECT_TRUE(r) << r.error().message;
    return r ? charactersRight(expectedText(), r->text) : 0;
}

// A real xterm in its default bitmap font (6 by 13 pixels) showing `seq 1661 1700`.
fs::path xtermDefaultFontPage() {
    return fs::path(QUILLO_CAPTURE_SOURCE_DIR) / "still/tests/fixtures/xterm-default-font-seq.png";
}
std::string xtermDefaultFontText() {
    std::string text;
    for (int n = 1661; n <= 1700; ++n) text += (text.empty() ? "" : "\n") + std::to_string(n);
    return text;
}

TEST(TextRecognizerFonts, SmallTerminalAndDesktopFontsAreRead) {
    mediatest::TempDir dir;
    const int total = static_cast<int>(expectedText().size());
    TesseractTextRecognizerConfig plain;  // as the recogniser read before small text was scaled
    plain.smallTextHeight = 0;
    plain.pageSegMode = 3;
    int n = 0;
    for (const FontCase& font : kFonts) {
        SCOPED_TRACE(fmt::format("{} {} px{}", font.face, font.pixels, font.antialias ? "" : ", no anti-aliasing"));
        const fs::path page = dir.path / fmt::format("page-{}.png", n++);
        drawPage(font, page);
        const int before = readRight(plain, page), after = readRight({}, page);
        std::cout << fmt::format("{:>18} {:>2} px {:<5}: {:>3} of {} characters right before, {:>3} now\n", font.face,
                                 font.pixels, font.antialias ? "grey" : "mono", before, total, after);
        EXPECT_GE(after * 100, total * 97);
    }
    const std::string xterm = xtermDefaultFontText();
    const int before = charactersRight(xterm, TesseractTextRecognizer(plain).recognize({xtermDefaultFontPage()})->text);
    const int after = charactersRight(xterm, TesseractTextRecognizer().recognize({xtermDefaultFontPage()})->text);
    std::cout << fmt::format("xterm default font 6x13: {} of {} characters right before, {} now\n", before,
                             xterm.size(), after);
    EXPECT_GE(after * 100, static_cast<int>(xterm.size()) * 95);
}

// Which scale factor and page segmentation mode read the table best (run by hand with
// --gtest_also_run_disabled_tests; the recogniser's defaults come from it).
TEST(TextRecognizerFonts, DISABLED_ScaleAndSegmentationSweep) {
    mediatest::TempDir dir;
    int n = 0;
    std::vector<fs::path> pages;
    for (const FontCase& font : kFonts) {
        pages.push_back(dir.path / fmt::format("page-{}.png", n++));
        drawPage(font, pages.back());
    }
    for (int psm : {3, 4, 6, 11}) {
        for (int scale : {1, 2, 3, 4}) {
            TesseractTextRecognizerConfig config;
            config.fixedScale = scale;
            config.pageSegMode = psm;
            std::string row = fmt::format("psm {:>2} x{}:", psm, scale);
            int sum = 0;
            for (const auto& page : pages) {
                const int right = readRight(config, page);
                sum += right;
                row += fmt::format(" {:>3}", right);
            }
            auto xterm = TesseractTextRecognizer(config).recognize({xtermDefaultFontPage()});
            row += fmt::format("  xterm {:>3}", xterm ? charactersRight(xtermDefaultFontText(), xterm->text) : -1);
            std::cout << row << "  total " << sum << "\n";
        }
    }
}

}  // namespace
}  // namespace quillo::capture
