/* Another X client that holds one key combination: "quillo-key-grabber KEYSYM [control] [shift]
   [alt] [super]" grabs it on the root window, prints "grabbed" once the server has accepted the
   grab, and keeps it until its standard input closes. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <X11/Xlib.h>

static int refused = 0;

static int on_error(Display* d, XErrorEvent* e) {
    (void)d;
    if (e->error_code == BadAccess) refused = 1;
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: quillo-key-grabber KEYSYM [control] [shift] [alt] [super]\n");
        return 2;
    }
    Display* d = XOpenDisplay(NULL);
    if (!d) {
        fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    KeySym sym = XStringToKeysym(argv[1]);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) {
        fprintf(stderr, "no key %s\n", argv[1]);
        return 1;
    }
    unsigned int mods = 0;
    for (int i = 2; i < argc; ++i) {
        if (!strcmp(argv[i], "control")) mods |= ControlMask;
        else if (!strcmp(argv[i], "shift")) mods |= ShiftMask;
        else if (!strcmp(argv[i], "alt")) mods |= Mod1Mask;
        else if (!strcmp(argv[i], "super")) mods |= Mod4Mask;
    }
    XSetErrorHandler(on_error);
    XGrabKey(d, code, mods, DefaultRootWindow(d), True, GrabModeAsync, GrabModeAsync);
    XSync(d, False);
    if (refused) {
        fprintf(stderr, "the key is held by another client\n");
        return 1;
    }
    printf("grabbed\n");
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
    XCloseDisplay(d);
    return 0;
}
