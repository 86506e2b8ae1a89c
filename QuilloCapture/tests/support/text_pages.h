// Pages of real kinds of text for stitcher tests, drawn with Pango the way a terminal or an editor
// draws them: one tall picture of every line (the page's own rendering), the frames a region over
// it shows at any scroll offset, and where each line lies, so a stitched image can be checked line
// by line against the page.
#pragma once

#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "scrolling/scrolling-pixel-rows.h"

namespace quillo::capture::text_pages {

struct TextPage {
    int width = 0;
    int frameHeight = 0;   // rows of the region, header included
    int headerRows = 0;    // a header that stays at the top of the region; 0 for none
    int lineHeight = 0;
    std::vector<std::string> lines;
    std::vector<std::uint8_t> header;   // headerRows x width BGRX
    std::vector<std::uint8_t> content;  // contentRows() x width BGRX: every line, top to bottom

    int contentRows() const { return static_cast<int>(content.size() / (4 * static_cast<std::size_t>(width))); }
    int scrollRows() const { return frameHeight - headerRows; }
    int maxOffset() const { return contentRows() - scrollRows(); }
    const std::uint8_t* contentRow(int r) const { return content.data() + static_cast<std::size_t>(r) * 4 * width; }

    // The region with the content scrolled by offset rows.
    std::vector<std::uint8_t> frame(int offset) const {
        const std::size_t bpr = 4 * static_cast<std::size_t>(width);
        std::vector<std::uint8_t> bytes(bpr * frameHeight);
        std::memcpy(bytes.data(), header.data(), header.size());
        std::memcpy(bytes.data() + header.size(), content.data() + bpr * offset, bpr * scrollRows());
        return bytes;
    }
    ScrollingFramePixels view(const std::vector<std::uint8_t>& bytes) const {
        return {bytes.data(), 4 * static_cast<std::size_t>(width), width, frameHeight};
    }
};

// Lines drawn in a monospace font at `pixels` pixels, black on white with grey anti-aliasing (or
// none, as bitmap fonts look), `lineHeight` rows apart, starting `topMargin` rows down, 4 pixels in.
inline std::vector<std::uint8_t> drawLines(const std::vector<std::string>& lines, int width, int rows, int lineHeight,
                                           int topMargin, double pixels, const char* family = "Monospace",
                                           bool antialias = true) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, rows);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, antialias ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
    PangoFontDescription* font = pango_font_description_from_string(family);
    pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        pango_layout_set_text(layout, lines[i].c_str(), -1);
        cairo_move_to(cr, 4, topMargin + static_cast<int>(i) * lineHeight);
        pango_cairo_show_layout(cr, layout);
    }
    pango_font_description_free(font);
    cairo_font_options_destroy(options);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::vector<std::uint8_t> bytes(4 * static_cast<std::size_t>(width) * rows);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int r = 0; r < rows; ++r)
        std::memcpy(bytes.data() + 4 * static_cast<std::size_t>(width) * r, cairo_image_surface_get_data(surface) + r * stride,
                    4 * static_cast<std::size_t>(width));
    cairo_surface_destroy(surface);
    return bytes;
}

inline TextPage makePage(std::vector<std::string> lines, int width, int frameHeight, double pixels,
                         std::vector<std::string> headerLines = {}) {
    TextPage page;
    page.width = width;
    page.frameHeight = frameHeight;
    page.lineHeight = static_cast<int>(pixels * 1.25 + 0.5);
    page.lines = std::move(lines);
    const int rows = static_cast<int>(page.lines.size()) * page.lineHeight + 8;
    page.content = drawLines(page.lines, width, rows, page.lineHeight, 4, pixels);
    if (!headerLines.empty()) {
        page.headerRows = static_cast<int>(headerLines.size()) * page.lineHeight + 8;
        page.header = drawLines(headerLines, width, page.headerRows, page.lineHeight, 4, pixels, "Sans Bold");
        // A rule under the header, as title bars have.
        std::memset(page.header.data() + 4 * static_cast<std::size_t>(width) * (page.headerRows - 2), 0x60,
                    8 * static_cast<std::size_t>(width));
    }
    return page;
}

// `seq 1 n` in a terminal.
inline std::vector<std::string> seqLines(int n) {
    std::vector<std::string> lines;
    for (int i = 1; i <= n; ++i) lines.push_back(std::to_string(i));
    return lines;
}

// A listing whose functions share most of their lines.
inline std::vector<std::string> codeLines(int functions) {
    std::vector<std::string> lines;
    for (int f = 0; f < functions; ++f) {
        lines.push_back("int check_" + std::to_string(f % 7) + "(const Item& item) {");
        lines.push_back("    if (!item.valid) {");
        lines.push_back("        return -1;");
        lines.push_back("    }");
        lines.push_back("    if (!item.valid) {");
        lines.push_back("        return -1;");
        lines.push_back("    }");
        lines.push_back(f % 5 == 3 ? "    return item.count + 1;" : "    return item.count;");
        lines.push_back("}");
        lines.push_back("");
    }
    return lines;
}

// A short heading and ending around many identical rows, one of which differs.
inline std::vector<std::string> identicalRows(int rows, int differing) {
    std::vector<std::string> lines{"Stock report, warehouse 4", "Item        Price  State", ""};
    for (int i = 0; i < rows; ++i) lines.push_back(i == differing ? "apple       1.00   sold out" : "apple       1.00   in stock");
    for (const char* l : {"", "End of report", "Checked by the night shift", "Next check on Monday"}) lines.push_back(l);
    return lines;
}

// Paragraphs with blank gaps of `gapLines` lines between them.
inline std::vector<std::string> gappedLines(int paragraphs, int gapLines) {
    std::vector<std::string> lines;
    for (int p = 0; p < paragraphs; ++p) {
        lines.push_back("Paragraph " + std::to_string(p + 1) + " begins here and goes on");
        lines.push_back("with a second line of words, number " + std::to_string(p * 7 % 11));
        lines.push_back("and ends.");
        for (int g = 0; g < gapLines; ++g) lines.push_back("");
    }
    return lines;
}

}  // namespace quillo::capture::text_pages
