#include "shell/gtk/gtk_backend.h"

#include <gdk/gdkx.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
// Xlib's Status macro would replace ours.
#undef Status

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "quillo/common/diagnostic.h"
#include "quillo/common/fd.h"
#include "quillo/common/threads.h"
#include "shell/context.h"
#include "shell/global_shortcut.h"
#include "shell/mock_capture_devices.h"

namespace quillo::shell {

namespace {

// How often a web process checks its own memory use (WebKit's default is 30 s).
constexpr double kWebProcessMemoryPollSeconds = 300;


constexpr const char* kMessageHandler = "quillo";

// Feature switches of the web view that throttle timers and animations of hidden pages.
constexpr const char* kThrottlingFeatures[] = {
    "HiddenPageDOMTimerThrottlingEnabled",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "HiddenPageCSSAnimationSuspensionEnabled",
};

std::string take_gerror(GError* err) {
    std::string msg = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return msg;
}

// "about:blank" and "about:srcdoc" frames belong to the document that made them.
bool inherits_origin(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

bool opens_externally(std::string_view uri) {
    return uri.starts_with("http://") || uri.starts_with("https://") || uri.starts_with("mailto:") ||
           uri.starts_with("tel:");
}

}  // namespace

struct GtkBackend::Impl {
    struct Window {
        std::string label;
        std::string home_uri;  // what the window was created with
        bool local = true;     // shows our own pages
        GtkWidget* window = nullptr;
        WebKitWebView* view = nullptr;
        WebKitUserContentManager* content = nullptr;
        GtkCssProvider* background = nullptr;
        WindowConfig config;
        bool focused = false;
        bool page_requested = false;  // its page was asked for (deferred pages wait)
        bool page_called = false;     // its page has made a call since it was asked for
        bool page_settled = false;    // its page finished or failed loading since it was asked for
        bool page_mounted = false;    // its page has said that what it shows is on it
        // Shown, but mapped only once the page has mounted (and then given the focus if asked).
        bool map_pending = false;
        bool present_pending = false;
        guint map_timer = 0;
        // Mapped with all but one pixel cut away until the view's first frame is on it (the
        // first frame of a new X window's view can take seconds while its shaders compile).
        bool page_drawn = false;
        bool staging = false;
        guint stage_timer = 0;
        std::optional<GdkRGBA> view_background;  // asked for before the view existed
        std::optional<PanelSettings> panel;
        // The backgrounds the owner asked for; a transparent window without compositing shows
        // its page's outline fill (or its backdrop) where they are clear.
        std::optional<Rgba> asked_window_background;
        std::optional<Rgba> asked_view_background;
        std::optional<WindowOutline> outline;
        cairo_surface_t* backdrop = nullptr;
        bool shaped = false;  // an X shape of the outline is set
    };
    struct StatusItem {
        std::string id;
        GtkStatusIcon* icon = nullptr;
        StatusItemHandler on_event;
    };
    struct HotKeyGrab {
        Impl* impl;
        HotKey key;
        std::string keystring;
    };

    GtkBackend* self = nullptr;
    GtkBackendOptions options;
    // A compositing manager owns the screen's _NET_WM_CM_S<n> selection (GDK follows it).
    std::atomic<bool> composited{true};
    gulong composited_handler = 0;
    WebKitWebContext* web_context = nullptr;
    std::map<std::string, std::unique_ptr<Window>> windows;
    std::vector<std::string> order;
    std::atomic<int> exit_code{0};
    bool icon_set = false;
    int cursor_hides = 0;
    // The labels of the existing windows in creation order, readable from any thread.
    mutable std::mutex labels_mutex;
    std::vector<std::string> labels;
    std::vector<std::unique_ptr<StatusItem>> status_items;
    struct SaveDialog {
        GtkFileChooserNative* chooser = nullptr;
        std::function<void(SaveDialogAnswer)> done;
    };
    std::vector<std::unique_ptr<SaveDialog>> save_dialogs;
    // Answers one open dialog and lets it go.
    void finish_save_dialog(SaveDialog* dialog, SaveDialogAnswer answer) {
        auto it = std::find_if(save_dialogs.begin(), save_dialogs.end(), [&](const auto& d) { return d.get() == dialog; });
        if (it == save_dialogs.end()) return;
        std::unique_ptr<SaveDialog> held = std::move(*it);
        save_dialogs.erase(it);
        g_signal_handlers_disconnect_by_data(held->chooser, held.get());
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(held->chooser));
        g_object_unref(held->chooser);
        if (held->done) held->done(std::move(answer));
    }
    std::map<HotKey, std::unique_ptr<HotKeyGrab>> hot_keys;
    // The file drag that runs (one at a time: the pointer has one grab).
    struct FileDrag {
        Impl* impl = nullptr;
        GtkWidget* source = nullptr;
        std::vector<std::string> uris;
        std::optional<std::filesystem::path> png;
        FileDragDone done;
        bool failed = false;
    };
    std::unique_ptr<FileDrag> file_drag;
    // The first window of our own pages, whose page starts first; the others wait for it.
    std::string first_page_label;
    bool deferred_released = false;
    guint deferred_timer = 0;

    Window* find(const std::string& label) {
        auto it = windows.find(label);
        return it == windows.end() ? nullptr : it->second.get();
    }
    Window* find_view(WebKitWebView* view) {
        for (auto& [_, w] : windows) {
            if (w->view == view) return w.get();
        }
        return nullptr;
    }
};

namespace {

using Impl = GtkBackend::Impl;

void make_view(Impl* impl, Impl::Window& w);

// The web process starts GStreamer on its main thread at a page's first media use (the camera
// bubble's camera, a video). Without a plugin registry in the cache folder (a first start, new
// plugins) that start scans every plugin, which holds every page, ours all share the process, for
// seconds on a busy machine: long enough for the bubble to look broken. Starting GStreamer early,
// off the main thread, writes the registry before a page needs it; later starts only read it. It
// starts with the hidden windows' pages, after the main page's first script: a first start's scan
// would otherwise compete with the main page's web process while it starts.
void build_media_registry() {
    auto thread = start_thread("quillo-media-registry", [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            native_diagnostic::write_line("Quillo shell: GStreamer did not start: {}", error ? error->message : "unknown error");
        }
        if (error) g_error_free(error);
    });
    // Nothing waits for it: a scan still running at exit ends with the process.
    if (thread) thread->detach();
    else native_diagnostic::write_line("Quillo shell: the GStreamer start thread did not start: {}", thread.error().message);
}

// A deferred window gets its web view only with its page: each view costs the shared web process
// a page of its own, which would otherwise be set up before the main window's page loads.
void request_page(Impl* impl, Impl::Window& w) {
    if (w.page_requested) return;
    w.page_requested = true;
    if (!w.view) make_view(impl, w);
    webkit_web_view_load_uri(w.view, w.home_uri.c_str());
}

void apply_surface(Impl* impl, Impl::Window& w);
void apply_input_shape(Impl::Window& w);

// Asked of the page once its window is mapped: two animation frames later its first frame has
// gone through the compositor.
constexpr const char* kReportDrawn =
    "requestAnimationFrame(() => requestAnimationFrame(() =>"
    " window.webkit.messageHandlers.quillo.postMessage({shell: 'drawn'})));";

// The see-through windows of our pages (menu, panels, pickers, bars): an empty frame of one is a
// black box on the screen.
bool waits_for_page(const Impl* impl, const Impl::Window& w) {
    return impl->options.map_after_page_mounted && w.local && w.config.transparent;
}

// Every window of our pages is cut away until its page's first frame is on it; an opaque one is
// mapped at once all the same, so it keeps its place in the stack and gets its focus. A press
// meanwhile reaches what the screen shows under it, which the window manager raises: ours is not
// raised over that once drawn, nor over a window opened since.
bool stages_first_frame(const Impl* impl, const Impl::Window& w) {
    return impl->options.map_after_page_mounted && w.local;
}

void end_staging(Impl* impl, Impl::Window& w) {
    if (!w.staging) return;
    w.staging = false;
    if (w.stage_timer) g_source_remove(w.stage_timer);
    w.stage_timer = 0;
    if (w.config.transparent) {
        w.shaped = true;  // the one pixel goes with the surface's own shape, or none
        apply_surface(impl, w);
    } else {
        gtk_widget_shape_combine_region(w.window, nullptr);
    }
}

void show_staged(Impl* impl, Impl::Window& w) {
    if (!stages_first_frame(impl, w) || w.page_drawn || gtk_widget_get_mapped(w.window)) {
        gtk_widget_show(w.window);
        return;
    }
    w.staging = true;
    cairo_rectangle_int_t one{0, 0, 1, 1};
    cairo_region_t* pixel = cairo_region_create_rectangle(&one);
    gtk_widget_shape_combine_region(w.window, pixel);
    cairo_region_destroy(pixel);
    gtk_widget_show(w.window);
    // A page still loading is asked once it has mounted (a see-through window has waited for that).
    if (w.page_mounted || waits_for_page(impl, w)) impl->self->evaluate_in_page(w.label, kReportDrawn);
    auto limit = static_cast<guint>(std::max<long long>(0, impl->options.page_mount_limit.count()));
    w.stage_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, limit,
        [](gpointer p) -> gboolean {
            auto* pending = static_cast<std::pair<Impl*, std::string>*>(p);
            if (Impl::Window* w = pending->first->find(pending->second)) {
                w->stage_timer = 0;
                if (w->staging) native_diagnostic::write_line("Quillo shell: window {} shown before its first frame", w->label);
                end_staging(pending->first, *w);
            }
            return G_SOURCE_REMOVE;
        },
        new std::pair<Impl*, std::string>(impl, w.label), [](gpointer p) { delete static_cast<std::pair<Impl*, std::string>*>(p); });
}

void cancel_pending_map(Impl::Window& w) {
    w.map_pending = false;
    w.present_pending = false;
    if (w.map_timer) g_source_remove(w.map_timer);
    w.map_timer = 0;
}

void map_now(Impl* impl, Impl::Window& w) {
    const bool present = w.present_pending;
    cancel_pending_map(w);
    show_staged(impl, w);
    // With the server's time, as an asked-for focus is given: the window manager raises it then.
    GdkWindow* gdk = gtk_widget_get_window(w.window);
    if (present && gdk && GDK_IS_X11_WINDOW(gdk)) {
        gtk_window_set_accept_focus(GTK_WINDOW(w.window), TRUE);
        gtk_window_present_with_time(GTK_WINDOW(w.window), gdk_x11_get_server_time(gdk));
    }
}

struct PendingMap {
    Impl* impl;
    std::string label;
};

// Shows the window now, or once its page has mounted: before that the window would show an
// empty (black, with a compositing manager) frame for as long as the page takes to load.
void show_when_mounted(Impl* impl, Impl::Window& w) {
    if (!waits_for_page(impl, w) || w.page_mounted || gtk_widget_get_mapped(w.window)) {
        cancel_pending_map(w);
        show_staged(impl, w);
        return;
    }
    if (w.map_pending) return;
    w.map_pending = true;
    auto limit = static_cast<guint>(std::max<long long>(0, impl->options.page_mount_limit.count()));
    w.map_timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, limit,
        [](gpointer p) -> gboolean {
            auto* pending = static_cast<PendingMap*>(p);
            if (Impl::Window* w = pending->impl->find(pending->label)) {
                w->map_timer = 0;
                if (w->map_pending) {
                    native_diagnostic::write_line("Quillo shell: showing window {} before its page mounted", w->label);
                    map_now(pending->impl, *w);
                }
            }
            return G_SOURCE_REMOVE;
        },
        new PendingMap{impl, w.label}, [](gpointer p) { delete static_cast<PendingMap*>(p); });
}

void release_deferred_pages(Impl* impl, const char* why) {
    if (impl->deferred_released) return;
    impl->deferred_released = true;
    if (impl->deferred_timer) {
        g_source_remove(impl->deferred_timer);
        impl->deferred_timer = 0;
    }
    native_diagnostic::write_line("Quillo shell: loading the hidden windows' pages ({})", why);
    build_media_registry();
    for (const auto& label : impl->order) {
        if (Impl::Window* w = impl->find(label)) request_page(impl, *w);
    }
}

// After the first page's word has been answered, so the hidden pages do not delay that answer.
void release_deferred_pages_soon(Impl* impl, const char* why) {
    if (impl->deferred_released) return;
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer p) -> gboolean {
            auto* pair = static_cast<std::pair<Impl*, const char*>*>(p);
            release_deferred_pages(pair->first, pair->second);
            return G_SOURCE_REMOVE;
        },
        new std::pair<Impl*, const char*>(impl, why),
        [](gpointer p) { delete static_cast<std::pair<Impl*, const char*>*>(p); });
}

struct CallbackData {
    Impl* impl;
    std::string label;
};

void free_callback_data(gpointer data, GClosure*) { delete static_cast<CallbackData*>(data); }

void reply_with_json(WebKitScriptMessageReply* reply, JSCContext* ctx, const nlohmann::ordered_json& envelope) {
    std::string text = envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(ctx, text.c_str());
    if (value) {
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    } else {
        webkit_script_message_reply_return_error_message(reply, "reply could not be encoded");
    }
}

// Page to native: {command, args} in, a promise resolved with {ok, value} or {ok, error} out.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    Impl* impl = cb->impl;
    Impl::Window* w = impl->find(cb->label);
    JSCContext* ctx = jsc_value_get_context(value);
    if (!w) {
        reply_with_json(reply, ctx, {{"ok", false}, {"error", "the window is gone"}});
        return TRUE;
    }
    PageCall call;
    call.origin.window_label = w->label;
    // The caller is known natively: the web view the message came through, and the URI of its
    // top-level document, never what the page says about itself.
    const char* uri = webkit_web_view_get_uri(w->view);
    call.origin.document_uri = uri ? uri : "";
    nlohmann::json message;
    if (jsc_value_is_object(value)) {
        if (char* text = jsc_value_to_json(value, 0)) {
            message = nlohmann::json::parse(text, nullptr, false);
            g_free(text);
        }
    }
    // The page shell's word that its user interface is up, not a command. The hidden windows'
    // pages load after the first window's has mounted, not at its first call: its start-up calls
    // come before its interface's scripts are parsed, which the hidden pages would slow down.
    if (message.is_object() && message.contains("shell")) {
        if (message["shell"] == "mounted") {
            w->page_mounted = true;
            if (w->map_pending) map_now(impl, *w);
            else if (w->staging) impl->self->evaluate_in_page(w->label, kReportDrawn);
            if (w->label == impl->first_page_label) release_deferred_pages_soon(impl, "first page mounted");
        }
        if (message["shell"] == "drawn") {
            w->page_drawn = true;
            end_staging(impl, *w);
        }
        reply_with_json(reply, ctx, {{"ok", true}, {"value", nullptr}});
        return TRUE;
    }
    if (!message.is_object() || !message.contains("command") || !message["command"].is_string()) {
        reply_with_json(reply, ctx, {{"ok", false}, {"error", "a call needs a command name"}});
        return TRUE;
    }
    call.command = message["command"].get<std::string>();
    call.args = message.contains("args") && !message["args"].is_null() ? message["args"] : nlohmann::json::object();
    if (!w->page_called) {
        // The page's first script has run: the start-up benchmark's mark.
        w->page_called = true;
        native_diagnostic::write_line("Quillo shell: first page call window={}", w->label);
    }

    webkit_script_message_reply_ref(reply);
    g_object_ref(ctx);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    GtkBackend* backend = impl->self;
    CommandReply respond = [backend, reply, ctx, answered](CommandResult result) {
        if (answered->exchange(true)) return;
        nlohmann::ordered_json envelope = result ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                                 : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
        auto deliver = [reply, ctx, envelope] {
            reply_with_json(reply, ctx, envelope);
            webkit_script_message_reply_unref(reply);
            g_object_unref(ctx);
        };
        if (backend->is_main_thread()) deliver();
        else backend->post(deliver);
    };
    backend->dispatch_page_call(std::move(call), std::move(respond));
    return TRUE;
}

bool navigation_allowed(const Impl::Window& w, std::string_view uri) {
    if (inherits_origin(uri)) return true;
    if (w.local) {
        if (is_local_origin(uri)) return true;
        if (uri.starts_with("blob:") && is_local_origin(uri.substr(5))) return true;
        return false;
    }
    return same_origin(uri, w.home_uri);
}

// Only a user's action on our own page opens a link outside, and only one the opener allows.
void open_link_externally(Impl* impl, Impl::Window* w, WebKitNavigationAction* action, const std::string& uri) {
    if (!w || !w->local || !webkit_navigation_action_is_user_gesture(action) || !opens_externally(uri)) return;
    const AppContext* ctx = impl->self->context();
    if (!ctx || ctx->capability.opener_allows(uri)) (void)impl->self->open_external(uri);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Impl::Window* w = impl->find_view(view);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = request ? webkit_uri_request_get_uri(request) : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w && navigation_allowed(*w, uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Away from our origin, or a new window: plain links go to the user's browser, nothing else
    // leaves the web view.
    bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (link) open_link_externally(impl, w, action, uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// A page's window.open asks for a new web view, not a navigation: the link goes to the user's
// browser as a clicked one does, and no view is made.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    open_link_externally(impl, impl->find_view(view), action, request ? webkit_uri_request_get_uri(request) : "");
    return nullptr;
}

// Our own pages may open the camera (the recorder's bubble) and see the devices' names; the
// microphone and screen are captured natively, and foreign pages get nothing.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    Impl::Window* w = impl->find_view(view);
    const char* uri = webkit_web_view_get_uri(view);
    const bool ours = w && w->local && uri && is_local_origin(uri);
    bool allow = false;
    if (ours && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        allow = webkit_user_media_permission_is_for_video_device(media) && !webkit_user_media_permission_is_for_audio_device(media) &&
                !webkit_user_media_permission_is_for_display_device(media);
    } else if (ours && WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
        allow = true;
    }
    if (allow) webkit_permission_request_allow(request);
    else webkit_permission_request_deny(request);
    return TRUE;
}

void finish_with(WebKitURISchemeRequest* request, std::string body, const std::string& type,
                 const std::optional<std::string>& csp, bool cross_origin_for_pages = false) {
    auto size = static_cast<gint64>(body.size());
    auto* held = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (csp) soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // Local files live on their own scheme: our pages may read them (fetch, canvas), no one else.
    if (cross_origin_for_pages) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kPageOrigin).c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish_not_found(WebKitURISchemeRequest* request, const char* what) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, what);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// A command call on the scheme channel, from the request until its answer is sent.
struct BridgeRequest {
    Impl* impl = nullptr;
    WebKitURISchemeRequest* request = nullptr;
    GInputStream* body_stream = nullptr;
    PageCall call;
    std::size_t filled = 0;
    ~BridgeRequest() {
        if (body_stream) g_object_unref(body_stream);
        if (request) g_object_unref(request);
    }
};

void finish_bytes(WebKitURISchemeRequest* request, std::vector<std::uint8_t>&& body, const char* type) {
    auto* held = new std::vector<std::uint8_t>(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers given here are all the page sees: the type must be among them.
    soup_message_headers_append(headers, "Content-Type", type);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void answer_bridge(std::shared_ptr<BridgeRequest> held, CommandResult result) {
    if (result && result->is_binary()) {
        std::vector<std::uint8_t> bytes = std::move(result->get_binary());
        finish_bytes(held->request, std::move(bytes), "application/octet-stream");
        return;
    }
    nlohmann::ordered_json envelope = result ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                             : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
    std::string text = envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    finish_bytes(held->request, std::vector<std::uint8_t>(text.begin(), text.end()), "application/json");
}

void dispatch_bridge(std::shared_ptr<BridgeRequest> held) {
    GtkBackend* backend = held->impl->self;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    CommandReply respond = [backend, held, answered](CommandResult result) mutable {
        if (answered->exchange(true)) return;
        // The request is let go on the event loop, where it was made.
        auto deliver = [held = std::move(held), result = std::move(result)]() mutable {
            answer_bridge(held, std::move(result));
        };
        if (backend->is_main_thread()) deliver();
        else backend->post(std::move(deliver));
    };
    PageCall call = std::move(held->call);
    backend->dispatch_page_call(std::move(call), std::move(respond));
}

// The body arrives in chunks without holding up the event loop.
void read_bridge_body(std::shared_ptr<BridgeRequest> held) {
    auto& body = *held->call.body;
    if (body.size() - held->filled < (1u << 20)) body.resize(std::max<std::size_t>(body.size() * 2, 1u << 20));
    auto* again = new std::shared_ptr<BridgeRequest>(held);
    g_input_stream_read_async(
        held->body_stream, body.data() + held->filled, body.size() - held->filled, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<BridgeRequest>> owner(static_cast<std::shared_ptr<BridgeRequest>*>(data));
            std::shared_ptr<BridgeRequest> held = *owner;
            GError* err = nullptr;
            gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), res, &err);
            if (n < 0) return answer_bridge(held, std::unexpected(nlohmann::json("Could not read the request body: " + take_gerror(err))));
            if (n == 0) {
                held->call.body->resize(held->filled);
                return dispatch_bridge(held);
            }
            held->filled += static_cast<std::size_t>(n);
            read_bridge_body(held);
        },
        again);
}

void serve_bridge_call(Impl* impl, WebKitURISchemeRequest* request, std::string_view uri, std::string_view path) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    Impl::Window* w = nullptr;
    for (auto& [label, window] : impl->windows) {
        if (view && window->view == view) w = window.get();
    }
    // Only our own windows' top-level documents call commands; the origin check follows.
    if (!w || !w->local) return finish_not_found(request, "refused");
    auto held = std::make_shared<BridgeRequest>();
    held->impl = impl;
    held->request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    held->call.origin.window_label = w->label;
    const char* doc = webkit_web_view_get_uri(view);
    held->call.origin.document_uri = doc ? doc : "";
    held->call.binary_channel = true;
    held->call.command = std::string(path.substr(kBridgePath.size()));
    held->call.args = nlohmann::json::object();
    const auto q = uri.find('?');
    if (q != std::string_view::npos) {
        for (std::string_view rest = uri.substr(q + 1); !rest.empty();) {
            const auto amp = rest.find('&');
            std::string_view pair = rest.substr(0, amp);
            rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
            if (!pair.starts_with("args=")) continue;
            auto text = percent_decode(pair.substr(5));
            held->call.args = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
            if (!held->call.args.is_object())
                return answer_bridge(held, std::unexpected(nlohmann::json("The call's arguments are not a JSON object.")));
        }
    }
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return dispatch_bridge(held);
    held->body_stream = stream;
    held->call.body = std::make_shared<std::vector<std::uint8_t>>();
    // Sized once from the length the page sent, so the chunks land without moving.
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
        const goffset length = soup_message_headers_get_content_length(h);
        if (length > 0 && length <= (goffset(1) << 30)) held->call.body->resize(static_cast<std::size_t>(length) + (1u << 20));
    }
    read_bridge_body(held);
}

void on_page_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const AppContext* ctx = impl->self->context();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri) {
        const std::string path = page_path(uri);
        if (path.starts_with(kBridgePath)) return serve_bridge_call(impl, request, uri, path);
    }
    if (!ctx || !ctx->assets || !uri) return finish_not_found(request, "no web files");
    auto served = serve_web_file(*ctx->assets, page_path(uri), ctx->config.content_security_policy);
    if (!served) return finish_not_found(request, "no such file");
    finish_with(request, std::move(served->body), served->content_type, served->content_security_policy);
}

// Local files for our own pages only, and only inside the scope after resolution.
void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const AppContext* ctx = impl->self->context();
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (!ctx || !uri || !view_uri || !is_local_origin(view_uri)) return finish_not_found(request, "refused");
    std::string_view rest(uri);
    rest.remove_prefix(std::min(rest.size(), std::string_view("asset://").size()));
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return finish_not_found(request, "refused");
    rest = rest.substr(slash);
    if (size_t q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    auto path = ctx->file_scope.resolve(rest);
    if (!path) return finish_not_found(request, "refused");
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path->c_str(), &contents, &length, nullptr)) return finish_not_found(request, "unreadable");
    std::string body(contents, length);
    g_free(contents);
    finish_with(request, std::move(body), std::string(content_type_for(path->string())), std::nullopt, true);
}

// An application, not a browser: no Back, Forward or Reload. Editable fields keep their editing
// items, a selection keeps Copy; with developer extras on, the full menu stays for inspection.
bool keeps_menu_item(WebKitContextMenuAction action, bool editable) {
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return true;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        return editable;
    default:
        return false;
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->options.developer_extras) return FALSE;
    bool editable = webkit_hit_test_result_context_is_editable(hit);
    bool selection = webkit_hit_test_result_context_is_selection(hit);
    if (!editable && !selection) return TRUE;
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        if (!keeps_menu_item(webkit_context_menu_item_get_stock_action(item), editable)) {
            webkit_context_menu_remove(menu, item);
        }
    }
    g_list_free(items);
    // Only separators left (or nothing): no menu at all.
    bool any = false;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
        if (!webkit_context_menu_item_is_separator(static_cast<WebKitContextMenuItem*>(l->data))) any = true;
    }
    return any ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        if (Impl::Window* w = cb->impl->find(cb->label)) {
            w->page_called = false;
            w->page_settled = false;
            w->page_mounted = false;
            w->page_drawn = false;
        }
        return;
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (Impl::Window* w = cb->impl->find(cb->label)) w->page_settled = true;
    // Not a reason to load the others: the load event can come before the page's first call, and
    // the hidden pages would then compete with its start-up in the shared web process.
    native_diagnostic::write_line("Quillo shell: page loaded window={}", cb->label);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    if (Impl::Window* w = cb->impl->find(cb->label)) w->page_settled = true;
    native_diagnostic::write_line("Quillo shell: page of window {} failed to load: {}", cb->label,
                                  error && error->message ? error->message : "unknown error");
    (void)uri;
    if (cb->label == cb->impl->first_page_label) release_deferred_pages_soon(cb->impl, "first page failed");
    return FALSE;
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    return cb->impl->self->dispatch_window_event({cb->label, WindowEvent::Kind::close_requested}) ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    if (auto* w = cb->impl->find(cb->label)) w->focused = true;
    cb->impl->self->dispatch_window_event({cb->label, WindowEvent::Kind::focused});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    if (auto* w = cb->impl->find(cb->label)) w->focused = false;
    cb->impl->self->dispatch_window_event({cb->label, WindowEvent::Kind::unfocused});
    return FALSE;
}

// Click-through is an empty input shape: the pointer's events go to what lies below. Set through the
// widget, which keeps it across GTK's own shape updates.
void set_click_through(GtkWidget* window, bool click_through) {
    if (click_through) {
        cairo_region_t* none = cairo_region_create();
        gtk_widget_input_shape_combine_region(window, none);
        cairo_region_destroy(none);
    } else {
        gtk_widget_input_shape_combine_region(window, nullptr);
    }
}

// The window manager copies a client's input shape to its frame when the shape changes, but not
// always one set before it took the window on (openbox reads only the bounding shape then), so a
// click-through window made on demand could keep a frame that takes every click. Set again once
// mapped, the shape reaches the frame through the change notice.
gboolean on_map_event(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    if (auto* w = cb->impl->find(cb->label); w && w->panel && w->panel->ignores_mouse_events) {
        set_click_through(widget, true);
    } else if (w) {
        apply_input_shape(*w);
    }
    return FALSE;
}


// A transparent window is drawn see-through only while a compositing manager blends it. Without
// one its clear pixels would show black: it takes the outline its page reported (an X shape and
// an opaque fill) or, for a window that covers the screen, a still of the screen under the page.
bool see_through(const Impl* impl, const Impl::Window& w) {
    if (!w.config.transparent) return true;
    if (!impl->composited.load()) return false;
    // A window made before the compositor came has no alpha until its next showing makes it again.
    GdkVisual* visual = w.window ? gtk_widget_get_visual(w.window) : nullptr;
    return visual && visual == gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window));
}

GdkRGBA to_gdk(Rgba c) { return {c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0}; }

Status install_window_css(Impl::Window& w, Rgba c) {
    std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.4f}); }}", c.red, c.green, c.blue,
                                  c.alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    GError* err = nullptr;
    if (!gtk_css_provider_load_from_data(provider, css.c_str(), -1, &err)) {
        g_object_unref(provider);
        return fail("{}", take_gerror(err));
    }
    GtkStyleContext* style = gtk_widget_get_style_context(w.window);
    if (w.background) {
        gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(w.background));
        g_object_unref(w.background);
    }
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    w.background = provider;
    return {};
}

void set_view_color(Impl::Window& w, GdkRGBA color) {
    if (w.view) webkit_web_view_set_background_color(w.view, &color);
    else w.view_background = color;
}

}  // namespace

// The rows of rounded rectangles in window pixels: each row of a corner is inset by the circle.
cairo_region_t* outline_region(const std::vector<RoundedRect>& shapes) {
    cairo_region_t* region = cairo_region_create();
    for (const auto& s : shapes) {
        const int x0 = static_cast<int>(std::lround(s.x)), y0 = static_cast<int>(std::lround(s.y));
        const int w = static_cast<int>(std::lround(s.width)), h = static_cast<int>(std::lround(s.height));
        if (w <= 0 || h <= 0) continue;
        const double r = std::clamp(s.radius, 0.0, std::min(w, h) / 2.0);
        for (int row = 0; row < h;) {
            const double from_edge = std::min(row, h - 1 - row) + 0.5;
            int inset = 0;
            if (from_edge < r) {
                const double dy = r - from_edge;
                inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, r * r - dy * dy))));
            }
            // Rows of the straight middle part go in one rectangle.
            int rows = 1;
            if (inset == 0) {
                const int straight_end = h - static_cast<int>(std::ceil(r));
                rows = std::max(1, std::min(h, straight_end) - row);
            }
            cairo_rectangle_int_t rect{x0 + inset, y0 + row, w - 2 * inset, rows};
            if (rect.width > 0) cairo_region_union_rectangle(region, &rect);
            row += rows;
        }
    }
    return region;
}

namespace {

// The input shape of a window that takes clicks only where its page draws: its outline, or nothing
// before the page reported one. A click-through window keeps its empty shape.
void apply_input_shape(Impl::Window& w) {
    if (!w.config.clicks_within_outline || !w.window || (w.panel && w.panel->ignores_mouse_events)) return;
    static const std::vector<RoundedRect> nothing;
    cairo_region_t* region = outline_region(w.outline ? w.outline->shapes : nothing);
    gtk_widget_input_shape_combine_region(w.window, region);
    cairo_region_destroy(region);
}

// Applies what the window shows behind and around its page for the compositing state now.
void apply_surface(Impl* impl, Impl::Window& w) {
    if (!w.config.transparent || !w.window || w.staging) return;
    const Rgba clear{0, 0, 0, 0};
    auto unshape = [&] {
        if (w.shaped) gtk_widget_shape_combine_region(w.window, nullptr);
        w.shaped = false;
    };
    if (see_through(impl, w)) {
        unshape();
        (void)install_window_css(w, w.asked_window_background.value_or(clear));
        set_view_color(w, to_gdk(w.asked_view_background.value_or(clear)));
    } else if (w.backdrop) {
        // The still is drawn by the window itself; the page lays its marks over it.
        unshape();
        (void)install_window_css(w, clear);
        set_view_color(w, to_gdk(clear));
    } else {
        // Until its page says what it draws, nothing of the window shows (rather than black), and
        // a page that draws nothing (the overlay before it is shown) leaves it empty too.
        static const std::vector<RoundedRect> nothing;
        cairo_region_t* region = outline_region(w.outline ? w.outline->shapes : nothing);
        gtk_widget_shape_combine_region(w.window, region);
        cairo_region_destroy(region);
        w.shaped = true;
        Rgba fill = w.outline ? w.outline->fill : clear;
        fill.alpha = 255;
        (void)install_window_css(w, fill);
        set_view_color(w, to_gdk(fill));
    }
    apply_input_shape(w);
    gtk_widget_queue_draw(w.window);
}

// The still under the page, scaled to the window (it is taken of the monitor the window covers).
gboolean on_window_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    Impl::Window* w = cb->impl->find(cb->label);
    if (!w || !w->backdrop || see_through(cb->impl, *w)) return FALSE;
    const int sw = cairo_image_surface_get_width(w->backdrop), sh = cairo_image_surface_get_height(w->backdrop);
    const int ww = gtk_widget_get_allocated_width(widget), wh = gtk_widget_get_allocated_height(widget);
    if (sw <= 0 || sh <= 0 || ww <= 0 || wh <= 0) return FALSE;
    cairo_save(cr);
    cairo_scale(cr, double(ww) / sw, double(wh) / sh);
    cairo_set_source_surface(cr, w->backdrop, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return FALSE;
}

void drop_backdrop(Impl::Window& w) {
    if (w.backdrop) cairo_surface_destroy(w.backdrop);
    w.backdrop = nullptr;
}

// The visual that matches the compositing state: 32-bit with alpha only while it is blended.
GdkVisual* wanted_visual(const Impl* impl, GtkWidget* win) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (impl->composited.load()) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) return rgba;
    }
    return gdk_screen_get_system_visual(screen);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    Impl* impl = cb->impl;
    std::string label = cb->label;
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) return;
    cancel_pending_map(*it->second);
    if (it->second->stage_timer) g_source_remove(it->second->stage_timer);
    if (it->second->content) g_object_unref(it->second->content);
    if (it->second->background) g_object_unref(it->second->background);
    drop_backdrop(*it->second);
    impl->windows.erase(it);
    {
        std::lock_guard lock(impl->labels_mutex);
        std::erase(impl->labels, label);
    }
    impl->self->dispatch_window_event({label, WindowEvent::Kind::destroyed});
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* cb = static_cast<CallbackData*>(data);
    native_diagnostic::write_line("Quillo shell: web process of window {} ended (reason {})", cb->label,
                                  static_cast<int>(reason));
}

void connect(gpointer instance, const char* signal, GCallback cb, Impl* impl, const std::string& label) {
    g_signal_connect_data(instance, signal, cb, new CallbackData{impl, label}, free_callback_data, GConnectFlags{});
}

// EWMH state written on the withdrawn window, so the window manager applies it at the first map
// and the hints can be read while the window is still hidden.
void set_initial_ewmh_state(GtkWidget* window, const WindowConfig& c) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return;
    Display* dpy = GDK_WINDOW_XDISPLAY(gdk);
    ::Window xid = GDK_WINDOW_XID(gdk);
    std::vector<Atom> states;
    if (c.always_on_top) states.push_back(XInternAtom(dpy, "_NET_WM_STATE_ABOVE", False));
    if (c.visible_on_all_workspaces) states.push_back(XInternAtom(dpy, "_NET_WM_STATE_STICKY", False));
    if (c.skip_taskbar) {
        states.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False));
        states.push_back(XInternAtom(dpy, "_NET_WM_STATE_SKIP_PAGER", False));
    }
    Atom state_atom = XInternAtom(dpy, "_NET_WM_STATE", False);
    XChangeProperty(dpy, xid, state_atom, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(states.data()), static_cast<int>(states.size()));
    XSizeHints* size = XAllocSizeHints();
    if (size) {
        size->flags = PSize | PMinSize;
        size->width = c.width;
        size->height = c.height;
        size->min_width = c.min_width;
        size->min_height = c.min_height;
        if (!c.resizable) {
            // A window the user cannot resize keeps the size it was made with.
            size->flags |= PMaxSize;
            size->min_width = size->max_width = c.width;
            size->min_height = size->max_height = c.height;
        }
        XSetWMNormalHints(dpy, xid, size);
        XFree(size);
    }
    if (c.visible_on_all_workspaces) {
        long all = 0xFFFFFFFF;
        XChangeProperty(dpy, xid, XInternAtom(dpy, "_NET_WM_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&all), 1);
    }
    XFlush(dpy);
}

// The X server's monitor list (RandR 1.5), output-less monitors included, in the server's order:
// the same list the capture program numbers its displays by. GDK lists only monitors with an
// output. Work areas are the desktop's work area cut to each monitor.
std::optional<std::vector<std::pair<Monitor, bool>>> randr_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor) ||
        major * 100 + minor < 105) {
        return std::nullopt;
    }
    ::Window root = DefaultRootWindow(dpy);
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count);
    if (!info) return std::nullopt;
    // _NET_WORKAREA of the first desktop: x, y, width, height.
    std::optional<GdkRectangle> work;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, root, XInternAtom(dpy, "_NET_WORKAREA", False), 0, 4, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        type == XA_CARDINAL && format == 32 && items >= 4) {
        auto* v = reinterpret_cast<long*>(data);
        work = GdkRectangle{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
    }
    if (data) XFree(data);
    int scale = 1;
    if (gdk_display_get_n_monitors(display) > 0) scale = std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0)));
    std::vector<std::pair<Monitor, bool>> out;
    for (int i = 0; i < count; ++i) {
        Monitor m;
        if (char* name = XGetAtomName(dpy, info[i].name)) {
            m.name = name;
            XFree(name);
        }
        m.position = {info[i].x, info[i].y};
        m.size = {info[i].width, info[i].height};
        m.scale_factor = scale;
        GdkRectangle frame{info[i].x, info[i].y, info[i].width, info[i].height}, cut = frame;
        if (work && !gdk_rectangle_intersect(&frame, &*work, &cut)) cut = frame;
        m.work_position = {cut.x, cut.y};
        m.work_size = {cut.width, cut.height};
        out.emplace_back(std::move(m), info[i].primary != 0);
    }
    XRRFreeMonitors(info);
    if (out.empty()) return std::nullopt;
    return out;
}


Monitor monitor_of(GdkMonitor* m) {
    Monitor out;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    // GDK measures in logical pixels; a monitor record is physical, as the pages expect.
    const int scale = std::max(1, gdk_monitor_get_scale_factor(m));
    out.position = {r.x * scale, r.y * scale};
    out.size = {r.width * scale, r.height * scale};
    out.scale_factor = scale;
    GdkRectangle work;
    gdk_monitor_get_workarea(m, &work);
    out.work_position = {work.x * scale, work.y * scale};
    out.work_size = {work.width * scale, work.height * scale};
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    return out;
}

}  // namespace

GtkBackend::GtkBackend(GtkBackendOptions options) : main_(std::this_thread::get_id()), impl_(std::make_unique<Impl>()) {
    impl_->self = this;
    impl_->options = std::move(options);
}

namespace {

// A compositing manager came or went: every transparent window takes its look for the new state
// at once (its visual follows at its next show).
void on_composited_changed(GdkScreen* screen, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const bool now = gdk_screen_is_composited(screen);
    if (impl->composited.exchange(now) == now) return;
    native_diagnostic::write_line("Quillo shell: compositing {}", now ? "on" : "off");
    for (auto& [_, w] : impl->windows) apply_surface(impl, *w);
}

}  // namespace

GtkBackend::~GtkBackend() {
    page_call_handler_ = nullptr;
    window_event_handler_ = nullptr;
    hot_key_handler_ = nullptr;
    cleanup();
    if (impl_->composited_handler) g_signal_handler_disconnect(gdk_screen_get_default(), impl_->composited_handler);
    if (impl_->web_context) g_object_unref(impl_->web_context);
}

Result<std::unique_ptr<GtkBackend>> GtkBackend::create(GtkBackendOptions options) {
    // The shell targets X11; a Wayland session runs it through XWayland.
    setenv("GDK_BACKEND", "x11", 0);
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    // The windows' WM_CLASS class: the desktop entry's StartupWMClass, and the name by which the
    // capture program knows our windows and leaves them out of screenshots and recordings.
    gdk_set_program_class("Quillo");
    keybinder_init();
    // Hot keys name physical keys: Ctrl+Shift+3 is the "3" key with Shift held, not the "#" that
    // Shift makes of it, so presses are matched by key code and modifiers as they are.
    keybinder_set_use_cooked_accelerators(FALSE);
    std::unique_ptr<GtkBackend> b(new GtkBackend(std::move(options)));
    Impl& impl = *b->impl_;
    const auto& o = impl.options;
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", o.data_dir.empty() ? nullptr : o.data_dir.c_str(), "base-cache-directory",
        o.cache_dir.empty() ? nullptr : o.cache_dir.c_str(), nullptr);
    // The web processes look at their own memory use every 30 s by default, reading the whole of
    // /proc/self/smaps (some 25 ms of processor time in a process this size); an idle tray
    // program would spend most of its time on that. The system's memory pressure still reaches
    // them at once through the UI process's monitor.
    WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(memory, kWebProcessMemoryPollSeconds);
    impl.web_context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", memory, nullptr));
    webkit_memory_pressure_settings_free(memory);
    g_object_unref(data);
    webkit_web_context_set_cache_model(impl.web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.web_context);
    for (const char* scheme : {kPageScheme.data(), kAssetScheme.data()}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(impl.web_context, std::string(kPageScheme).c_str(), on_page_scheme, &impl,
                                           nullptr);
    webkit_web_context_register_uri_scheme(impl.web_context, std::string(kAssetScheme).c_str(), on_asset_scheme,
                                           &impl, nullptr);
    GdkScreen* screen = gdk_screen_get_default();
    impl.composited.store(gdk_screen_is_composited(screen));
    impl.composited_handler = g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), &impl);
    return b;
}

int GtkBackend::run(std::function<void()> on_ready) {
    if (on_ready) {
        post(std::move(on_ready));
    }
    gtk_main();
    return impl_->exit_code.load();
}

void GtkBackend::exit(int code) {
    impl_->exit_code.store(code);
    g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
        if (gtk_main_level() > 0) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, nullptr, nullptr);
}

void GtkBackend::run_posted() {
    // Bounded: a source that adds itself again would keep the exit here for good.
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

void GtkBackend::post(std::function<void()> fn) {
    auto* task = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(p);
            try {
                (*f)();
            } catch (...) {
                native_diagnostic::write_line("Quillo shell: a main-thread task failed");
            }
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkBackend::dispatch_page_call(PageCall call, CommandReply reply) {
    if (!page_call_handler_) {
        reply(std::unexpected(nlohmann::json(fmt::format("command {} not found", call.command))));
        return;
    }
    page_call_handler_(std::move(call), std::move(reply));
}

bool GtkBackend::dispatch_window_event(const WindowEvent& event) {
    return window_event_handler_ ? window_event_handler_(event) : false;
}

namespace {

// WebKitGTK (2.50) draws a frame from its shared-memory buffers (no GPU) upside down under a flip,
// but fills the exposed rectangle unflipped: only its mirror image about the view's middle row is
// drawn, so a shaped window's rows or a strip another window uncovered stay undrawn. An exposed
// rectangle that is not its own mirror image is drawn through a layer whose rectangle is.
gboolean on_view_draw(GtkWidget* view, cairo_t* cr, gpointer) {
    GdkRectangle clip;
    GdkWindow* gdk = gtk_widget_get_window(view);
    if (!gdk || !gdk_cairo_get_clip_rectangle(cr, &clip)) return FALSE;
    const int height = gtk_widget_get_allocated_height(view);
    const int top = std::min(clip.y, height - (clip.y + clip.height));
    const int bottom = std::max(clip.y + clip.height, height - clip.y);
    if (top == clip.y && bottom == clip.y + clip.height) return FALSE;
    const int scale = gdk_window_get_scale_factor(gdk);
    cairo_surface_t* layer = gdk_window_create_similar_image_surface(gdk, CAIRO_FORMAT_ARGB32, clip.width, bottom - top, scale);
    cairo_surface_set_device_offset(layer, -clip.x * scale, -top * scale);
    cairo_t* layer_cr = cairo_create(layer);
    GTK_WIDGET_GET_CLASS(view)->draw(view, layer_cr);
    cairo_destroy(layer_cr);
    cairo_set_source_surface(cr, layer, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(layer);
    return TRUE;
}

void make_view(Impl* impl, Impl::Window& w) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, impl->options.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, w.config.media_capture);
    if (w.config.media_capture && mock_capture_devices::enabled()) webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    // Transparent views stay in compositing mode: drawn by the view itself, a transparent update
    // is laid over the old frame, so whatever the page stops drawing stays on screen.
    if (!w.config.background_throttling) {
        WebKitFeatureList* features = webkit_settings_get_all_features();
        for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
            WebKitFeature* f = webkit_feature_list_get(features, i);
            const char* id = webkit_feature_get_identifier(f);
            for (const char* name : kThrottlingFeatures) {
                if (id && std::string_view(id) == name) webkit_settings_set_feature_enabled(settings, f, FALSE);
            }
        }
        webkit_feature_list_unref(features);
    }
    // Our pages share one web process (a related view) instead of one each; foreign pages get
    // their own. Each view keeps its own content manager, which is how a message names its window.
    WebKitWebView* related = nullptr;
    if (w.local) {
        for (const auto& label : impl->order) {
            Impl::Window* other = impl->find(label);
            if (other && other->local && other->view) {
                related = other->view;
                break;
            }
        }
    }
    auto* view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", w.content, "settings", settings,
                                                        nullptr))
                         : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->web_context,
                                                        "user-content-manager", w.content, "settings", settings,
                                                        nullptr));
    g_object_unref(settings);
    w.view = view;
    if (w.config.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), impl);
    g_signal_connect(view, "create", G_CALLBACK(on_create), impl);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), impl);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), impl);
    g_signal_connect(view, "draw", G_CALLBACK(on_view_draw), nullptr);
    connect(view, "load-changed", G_CALLBACK(on_load_changed), impl, w.label);
    connect(view, "load-failed", G_CALLBACK(on_load_failed), impl, w.label);
    connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), impl, w.label);
    // The web view would otherwise ask for a 200-point minimum; the window's own limits rule.
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    if (w.view_background) webkit_web_view_set_background_color(view, &*w.view_background);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
}

}  // namespace

Status GtkBackend::create_window(const WindowConfig& c) {
    if (!is_main_thread()) return fail("windows are created on the main thread");
    if (impl_->find(c.label)) return fail("a window with label {} already exists", c.label);
    auto w = std::make_unique<Impl::Window>();
    w->label = c.label;
    w->config = c;
    w->home_uri = page_url(c.url);
    w->local = is_local_origin(w->home_uri);

    if (!impl_->icon_set && context_ && context_->default_window_icon.size() == 32 * 32 * 4) {
        GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_->default_window_icon.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                   32, 32, 32 * 4, nullptr, nullptr);
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
        impl_->icon_set = true;
    }
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), c.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), c.width, c.height);
    GdkGeometry geom{};
    geom.min_width = c.min_width;
    geom.min_height = c.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geom, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(win), c.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), c.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), c.always_on_top);
    if (c.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(win));
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), c.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), c.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(win), c.focus);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), c.focus);
    if (c.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    // Frameless floating panels are utility windows: no taskbar entry, no window-manager focus rules of
    // a normal window.
    if (!c.decorations && c.always_on_top) gtk_window_set_type_hint(GTK_WINDOW(win), GDK_WINDOW_TYPE_HINT_UTILITY);
    if (c.transparent) {
        gtk_widget_set_visual(win, wanted_visual(impl_.get(), win));
        gtk_widget_set_app_paintable(win, TRUE);
        connect(win, "draw", G_CALLBACK(on_window_draw), impl_.get(), c.label);
    }

    w->content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kMessageHandler, nullptr);
    connect(w->content, "script-message-with-reply-received::quillo", G_CALLBACK(on_script_message), impl_.get(),
            c.label);
    for (const std::string& source : page_scripts()) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(w->content, script);
        webkit_user_script_unref(script);
    }

    connect(win, "delete-event", G_CALLBACK(on_delete_event), impl_.get(), c.label);
    connect(win, "focus-in-event", G_CALLBACK(on_focus_in), impl_.get(), c.label);
    connect(win, "focus-out-event", G_CALLBACK(on_focus_out), impl_.get(), c.label);
    connect(win, "destroy", G_CALLBACK(on_destroy), impl_.get(), c.label);
    connect(win, "map-event", G_CALLBACK(on_map_event), impl_.get(), c.label);

    // Realised while hidden: the X window exists and carries its hints; its view and page follow
    // (at once, or once the first window's page has mounted, for a deferred one).
    gtk_widget_realize(win);
    set_initial_ewmh_state(win, c);
    w->window = win;
    Impl::Window& made = *w;
    std::erase(impl_->order, c.label);
    impl_->order.push_back(c.label);
    impl_->windows.emplace(c.label, std::move(w));
    {
        std::lock_guard lock(impl_->labels_mutex);
        impl_->labels.push_back(c.label);
    }
    bool defer = false;
    if (made.local && !impl_->deferred_released) {
        if (impl_->first_page_label.empty()) {
            impl_->first_page_label = c.label;
            auto limit = static_cast<guint>(std::max<long long>(0, impl_->options.deferred_page_load_limit.count()));
            impl_->deferred_timer = g_timeout_add(limit, [](gpointer p) -> gboolean {
                auto* impl = static_cast<Impl*>(p);
                impl->deferred_timer = 0;
                release_deferred_pages(impl, "time limit");
                return G_SOURCE_REMOVE;
            }, impl_.get());
        } else {
            defer = !c.visible;
        }
    }
    if (!defer) request_page(impl_.get(), made);
    if (c.visible) show_when_mounted(impl_.get(), made);
    return {};
}

#define QUILLO_GTK_WINDOW(label)                                         \
    if (!is_main_thread()) return fail("window calls run on the main thread"); \
    Impl::Window* w = impl_->find(label);                                \
    if (!w) return fail("window not found: {}", label);

Status GtkBackend::show_window(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    request_page(impl_.get(), *w);
    // A compositing manager that came or went since the window was made: its visual follows
    // while it is hidden (an X window keeps its visual, so it is made again).
    if (w->config.transparent && !gtk_widget_get_mapped(w->window)) {
        GdkVisual* wanted = wanted_visual(impl_.get(), w->window);
        if (wanted && gtk_widget_get_visual(w->window) != wanted) {
            gtk_widget_unrealize(w->window);
            gtk_widget_set_visual(w->window, wanted);
            gtk_widget_realize(w->window);
            set_initial_ewmh_state(w->window, w->config);
            w->page_drawn = false;  // a new X window: its view's first frame is to come
            if (w->panel) (void)configure_panel(label, *w->panel);
            apply_surface(impl_.get(), *w);
        } else if (!see_through(impl_.get(), *w)) {
            // Its first showing too: shaped to its page's outline, or empty until the page says.
            apply_surface(impl_.get(), *w);
        }
    }
    show_when_mounted(impl_.get(), *w);
    return {};
}

Status GtkBackend::hide_window(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    cancel_pending_map(*w);
    end_staging(impl_.get(), *w);
    gtk_widget_hide(w->window);
    return {};
}

Status GtkBackend::destroy_window(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    gtk_widget_destroy(w->window);  // on_destroy drops the record
    return {};
}

Status GtkBackend::set_position(const std::string& label, Point p) {
    QUILLO_GTK_WINDOW(label);
    gtk_window_move(GTK_WINDOW(w->window), p.x, p.y);
    return {};
}

Status GtkBackend::set_size(const std::string& label, Size s) {
    QUILLO_GTK_WINDOW(label);
    if (!w->config.resizable) {
        // A window the user cannot resize is held at its size by the hints: they move with it.
        w->config.width = s.width;
        w->config.height = s.height;
        // GTK sets hints of its own at its next resize, from the size the window was made with:
        // left so, they have the window manager put that width back.
        GdkGeometry held{};
        held.min_width = held.max_width = s.width;
        held.min_height = held.max_height = s.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &held,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_set_default_size(GTK_WINDOW(w->window), s.width, s.height);
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        if (gdk && GDK_IS_X11_WINDOW(gdk)) {
            if (XSizeHints* size = XAllocSizeHints()) {
                size->flags = PSize | PMinSize | PMaxSize;
                size->width = size->min_width = size->max_width = s.width;
                size->height = size->min_height = size->max_height = s.height;
                XSetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), size);
                XFree(size);
            }
        }
    }
    gtk_window_resize(GTK_WINDOW(w->window), s.width, s.height);
    return {};
}

Status GtkBackend::maximize_window(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    gtk_window_maximize(GTK_WINDOW(w->window));
    return {};
}

Status GtkBackend::unminimize_window(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
}

namespace {

// Where the pointer holds the primary button down, in root coordinates: a drag starts only from a
// press still held (a click that has ended would leave the window manager moving the window
// until the next click).
Result<Point> held_primary_press(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return fail("no pointer");
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window));
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return fail("the primary button is not held");
    return Point{x, y};
}

GdkWindowEdge gdk_edge(WindowEdge edge) {
    switch (edge) {
        case WindowEdge::north: return GDK_WINDOW_EDGE_NORTH;
        case WindowEdge::south: return GDK_WINDOW_EDGE_SOUTH;
        case WindowEdge::east: return GDK_WINDOW_EDGE_EAST;
        case WindowEdge::west: return GDK_WINDOW_EDGE_WEST;
        case WindowEdge::north_east: return GDK_WINDOW_EDGE_NORTH_EAST;
        case WindowEdge::north_west: return GDK_WINDOW_EDGE_NORTH_WEST;
        case WindowEdge::south_east: return GDK_WINDOW_EDGE_SOUTH_EAST;
        case WindowEdge::south_west: return GDK_WINDOW_EDGE_SOUTH_WEST;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

}  // namespace

Status GtkBackend::begin_move_drag(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    const Point at = TRY(held_primary_press(w->window));
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, at.x, at.y, gtk_get_current_event_time());
    return {};
}

Status GtkBackend::begin_resize_drag(const std::string& label, WindowEdge edge) {
    QUILLO_GTK_WINDOW(label);
    if (!w->config.resizable) return fail("{} keeps its size", label);
    const Point at = TRY(held_primary_press(w->window));
    gtk_window_begin_resize_drag(GTK_WINDOW(w->window), gdk_edge(edge), 1, at.x, at.y, gtk_get_current_event_time());
    return {};
}

Status GtkBackend::minimize_window(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    gtk_window_iconify(GTK_WINDOW(w->window));
    return {};
}

Status GtkBackend::toggle_maximize(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    if (!w->config.resizable) return fail("{} keeps its size", label);
    if (gtk_window_is_maximized(GTK_WINDOW(w->window))) gtk_window_unmaximize(GTK_WINDOW(w->window));
    else gtk_window_maximize(GTK_WINDOW(w->window));
    return {};
}

Status GtkBackend::close_window(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    gtk_window_close(GTK_WINDOW(w->window));
    return {};
}

Result<WindowState> GtkBackend::window_state(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    WindowState s;
    s.visible = gtk_widget_get_visible(w->window) || w->map_pending;
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    s.minimized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
    s.maximized = gtk_window_is_maximized(GTK_WINDOW(w->window));
    s.focused = w->focused;
    gtk_window_get_position(GTK_WINDOW(w->window), &s.position.x, &s.position.y);
    gtk_window_get_size(GTK_WINDOW(w->window), &s.size.width, &s.size.height);
    return s;
}

Result<bool> GtkBackend::window_visible(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    return gtk_widget_get_visible(w->window) || w->map_pending;
}

Result<std::optional<Monitor>> GtkBackend::current_monitor(const std::string& label) {
    QUILLO_GTK_WINDOW(label);
    GdkDisplay* display = gdk_display_get_default();
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!display || !gdk) return std::optional<Monitor>{};
    // The server's monitor under the window's centre, else GDK's nearest.
    if (auto list = randr_monitors()) {
        int x = 0, y = 0;
        gdk_window_get_root_origin(gdk, &x, &y);
        const int cx = x + gdk_window_get_width(gdk) / 2, cy = y + gdk_window_get_height(gdk) / 2;
        for (const auto& [mon, _] : *list) {
            if (cx >= mon.position.x && cx < mon.position.x + mon.size.width && cy >= mon.position.y &&
                cy < mon.position.y + mon.size.height) {
                return std::optional<Monitor>(mon);
            }
        }
    }
    GdkMonitor* m = gdk_display_get_monitor_at_window(display, gdk);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(m));
}

#undef QUILLO_GTK_WINDOW

std::vector<std::string> GtkBackend::window_labels() const {
    std::lock_guard lock(impl_->labels_mutex);
    return impl_->labels;
}

Result<std::optional<Monitor>> GtkBackend::primary_monitor() {
    if (auto list = randr_monitors()) {
        for (const auto& [m, primary] : *list) {
            if (primary) return std::optional<Monitor>(m);
        }
        return std::optional<Monitor>(list->front().first);
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    // Without a primary set (plain X servers), the first monitor plays that role.
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(m));
}

Result<std::vector<Monitor>> GtkBackend::monitors() {
    if (auto list = randr_monitors()) {
        std::vector<Monitor> out;
        for (auto& [m, _] : *list) out.push_back(std::move(m));
        return out;
    }
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return fail("no display");
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
    return out;
}

Result<Point> GtkBackend::cursor_position() {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer device");
    Point p;
    gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
    return p;
}

void GtkBackend::evaluate_in_page(const std::string& label, const std::string& script) {
    Impl::Window* w = impl_->find(label);
    if (!w) return;
    if (!w->view) return;  // its page has not been asked for yet
    const char* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_local_origin(uri)) return;
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

namespace {

enum DragTarget : guint { kDragUris = 1, kDragPng = 2 };
constexpr int kDragIconSide = 256;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer p) {
    auto* drag = static_cast<Impl::FileDrag*>(p);
    if (info == kDragUris) {
        std::vector<gchar*> uris;
        for (auto& u : drag->uris) uris.push_back(u.data());
        uris.push_back(nullptr);
        gtk_selection_data_set_uris(data, uris.data());
    } else if (info == kDragPng && drag->png) {
        gchar* bytes = nullptr;
        gsize size = 0;
        if (g_file_get_contents(drag->png->c_str(), &bytes, &size, nullptr)) {
            gtk_selection_data_set(data, gdk_atom_intern_static_string("image/png"), 8,
                                   reinterpret_cast<const guchar*>(bytes), gint(size));
            g_free(bytes);
        }
    }
}

gboolean on_drag_failed(GtkWidget*, GdkDragContext*, GtkDragResult, gpointer p) {
    static_cast<Impl::FileDrag*>(p)->failed = true;
    return TRUE;  // no animation of the icon flying back
}

void on_drag_end(GtkWidget* widget, GdkDragContext*, gpointer p) {
    auto* impl = static_cast<Impl::FileDrag*>(p)->impl;
    std::unique_ptr<Impl::FileDrag> drag = std::move(impl->file_drag);
    g_signal_handlers_disconnect_by_data(widget, drag.get());
    g_object_unref(drag->source);
    native_diagnostic::write_line("Quillo shell: file drag ended ({})", drag->failed ? "cancelled" : "dropped");
    if (drag->done) drag->done(drag->failed ? FileDragOutcome::cancelled : FileDragOutcome::dropped);
}

// The icon under the pointer: the image scaled to fit kDragIconSide, else the theme's.
void set_drag_icon(GdkDragContext* context, const std::filesystem::path& image) {
    GError* err = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(image.c_str(), kDragIconSide, kDragIconSide, TRUE, &err);
    if (!pixbuf) {
        g_clear_error(&err);
        gtk_drag_set_icon_default(context);
        return;
    }
    gtk_drag_set_icon_pixbuf(context, pixbuf, gdk_pixbuf_get_width(pixbuf) / 2, gdk_pixbuf_get_height(pixbuf) / 2);
    g_object_unref(pixbuf);
}

}  // namespace

Status GtkBackend::start_file_drag(const std::string& label, const FileDragRequest& request, FileDragDone done) {
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    if (impl_->file_drag) return fail("another file drag is running");
    if (request.files.empty()) return fail("there is nothing to drag");
    auto drag = std::make_unique<Impl::FileDrag>();
    for (const auto& f : request.files) {
        GError* err = nullptr;
        gchar* uri = g_filename_to_uri(f.c_str(), nullptr, &err);
        if (!uri) return fail("{}", take_gerror(err));
        drag->uris.emplace_back(uri);
        g_free(uri);
    }
    if (request.files.size() == 1 && request.files.front().extension() == ".png") drag->png = request.files.front();
    drag->impl = impl_.get();
    drag->done = std::move(done);
    drag->source = GTK_WIDGET(g_object_ref(w->window));
    Impl::FileDrag* held = drag.get();

    GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add(targets, gdk_atom_intern_static_string("text/uri-list"), 0, kDragUris);
    if (drag->png) gtk_target_list_add(targets, gdk_atom_intern_static_string("image/png"), 0, kDragPng);
    impl_->file_drag = std::move(drag);
    g_signal_connect(w->window, "drag-data-get", G_CALLBACK(on_drag_data_get), held);
    g_signal_connect(w->window, "drag-failed", G_CALLBACK(on_drag_failed), held);
    g_signal_connect(w->window, "drag-end", G_CALLBACK(on_drag_end), held);
    // No event: GTK takes the default seat's pointer where it is, and its grab replaces the web
    // view's implicit one.
    GdkDragContext* context = gtk_drag_begin_with_coordinates(w->window, targets, GDK_ACTION_COPY, 1, nullptr, -1, -1);
    gtk_target_list_unref(targets);
    if (!context) {
        g_signal_handlers_disconnect_by_data(w->window, held);
        g_object_unref(impl_->file_drag->source);
        impl_->file_drag.reset();
        return fail("the pointer could not be taken for the drag");
    }
    set_drag_icon(context, request.icon.value_or(request.files.front()));
    native_diagnostic::write_line("Quillo shell: file drag started from {}", label);
    return {};
}

Status GtkBackend::open_external(const std::string& url) {
    if (impl_->options.opener) return impl_->options.opener(url);
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return fail("{}", take_gerror(err));
    return {};
}

namespace {

void on_save_dialog_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* dialog = static_cast<GtkBackend::Impl::SaveDialog*>(data);
    auto* impl = static_cast<GtkBackend::Impl*>(g_object_get_data(G_OBJECT(native), "quillo-impl"));
    SaveDialogAnswer answer = std::optional<std::string>{};
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            answer = std::optional<std::string>(name);
            g_free(name);
        } else {
            char* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(native));
            answer = fail("the chosen place is not a local file: {}", uri ? uri : "(none)");
            g_free(uri);
        }
    }
    impl->finish_save_dialog(dialog, std::move(answer));
}

}  // namespace

Status GtkBackend::open_save_dialog(const SaveDialogRequest& request, std::function<void(SaveDialogAnswer)> done) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    if (!chooser) return fail("the file chooser could not be created");
    auto* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (request.folder) gtk_file_chooser_set_current_folder(files, request.folder->c_str());
    gtk_file_chooser_set_current_name(files, request.default_name.c_str());
    auto dialog = std::make_unique<Impl::SaveDialog>(Impl::SaveDialog{chooser, std::move(done)});
    g_object_set_data(G_OBJECT(chooser), "quillo-impl", impl_.get());
    g_signal_connect(chooser, "response", G_CALLBACK(on_save_dialog_response), dialog.get());
    impl_->save_dialogs.push_back(std::move(dialog));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return {};
}

namespace {

// The X11 modifiers and key of a hot key as keybinder reads them ("<Control><Shift>3").
Result<std::string> keybinder_string(const HotKey& key) {
    auto name = x11_key_name(key.code);
    if (!name) return fail("the key {} has no X11 key", key.code);
    std::string out;
    if (key.modifiers & modifier::control) out += "<Control>";
    if (key.modifiers & modifier::alt) out += "<Alt>";
    if (key.modifiers & modifier::shift) out += "<Shift>";
    if (key.modifiers & modifier::super) out += "<Super>";
    return out + std::string(*name);
}

void on_hot_key(const char*, void* data) {
    auto* grab = static_cast<Impl::HotKeyGrab*>(data);
    grab->impl->self->dispatch_hot_key(grab->key, ShortcutState::pressed);
}

MouseButton button_of(guint button) {
    return button == 3 ? MouseButton::right : button == 2 ? MouseButton::middle : MouseButton::left;
}

void emit_status_event(Impl::StatusItem* item, GdkEventButton* ev, StatusItemEvent::Kind kind, ButtonState state) {
    if (!item->on_event || ev->button < 1 || ev->button > 3) return;
    StatusItemEvent e;
    e.kind = kind;
    e.id = item->id;
    e.button = button_of(ev->button);
    e.state = state;
    e.position = {static_cast<int>(ev->x_root), static_cast<int>(ev->y_root)};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkRectangle area{};
    if (gtk_status_icon_get_geometry(item->icon, nullptr, &area, nullptr)) {
        e.rect = {{area.x, area.y}, {area.width, area.height}};
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    item->on_event(e);
}

gboolean on_status_press(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
    auto* item = static_cast<Impl::StatusItem*>(data);
    if (ev->type == GDK_BUTTON_PRESS) emit_status_event(item, ev, StatusItemEvent::Kind::click, ButtonState::down);
    else if (ev->type == GDK_2BUTTON_PRESS)
        emit_status_event(item, ev, StatusItemEvent::Kind::double_click, ButtonState::down);
    return FALSE;
}

gboolean on_status_release(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
    emit_status_event(static_cast<Impl::StatusItem*>(data), ev, StatusItemEvent::Kind::click, ButtonState::up);
    return FALSE;
}

}  // namespace

namespace {

// One chooser's answer: the local path picked, none on a cancel, or an error for a location that
// has no local path (a remote share cannot be read as a file).
struct ChooserDone {
    FolderChoiceDone done;
    const char* not_local;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<ChooserDone> holder(static_cast<ChooserDone*>(data));
    FolderChoice answer = std::optional<std::string>{};
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            answer = std::string(name);
            g_free(name);
        } else {
            answer = fail("{}", holder->not_local);
        }
    }
    g_object_unref(dialog);
    (holder->done)(std::move(answer));
}

void show_chooser(GtkFileChooserNative* dialog, FolderChoiceDone done, const char* not_local) {
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), FALSE);
    auto* holder = new ChooserDone{std::move(done), not_local};
    g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), holder);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace

void GtkBackend::choose_folder(const FolderChoiceRequest& request, FolderChoiceDone done) {
    if (!is_main_thread()) {
        done(fail_code("folder_chooser_unavailable", "the folder chooser opens on the main thread"));
        return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, request.accept_label.c_str(), "_Cancel");
    const std::string start = request.initial_folder.empty() ? std::string(g_get_home_dir()) : request.initial_folder;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    show_chooser(dialog, std::move(done), "the chosen folder is not a local folder");
}

void GtkBackend::choose_file(const FileChoiceRequest& request, FolderChoiceDone done) {
    if (!is_main_thread()) {
        done(fail_code("file_chooser_unavailable", "the file chooser opens on the main thread"));
        return;
    }
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, request.accept_label.c_str(), "_Cancel");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    show_chooser(dialog, std::move(done), "the chosen file is not a local file");
}

void GtkBackend::dispatch_hot_key(const HotKey& key, ShortcutState state) {
    if (hot_key_handler_) hot_key_handler_(key, state);
}

Status GtkBackend::set_window_background(const std::string& label, Rgba c) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    w->asked_window_background = c;
    if (!see_through(impl_.get(), *w)) {
        apply_surface(impl_.get(), *w);
        return {};
    }
    return install_window_css(*w, c);
}

Status GtkBackend::set_webview_background(const std::string& label, Rgba c) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    w->asked_view_background = c;
    if (!see_through(impl_.get(), *w)) {
        apply_surface(impl_.get(), *w);
        return {};
    }
    set_view_color(*w, to_gdk(c));
    return {};
}

Status GtkBackend::set_window_backdrop(const std::string& label, const std::optional<std::filesystem::path>& png) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    drop_backdrop(*w);
    if (png) {
        cairo_surface_t* image = cairo_image_surface_create_from_png(png->c_str());
        if (cairo_surface_status(image) != CAIRO_STATUS_SUCCESS) {
            const std::string why = cairo_status_to_string(cairo_surface_status(image));
            cairo_surface_destroy(image);
            apply_surface(impl_.get(), *w);
            return fail("could not read the backdrop {}: {}", png->string(), why);
        }
        w->backdrop = image;
    }
    apply_surface(impl_.get(), *w);
    return {};
}

Status GtkBackend::set_window_outline(const std::string& label, const WindowOutline& outline) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    if (w->outline == outline) return {};
    w->outline = outline;
    apply_surface(impl_.get(), *w);
    return {};
}

bool GtkBackend::compositing() const { return impl_->composited.load(); }

Status GtkBackend::configure_panel(const std::string& label, const PanelSettings& settings) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail("window {} has no X11 window", label);
    GtkWindow* win = GTK_WINDOW(w->window);
    WindowConfig& c = w->config;
    c.always_on_top = settings.level > 0;
    c.visible_on_all_workspaces = true;
    if (settings.hud) c.skip_taskbar = true;
    gtk_window_set_keep_above(win, c.always_on_top);
    gtk_window_stick(win);
    gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, c.skip_taskbar);
    gtk_window_set_accept_focus(win, settings.accepts_focus && c.focus);
    const bool mapped = gtk_widget_get_mapped(w->window);
    // The window type is read by the window manager when the window is mapped.
    if (!mapped) {
        if (settings.hud) gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
        set_initial_ewmh_state(w->window, c);
    }
    w->panel = settings;
    set_click_through(w->window, settings.ignores_mouse_events);
    apply_input_shape(*w);
    return {};
}

Result<std::optional<PanelSettings>> GtkBackend::panel_settings(const std::string& label) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    return w->panel;
}

Status GtkBackend::raise_window(const std::string& label) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return fail("window {} has no X11 window", label);
    gdk_window_raise(gdk);
    return {};
}

Result<bool> GtkBackend::focus_window(const std::string& label) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail("window {} has no X11 window", label);
    if (w->panel && !w->panel->accepts_focus) {
        gdk_window_raise(gdk);
        return w->focused;
    }
    // Presenting would map it before its page is ready: it takes the focus when it maps.
    if (w->map_pending) {
        w->present_pending = true;
        return false;
    }
    gtk_window_set_accept_focus(GTK_WINDOW(w->window), TRUE);
    gtk_window_present_with_time(GTK_WINDOW(w->window), gdk_x11_get_server_time(gdk));
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
}

Result<std::uint32_t> GtkBackend::window_number(const std::string& label) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    auto id = TRY(x11_window_id(label));
    return static_cast<std::uint32_t>(id);
}

namespace {

// Runs one XFixes call on the root window; answers the X error it raised, 0 for none.
template <class F>
int root_cursor_call(F call) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return -1;
    Display* dpy = GDK_DISPLAY_XDISPLAY(display);
    int event_base = 0, error_base = 0;
    if (!XFixesQueryExtension(dpy, &event_base, &error_base)) return -2;
    gdk_x11_display_error_trap_push(display);
    call(dpy, DefaultRootWindow(dpy));
    return gdk_x11_display_error_trap_pop(display);
}

}  // namespace

Status GtkBackend::hide_cursor() {
    if (!is_main_thread()) return fail("cursor calls run on the main thread");
    int err = root_cursor_call([](Display* dpy, ::Window root) { XFixesHideCursor(dpy, root); });
    if (err != 0) return fail("XFixesHideCursor failed with error {}", err);
    ++impl_->cursor_hides;
    return {};
}

Status GtkBackend::show_cursor() {
    if (!is_main_thread()) return fail("cursor calls run on the main thread");
    // A show without a hide of ours is an X error (BadMatch): refuse it here.
    if (impl_->cursor_hides == 0) return fail("the cursor is not hidden by this program");
    int err = root_cursor_call([](Display* dpy, ::Window root) { XFixesShowCursor(dpy, root); });
    if (err != 0) return fail("XFixesShowCursor failed with error {}", err);
    --impl_->cursor_hides;
    return {};
}

bool GtkBackend::cursor_hidden() const { return impl_->cursor_hides > 0; }

Status GtkBackend::set_window_cursor(const std::string& label, bool crosshair) {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk) return fail("window {} has no X11 window", label);
    GdkCursor* cursor = crosshair ? gdk_cursor_new_for_display(gdk_window_get_display(gdk), GDK_CROSSHAIR) : nullptr;
    gdk_window_set_cursor(gdk, cursor);
    // The web view draws into a window of its own, which takes the cursor too.
    if (GdkWindow* view = gtk_widget_get_window(GTK_WIDGET(w->view)); view && view != gdk) {
        gdk_window_set_cursor(view, cursor);
    }
    if (cursor) g_object_unref(cursor);
    return {};
}

Status GtkBackend::create_status_item(const StatusItemConfig& config, StatusItemHandler on_event) {
    if (!is_main_thread()) return fail("status items are created on the main thread");
    const Image& img = config.icon;
    if (img.width <= 0 || img.height <= 0 || img.rgba.size() != static_cast<size_t>(img.width) * img.height * 4) {
        return fail("the status-item image has no pixels");
    }
    for (const auto& item : impl_->status_items) {
        if (item->id == config.id) return fail("a status item with id {} already exists", config.id);
    }
    GBytes* bytes = g_bytes_new(img.rgba.data(), img.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, img.width, img.height,
                                                  img.width * 4);
    g_bytes_unref(bytes);
    if (!pixbuf) return fail("the status-item image could not be used");
    auto item = std::make_unique<Impl::StatusItem>();
    item->id = config.id;
    item->on_event = std::move(on_event);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkStatusIcon* icon = gtk_status_icon_new();
    // The name becomes the X11 class of the tray icon's window.
    gtk_status_icon_set_name(icon, config.id.c_str());
    gtk_status_icon_set_from_pixbuf(icon, pixbuf);
    gtk_status_icon_set_tooltip_text(icon, config.tooltip.c_str());
    if (config.title) gtk_status_icon_set_title(icon, config.title->c_str());
    g_signal_connect(icon, "button-press-event", G_CALLBACK(on_status_press), item.get());
    g_signal_connect(icon, "button-release-event", G_CALLBACK(on_status_release), item.get());
    gtk_status_icon_set_visible(icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_unref(pixbuf);
    item->icon = icon;
    impl_->status_items.push_back(std::move(item));
    return {};
}

Status GtkBackend::register_hot_key(const HotKey& key) {
    if (!is_main_thread()) return fail("hot keys are registered on the main thread");
    if (impl_->hot_keys.count(key)) return fail("{} is already registered", hot_key_text(key));
    auto grab = std::make_unique<Impl::HotKeyGrab>();
    grab->impl = impl_.get();
    grab->key = key;
    grab->keystring = TRY(keybinder_string(key));
    if (!keybinder_bind(grab->keystring.c_str(), on_hot_key, grab.get())) {
        return fail("{} could not be registered (another program may hold it)", hot_key_text(key));
    }
    impl_->hot_keys.emplace(key, std::move(grab));
    return {};
}

Status GtkBackend::unregister_hot_key(const HotKey& key) {
    if (!is_main_thread()) return fail("hot keys are unregistered on the main thread");
    auto it = impl_->hot_keys.find(key);
    if (it == impl_->hot_keys.end()) return fail("{} is not registered", hot_key_text(key));
    keybinder_unbind(it->second->keystring.c_str(), on_hot_key);
    impl_->hot_keys.erase(it);
    return {};
}

bool GtkBackend::hot_key_is_registered(const HotKey& key) const { return impl_->hot_keys.count(key) > 0; }

void GtkBackend::cleanup() {
    if (impl_->deferred_timer) {
        g_source_remove(impl_->deferred_timer);
        impl_->deferred_timer = 0;
    }
    // A caller waiting on an open dialog is answered as if the user had cancelled.
    while (!impl_->save_dialogs.empty()) impl_->finish_save_dialog(impl_->save_dialogs.front().get(), std::optional<std::string>{});
    for (auto& [key, grab] : impl_->hot_keys) keybinder_unbind(grab->keystring.c_str(), on_hot_key);
    impl_->hot_keys.clear();
    for (auto& item : impl_->status_items) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_status_icon_set_visible(item->icon, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_signal_handlers_disconnect_by_data(item->icon, item.get());
        g_object_unref(item->icon);
    }
    impl_->status_items.clear();
    // Destroying the windows ends their web processes before the program exits or restarts.
    std::vector<std::string> labels = impl_->order;
    for (const auto& label : labels) {
        if (auto* w = impl_->find(label)) gtk_widget_destroy(w->window);
    }
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

Status GtkBackend::restart(const std::filesystem::path& program) {
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    if (argv0.empty()) argv0 = "quillo-desktop";
    char* argv[] = {argv0.data(), nullptr};
    ::execv(program.empty() ? "/proc/self/exe" : program.c_str(), argv);
    return fail(errno_error("execv"));
}

Result<unsigned long> GtkBackend::x11_window_id(const std::string& label) {
    Impl::Window* w = impl_->find(label);
    if (!w) return fail("window not found: {}", label);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return fail("window {} has no X11 window", label);
    return static_cast<unsigned long>(GDK_WINDOW_XID(gdk));
}

Result<bool> GtkBackend::pages_settled() {
    if (!is_main_thread()) return fail("window calls run on the main thread");
    for (const auto& [_, w] : impl_->windows) {
        if (!w->page_requested || !w->page_settled) return false;
    }
    return true;
}

}  // namespace quillo::shell
