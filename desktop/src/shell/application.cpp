/*
 * Joins a native window backend to the pages, plugins and command handler of one program. The
 * constructor hooks the object into the backend; run() then creates the windows, calls the set-up
 * hook and stays in the backend's loop until exit, after which it cleans up and may restart. A
 * page call passes an origin check and goes to a shell operation, the page-ready report or the
 * command handler, and its answer travels back through the reply callback. Events for pages are
 * delivered on the main thread, posted there when raised elsewhere. Separate mutexes guard the
 * close interceptors, the page reports and the restart path.
 */
#include "shell/application.h"

#include <cmath>
#include <exception>

#include "quillo/common/diagnostic.h"

namespace quillo::shell {

using nlohmann::json;

namespace {

json monitor_json(const Monitor& m) {
    return json{{"name", m.name},
                {"position", {{"x", m.position.x}, {"y", m.position.y}}},
                {"size", {{"width", m.size.width}, {"height", m.size.height}}},
                {"scaleFactor", m.scale_factor}};
}

// Having no monitor is a valid answer, sent to the page as null rather than as an error.
json optional_monitor_json(const std::optional<Monitor>& m) { return m ? monitor_json(*m) : json(nullptr); }

// Reads args[key] as text, or fails with a clear error for the page.
Result<std::string> text_arg(const json& args, const char* key) {
    // The key must be known to exist before args[key] is read: on a const json, operator[] with an
    // absent key is undefined behaviour.
    if (!args.is_object() || !args.contains(key)) return fail("missing field `{}`", key);
    if (!args[key].is_string()) return fail("invalid type for `{}`: expected a string", key);
    return args[key].get<std::string>();
}

Result<int> int_arg(const json& args, const char* key) {
    if (!args.is_object() || !args.contains(key)) return fail("missing field `{}`", key);
    const json& v = args[key];
    // Goes by how the number is written: 3 is accepted, 3.0 is a float and is refused.
    if (!v.is_number_integer()) return fail("invalid type for `{}`: expected an integer", key);
    auto n = v.get<long long>();
    // Tested while still 64 bits wide, so 2147483648 is refused instead of turning into
    // -2147483648 in the cast.
    if (n < INT32_MIN || n > INT32_MAX) return fail("`{}` is out of range", key);
    return static_cast<int>(n);
}

// {"direction": "North" | "South" | "East" | "West" | "NorthEast" | "NorthWest" | "SouthEast" | "SouthWest"}
Result<WindowEdge> edge_arg(const json& args) {
    const std::string direction = TRY(text_arg(args, "direction"));
    static constexpr std::pair<std::string_view, WindowEdge> kEdges[] = {
        {"North", WindowEdge::north},          {"South", WindowEdge::south},
        {"East", WindowEdge::east},            {"West", WindowEdge::west},
        {"NorthEast", WindowEdge::north_east}, {"NorthWest", WindowEdge::north_west},
        {"SouthEast", WindowEdge::south_east}, {"SouthWest", WindowEdge::south_west},
    };
    // Names match exactly, case included: "North" is found, "north" ends in the error below.
    for (const auto& [name, edge] : kEdges)
        if (name == direction) return edge;
    return fail("unknown resize direction `{}`", direction);
}

// {"shapes": [{"x", "y", "width", "height", "radius"}], "fill": {"red", "green", "blue"}}: at most
// 64 finite shapes inside a window-sized range, colour channels 0..255.
Result<WindowOutline> outline_arg(const json& args) {
    if (!args.is_object()) return fail("invalid args: expected an object");
    WindowOutline out;
    // A missing list counts as empty and gives an outline without shapes, while an explicit null
    // is not an array and is refused.
    const json shapes = args.value("shapes", json::array());
    if (!shapes.is_array() || shapes.size() > 64) return fail("invalid type for `shapes`: expected at most 64 shapes");
    for (const auto& s : shapes) {
        RoundedRect r;
        for (auto [key, into] : {std::pair{"x", &r.x}, {"y", &r.y}, {"width", &r.width}, {"height", &r.height},
                                 {"radius", &r.radius}}) {
            if (!s.is_object() || !s.contains(key) || !s[key].is_number()) return fail("invalid shape: `{}` must be a number", key);
            *into = s[key].get<double>();
            // The finite test is needed beside the limit because a NaN compares false with 100000
            // and would slip past it. The limit is on magnitude: -100000 passes, 100000.5 does
            // not.
            if (!std::isfinite(*into) || std::abs(*into) > 100000) return fail("invalid shape: `{}` is out of range", key);
        }
        out.shapes.push_back(r);
    }
    // Unlike the shapes, the fill is required: a missing one becomes an empty object, which then
    // fails at "red".
    const json fill = args.value("fill", json::object());
    for (auto [key, into] : {std::pair{"red", &out.fill.red}, {"green", &out.fill.green}, {"blue", &out.fill.blue}}) {
        if (!fill.is_object() || !fill.contains(key) || !fill[key].is_number_integer()) {
            return fail("invalid fill: `{}` must be an integer", key);
        }
        const auto v = fill[key].get<long long>();
        if (v < 0 || v > 255) return fail("invalid fill: `{}` is out of range", key);
        *into = static_cast<std::uint8_t>(v);
    }
    // The colour is opaque whatever the page sends; an alpha key in the fill is not read.
    out.fill.alpha = 255;
    return out;
}

// Turns a backend result into a page answer. An error becomes its message as a JSON string, and
// to_json runs on success alone, so it can rely on having a value.
template <class T>
CommandResult to_command(Result<T> r, auto&& to_json) {
    if (!r) return std::unexpected(json(r.error().message));
    return to_json(*r);
}

// A Status carries no value, so success is answered with null.
CommandResult status_to_command(Status s) {
    if (!s) return std::unexpected(json(s.error().message));
    return json(nullptr);
}

}  // namespace

// Wraps event and payload in one JSON object, which also quotes the event name. For "saved" with
// {"id":7} the detail is {"event":"saved","payload":{"id":7}}. Invalid UTF-8 is replaced instead
// of making dump throw.
std::string event_dispatch_script(std::string_view event, const json& payload) {
    json detail = {{"event", std::string(event)}, {"payload", payload}};
    // ASCII-only JSON is a valid script expression whatever the payload holds.
    return "window.dispatchEvent(new CustomEvent(\"quillo:event\",{detail:" +
           detail.dump(-1, ' ', true, json::error_handler_t::replace) + "}));";
}

// The backend is held by reference and must outlive this object. It is given the address of
// context_ and callbacks that hold this, so the object must stay in one place. A null runtime is
// replaced by a thread pool; the command, set-up, window-event and run-event handlers may be empty
// and are tested before use.
Application::Application(Backend& backend, AppContext context, std::unique_ptr<StateRegistry> states,
                         std::vector<std::unique_ptr<Plugin>> plugins, CommandHandler commands,
                         SetupHook setup, WindowEventHandler window_events, std::unique_ptr<TaskRuntime> runtime,
                         RunEventHandler run_events)
    : backend_(backend),
      context_(std::move(context)),
      states_(std::move(states)),
      plugins_(std::move(plugins)),
      commands_(std::move(commands)),
      setup_(std::move(setup)),
      window_events_(std::move(window_events)),
      runtime_(runtime ? std::move(runtime) : make_thread_pool_runtime()),
      run_events_(std::move(run_events)) {
    backend_.attach_context(&context_);
    backend_.set_page_call_handler(
        [this](PageCall call, CommandReply reply) { handle_page_call(std::move(call), std::move(reply)); });
    backend_.set_window_event_handler([this](const WindowEvent& e) { return handle_window_event(e); });
}

Application::~Application() {
    // Comes first because blocking tasks started by handle_page_call hold this and use the
    // members.
    runtime_->shutdown();
    // The backend may outlive us (and destroy its windows later): nothing may call back in here.
    backend_.set_page_call_handler(nullptr);
    backend_.set_window_event_handler(nullptr);
    backend_.set_hot_key_handler(nullptr);
    backend_.attach_context(nullptr);
    // Destroys the plugins while the states, context and runtime members still exist, whatever the
    // order in which members are declared.
    plugins_.clear();
}

Result<PluginOutcome> Application::initialize_plugins() {
    // Plugins start in list order. The first error or exit code ends the loop, so those after it
    // are not initialised; an outcome without an exit code means start-up goes on.
    for (auto& p : plugins_) {
        auto r = p->initialize(*this);
        if (!r) return fail(r.error().wrapped(fmt::format("plugin {} failed to initialise", p->name())));
        if (r->exit_code) return r;
    }
    return PluginOutcome{};
}

int Application::run() {
    bool fatal = false;
    int code = backend_.run([this, &fatal] {
        // Records the error and asks the loop to end, but does not stop the caller, which must
        // return straight after it. The fatal flag makes run() skip the exit event, the clean-up
        // and a restart.
        auto fail_setup = [&](const std::string& error) {
            fatal_error_ = fmt::format("Failed to setup app: {}", error);
            native_diagnostic::write_line("{}", *fatal_error_);
            fatal = true;
            backend_.exit(101);
        };
        // Windows are made before the hook runs, since the hook may already show one of them. The
        // first failure ends start-up, with the later windows and the hook left out.
        for (const auto& w : context_.config.windows) {
            auto created = backend_.create_window(w);
            if (!created) {
                return fail_setup(fmt::format("could not create window '{}': {}", w.label, created.error().message));
            }
        }
        if (setup_) {
            // Exceptions are turned into a Status, so a hook that throws and one that returns an
            // error end alike, and nothing is thrown through the backend's loop.
            Status s;
            try {
                s = setup_(*this);
            } catch (const std::exception& e) {
                s = fail("{}", e.what());
            } catch (...) {
                s = fail("unknown error");
            }
            if (!s) return fail_setup(s.error().message);
        }
        dispatch_run_event(RunEvent{RunEvent::Kind::ready});
    });
    // A fatal set-up error ends the program as it stands.
    if (fatal) return code;
    // The order matters: the handler hears of the exit while plugins still work, then they and the
    // backend clean up, and a restart comes last so that the new program starts after that.
    dispatch_run_event(RunEvent{RunEvent::Kind::exit});
    cleanup_before_exit();
    if (restart_requested_.load()) {
        std::filesystem::path program;
        {
            // Copies the path under the lock, so the mutex is not held during the restart itself.
            std::lock_guard lock(restart_mutex_);
            program = restart_program_;
        }
        if (auto s = backend_.restart(program); !s) native_diagnostic::write_line("Quillo shell: could not restart: {}", s.error().message);
    }
    return code;
}

void Application::set_restart_program(std::filesystem::path program) {
    std::lock_guard lock(restart_mutex_);
    restart_program_ = std::move(program);
}

void Application::request_restart() {
    // Set before the loop is told to end, because run() reads the flag once the loop has returned.
    restart_requested_.store(true);
    backend_.exit(0);
}

void Application::dispatch_run_event(const RunEvent& event) {
    if (!run_events_) return;
    // A throwing handler is logged and goes no further; otherwise a failure in the exit event
    // would keep run() from cleaning up.
    try {
        run_events_(*this, event);
    } catch (...) {
        native_diagnostic::write_line("Quillo shell: the run-event handler failed");
    }
}

void Application::cleanup_before_exit() {
    for (auto& p : plugins_) {
        // Exceptions are dropped one plugin at a time, so a failing plugin does not keep the next
        // ones from cleaning up.
        try {
            p->cleanup(*this);
        } catch (...) {
        }
    }
    // Goes last, since plugins may still need the backend during their own clean-up.
    backend_.cleanup();
}

void Application::reopen() {
    auto deliver = [this] {
        // True as soon as one window is visible: with one hidden and one shown, the event carries
        // true. A window whose state cannot be read counts as hidden.
        bool visible = false;
        for (const auto& label : backend_.window_labels()) {
            auto st = backend_.window_state(label);
            if (st && st->visible) visible = true;
        }
        dispatch_run_event(RunEvent{RunEvent::Kind::reopen, visible});
    };
    if (backend_.is_main_thread()) deliver();
    else backend_.post(deliver);
}

Status Application::create_status_item(const StatusItemConfig& config, StatusItemEventHandler on_event) {
    Status created = fail("the status item was not created");
    // An empty on_event makes the item's events do nothing, and an exception from it stops here
    // instead of reaching the backend.
    auto handler = [this, on_event = std::move(on_event)](const StatusItemEvent& e) {
        if (!on_event) return;
        try {
            on_event(*this, e);
        } catch (...) {
            native_diagnostic::write_line("Quillo shell: the status-item handler failed");
        }
    };
    TRY(on_main_thread([&] { created = backend_.create_status_item(config, handler); }, kWindowCreateLimit,
                       "the status item"));
    return created;
}

Status Application::on_main_thread(std::function<void()> fn, std::chrono::milliseconds limit,
                                   std::string_view what) {
    // Runs fn directly when already on the main thread, where waiting for a posted task would
    // block the very thread that has to run it. The time limit does not apply on this path.
    if (backend_.is_main_thread()) {
        try {
            fn();
        } catch (...) {
            return fail("{} failed on the main thread", what);
        }
        return {};
    }
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool failed = false;
    };
    // Shared by the caller and the posted task, so a task that ends after the caller has timed out
    // still has a mutex and flags to write to.
    auto wait = std::make_shared<Wait>();
    backend_.post([wait, fn = std::move(fn)] {
        bool failed = false;
        try {
            fn();
        } catch (...) {
            failed = true;
        }
        // Taken after fn has finished, so the lock covers the flags and not the work.
        std::lock_guard lock(wait->m);
        wait->done = true;
        wait->failed = failed;
        wait->cv.notify_all();
    });
    TaskRuntime::Waiting waiting(runtime(), what);
    std::unique_lock lock(wait->m);
    // Testing done covers both a spurious wake-up and a task that finished before the wait began.
    if (!wait->cv.wait_for(lock, limit, [&] { return wait->done; })) {
        return fail("Timed out waiting for {}.", what);
    }
    if (wait->failed) return fail("{} failed on the main thread", what);
    return {};
}

void Application::emit(std::string_view event, const json& payload) {
    // The script is built on the calling thread, so payload need not outlive the call. The window
    // list is read at delivery, and a posted event therefore reaches the windows that exist by
    // then. Off the main thread, emit returns before the pages have seen it.
    std::string script = event_dispatch_script(event, payload);
    auto deliver = [this, script] {
        for (const auto& label : backend_.window_labels()) backend_.evaluate_in_page(label, script);
    };
    if (backend_.is_main_thread()) deliver();
    else backend_.post(deliver);
}

void Application::emit_to(std::string_view label, std::string_view event, const json& payload) {
    std::string script = event_dispatch_script(event, payload);
    // Copies the label, because a posted task may run after the caller's text is gone.
    std::string target(label);
    auto deliver = [this, target, script] { backend_.evaluate_in_page(target, script); };
    if (backend_.is_main_thread()) deliver();
    else backend_.post(deliver);
}

bool Application::handle_window_event(const WindowEvent& event) {
    bool intercepted = false;
    {
        std::lock_guard lock(close_mutex_);
        auto it = close_interceptors_.find(event.label);
        if (it != close_interceptors_.end()) {
            // Destruction removes the entry, so a later window with the same label starts without
            // interception. The destroyed event itself still goes on to the general handler.
            if (event.kind == WindowEvent::Kind::destroyed) close_interceptors_.erase(it);
            else intercepted = event.kind == WindowEvent::Kind::close_requested;
        }
    }
    if (intercepted) {
        // Sent after close_mutex_ is released, so the lock is not held while calling into the
        // backend. Returning true claims the close: the page decides what follows, and the general
        // handler, which might hide the window, is not asked.
        emit_to(event.label, kCloseRequestedEvent, nullptr);
        return true;
    }
    if (!window_events_) return false;
    try {
        return window_events_(*this, event);
    } catch (...) {
        // A handler that throws counts as not having handled the event.
        return false;
    }
}

std::vector<std::pair<std::string, std::string>> Application::page_reports() const {
    std::lock_guard lock(reports_mutex_);
    // Returns a copy made under the lock, so callers can read it while new reports come in.
    return page_reports_;
}

void Application::handle_page_call(PageCall call, CommandReply reply) {
    // Every call, command or shell operation, must come from the top-level document of our own
    // built-in origin; the backend fills the origin natively, the page cannot claim it.
    if (!is_local_origin(call.origin.document_uri)) {
        reply(std::unexpected(json(fmt::format("{} not allowed: the page is not one of Quillo's own pages",
                                               call.command))));
        return;
    }
    // Tested before the command handler, which therefore does not receive names with this prefix.
    if (call.command.starts_with(kShellOperationPrefix)) {
        run_shell_operation(call, std::move(reply));
        return;
    }
    if (call.command == kPageReadyCommand) {
        std::string label;
        // The label must be present, as text or as an explicit null; leaving it out is an error.
        // That is why the later reads of args["label"] need no further test. A null is stored as
        // an empty string but echoed as null.
        if (call.args.is_object() && call.args.contains("label") && call.args["label"].is_string()) {
            label = call.args["label"].get<std::string>();
        } else if (!call.args.is_object() || !call.args.contains("label") || !call.args["label"].is_null()) {
            reply(std::unexpected(json("invalid args `label` for command `shell_page_ready`: expected a string or null")));
            return;
        }
        {
            std::lock_guard lock(reports_mutex_);
            page_reports_.emplace_back(call.origin.window_label, label);
        }
        native_diagnostic::write_line("Quillo shell: page ready window={} label={}", call.origin.window_label,
                                      call.args["label"].is_null() ? std::string("(none)") : label);
        reply(json{{"window", call.origin.window_label}, {"label", call.args["label"]}});
        return;
    }
    if (!commands_) {
        reply(std::unexpected(json(fmt::format("command {} not found", call.command))));
        return;
    }
    if (call.binary_channel) {
        // Byte calls read and write files: never on the event loop.
        runtime().spawn_blocking(call.command, [this, call = std::move(call), reply]() mutable {
            try {
                // Runs on a runtime thread, so a handler that needs the main thread for its work
                // must go through on_main_thread.
                commands_(*this, call, reply);
            } catch (...) {
                native_diagnostic::write_line("Quillo shell: command {} failed with an exception", call.command);
                reply(std::unexpected(json(fmt::format("command {} failed", call.command))));
            }
        });
        return;
    }
    try {
        // The reply is passed without being moved, so the catch below can still answer with it.
        commands_(*this, call, reply);
    } catch (...) {
        // A page waits for its answer: a command that throws still gets one (a second answer
        // after the handler's own is dropped by the backend).
        native_diagnostic::write_line("Quillo shell: command {} failed with an exception", call.command);
        reply(std::unexpected(json(fmt::format("command {} failed", call.command))));
    }
}

void Application::run_shell_operation(const PageCall& call, CommandReply reply) {
    const std::string& op = call.command;
    const std::string& window = call.origin.window_label;
    // The capability sees the full name, prefix included, together with the calling window. The
    // window operations below act on that same window; the arguments cannot name another.
    if (!context_.capability.allows(op, window, is_local_origin(call.origin.document_uri))) {
        reply(std::unexpected(json(fmt::format("{} not allowed for window {}", op, window))));
        return;
    }
    std::string_view name = std::string_view(op).substr(kShellOperationPrefix.size());
    const json& args = call.args;
    const auto& pkg = context_.config.package;
    // Most branches fill this and share the reply at the end. A branch that answers by itself must
    // return, or the page would be answered twice.
    CommandResult out;
    if (name == "app.name") {
        out = json(pkg.name);
    } else if (name == "app.version") {
        out = json(pkg.version);
    } else if (name == "app.identifier") {
        out = json(context_.config.identifier);
    } else if (name == "event.emit") {
        auto ev = text_arg(args, "event");
        if (!ev) out = std::unexpected(json(ev.error().message));
        else {
            // The successful text_arg has shown that args is an object, which json::value
            // requires, as it throws on other types. A missing payload is sent as null.
            emit(*ev, args.value("payload", json(nullptr)));
            out = json(nullptr);
        }
    } else if (name == "event.emit_to") {
        auto target = text_arg(args, "target");
        auto ev = text_arg(args, "event");
        if (!target) out = std::unexpected(json(target.error().message));
        else if (!ev) out = std::unexpected(json(ev.error().message));
        else {
            emit_to(*target, *ev, args.value("payload", json(nullptr)));
            // Null says that the event was handed over, not that a window with the target label
            // exists.
            out = json(nullptr);
        }
    } else if (name == "window.is_visible") {
        out = to_command(backend_.window_state(window), [](const WindowState& s) { return json(s.visible); });
    } else if (name == "window.inner_size" || name == "window.outer_size") {
        out = to_command(backend_.window_state(window), [](const WindowState& s) {
            return json{{"width", s.size.width}, {"height", s.size.height}};
        });
    } else if (name == "window.inner_position" || name == "window.outer_position") {
        out = to_command(backend_.window_state(window), [](const WindowState& s) {
            return json{{"x", s.position.x}, {"y", s.position.y}};
        });
    } else if (name == "window.current_monitor") {
        out = to_command(backend_.current_monitor(window), optional_monitor_json);
    } else if (name == "window.primary_monitor") {
        out = to_command(backend_.primary_monitor(), optional_monitor_json);
    } else if (name == "window.available_monitors") {
        out = to_command(backend_.monitors(), [](const std::vector<Monitor>& ms) {
            json a = json::array();
            for (const auto& m : ms) a.push_back(monitor_json(m));
            return a;
        });
    } else if (name == "window.cursor_position") {
        out = to_command(backend_.cursor_position(), [](Point p) { return json{{"x", p.x}, {"y", p.y}}; });
    } else if (name == "window.set_position") {
        auto x = int_arg(args, "x");
        auto y = int_arg(args, "y");
        // Both numbers are checked before the backend is called, so a bad y does not move the
        // window along x.
        if (!x) out = std::unexpected(json(x.error().message));
        else if (!y) out = std::unexpected(json(y.error().message));
        else out = status_to_command(backend_.set_position(window, {*x, *y}));
    } else if (name == "window.set_outline") {
        auto outline = outline_arg(args);
        if (!outline) out = std::unexpected(json(outline.error().message));
        else out = status_to_command(backend_.set_window_outline(window, *outline));
    } else if (name == "window.is_maximized") {
        out = to_command(backend_.window_state(window), [](const WindowState& s) { return json(s.maximized); });
    } else if (name == "window.start_dragging") {
        out = status_to_command(backend_.begin_move_drag(window));
    } else if (name == "window.start_resize_dragging") {
        auto edge = edge_arg(args);
        if (!edge) out = std::unexpected(json(edge.error().message));
        else out = status_to_command(backend_.begin_resize_drag(window, *edge));
    } else if (name == "window.minimize") {
        out = status_to_command(backend_.minimize_window(window));
    } else if (name == "window.toggle_maximize" || name == "window.internal_toggle_maximize") {
        out = status_to_command(backend_.toggle_maximize(window));
    } else if (name == "window.close") {
        out = status_to_command(backend_.close_window(window));
    } else if (name == "window.composited") {
        out = json(backend_.compositing());
    } else if (name == "window.destroy") {
        out = status_to_command(backend_.destroy_window(window));
    } else if (name == "window.intercept_close") {
        // Entries are removed by a destroyed event, so one for a window that is already gone would
        // stay and catch the close of a later window with its label.
        if (!backend_.window_state(window)) {
            out = std::unexpected(json(fmt::format("{}: no window {}", op, window)));
        } else {
            std::lock_guard lock(close_mutex_);
            close_interceptors_.insert(window);
            out = json(nullptr);
        }
    } else if (name == "process.exit") {
        int code = 0;
        // Without a code the program exits with 0. A code that is not an integer, such as "1" in
        // quotes, is answered with an error and the program keeps running.
        if (args.is_object() && args.contains("code")) {
            auto c = int_arg(args, "code");
            if (!c) {
                reply(std::unexpected(json(c.error().message)));
                return;
            }
            code = *c;
        }
        // Answers before exiting, since the page may be gone once the loop ends.
        reply(json(nullptr));
        exit(code);
        return;
    } else if (name == "process.restart") {
        reply(json(nullptr));
        request_restart();
        return;
    } else if (name == "opener.open_url") {
        // Permission for the operation is not enough: the URL itself must also lie within the
        // capability's opener scope before it goes to the backend.
        auto url = text_arg(args, "url");
        if (!url) out = std::unexpected(json(url.error().message));
        else if (!context_.capability.opener_allows(*url)) {
            out = std::unexpected(json(fmt::format("{} not allowed: the URL is outside the opener's scope", op)));
        } else {
            out = status_to_command(backend_.open_external(*url));
        }
    } else {
        // Names not matched above are offered to the plugins in list order. The first to return
        // true has taken over the reply, so nothing more is sent; a plugin cannot replace a
        // built-in operation, because those are matched first.
        for (const auto& p : plugins_) {
            if (p->handle_operation(*this, name, call, reply)) return;
        }
        out = std::unexpected(json(fmt::format("{} is not available", op)));
    }
    reply(std::move(out));
}

// Moves the builder's parts into the application, so a builder serves for one build. The
// application is created on the heap, which keeps the addresses given to the backend valid when
// ownership passes to the caller.
Result<Builder::Built> Builder::build(Backend& backend, AppContext context) {
    auto app = std::make_unique<Application>(backend, std::move(context), std::move(states_), std::move(plugins_),
                                             std::move(commands_), std::move(setup_), std::move(window_events_),
                                             std::move(runtime_), std::move(run_events_));
    auto outcome = TRY(app->initialize_plugins());
    // A plugin asked to exit at once: the caller gets the code with a null application and must
    // test for it before calling run(). The application made here is destroyed on return, which
    // detaches it from the backend.
    if (outcome.exit_code) return Built{nullptr, outcome.exit_code};
    return Built{std::move(app), std::nullopt};
}

}  // namespace quillo::shell
