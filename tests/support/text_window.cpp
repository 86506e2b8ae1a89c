/*
 * Draws the text lines with cairo, copies the pixels into a pixmap on the X server and gives that
 * pixmap to a window as its background. The constructor does all of this and leaves the window
 * mapped and raised; later calls only restack it over the same connection. If the display cannot
 * be opened, the id stays 0 and restacking does nothing.
 */
#include "support/text_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/text_png.h"

namespace quillo::test {

struct TextWindow::Connection {
    Display* dpy = nullptr;
    Window window = 0;
};

TextWindow::TextWindow(const std::string& display, const std::vector<std::string>& lines, TextWindowGeometry g,
                       int pixel_size)
    : x_(std::make_unique<Connection>()), geometry_(g) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    x_->dpy = dpy;
    const int screen = DefaultScreen(dpy);
    cairo_surface_t* text = render_text_lines(lines, g.width, g.height, pixel_size);
    Pixmap pixmap = XCreatePixmap(dpy, RootWindow(dpy, screen), g.width, g.height, 24);
    // The image wraps cairo's own buffer and stride, so the surface must live until XPutImage has
    // run.
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(cairo_image_surface_get_data(text)), g.width, g.height, 32,
                                 cairo_image_surface_get_stride(text));
    GC gc = XCreateGC(dpy, pixmap, 0, nullptr);
    XPutImage(dpy, pixmap, gc, image, 0, 0, 0, 0, g.width, g.height);
    // The pixels belong to the cairo surface.
    image->data = nullptr;
    XDestroyImage(image);
    XFreeGC(dpy, gc);
    cairo_surface_destroy(text);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixmap = pixmap;
    x_->window = XCreateWindow(dpy, RootWindow(dpy, screen), g.x, g.y, g.width, g.height, 0, 24, InputOutput,
                               DefaultVisual(dpy, screen), CWOverrideRedirect | CWBackPixmap, &attrs);
    XMapRaised(dpy, x_->window);
    XSync(dpy, False);
}

TextWindow::~TextWindow() {
    // Closing the connection also makes the server destroy the window and free the pixmap.
    if (x_ && x_->dpy) XCloseDisplay(x_->dpy);
}

unsigned long TextWindow::id() const { return x_->window; }

void TextWindow::lower() {
    if (!x_->dpy) return;
    // XLowerWindow is only queued; the XSync makes the server handle it before the caller goes on.
    XLowerWindow(x_->dpy, x_->window);
    XSync(x_->dpy, False);
}

void TextWindow::raise() {
    if (!x_->dpy) return;
    XRaiseWindow(x_->dpy, x_->window);
    XSync(x_->dpy, False);
}

}  // namespace quillo::test
