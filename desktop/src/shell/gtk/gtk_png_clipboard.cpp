// The GTK backend's PNG clipboard: GTK owns CLIPBOARD for the program's own X connection and
// answers TARGETS, TIMESTAMP and MULTIPLE itself, large images in INCR steps from the event loop.
#include <gtk/gtk.h>

#include <climits>

#include "shell/gtk/gtk_backend.h"

namespace quillo::shell {

namespace {

constexpr guint kPngInfo = 1;

// Held by GTK as the selection's user data until the selection is lost or replaced.
struct OwnedPng {
    std::shared_ptr<const std::string> bytes;
};

void serve_png(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
    const auto& png = *static_cast<OwnedPng*>(p)->bytes;
    if (info != kPngInfo) return;
    gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                           reinterpret_cast<const guchar*>(png.data()), static_cast<gint>(png.size()));
}

// Another client (or a text copy of this program) took the selection: the image is let go, as
// the capture program's owner ends when it loses the selection.
void release_png(GtkClipboard*, gpointer p) { delete static_cast<OwnedPng*>(p); }

}  // namespace

Status GtkBackend::own_clipboard_png(std::shared_ptr<const std::string> png) {
    if (!png || png->empty()) return fail("there is no image to put on the clipboard");
    if (png->size() > static_cast<std::size_t>(INT_MAX)) return fail("the image is too large for the clipboard");
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the display has no clipboard");
    static const GtkTargetEntry targets[] = {{const_cast<gchar*>("image/png"), 0, kPngInfo}};
    auto* owned = new OwnedPng{std::move(png)};
    if (!gtk_clipboard_set_with_data(clipboard, targets, G_N_ELEMENTS(targets), serve_png, release_png, owned)) {
        delete owned;
        return fail("the clipboard could not be taken");
    }
    // A clipboard manager, where one runs, keeps the image after the program has exited.
    gtk_clipboard_set_can_store(clipboard, targets, G_N_ELEMENTS(targets));
    return {};
}

}  // namespace quillo::shell
