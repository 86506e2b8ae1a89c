// Draws the application icon (the shapes of quillo.svg) as PNG files for the hicolor sizes:
//   quillo-make-icons OUT_DIR SIZE...  ->  OUT_DIR/SIZExSIZE/apps/quillo.png
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>

namespace {

constexpr double kPi = std::numbers::pi;

bool draw(int size, const std::filesystem::path& out) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    // From here on the drawing is in 64 by 64 units. At size 128 the factor is 2, so the ring's
    // line of 7 units is 14 pixels wide.
    cairo_scale(cr, size / 64.0, size / 64.0);
    // Rounded square.
    const double x = 1, y = 1, w = 62, h = 62, r = 12;
    // Cairo joins each arc to the end of the previous one with a straight line. The four corners,
    // taken clockwise from the top right, therefore also give the sides.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
    cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
    cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0x5b / 255.0, 0x5b / 255.0, 0xd6 / 255.0);
    cairo_fill(cr);
    // Ring and tail.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, 7);
    // cairo_fill has cleared the path, so no stray line leads into the circle. The stroke covers
    // radii 12 to 19.
    cairo_arc(cr, 32, 32, 15.5, 0, 2 * kPi);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 5.7);
    // (40, 40) is about 11.3 from the centre, just inside the ring's inner edge of 12, so ring and
    // tail join without a gap.
    cairo_move_to(cr, 40, 40);
    cairo_line_to(cr, 56, 56);
    cairo_stroke(cr);
    cairo_destroy(cr);
    std::filesystem::create_directories(out.parent_path());
    bool ok = cairo_surface_write_to_png(surface, out.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: quillo-make-icons OUT_DIR SIZE...\n");
        return 2;
    }
    std::filesystem::path dir = argv[1];
    for (int i = 2; i < argc; ++i) {
        // atoi gives 0 for text without a leading number, which ends the run with 2, as a negative
        // size does. Icons already written for earlier sizes stay.
        int size = std::atoi(argv[i]);
        if (size <= 0) return 2;
        std::string name = std::to_string(size) + "x" + std::to_string(size);
        if (!draw(size, dir / name / "apps" / "quillo.png")) {
            std::fprintf(stderr, "could not write the %s icon\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
