// Loads <dir>/index.html in a WebKitGTK view from a custom URI scheme registered the way the
// desktop registers its page scheme (secure, CORS-enabled, the policy as a response header),
// and prints the page's title each time it changes; the page ends the run with a title "done".
//
//   webkit_scheme_page DIR POLICY
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

// Everything after the load is driven by the GTK main loop: WebKit calls serve for requests on the
// scheme and on_title when the page's title changes. main fills root and policy from its arguments
// before loading, because serve reads both and gets no user data. The process stays in gtk_main
// until on_title leaves it.
static const char* root;
static const char* policy;

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null or empty path, or "/", becomes index.html. g_build_filename collapses the separators
    // at the join, so "/a.js" under "dir" gives "dir/a.js".
    gchar* file = g_build_filename(root, path && path[0] && strcmp(path, "/") ? path : "index.html", NULL);
    gchar* body = NULL;
    gsize size = 0;
    // A failed read leaves body NULL, so this branch has only the error and the file name to free.
    if (strstr(path ? path : "", "..") || !g_file_get_contents(file, &body, &size, NULL)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        g_free(file);
        return;
    }
    // The stream takes over body and frees it with g_free, so body must not be freed here as well.
    GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, g_str_has_suffix(file, ".html") ? "text/html" : "text/javascript");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy);
    // The response takes ownership of headers, which is why they are not unreferenced below with
    // the response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_free(file);
}

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer data) {
    (void)spec;
    (void)data;
    const char* title = webkit_web_view_get_title(view);
    if (!title || !title[0]) return;
    printf("%s\n", title);
    // Stdout is block-buffered when piped, so without the flush a reader would not see each title
    // as it arrives.
    fflush(stdout);
    if (strcmp(title, "done") == 0) gtk_main_quit();
}

static void on_console(WebKitWebView* view, gpointer data) { (void)view; (void)data; }

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    root = argv[1];
    policy = argv[2];
    gtk_init(&argc, &argv);
    WebKitWebContext* context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "quillo-app");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quillo-app");
    // The handler must be on the context before the view created from it loads a quillo-app URI.
    webkit_web_context_register_uri_scheme(context, "quillo-app", serve, NULL, NULL);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
    (void)on_console;
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "quillo-app://localhost/index.html");
    gtk_main();
    return 0;
}
