// The GTK 3 + WebKit2GTK 4.1 backend on X11: one web context and one persistent website-data
// store for every window, our page scheme served from memory, the asset scheme from disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/backend.h"
#include "shell/file_drag.h"

// cairo's own declaration, so that users of this header need not see cairo.
typedef struct _cairo_region cairo_region_t;

namespace quillo::shell {

// The pixel rows that rounded rectangles cover, as one region (a window's X shape).
cairo_region_t* outline_region(const std::vector<RoundedRect>& shapes);

struct GtkBackendOptions {
    // Website data (local storage, IndexedDB) and the web cache.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    // Opens a URL with the user's handler; the default asks GIO. Tests replace it.
    std::function<Status(const std::string&)> opener;
    bool developer_extras = false;
    // The pages of hidden windows load once the first window's page has run its first script
    // (its first call), failed to load, or after this limit, whichever comes first; a hidden
    // window that is shown earlier loads at once. Start-up then pays for one page, not all.
    std::chrono::milliseconds deferred_page_load_limit{3000};
    // A window of our own pages is shown only once its page has mounted (said that what it shows
    // is on it), so no empty frame reaches the screen; a page that has not within the limit is
    // shown as it is.
    bool map_after_page_mounted = false;
    std::chrono::milliseconds page_mount_limit{5000};
};

class GtkBackend final : public Backend, public FileDragSource {
public:
    // Initialises GTK on the calling thread, which becomes the main thread; fails without a display.
    static Result<std::unique_ptr<GtkBackend>> create(GtkBackendOptions options);
    ~GtkBackend() override;

    int run(std::function<void()> on_ready) override;
    void exit(int code) override;
    bool is_main_thread() const override { return std::this_thread::get_id() == main_; }
    void post(std::function<void()> fn) override;
    void run_posted() override;

    Status create_window(const WindowConfig& config) override;
    Status show_window(const std::string& label) override;
    Status hide_window(const std::string& label) override;
    Status destroy_window(const std::string& label) override;
    Status set_position(const std::string& label, Point position) override;
    Status set_size(const std::string& label, Size size) override;
    Status maximize_window(const std::string& label) override;
    Status unminimize_window(const std::string& label) override;
    Status begin_move_drag(const std::string& label) override;
    Status begin_resize_drag(const std::string& label, WindowEdge edge) override;
    Status minimize_window(const std::string& label) override;
    Status toggle_maximize(const std::string& label) override;
    Status close_window(const std::string& label) override;
    Result<WindowState> window_state(const std::string& label) override;
    Result<bool> window_visible(const std::string& label) override;
    std::vector<std::string> window_labels() const override;

    Result<std::optional<Monitor>> current_monitor(const std::string& label) override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::vector<Monitor>> monitors() override;
    Result<Point> cursor_position() override;

    void evaluate_in_page(const std::string& label, const std::string& script) override;
    Status open_external(const std::string& url) override;
    // A GTK drag source on the window, offering text/uri-list (and image/png for one PNG); the
    // drag takes the pointer from the web view whose button is held.
    Status start_file_drag(const std::string& label, const FileDragRequest& request, FileDragDone done) override;
    // GtkFileChooserNative in save mode: the desktop portal's dialog where one runs, GTK's own
    // elsewhere.
    Status open_save_dialog(const SaveDialogRequest& request, std::function<void(SaveDialogAnswer)> done) override;
    void attach_context(const AppContext* context) override { context_ = context; }

    Status set_window_background(const std::string& label, Rgba color) override;
    Status set_webview_background(const std::string& label, Rgba color) override;
    Status configure_panel(const std::string& label, const PanelSettings& settings) override;
    // Follows the screen's compositing manager ("composited-changed").
    bool compositing() const override;
    Status set_window_backdrop(const std::string& label, const std::optional<std::filesystem::path>& png) override;
    // Without compositing: the shapes become the window's X shape (bounding), the fill its background.
    Status set_window_outline(const std::string& label, const WindowOutline& outline) override;
    Result<std::optional<PanelSettings>> panel_settings(const std::string& label) override;
    // A raise request; the window manager keeps keep-above windows over it.
    Status raise_window(const std::string& label) override;
    Result<bool> focus_window(const std::string& label) override;
    Result<std::uint32_t> window_number(const std::string& label) override;
    // XFixes hides and shows on the root window, counted here (X11 has no visibility query).
    Status hide_cursor() override;
    Status show_cursor() override;
    bool cursor_hidden() const override;
    Status set_window_cursor(const std::string& label, bool crosshair) override;
    // A GtkStatusIcon (XEmbed); its X11 class name is the item's id.
    Status create_status_item(const StatusItemConfig& config, StatusItemHandler on_event) override;
    // Key grabs on the root window through keybinder (presses only).
    Status register_hot_key(const HotKey& key) override;
    Status unregister_hot_key(const HotKey& key) override;
    bool hot_key_is_registered(const HotKey& key) const override;
    // GtkFileChooserNative in folder mode, not modal, so the loop keeps serving everything else.
    void choose_folder(const FolderChoiceRequest& request, FolderChoiceDone done) override;
    // GtkFileChooserNative in open mode, local files only, not modal.
    void choose_file(const FileChoiceRequest& request, FolderChoiceDone done) override;
    void cleanup() override;
    // Replaces this process with the same program, started with its program path only (the
    // launch's deep links were for the run that ends here).
    Status restart(const std::filesystem::path& program) override;

    // The X11 window id of a window (realised even while hidden), for tests and later X11 work.
    Result<unsigned long> x11_window_id(const std::string& label);
    // Whether every window's page has been asked for and has finished or failed loading: tests
    // wait for it so that start-up's page loads do not hold the main loop during their steps.
    Result<bool> pages_settled() override;

    // Entry points of the native callbacks.
    void dispatch_page_call(PageCall call, CommandReply reply);
    void dispatch_hot_key(const HotKey& key, ShortcutState state);
    bool dispatch_window_event(const WindowEvent& event);
    const AppContext* context() const { return context_; }

    struct Impl;

private:
    explicit GtkBackend(GtkBackendOptions options);
    std::thread::id main_;
    std::unique_ptr<Impl> impl_;
    const AppContext* context_ = nullptr;
};

}  // namespace quillo::shell
