// Black lines of text on white in a sans-serif face, one line per entry: what the capture
// program's text recogniser reads back, in the tests of both programs.
#pragma once

#include <cairo.h>
#include <pango/pangocairo.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillo::test {

// The caller owns the surface (cairo_surface_destroy).
inline cairo_surface_t* render_text_lines(const std::vector<std::string>& lines, int width = 960, int height = 320,
                                          int pixel_size = 30) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, pixel_size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    int y = 40;
    for (const auto& line : lines) {
        pango_layout_set_text(layout, line.c_str(), -1);
        cairo_move_to(cr, 40, y);
        pango_cairo_show_layout(cr, layout);
        y += 90;
    }
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

// False when the PNG could not be written.
inline bool write_text_png(const std::filesystem::path& to, const std::vector<std::string>& lines, int width = 960,
                           int height = 320) {
    std::filesystem::create_directories(to.parent_path());
    cairo_surface_t* surface = render_text_lines(lines, width, height);
    bool ok = cairo_surface_write_to_png(surface, to.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace quillo::test
