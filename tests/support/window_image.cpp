/*
 * Reads pixels and window facts from an X server and turns the pixels into RGBA images that can be
 * cropped, compared and kept as PNG. Each query opens its own connection by display name and
 * closes it on return, so no state is shared between calls. Both captures look up the window's
 * attributes first, then pass through grab, which fetches the pixels, and convert, which unpacks
 * them by the visual's channel masks. The image methods work on the copied pixels alone and need
 * no display.
 */
#include "support/window_image.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>
// Xlib's Status macro would replace ours.
#undef Status

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace quillo::test {

namespace {

struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Result<DisplayPtr> open(const std::string& name) {
    Display* d = XOpenDisplay(name.c_str());
    if (!d) return fail("cannot open display {}", name);
    return DisplayPtr(d);
}

// The number of zero bits below the mask's lowest set bit: 0xff0000 gives 16. Testing mask itself
// ends the loop for an empty mask, which gives 0.
int shift_of(unsigned long mask) {
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++s;
    }
    return s;
}

WindowImage convert(XImage* img, const Visual* visual, int depth) {
    WindowImage out;
    out.width = img->width;
    out.height = img->height;
    out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
    unsigned long rm = visual->red_mask, gm = visual->green_mask, bm = visual->blue_mask;
    int rs = shift_of(rm), gs = shift_of(gm), bs = shift_of(bm);
    // A visual has no mask for alpha, so at depth 32 it is the bits the colours leave over: masks
    // 0xff0000, 0xff00 and 0xff leave 0xff000000. The final mask drops the upper half of a 64-bit
    // long. Other depths get am 0 and opaque pixels.
    unsigned long am = depth == 32 ? ~(rm | gm | bm) & 0xffffffffUL : 0;
    int as = am ? shift_of(am) : 0;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            uint8_t* o = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
            o[0] = static_cast<uint8_t>((p & rm) >> rs);
            o[1] = static_cast<uint8_t>((p & gm) >> gs);
            o[2] = static_cast<uint8_t>((p & bm) >> bs);
            o[3] = am ? static_cast<uint8_t>((p & am) >> as) : 255;
        }
    }
    return out;
}

Result<WindowImage> grab(Display* d, ::Window from, int x, int y, int w, int h, Visual* visual, int depth) {
    XImage* img = XGetImage(d, from, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return fail("XGetImage failed");
    // The pixels are copied out here, so the XImage can be destroyed before returning.
    WindowImage out = convert(img, visual, depth);
    XDestroyImage(img);
    return out;
}

}  // namespace

// x and y count from the image's own corner and hide the members of the same name, which are its
// place on the screen. There is no range check; the caller keeps them inside the image.
Rgba8 WindowImage::at(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

WindowImage WindowImage::crop(int cx, int cy, int cw, int ch) const {
    const int x0 = std::clamp(cx, 0, width), y0 = std::clamp(cy, 0, height);
    // The lower bound x0 or y0 keeps a size from going negative. In an image 100 wide, cx 90 with
    // cw 20 gives 90 to 100, so 10 columns; cx -5 with cw 20 gives 0 to 15.
    const int x1 = std::clamp(cx + cw, x0, width), y1 = std::clamp(cy + ch, y0, height);
    WindowImage out;
    out.width = x1 - x0;
    out.height = y1 - y0;
    out.x = x + x0;
    out.y = y + y0;
    out.rgba.reserve(static_cast<size_t>(out.width) * out.height * 4);
    for (int row = y0; row < y1; ++row) {
        const auto* from = &rgba[(static_cast<size_t>(row) * width + x0) * 4];
        out.rgba.insert(out.rgba.end(), from, from + static_cast<size_t>(out.width) * 4);
    }
    return out;
}

bool WindowImage::has_content(int tolerance) const {
    // An empty image has no first pixel to compare with, so it counts as blank.
    if (width < 1 || height < 1) return false;
    const Rgba8 first = at(0, 0);
    for (int py = 0; py < height; ++py)
        for (int px = 0; px < width; ++px)
            if (!looks_like(px, py, first, tolerance)) return true;
    return false;
}

bool WindowImage::looks_like(int x, int y, Rgba8 colour, int tolerance) const {
    Rgba8 p = at(x, y);
    // The channels are promoted to int before subtracting, so a difference may be negative and abs
    // gets its true size.
    return std::abs(p.r - colour.r) <= tolerance && std::abs(p.g - colour.g) <= tolerance &&
           std::abs(p.b - colour.b) <= tolerance;
}

Status WindowImage::save_png(const std::filesystem::path& path) const {
    std::error_code ec;
    // An error here is not reported by itself; if the directory is missing, the write below fails
    // and gives the message.
    std::filesystem::create_directories(path.parent_path(), ec);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) {
        return fail("cannot write {}: {}", path.string(), image.message);
    }
    return {};
}

Result<WindowImage> read_png(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return fail("cannot read {}: {}", path.string(), image.message);
    // Reading the header filled in the file's own format; replacing it makes libpng convert to
    // RGBA. It has to be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
    image.format = PNG_FORMAT_RGBA;
    WindowImage out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return fail("cannot decode {}: {}", path.string(), image.message);
    }
    return out;
}

// Each pair of hex digits is one channel: "#1e90ff" gives 30, 144, 255, with alpha always 255. All
// six digits are needed, as substr throws when a pair would start beyond the end.
Rgba8 rgb(std::string_view hex) {
    if (hex.starts_with('#')) hex.remove_prefix(1);
    auto byte = [&](size_t i) { return static_cast<uint8_t>(std::strtoul(std::string(hex.substr(i, 2)).c_str(), nullptr, 16)); };
    return {byte(0), byte(2), byte(4), 255};
}

Result<WindowImage> capture_window(const std::string& display, unsigned long window) {
    auto d = TRY(open(display));
    XWindowAttributes a;
    if (!XGetWindowAttributes(d.get(), window, &a)) return fail("window {:#x} is gone", window);
    // X answers XGetImage on an unviewable window with a BadMatch error, which Xlib's default
    // handler ends the program for.
    if (a.map_state != IsViewable) return fail("window {:#x} is not shown", window);
    return grab(d.get(), window, 0, 0, a.width, a.height, a.visual, a.depth);
}

Result<WindowImage> capture_screen_of_window(const std::string& display, unsigned long window) {
    auto d = TRY(open(display));
    XWindowAttributes a;
    if (!XGetWindowAttributes(d.get(), window, &a)) return fail("window {:#x} is gone", window);
    ::Window root = DefaultRootWindow(d.get());
    ::Window child;
    int x = 0, y = 0;
    // Finds where the window's top left corner lies on the root, however deeply a window manager's
    // frame nests it.
    XTranslateCoordinates(d.get(), window, root, 0, 0, &x, &y, &child);
    XWindowAttributes ra;
    XGetWindowAttributes(d.get(), root, &ra);
    // The pixels come from the root, so its visual and depth describe them, not the window's.
    auto image = TRY(grab(d.get(), root, x, y, a.width, a.height, ra.visual, ra.depth));
    image.x = x;
    image.y = y;
    return image;
}

Result<std::set<unsigned long>> shown_popup_windows(const std::string& display) {
    auto d = TRY(open(display));
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned int n = 0;
    // Lists only the root's direct children, in an array that Xlib allocates and the caller frees.
    if (!XQueryTree(d.get(), DefaultRootWindow(d.get()), &root_return, &parent, &children, &n)) return fail("XQueryTree failed");
    std::set<unsigned long> shown;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (XGetWindowAttributes(d.get(), children[i], &a) && a.map_state == IsViewable && a.override_redirect)
            shown.insert(children[i]);
    }
    if (children) XFree(children);
    return shown;
}

Result<long> window_pid(const std::string& display, unsigned long window) {
    auto d = TRY(open(display));
    // True asks only for an atom that already exists. If it does not, no window can carry the
    // property.
    Atom pid_atom = XInternAtom(d.get(), "_NET_WM_PID", True);
    if (pid_atom == None) return -1L;
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(d.get(), window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
            Success &&
        data && n == 1 && format == 32) {
        // Xlib hands over 32-bit property items as an array of long, whatever the size of long, so
        // the value is read as one.
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

}  // namespace quillo::test
