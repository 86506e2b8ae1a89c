// What a windowing backend offers the shell: the GTK/WebKit backend and the headless test double
// both implement it. Every call is made on the main thread unless it says otherwise.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "shell/types.h"

namespace quillo::shell {

struct AppContext;

// The desktop's folder chooser: the chosen folder, none when the user cancelled, or an error.
struct FolderChoiceRequest {
    std::string title;
    std::string accept_label = "_Choose";
    // Where the chooser opens; the user's home folder when empty.
    std::string initial_folder;
};
using FolderChoice = Result<std::optional<std::string>>;
using FolderChoiceDone = std::function<void(FolderChoice)>;
// The desktop's chooser of one existing file; its answer is a FolderChoice too (the chosen
// file's path, none when the user cancelled, or an error).
struct FileChoiceRequest {
    std::string title;
    std::string accept_label = "_Open";
};

// A command's answer as the page receives it: a JSON value, or a JSON error value.
// Ordered: a record written with its keys in a fixed order reaches the page in that order.
using CommandResult = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;
using CommandReply = std::function<void(CommandResult)>;

// A call from a page: the backend fills the origin from what it knows natively.
struct PageCall {
    PageOrigin origin;
    std::string command;
    nlohmann::json args;
    // A call on the scheme channel (a request to kBridgePath): its body is the command's bytes
    // argument, and a binary answer goes back as the response body.
    bool binary_channel = false;
    std::shared_ptr<std::vector<std::uint8_t>> body;
};

// The desktop's own "save as" dialog: its title, the file name it proposes and, when set, the
// folder it opens in.
struct SaveDialogRequest {
    std::string title;
    std::string default_name;
    std::optional<std::string> folder;
};
// The chosen path, none when the user cancelled, or an error.
using SaveDialogAnswer = Result<std::optional<std::string>>;

class Backend {
public:
    virtual ~Backend() = default;

    // Runs the event loop until exit(); on_ready runs once on the main thread when it starts.
    // Returns the exit code.
    virtual int run(std::function<void()> on_ready) = 0;
    // Ends the loop with code; callable from any thread.
    virtual void exit(int code) = 0;

    // Thread checks and the main-thread queue (post is callable from any thread).
    virtual bool is_main_thread() const = 0;
    virtual void post(std::function<void()> fn) = 0;
    // Runs the work posted so far, on the main thread once the loop has ended: the exit's waits
    // for work that still needs that thread.
    virtual void run_posted() {}

    // Windows by label.
    virtual Status create_window(const WindowConfig& config) = 0;
    virtual Status show_window(const std::string& label) = 0;
    virtual Status hide_window(const std::string& label) = 0;
    virtual Status destroy_window(const std::string& label) = 0;
    virtual Status set_position(const std::string& label, Point position) = 0;
    virtual Status set_size(const std::string& label, Size size) = 0;
    virtual Result<WindowState> window_state(const std::string& label) = 0;
    // Whether the window is shown, as window_state says it; without asking the display server
    // where the window is, which the full state does.
    virtual Result<bool> window_visible(const std::string& label) {
        auto state = window_state(label);
        if (!state) return std::unexpected(state.error());
        return state->visible;
    }
    // Fills the work area of the window's monitor, and brings an iconified window back.
    virtual Status maximize_window(const std::string& label) = 0;
    virtual Status unminimize_window(const std::string& label) = 0;
    // The controls of a window that draws its own title bar: while the primary button is held
    // (pressed on that bar), the window manager moves or resizes the window with the pointer.
    virtual Status begin_move_drag(const std::string& label) { return fail("moving {} is not available", label); }
    virtual Status begin_resize_drag(const std::string& label, WindowEdge) {
        return fail("resizing {} is not available", label);
    }
    virtual Status minimize_window(const std::string& label) { return fail("minimizing {} is not available", label); }
    // Maximised windows go back to their size, others fill the work area.
    virtual Status toggle_maximize(const std::string& label) { return fail("maximizing {} is not available", label); }
    // What the window manager's close button does: the close request, which the program may turn down.
    virtual Status close_window(const std::string& label) { return fail("closing {} is not available", label); }
    // The existing windows in creation order; callable from any thread.
    virtual std::vector<std::string> window_labels() const = 0;

    // Monitors and the pointer.
    virtual Result<std::optional<Monitor>> current_monitor(const std::string& label) = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<Point> cursor_position() = 0;

    // Runs a script in the top-level document of one window's web view, when that document is of
    // our own origin (events never reach foreign pages).
    virtual void evaluate_in_page(const std::string& label, const std::string& script) = 0;

    // A script that runs at document start in the top-level document of every web view, before
    // the page's own scripts, in every window made from now on and in every page they load.
    virtual void add_page_script(std::string source) { page_scripts_.push_back(std::move(source)); }
    const std::vector<std::string>& page_scripts() const { return page_scripts_; }

    // Opens a URL with the user's default handler (browser, mail program).
    virtual Status open_external(const std::string& url) = 0;

    // Shows a save dialog without a parent window and returns once it is up; done runs once, on
    // the main thread, when the user answers (however long that takes) or the clean-up closes it.
    virtual Status open_save_dialog(const SaveDialogRequest&, std::function<void(SaveDialogAnswer)>) {
        return fail("this backend has no save dialog");
    }

    // Background colour behind the page: of the native window, and of its web view.
    virtual Status set_window_background(const std::string& label, Rgba color) = 0;
    virtual Status set_webview_background(const std::string& label, Rgba color) = 0;
    // Makes a window a floating panel above normal windows on every desktop, without a shadow.
    // It does not change the stacking: the owner raises the window when it wants it in front.
    virtual Status configure_panel(const std::string& label, const PanelSettings& settings) = 0;
    // Whether a compositing manager blends translucent windows over what lies below them. Without
    // one a clear pixel of a window shows black: transparent windows then draw opaque.
    virtual bool compositing() const { return true; }
    // Whether every window's page has been asked for and has finished or failed loading (main
    // thread).
    virtual Result<bool> pages_settled() { return true; }
    // A picture drawn under the page over the whole window (a still of the screen), shown while
    // there is no compositing; none removes it. The file is read before the call returns.
    virtual Status set_window_backdrop(const std::string& label, const std::optional<std::filesystem::path>& png) {
        (void)label;
        (void)png;
        return {};
    }
    // The outline the window's page draws; without compositing a transparent window takes its
    // shapes as its X shape and its fill behind the page. No shapes: the whole window.
    virtual Status set_window_outline(const std::string& label, const WindowOutline& outline) {
        (void)label;
        (void)outline;
        return {};
    }
    // The settings of the window's last configure_panel, or none.
    virtual Result<std::optional<PanelSettings>> panel_settings(const std::string& label) = 0;
    // Puts a window on top of its stacking layer without giving it the focus.
    virtual Status raise_window(const std::string& label) = 0;
    // Raises a window and asks for the keyboard focus for it; answers whether it has the focus
    // now (the window manager may grant it later).
    virtual Result<bool> focus_window(const std::string& label) = 0;
    // The window system's number of the window (on X11 its window id), never 0 for a real window.
    virtual Result<std::uint32_t> window_number(const std::string& label) = 0;

    // The pointer over the whole screen: hidden while this program's hides outnumber its shows
    // (the X server counts them per client). X11 cannot say whether the cursor shows, so
    // cursor_hidden() is the backend's own count, not a query.
    virtual Status hide_cursor() = 0;
    virtual Status show_cursor() = 0;
    virtual bool cursor_hidden() const = 0;
    // A crosshair over the window's content, or its normal cursor again.
    virtual Status set_window_cursor(const std::string& label, bool crosshair) = 0;

    // A status item in the system tray; every event of the item goes to on_event. The item
    // lives until cleanup().
    using StatusItemHandler = std::function<void(const StatusItemEvent&)>;
    virtual Status create_status_item(const StatusItemConfig& config, StatusItemHandler on_event) = 0;

    // Global hot keys: the set registered now, and presses (and releases, where the system
    // reports them) through the hot-key handler.
    virtual Status register_hot_key(const HotKey& key) = 0;
    virtual Status unregister_hot_key(const HotKey& key) = 0;
    virtual bool hot_key_is_registered(const HotKey& key) const = 0;
    using HotKeyHandler = std::function<void(const HotKey&, ShortcutState)>;
    void set_hot_key_handler(HotKeyHandler handler) { hot_key_handler_ = std::move(handler); }

    // Shows the folder chooser without blocking the event loop; done runs once, on the main
    // thread, with the user's answer.
    virtual void choose_folder(const FolderChoiceRequest&, FolderChoiceDone done) {
        done(fail_code("folder_chooser_unavailable", "the folder chooser is not available"));
    }
    // The same for one file to open.
    virtual void choose_file(const FileChoiceRequest&, FolderChoiceDone done) {
        done(fail_code("file_chooser_unavailable", "the file chooser is not available"));
    }

    // The clean-up before exit: status items and hot keys go, windows are destroyed.
    virtual void cleanup() = 0;
    // Starts the program again, after the clean-up; the real backend replaces this process. An
    // empty program path means this program's own file; the updater names the new one, since
    // this process's file may have been moved aside.
    virtual Status restart(const std::filesystem::path& program) = 0;

    // Set once by the application before run(): every page call goes through it.
    using PageCallHandler = std::function<void(PageCall, CommandReply)>;
    void set_page_call_handler(PageCallHandler handler) { page_call_handler_ = std::move(handler); }
    // Set once by the application: answers whether the default of the event is prevented.
    using WindowEventHandler = std::function<bool(const WindowEvent&)>;
    void set_window_event_handler(WindowEventHandler handler) { window_event_handler_ = std::move(handler); }
    // The context the backend serves pages and files from; it outlives the event loop.
    virtual void attach_context(const AppContext*) {}

protected:
    PageCallHandler page_call_handler_;
    WindowEventHandler window_event_handler_;
    std::vector<std::string> page_scripts_;
    HotKeyHandler hot_key_handler_;
};

}  // namespace quillo::shell
