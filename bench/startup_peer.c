/* The peer of the start-up benchmark: a bare WebKitGTK window (hidden, like ours) whose page's
 * first script posts one message; the line on standard error marks the moment it arrives. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_message(WebKitUserContentManager *m, WebKitJavascriptResult *v, gpointer data) {
    (void)m; (void)v; (void)data;
    fprintf(stderr, "peer: first script ran\n");
    fflush(stderr);
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    WebKitUserContentManager *ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(ucm, "peer");
    g_signal_connect(ucm, "script-message-received::peer", G_CALLBACK(on_message), NULL);
    GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(win), 1040, 720);
    GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
    gtk_container_add(GTK_CONTAINER(win), view);
    gtk_widget_show(view);
    gtk_widget_realize(win);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><script>"
                              "window.webkit.messageHandlers.peer.postMessage('ready');"
                              "</script></body></html>",
                              "http://localhost/");
    gtk_main();
    return 0;
}
