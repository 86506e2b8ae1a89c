/*
 * Feeds the whole input to a gdk-pixbuf loader, adds an alpha channel where there is none and
 * copies the pixels into a tightly packed RGBA buffer.
 */
#include "shell/image.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

namespace quillo::shell {

Result<Image> decode_image(std::span<const std::uint8_t> bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* err = nullptr;
    bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err);
    // A loader must be closed once whatever happened; the first error is the one reported.
    bool closed = gdk_pixbuf_loader_close(loader, written ? &err : nullptr);
    if (!written || !closed) {
        // The loader may fail without filling in the error, hence the fallback text.
        std::string why = err && err->message ? err->message : "unknown error";
        if (err) g_error_free(err);
        g_object_unref(loader);
        return fail("the image could not be decoded: {}", why);
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
    if (!decoded) {
        g_object_unref(loader);
        return fail("the image could not be decoded: no picture");
    }
    // Makes a new pixbuf with its own reference, so the loader, which owns the decoded one, can go
    // right after. FALSE means no colour is turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(loader);
    if (!rgba) return fail("the image could not be decoded: out of memory");
    Image out;
    out.width = gdk_pixbuf_get_width(rgba);
    out.height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guint8* px = gdk_pixbuf_read_pixels(rgba);
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    // Copied row by row because a source row may be padded: its stride can exceed width * 4, while
    // the output has no gaps.
    for (int y = 0; y < out.height; ++y) {
        std::copy_n(px + static_cast<std::size_t>(y) * stride, static_cast<std::size_t>(out.width) * 4,
                    out.rgba.begin() + static_cast<std::ptrdiff_t>(y) * out.width * 4);
    }
    g_object_unref(rgba);
    return out;
}

}  // namespace quillo::shell
