// Linked into the program file only (see media-module.h): the few functions that screenshots call
// in libcurl (URL checks of the command line), Pango, Cairo and ICU (the watermark; ICU also for
// long error texts and international host names), TurboJPEG and libswscale (the scrolling
// preview) and OpenSSL (digests and Base64). Each forwards to the real function, whose library is
// loaded the first time one of its functions is called, so that a screenshot without watermark
// starts with none of them. A library that cannot be loaded ends the process with an error line.
#include <curl/curl.h>
#include <glib-object.h>
#include <openssl/evp.h>
#include <pango/pangocairo.h>
#include <turbojpeg.h>
#include <unicode/uchar.h>
#include <unicode/ubrk.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>

#include "quillo/common/lazy_library.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

using quillo::lazy_library::Library;

// Five functions are forwarded from here, and they only build, read and free URL handles; no
// transfer goes through them. curl_free belongs to the set because the strings that curl_url_get
// hands out are allocated by libcurl and must be released by it. The name carries the ABI number
// 4, since the plain libcurl.so link usually comes only with development packages.
Library curl{"libcurl.so.4"};
// The major number is taken from the FFmpeg headers at compile time, so the library asked for
// matches the declarations used by the forwards: headers of major 7 ask for libswscale.so.7. Those
// headers have no C linkage guards of their own, which is why the include above is wrapped in
// extern "C".
Library swscale{QUILLO_LAZY_SONAME("libswscale", LIBSWSCALE_VERSION_MAJOR)};
// Only the compressing side is forwarded. tjCompress2 may allocate or grow the output buffer
// itself, and such a buffer must go back through tjFree, not free or delete. The handle from
// tjInitCompress is separate and ends with tjDestroy.
Library turbojpeg{"libturbojpeg.so.0"};
// Cairo's create functions return an object in an error state and not null, so cairo_status and
// cairo_surface_status are forwarded for checking them. Code that touches pixels directly needs
// cairo_surface_flush before it and cairo_surface_mark_dirty after writing. Memory given to
// cairo_image_surface_create_for_data stays the caller's and must outlive the surface.
Library cairo{"libcairo.so.2"};
// Needed for one function: a PangoLayout is a GObject, and the one made by
// pango_cairo_create_layout is released with g_object_unref. The context from
// pango_layout_get_context is borrowed from the layout and must not be released that way.
Library gobject{"libgobject-2.0.so.0"};
// Sizes and extents here are in Pango units, 1024 to a device unit: an absolute size of 20 pixels
// is passed as 20480. Font descriptions are not GObjects and have their own free function. A
// layout copies the description it is given, so the caller's can be freed afterwards. After a
// change to the context's font options, pango_layout_context_changed makes the layout measure
// again.
Library pango{"libpango-1.0.so.0"};
// The bridge between the two libraries above: its functions take Cairo and Pango objects together.
// This works across separate loads because the dynamic loader keeps one copy of a library per
// soname, so the objects come from the same Cairo and Pango that this library links to.
Library pangocairo{"libpangocairo-1.0.so.0"};
// A digest runs new, init, update, final and free, in that order. EVP_EncodeBlock writes 4
// characters for every 3 bytes begun, plus a terminating zero: a 32-byte SHA-256 digest gives 44
// characters and needs a 45-byte buffer. EVP_DecodeBlock counts padding as data, so those 44
// characters return 33, not 32.
Library crypto{QUILLO_LAZY_SONAME("libcrypto", OPENSSL_VERSION_MAJOR)};
// The major version matters more here than elsewhere: ICU's headers by default rename each
// function with it, so with version 74 u_charType is really u_charType_74, which only
// libicuuc.so.74 exports. Functions with a UErrorCode do nothing when it already holds a failure,
// so it must be set to U_ZERO_ERROR before the first call.
Library icuCommon{QUILLO_LAZY_SONAME("libicuuc", U_ICU_VERSION_MAJOR_NUM)};

}  // namespace

// Each forward names its library object, the return type, the function, the parameters and the
// arguments passed on. The parentheses keep a list with commas a single macro argument. Argument
// order must follow the parameters: tjCompress2 takes width, pitch, height, all int, so a swap
// would still compile.
QUILLO_FORWARD(curl, CURLU*, curl_url, (void), ())
QUILLO_FORWARD(curl, void, curl_url_cleanup, (CURLU * handle), (handle))
QUILLO_FORWARD(curl, CURLUcode, curl_url_get, (CURLU * handle, CURLUPart what, char** part, unsigned int flags),
               (handle, what, part, flags))
QUILLO_FORWARD(curl, CURLUcode, curl_url_set, (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
               (handle, what, part, flags))
QUILLO_FORWARD(curl, void, curl_free, (void* p), (p))

QUILLO_FORWARD(swscale, SwsContext*, sws_getContext,
               (int srcW, int srcH, enum AVPixelFormat srcFormat, int dstW, int dstH, enum AVPixelFormat dstFormat,
                int flags, SwsFilter* srcFilter, SwsFilter* dstFilter, const double* param),
               (srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, srcFilter, dstFilter, param))
QUILLO_FORWARD(swscale, int, sws_scale,
               (SwsContext * c, const uint8_t* const srcSlice[], const int srcStride[], int srcSliceY, int srcSliceH,
                uint8_t* const dst[], const int dstStride[]),
               (c, srcSlice, srcStride, srcSliceY, srcSliceH, dst, dstStride))
QUILLO_FORWARD(swscale, void, sws_freeContext, (SwsContext * context), (context))

QUILLO_FORWARD(turbojpeg, tjhandle, tjInitCompress, (void), ())
QUILLO_FORWARD(turbojpeg, int, tjCompress2,
               (tjhandle handle, const unsigned char* srcBuf, int width, int pitch, int height, int pixelFormat,
                unsigned char** jpegBuf, unsigned long* jpegSize, int jpegSubsamp, int jpegQual, int flags),
               (handle, srcBuf, width, pitch, height, pixelFormat, jpegBuf, jpegSize, jpegSubsamp, jpegQual, flags))
QUILLO_FORWARD(turbojpeg, int, tjDestroy, (tjhandle handle), (handle))
QUILLO_FORWARD(turbojpeg, void, tjFree, (unsigned char* buffer), (buffer))

QUILLO_FORWARD(cairo, cairo_t*, cairo_create, (cairo_surface_t * target), (target))
QUILLO_FORWARD(cairo, void, cairo_destroy, (cairo_t * cr), (cr))
QUILLO_FORWARD(cairo, cairo_font_options_t*, cairo_font_options_create, (void), ())
QUILLO_FORWARD(cairo, void, cairo_font_options_destroy, (cairo_font_options_t * options), (options))
QUILLO_FORWARD(cairo, void, cairo_font_options_set_antialias, (cairo_font_options_t * options, cairo_antialias_t a),
               (options, a))
QUILLO_FORWARD(cairo, void, cairo_font_options_set_hint_metrics,
               (cairo_font_options_t * options, cairo_hint_metrics_t h), (options, h))
QUILLO_FORWARD(cairo, cairo_surface_t*, cairo_image_surface_create, (cairo_format_t format, int width, int height),
               (format, width, height))
QUILLO_FORWARD(cairo, cairo_surface_t*, cairo_image_surface_create_for_data,
               (unsigned char* data, cairo_format_t format, int width, int height, int stride),
               (data, format, width, height, stride))
QUILLO_FORWARD(cairo, unsigned char*, cairo_image_surface_get_data, (cairo_surface_t * surface), (surface))
QUILLO_FORWARD(cairo, int, cairo_image_surface_get_height, (cairo_surface_t * surface), (surface))
QUILLO_FORWARD(cairo, int, cairo_image_surface_get_stride, (cairo_surface_t * surface), (surface))
QUILLO_FORWARD(cairo, int, cairo_image_surface_get_width, (cairo_surface_t * surface), (surface))
QUILLO_FORWARD(cairo, void, cairo_mask_surface, (cairo_t * cr, cairo_surface_t* surface, double x, double y),
               (cr, surface, x, y))
QUILLO_FORWARD(cairo, void, cairo_move_to, (cairo_t * cr, double x, double y), (cr, x, y))
QUILLO_FORWARD(cairo, void, cairo_set_source_rgba, (cairo_t * cr, double r, double g, double b, double a),
               (cr, r, g, b, a))
QUILLO_FORWARD(cairo, cairo_status_t, cairo_status, (cairo_t * cr), (cr))
QUILLO_FORWARD(cairo, void, cairo_surface_destroy, (cairo_surface_t * surface), (surface))
QUILLO_FORWARD(cairo, void, cairo_surface_flush, (cairo_surface_t * surface), (surface))
QUILLO_FORWARD(cairo, void, cairo_surface_mark_dirty, (cairo_surface_t * surface), (surface))
QUILLO_FORWARD(cairo, cairo_status_t, cairo_surface_status, (cairo_surface_t * surface), (surface))

QUILLO_FORWARD(gobject, void, g_object_unref, (gpointer object), (object))

QUILLO_FORWARD(pangocairo, void, pango_cairo_context_set_font_options,
               (PangoContext * context, const cairo_font_options_t* options), (context, options))
QUILLO_FORWARD(pangocairo, PangoLayout*, pango_cairo_create_layout, (cairo_t * cr), (cr))
QUILLO_FORWARD(pangocairo, void, pango_cairo_show_layout_line, (cairo_t * cr, PangoLayoutLine* line), (cr, line))

QUILLO_FORWARD(pango, void, pango_font_description_free, (PangoFontDescription * desc), (desc))
QUILLO_FORWARD(pango, PangoFontDescription*, pango_font_description_from_string, (const char* str), (str))
QUILLO_FORWARD(pango, void, pango_font_description_set_absolute_size, (PangoFontDescription * desc, double size),
               (desc, size))
QUILLO_FORWARD(pango, void, pango_font_description_set_weight, (PangoFontDescription * desc, PangoWeight weight),
               (desc, weight))
QUILLO_FORWARD(pango, void, pango_layout_context_changed, (PangoLayout * layout), (layout))
QUILLO_FORWARD(pango, int, pango_layout_get_baseline, (PangoLayout * layout), (layout))
QUILLO_FORWARD(pango, PangoContext*, pango_layout_get_context, (PangoLayout * layout), (layout))
QUILLO_FORWARD(pango, void, pango_layout_get_extents,
               (PangoLayout * layout, PangoRectangle* ink, PangoRectangle* logical), (layout, ink, logical))
QUILLO_FORWARD(pango, PangoLayoutLine*, pango_layout_get_line_readonly, (PangoLayout * layout, int line),
               (layout, line))
QUILLO_FORWARD(pango, void, pango_layout_set_font_description,
               (PangoLayout * layout, const PangoFontDescription* desc), (layout, desc))
QUILLO_FORWARD(pango, void, pango_layout_set_single_paragraph_mode, (PangoLayout * layout, gboolean setting),
               (layout, setting))
QUILLO_FORWARD(pango, void, pango_layout_set_text, (PangoLayout * layout, const char* text, int length),
               (layout, text, length))

QUILLO_FORWARD(crypto, const EVP_MD*, EVP_sha256, (void), ())
QUILLO_FORWARD(crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
QUILLO_FORWARD(crypto, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
QUILLO_FORWARD(crypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
QUILLO_FORWARD(crypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t count), (ctx, data, count))
QUILLO_FORWARD(crypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* size),
               (ctx, md, size))
QUILLO_FORWARD(crypto, int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))
QUILLO_FORWARD(crypto, int, EVP_DecodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))

QUILLO_FORWARD(icuCommon, UBool, u_hasBinaryProperty, (UChar32 c, UProperty which), (c, which))
QUILLO_FORWARD(icuCommon, UBool, u_isdigit, (UChar32 c), (c))
QUILLO_FORWARD(icuCommon, int8_t, u_charType, (UChar32 c), (c))
QUILLO_FORWARD(icuCommon, int32_t, u_strToLower,
               (UChar * dest, int32_t capacity, const UChar* src, int32_t length, const char* locale, UErrorCode* status),
               (dest, capacity, src, length, locale, status))
QUILLO_FORWARD(icuCommon, UBreakIterator*, ubrk_open,
               (UBreakIteratorType type, const char* locale, const UChar* text, int32_t length, UErrorCode* status),
               (type, locale, text, length, status))
QUILLO_FORWARD(icuCommon, int32_t, ubrk_first, (UBreakIterator * it), (it))
QUILLO_FORWARD(icuCommon, int32_t, ubrk_next, (UBreakIterator * it), (it))
QUILLO_FORWARD(icuCommon, void, ubrk_close, (UBreakIterator * it), (it))
QUILLO_FORWARD(icuCommon, UIDNA*, uidna_openUTS46, (uint32_t options, UErrorCode* status), (options, status))
QUILLO_FORWARD(icuCommon, int32_t, uidna_nameToASCII_UTF8,
               (const UIDNA* idna, const char* name, int32_t length, char* dest, int32_t capacity, UIDNAInfo* info,
                UErrorCode* status),
               (idna, name, length, dest, capacity, info, status))
QUILLO_FORWARD(icuCommon, void, uidna_close, (UIDNA * idna), (idna))
