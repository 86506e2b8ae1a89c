// A stitched scrolling capture against the page it was taken of: the whole page is the header
// once, every page row in order and the footer once; a capture of an area inside the page window
// sees that whole page through the area's inset.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include "tests/support/scrolling_page.h"

namespace quillo::desktop::screenshot_test {

// Rows of the PNG that differ from the whole page seen from column left and row top on; -1 when
// the PNG cannot be read or is not width x height. unlike, when given, gets those rows.
inline int rows_unlike_the_page(const std::filesystem::path& png, const capture::scrolling_fixture::ScrollingPage& page,
                                int width, int height, int left = 0, int top = 0,
                                std::vector<int>* unlike = nullptr) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(png.c_str());
    const auto& l = page.layout();
    const int whole = l.headerRows + l.pageRows + l.footerRows;
    int bad = -1;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(s) == width &&
        cairo_image_surface_get_height(s) == height && left + width <= l.width && top + height <= whole) {
        bad = 0;
        cairo_surface_flush(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        for (int r = 0; r < height; ++r) {
            const int row = top + r;
            bool same = true;
            for (int c = 0; c < width && same; ++c) {
                const int x = left + c;
                const auto want = row < l.headerRows            ? page.header(row, x, false)
                                  : row >= whole - l.footerRows ? page.footer(row - (whole - l.footerRows), x)
                                                                : page.content(row - l.headerRows, x);
                const std::uint32_t got = *reinterpret_cast<const std::uint32_t*>(data + r * stride + c * 4);
                same = ((got >> 16) & 0xFF) == want.r && ((got >> 8) & 0xFF) == want.g && (got & 0xFF) == want.b;
            }
            bad += same ? 0 : 1;
            if (!same && unlike) unlike->push_back(r);
        }
    }
    cairo_surface_destroy(s);
    return bad;
}

}  // namespace quillo::desktop::screenshot_test
