// The application shell: windows by label, events to pages, the main-thread queue with limits,
// per-type shared states, plugins, and the routing of every page call.
//
// What pages see (the page-side bindings build on exactly this):
//   call     window.webkit.messageHandlers.quillo.postMessage({command, args}) resolves with
//            {ok: true, value} or {ok: false, error}; error is the command's JSON error value.
//            Shell operations are commands named "shell:<area>.<operation>" and need the grant.
//            Only the top-level document of our own origin gets past the origin check.
//   events   a DOM event "quillo:event" on window, detail {event, payload}.
//   pages    quillo-app://localhost/index.html?window=<label> (the main window: no query).
//   files    asset://localhost/<percent-encoded absolute path>, inside the local-file scope.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"
#include "shell/backend.h"
#include "shell/context.h"
#include "shell/runtime.h"
#include "shell/state_registry.h"

namespace quillo::shell {

class Application;

// A page call that the shell does not answer itself (the command table plugs in here).
using CommandHandler = std::function<void(Application&, const PageCall&, CommandReply)>;
// Runs once when the event loop is ready, after the declared windows exist; an error is fatal.
using SetupHook = std::function<Status(Application&)>;

// Returns true to keep the default from happening (a close request then closes nothing).
using WindowEventHandler = std::function<bool(Application&, const WindowEvent&)>;
// Events of the event loop: ready (after the set-up hook succeeded), exit (the loop has ended,
// before the shell's clean-up) and reopen (the user started the running program again).
using RunEventHandler = std::function<void(Application&, const RunEvent&)>;
using StatusItemEventHandler = std::function<void(Application&, const StatusItemEvent&)>;

struct PluginOutcome {
    // Set when the process should end now with this status (a second launch that handed over).
    std::optional<int> exit_code;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Called while the application is built, in the order the plugins were added.
    virtual Result<PluginOutcome> initialize(Application& app) = 0;
    // The shell's clean-up before exit, in the order the plugins were added.
    virtual void cleanup(Application&) {}
    // A shell operation ("updater.check", without the prefix) that the plugin serves: answers
    // true when it took the call (and will reply), false to leave it to the shell.
    virtual bool handle_operation(Application&, std::string_view, const PageCall&, CommandReply&) { return false; }
};

// The built-in test command: a page reports the label it read from its URL.
inline constexpr std::string_view kPageReadyCommand = "shell_page_ready";
// Shell operations are commands whose name begins with this prefix ("shell:window.is_visible").
inline constexpr std::string_view kShellOperationPrefix = "shell:";

class Application {
public:
    Application(Backend& backend, AppContext context, std::unique_ptr<StateRegistry> states,
                std::vector<std::unique_ptr<Plugin>> plugins, CommandHandler commands, SetupHook setup,
                WindowEventHandler window_events, std::unique_ptr<TaskRuntime> runtime = nullptr,
                RunEventHandler run_events = nullptr);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    Backend& backend() { return backend_; }
    // Async and blocking pools; the builder's runtime, or thread pools by default.
    TaskRuntime& runtime() { return *runtime_; }
    const AppContext& context() const { return context_; }
    const StateRegistry& states() const { return *states_; }
    template <class T>
    std::shared_ptr<T> state() const { return states_->get<T>(); }

    // Enters the event loop: creates the declared windows in order, runs the set-up hook, then
    // serves events until exit. A window that cannot be created or a failed set-up ends the
    // loop with 101 at once. Otherwise, once the loop has ended: the exit event, the shell's
    // clean-up, then the restart when one was requested. Returns the exit code.
    int run();
    // After run(): the "Failed to setup app: ..." text when a window or the set-up ended it.
    const std::optional<std::string>& fatal_error() const { return fatal_error_; }
    void exit(int code) { backend_.exit(code); }
    // Ends the loop with 0 and starts the program again after the clean-up.
    void request_restart();
    bool restart_requested() const { return restart_requested_.load(); }
    // The program file the restart starts (the updater's new version); this program's own
    // file when never set.
    void set_restart_program(std::filesystem::path program);
    // The user started the program again while it runs: the reopen event, on the main thread.
    void reopen();

    // Creates a status item on the main thread; on_event runs on the main thread for every event
    // of the item.
    Status create_status_item(const StatusItemConfig& config, StatusItemEventHandler on_event);

    template <class T>
    T* plugin() const {
        for (const auto& p : plugins_) {
            if (auto* t = dynamic_cast<T*>(p.get())) return t;
        }
        return nullptr;
    }

    // Runs fn on the main thread: inline when already there, otherwise posted and waited for at
    // most limit. what names the work in the time-out error ("Timed out waiting for {what}.").
    Status on_main_thread(std::function<void()> fn, std::chrono::milliseconds limit = kMainThreadLimit,
                          std::string_view what = "the main thread");

    // Events to pages: to every window, or to one label.
    void emit(std::string_view event, const nlohmann::json& payload);
    void emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload);

    // Every page call enters here (from the backend, on the main thread).
    void handle_page_call(PageCall call, CommandReply reply);
    // Called by the backend for window events; answers whether the default is prevented.
    bool handle_window_event(const WindowEvent& event);

    // Called by the plugins' initialisation (Builder::build).
    Result<PluginOutcome> initialize_plugins();
    const std::vector<std::unique_ptr<Plugin>>& plugins() const { return plugins_; }

    // Labels of the pages that reported through the test command, in arrival order.
    std::vector<std::pair<std::string, std::string>> page_reports() const;

private:
    void run_shell_operation(const PageCall& call, CommandReply reply);
    void dispatch_run_event(const RunEvent& event);
    void cleanup_before_exit();

    Backend& backend_;
    AppContext context_;
    std::unique_ptr<StateRegistry> states_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    CommandHandler commands_;
    SetupHook setup_;
    WindowEventHandler window_events_;
    std::unique_ptr<TaskRuntime> runtime_;
    RunEventHandler run_events_;
    std::atomic<bool> restart_requested_{false};
    std::optional<std::string> fatal_error_;
    mutable std::mutex restart_mutex_;
    std::filesystem::path restart_program_;
    mutable std::mutex reports_mutex_;
    std::vector<std::pair<std::string, std::string>> page_reports_;
    // Windows whose page asked for their close requests; until destroyed, a close request only
    // reaches the page (kCloseRequestedEvent).
    std::mutex close_mutex_;
    std::set<std::string, std::less<>> close_interceptors_;
};

inline constexpr std::string_view kCloseRequestedEvent = "window-close-requested";

// The dispatcher script that delivers one event to a page: a "quillo:event" DOM event whose
// detail holds the event name and payload.
std::string event_dispatch_script(std::string_view event, const nlohmann::json& payload);

class Builder {
public:
    Builder& plugin(std::unique_ptr<Plugin> p) {
        plugins_.push_back(std::move(p));
        return *this;
    }
    // A second registration of the same type is an error; start-up treats it as fatal.
    template <class T>
    Status manage(std::shared_ptr<T> state) { return states_->manage<T>(std::move(state)); }
    Builder& on_command(CommandHandler h) {
        commands_ = std::move(h);
        return *this;
    }
    Builder& on_setup(SetupHook h) {
        setup_ = std::move(h);
        return *this;
    }
    Builder& on_window_event(WindowEventHandler h) {
        window_events_ = std::move(h);
        return *this;
    }
    Builder& runtime(std::unique_ptr<TaskRuntime> r) {
        runtime_ = std::move(r);
        return *this;
    }
    Builder& on_run_event(RunEventHandler h) {
        run_events_ = std::move(h);
        return *this;
    }
    std::size_t plugin_count() const { return plugins_.size(); }

    struct Built {
        std::unique_ptr<Application> app;  // null when a plugin ended the launch
        std::optional<int> exit_code;
    };
    // Builds the application and initialises the plugins in the order they were added.
    Result<Built> build(Backend& backend, AppContext context);

private:
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::unique_ptr<StateRegistry> states_ = std::make_unique<StateRegistry>();
    CommandHandler commands_;
    SetupHook setup_;
    WindowEventHandler window_events_;
    std::unique_ptr<TaskRuntime> runtime_;
    RunEventHandler run_events_;
};

}  // namespace quillo::shell
