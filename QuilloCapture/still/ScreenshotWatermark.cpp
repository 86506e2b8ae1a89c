/*
 * Draws a short line of text with a soft shadow into the bottom-right corner of an image, and
 * reduces text to a form in which that line can be recognised again. applying() takes size and
 * margin from layoutFor, measures the text with Pango, and gives the image back untouched if it
 * does not fit or a needed drawing object fails. The shadow is rendered on a surface of its own,
 * blurred, and painted before the text so that it lies beneath. normalized() is independent of the
 * drawing and works on text alone.
 */
#include "still/ScreenshotWatermark.h"
#include "quillo/common/utf8.h"

#include <cairo.h>
#include <pango/pangocairo.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace quillo::capture::ScreenshotWatermark {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const {
        if (p) F(p);
    }
};
using Surface = std::unique_ptr<cairo_surface_t, Deleter<cairo_surface_t, cairo_surface_destroy>>;
using Context = std::unique_ptr<cairo_t, Deleter<cairo_t, cairo_destroy>>;
using FontDescription = std::unique_ptr<PangoFontDescription, Deleter<PangoFontDescription, pango_font_description_free>>;
// g_object_unref takes an untyped pointer, so this typed wrapper is what matches Deleter's
// function parameter.
void unrefObject(PangoLayout* l) { g_object_unref(l); }
using LayoutPtr = std::unique_ptr<PangoLayout, Deleter<PangoLayout, unrefObject>>;

int roundInt(double v) { return static_cast<int>(std::round(v)); }

// The user-interface font at a pixel size, medium weight.
FontDescription mediumWeightSystemFont(int size) {
    FontDescription font(pango_font_description_from_string("Sans"));
    if (!font) return nullptr;
    pango_font_description_set_weight(font.get(), PANGO_WEIGHT_MEDIUM);
    // An absolute size is in device units, here pixels, so the screen resolution does not scale
    // it; size 19 is passed as 19 * PANGO_SCALE.
    pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
    return font;
}

// Called for both the text and the shadow layout, so that their glyphs are shaped alike and line
// up. With metric hinting off, advances are not rounded to whole pixels. The layout must be told
// that its context changed, or it could keep measurements made with the old options.
void configure(cairo_t* cr, PangoLayout* layout) {
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);  // smoothing of the subpixel kind off
    cairo_font_options_set_hint_metrics(fo, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), fo);
    pango_layout_context_changed(layout);
    cairo_font_options_destroy(fo);
    (void)cr;
}

// A 3 x 3 box blur of an A8 surface, close to a blur of radius 1.
void blurA8(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    // The sums read from this copy, because the surface is overwritten in place and blurred pixels
    // must not feed their neighbours.
    std::vector<unsigned char> src(data, data + static_cast<std::size_t>(stride) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0, n = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int yy = y + dy, xx = x + dx;
                    if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
                    sum += src[static_cast<std::size_t>(yy) * stride + xx];
                    ++n;
                }
            // The divisor stays 9 at the borders, so pixels outside count as zero. A lone pixel of
            // 255 becomes a 3 x 3 patch of 28.
            data[static_cast<std::size_t>(y) * stride + x] = static_cast<unsigned char>(sum / 9);
            (void)n;
        }
    cairo_surface_mark_dirty(surface);
}

}  // namespace

std::string_view text() { return "quillo.app"; }

// The font is 1.8 % of the shorter side, held between 14 and 32, and the margin three quarters of
// the font. For 1920 x 1080, 19.44 gives font 19 and 14.25 gives margin 14; a small image gets 14
// and, from 10.5 rounded up, 11.
Layout layoutFor(int width, int height) {
    int s = roundInt(0.018 * std::min(width, height));
    s = std::min(32, std::max(14, s));
    return Layout{s, roundInt(0.75 * s)};
}

Image applying(Image image) {
    const int width = image.width, height = image.height;
    if (width <= 0 || height <= 0) return image;
    const Layout lay = layoutFor(width, height);
    FontDescription font = mediumWeightSystemFont(lay.fontSize);
    if (!font) return image;

    // The surface borrows the image's own pixel buffer, so drawing changes the image directly and
    // the buffer must stay in place while the surface is in use.
    Surface surface(cairo_image_surface_create_for_data(image.pixels.data(), CAIRO_FORMAT_RGB24, width, height,
                                                        static_cast<int>(image.stride())));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return image;
    Context cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) return image;
    LayoutPtr layout(pango_cairo_create_layout(cr.get()));
    if (!layout) return image;
    configure(cr.get(), layout.get());
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_text(layout.get(), text().data(), static_cast<int>(text().size()));
    pango_layout_set_single_paragraph_mode(layout.get(), TRUE);

    PangoRectangle logical{};
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    const double w = double(logical.width) / PANGO_SCALE;
    const double a = double(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
    const double d = double(logical.height) / PANGO_SCALE - a;
    const int m = lay.margin;
    // The text with a margin on both sides must fit in half the width and a third of the height.
    // An image 60 pixels high fails at once: a third is 20, while two margins of 11 already take
    // 22.
    if (!(0.5 * width >= 2 * m + w) || !(height / 3.0 >= 2 * m + a + d)) return image;

    const int x = roundInt(width - m - w);
    // Cairo's y grows downwards, so this leaves the descent d plus the margin below the baseline.
    const int baseline = height - roundInt(m + d);  // measured from the bottom edge
    PangoLayoutLine* line = pango_layout_get_line_readonly(layout.get(), 0);
    if (!line) return image;

    // Shadow: one pixel below the text, blurred, black at 0.65.
    const int pad = 3;
    // The padding gives the blur room to spread without being cut off at the surface's edge.
    const int sw = static_cast<int>(std::ceil(w)) + 2 * pad, sh = static_cast<int>(std::ceil(a + d)) + 2 * pad;
    Surface shadow(cairo_image_surface_create(CAIRO_FORMAT_A8, sw, sh));
    if (cairo_surface_status(shadow.get()) == CAIRO_STATUS_SUCCESS) {
        Context sc(cairo_create(shadow.get()));
        LayoutPtr shadowLayout(pango_cairo_create_layout(sc.get()));
        configure(sc.get(), shadowLayout.get());
        pango_layout_set_font_description(shadowLayout.get(), font.get());
        pango_layout_set_text(shadowLayout.get(), text().data(), static_cast<int>(text().size()));
        cairo_set_source_rgba(sc.get(), 0, 0, 0, 1);
        cairo_move_to(sc.get(), pad, pad + a);
        pango_cairo_show_layout_line(sc.get(), pango_layout_get_line_readonly(shadowLayout.get(), 0));
        // The context is released before blurA8 works on the pixels directly.
        sc.reset();
        blurA8(shadow.get());
        cairo_set_source_rgba(cr.get(), 0, 0, 0, 0.65);
        // In the shadow surface the baseline lies at pad + a, so this offset puts it at baseline +
        // 1 on the image.
        cairo_mask_surface(cr.get(), shadow.get(), x - pad, baseline - a - pad + 1);
    }
    cairo_set_source_rgba(cr.get(), 1, 1, 1, 0.9);
    cairo_move_to(cr.get(), x, baseline);
    pango_cairo_show_layout_line(cr.get(), line);
    cr.reset();
    cairo_surface_flush(surface.get());
    return image;
}

std::string normalized(std::string_view input) {
    // ICU's C interface, so that the program file loads ICU only when a watermark is drawn.
    const std::u16string text = quillo::utf8::to_utf16_lossy(input);
    const auto length = static_cast<std::int32_t>(text.size());
    const auto* source = reinterpret_cast<const UChar*>(text.data());
    UErrorCode status = U_ZERO_ERROR;
    // This first call only measures, as lower-casing can change the length. It reports a buffer
    // overflow by design, which is why status is reset before the real call.
    const std::int32_t needed = u_strToLower(nullptr, 0, source, length, nullptr, &status);
    std::u16string lower(static_cast<std::size_t>(std::max(needed, 0)), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(reinterpret_cast<UChar*>(lower.data()), needed, source, length, nullptr, &status);
    if (U_FAILURE(status)) lower = text;
    std::string out;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(lower.size());) {
        UChar32 c;
        U16_NEXT(lower.data(), i, static_cast<std::int32_t>(lower.size()), c);
        const int8_t type = u_charType(c);
        // Combining marks are kept with letters and digits, while spaces and punctuation go:
        // "Quillo . App" becomes "quilloapp", the same as text() gives.
        if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_isdigit(c) ||
            (type >= U_NON_SPACING_MARK && type <= U_COMBINING_SPACING_MARK))
            quillo::utf8::append(out, static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace quillo::capture::ScreenshotWatermark
