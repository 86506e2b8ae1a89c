#include "sources/DisplayPreflight.h"

#include <X11/Xlib.h>

namespace quillo::capture {

bool DisplayPreflight::granted() {
    // Opening fails without a server, without authorisation or without DISPLAY.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace quillo::capture
