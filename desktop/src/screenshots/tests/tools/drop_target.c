/* A GTK window that accepts dropped files, for the file-drag tests: "quillo-drop-target X Y W H"
 * maps a window titled "Quillo drop target" there, prints (on standard error) "ready" once it is mapped, then one line
 * per drop: "uri-list <uris separated by spaces>" or "image/png <byte count>", flushed. It asks
 * for text/uri-list first and image/png only when no list is offered. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>

static GdkAtom uri_list, png;

static gboolean on_drop(GtkWidget *widget, GdkDragContext *context, gint x, gint y, guint time, gpointer data) {
    (void)x, (void)y, (void)data;
    GList *offered = gdk_drag_context_list_targets(context);
    GdkAtom wanted = g_list_find(offered, uri_list) ? uri_list : png;
    gtk_drag_get_data(widget, context, wanted, time);
    return TRUE;
}

static void on_received(GtkWidget *widget, GdkDragContext *context, gint x, gint y, GtkSelectionData *data,
                        guint info, guint time, gpointer user) {
    (void)widget, (void)x, (void)y, (void)info, (void)user;
    if (gtk_selection_data_get_target(data) == uri_list) {
        gchar **uris = gtk_selection_data_get_uris(data);
        fprintf(stderr, "uri-list");
        for (gchar **u = uris; u && *u; ++u) fprintf(stderr, " %s", *u);
        fprintf(stderr, "\n");
        g_strfreev(uris);
    } else {
        fprintf(stderr, "image/png %d\n", gtk_selection_data_get_length(data));
    }
    fflush(stderr);
    gtk_drag_finish(context, TRUE, FALSE, time);
}

static gboolean on_mapped(GtkWidget *widget, GdkEvent *event, gpointer data) {
    (void)widget, (void)event, (void)data;
    fprintf(stderr, "ready\n");
    fflush(stderr);
    return FALSE;
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    if (argc != 5) {
        fprintf(stderr, "usage: quillo-drop-target X Y WIDTH HEIGHT\n");
        return 2;
    }
    uri_list = gdk_atom_intern_static_string("text/uri-list");
    png = gdk_atom_intern_static_string("image/png");
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Quillo drop target");
    // Above the program's main window, which is shown maximized and would take the drop.
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_move(GTK_WINDOW(window), atoi(argv[1]), atoi(argv[2]));
    gtk_window_set_default_size(GTK_WINDOW(window), atoi(argv[3]), atoi(argv[4]));
    GtkTargetEntry targets[] = {{"text/uri-list", 0, 0}, {"image/png", 0, 1}};
    gtk_drag_dest_set(window, GTK_DEST_DEFAULT_MOTION | GTK_DEST_DEFAULT_HIGHLIGHT, targets, 2, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-drop", G_CALLBACK(on_drop), NULL);
    g_signal_connect(window, "drag-data-received", G_CALLBACK(on_received), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
