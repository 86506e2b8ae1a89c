/*
 * Turns the four screenshot shortcuts of the settings into system-wide hot keys and routes each
 * press to the work it starts. A registration pass drops the keys of the pass before it, registers
 * the current ones, then stores and announces a status. On a press, action_for_shortcut maps the
 * key to an action through the registry's list, or through the flow state for Escape, and
 * handle_screenshot_shortcut runs that action on the registry's ShortcutActions. The list and the
 * status sit behind their own guards. Failures of the captures, pickers and recording controls
 * started by a press reach the main window as events.
 */
#include "screenshot_shortcuts.h"

#include <exception>

#include <fmt/format.h>

#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"
#include "screenshot_flow.h"
#include "screenshot_settings.h"
#include "shell/global_shortcut.h"

namespace quillo::desktop::screenshot_shortcuts {

namespace {

using screenshot_settings::ScreenshotSettings;

// Logs which feature was asked for and always returns a failure carrying the message, so a default
// action can hand the result straight back.
Status not_available(std::string_view what, std::string_view message) {
    native_diagnostic::write_line("Quillo screenshot: {} is not available yet.", what);
    return fail(std::string(message));
}

constexpr std::string_view kScreenshotsUnavailable = "Screenshots are not available yet.";

// The "error" key is always present: null stands for no error, so the three keys are the same for
// every registration.
nlohmann::ordered_json registration_json(const ScreenshotShortcutRegistration& r) {
    return {{"label", r.label},
            {"registered", r.registered},
            {"error", r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr)}};
}

// Both folds touch ASCII letters only and ignore the locale; a byte of a multi-byte character
// passes through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// Only the text is folded, so the prefix must be given in lower case: "digit" matches "Digit3",
// while a prefix "Digit" could match nothing.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(text[i]) != prefix[i]) return false;
    }
    return true;
}

// Never fails: without a settings store, or when the read reports an error, the defaults stand in,
// so a registration pass always has labels to work with.
ScreenshotSettings current_settings(shell::Application& app) {
    if (auto store = app.state<screenshot_settings::ScreenshotSettingsStore>()) {
        if (auto s = screenshot_settings::read_screenshot_settings(*store)) return *s;
    }
    return ScreenshotSettings::defaults();
}

// The returned pointer shares ownership, so work that captures it keeps the actions alive until it
// ends. Without a registry or actions, a fresh default object answers that the feature is not
// available yet.
std::shared_ptr<ShortcutActions> actions_of(shell::Application& app) {
    auto registry = app.state<ScreenshotShortcutRegistry>();
    return registry && registry->actions ? registry->actions : std::make_shared<ShortcutActions>();
}

shell::GlobalShortcutPlugin* service(shell::Application& app) { return app.plugin<shell::GlobalShortcutPlugin>(); }

// Needs the plugin at the time of the call; a missing service becomes an ordinary error that ends
// up in the shortcut's status.
Status register_key(shell::Application& app, const shell::HotKey& key) {
    auto* s = service(app);
    if (!s) return fail("The global shortcut service is not running.");
    return s->register_hot_key(key);
}

bool key_is_registered(shell::Application& app, const shell::HotKey& key) {
    auto* s = service(app);
    return s && s->is_registered(key);
}

// Labels are still made readable, so the pages can show the combinations even though none is
// registered. The same error, or none, goes to all four.
ScreenshotShortcutStatus status_without_registration(const ScreenshotSettings& s, std::optional<std::string> error) {
    auto one = [&](const std::string& label) { return ScreenshotShortcutRegistration{humanize_combo(label), false, error}; };
    return {one(s.shortcuts.full_screen), one(s.shortcuts.region), one(s.shortcuts.scrolling), one(s.shortcuts.recording)};
}

// Work a press hands to the runtime: it reports its own failures, and one that throws is
// reported as a failed task.
void spawn_reporting(shell::Application& app, std::string_view what, std::function<Status()> body,
                     void (*report)(shell::Application&, std::string_view)) {
    // The task keeps a reference to the application, which must outlive it, but owns the body and
    // whatever the body captured.
    app.runtime().spawn(what, [&app, body = std::move(body), report] {
        Status done;
        try {
            // An exception is turned into a failed Status here, so both kinds of failure leave
            // through the one report call below.
            done = body();
        } catch (const std::exception& e) {
            done = fail("Screenshot task failed: {}", e.what());
        } catch (...) {
            done = fail("Screenshot task failed: unknown error");
        }
        if (!done) report(app, done.error().message);
    });
}

}  // namespace

nlohmann::ordered_json to_json(const ScreenshotShortcutStatus& s) {
    return {{"fullScreen", registration_json(s.full_screen)},
            {"region", registration_json(s.region)},
            {"scrolling", registration_json(s.scrolling)},
            {"recording", registration_json(s.recording)}};
}

Result<nlohmann::json> ShortcutActions::capture_full_screen(shell::Application&, const std::optional<json::Value>&) {
    // not_available always fails, so TRY returns from here each time; the null JSON after it only
    // completes the function.
    TRY(not_available("full-screen capture", kScreenshotsUnavailable));
    return nlohmann::json();
}
Status ShortcutActions::show_region_picker(shell::Application&) {
    return not_available("the region picker", kScreenshotsUnavailable);
}
Status ShortcutActions::show_scrolling_picker(shell::Application&) {
    return not_available("the scrolling-capture picker", kScreenshotsUnavailable);
}
Status ShortcutActions::show_recording_controls(shell::Application&) {
    return not_available("recording", "Recordings are not available yet.");
}

// Splits at "+", trims each piece and rewrites it: a modifier takes the shell's label, "KeyA"
// becomes "A", anything else stays. The result is for display; registration parses the original
// accelerator.
std::string humanize_combo(std::string_view accelerator) {
    std::string out;
    std::size_t start = 0;
    bool first = true;
    // The bound is inclusive so that the piece after a trailing "+" is visited too. For "Ctrl+"
    // (size 5) the second round starts at 5, finds an empty piece and skips it; start then becomes
    // 6 and the loop ends.
    while (start <= accelerator.size()) {
        std::size_t plus = accelerator.find('+', start);
        std::string_view piece = paths::trim_white_space(
            accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        start = plus == std::string_view::npos ? accelerator.size() + 1 : plus + 1;
        std::string text;
        if (auto bit = shell::modifier_bit(piece)) {
            text = shell::modifier_label(*bit);
        } else if (starts_with_ascii_ci(piece, "digit") || starts_with_ascii_ci(piece, "key")) {
            // Skips the five letters of "Digit" or the three of "Key" and raises the rest:
            // "Digit3" gives "3", "keya" gives "A".
            for (char c : piece.substr(starts_with_ascii_ci(piece, "digit") ? 5 : 3)) text += ascii_upper(c);
        } else {
            text = std::string(piece);
        }
        // Linux labels join their pieces with "+" ("Ctrl+Shift+3"); empty pieces add nothing.
        if (text.empty()) continue;
        // The separator goes before every piece but the first one kept, so skipped pieces leave no
        // stray "+".
        if (!first) out += '+';
        out += text;
        first = false;
    }
    return out;
}

// Tries one accelerator and describes the outcome instead of failing, so one bad shortcut does not
// stop the others. The pass holds the keys accepted so far and grows only on success.
ScreenshotShortcutRegistration register_combo(shell::Application& app, std::string_view accelerator,
                                              ScreenshotShortcutAction action, std::vector<RegisteredShortcut>& pass) {
    ScreenshotShortcutRegistration r{humanize_combo(accelerator), false, std::nullopt};
    auto key = shell::parse_hot_key(accelerator);
    if (!key) {
        r.error = fmt::format("Not a valid shortcut: {}", key.error().message);
        return r;
    }
    // Compares parsed keys, not text, so two spellings that parse to the same key count as a
    // duplicate. The earlier shortcut of the pass keeps the key.
    for (const auto& done : pass) {
        if (done.key == *key) {
            r.error = "Shortcut is already assigned in Quillo.";
            return r;
        }
    }
    // A key the service already holds is taken over without a second registration. It still joins
    // the pass, so the next pass will unregister it.
    if (!key_is_registered(app, *key)) {
        if (auto s = register_key(app, *key); !s) {
            r.error = s.error().message;
            return r;
        }
    }
    pass.push_back({*key, action});
    r.registered = true;
    return r;
}

// Replaces the whole set of shortcuts in one go; a failure of a single key is seen only in the
// returned status.
ScreenshotShortcutStatus register_screenshot_shortcuts(shell::Application& app) {
    const ScreenshotSettings settings = current_settings(app);
    auto registry = app.state<ScreenshotShortcutRegistry>();

    // Everything the previous pass registered goes first; the lock is never held across the
    // shortcut service.
    std::vector<RegisteredShortcut> previous;
    // Works on a copy, so the guard is free during the service calls. If the guard is unavailable,
    // the list counts as empty and nothing is unregistered.
    if (registry) previous = registry->registered.snapshot().value_or(std::vector<RegisteredShortcut>{});
    if (auto* s = service(app)) {
        for (const auto& r : previous) {
            if (s->is_registered(r.key)) (void)s->unregister_hot_key(r.key);
        }
    }
    // From here until the new list is stored, a press of one of these keys finds no action. With
    // shortcuts disabled the list simply stays empty.
    if (registry) (void)registry->registered.with([](std::vector<RegisteredShortcut>& l) { l.clear(); });

    ScreenshotShortcutStatus status;
    if (settings.shortcuts.enabled) {
        std::vector<RegisteredShortcut> pass;
        // The order decides who wins a shared combination: full screen, region, recording, then
        // scrolling. If recording and scrolling have the same keys, scrolling gets the "already
        // assigned" error.
        status.full_screen = register_combo(app, settings.shortcuts.full_screen, ScreenshotShortcutAction::full_screen, pass);
        status.region = register_combo(app, settings.shortcuts.region, ScreenshotShortcutAction::region, pass);
        status.recording = register_combo(app, settings.shortcuts.recording, ScreenshotShortcutAction::recording, pass);
        status.scrolling = register_combo(app, settings.shortcuts.scrolling, ScreenshotShortcutAction::scrolling, pass);
        if (registry) (void)registry->registered.with([&](std::vector<RegisteredShortcut>& l) { l = std::move(pass); });
    } else {
        status = status_without_registration(settings, std::string("Shortcuts are disabled."));
    }
    // Stored before the event goes out, so a page that reacts by asking for the status gets this
    // one.
    if (registry) (void)registry->status.with([&](std::optional<ScreenshotShortcutStatus>& s) { s = status; });
    app.emit(kStatusEvent, to_json(status));
    return status;
}

// Before the first pass has stored a status, the answer lists the settings' labels as unregistered
// with no error. The two checks cover an unavailable guard and a status not yet set.
ScreenshotShortcutStatus get_current_screenshot_shortcut_status(shell::Application& app) {
    if (auto registry = app.state<ScreenshotShortcutRegistry>()) {
        if (auto stored = registry->status.snapshot(); stored && *stored) return **stored;
    }
    return status_without_registration(current_settings(app), std::nullopt);
}

std::optional<ScreenshotShortcutAction> action_for_shortcut(shell::Application& app, const shell::HotKey& key) {
    // Escape is never looked up in the list, since its meaning depends on who owns it now. A
    // region flow comes before the capture history; if neither owns it, its release is started and
    // the press does nothing.
    if (key == shell::escape_hot_key()) {
        auto flow = app.state<screenshot_flow::ScreenshotFlowState>();
        if (!flow) return std::nullopt;
        if (flow->region_cancel_owns_escape()) return ScreenshotShortcutAction::region_cancel;
        if (flow->capture_history_escape_is_owned()) return ScreenshotShortcutAction::capture_history_dismiss;
        flow->spawn_release_orphaned_escape(app);
        return std::nullopt;
    }
    auto registry = app.state<ScreenshotShortcutRegistry>();
    if (!registry) return std::nullopt;
    auto found = registry->registered.with([&](const std::vector<RegisteredShortcut>& list) {
        for (const auto& r : list) {
            if (r.key == key) return std::optional(r.action);
        }
        return std::optional<ScreenshotShortcutAction>();
    });
    // The outer level is empty when the guard is unavailable, the inner one when no shortcut has
    // this key; both mean no action.
    return found ? *found : std::nullopt;
}

Result<nlohmann::json> capture_full_screen_from_shortcut(shell::Application& app,
                                                         const std::optional<json::Value>& overrides) {
    return actions_of(app)->capture_full_screen(app, overrides);
}

// Recording controls are refused while a scrolling capture runs, so this check has to come before
// they are shown.
Status show_recording_controls_from_shortcut(shell::Application& app) {
    auto actions = actions_of(app);
    if (actions->scrolling_capture_is_running(app)) return fail("A scrolling capture is in progress.");
    return actions->show_recording_controls(app);
}

// Full-screen capture and recording go to the runtime, while the two pickers are called directly
// on the caller's thread. The captured actions pointer keeps the capture's object alive after this
// returns.
void handle_screenshot_shortcut(shell::Application& app, ScreenshotShortcutAction action) {
    auto actions = actions_of(app);
    switch (action) {
        case ScreenshotShortcutAction::full_screen:
            spawn_reporting(
                app, "full-screen screenshot from a shortcut",
                [&app, actions]() -> Status {
                    // Only success or failure matters here; the artifact's JSON has no receiver
                    // after a key press and is dropped.
                    TRY(actions->capture_full_screen(app, std::nullopt));
                    return {};
                },
                report_screenshot_shortcut_error);
            break;
        case ScreenshotShortcutAction::region:
            if (auto s = actions->show_region_picker(app); !s) report_screenshot_shortcut_error(app, s.error().message);
            break;
        case ScreenshotShortcutAction::scrolling:
            if (auto s = actions->show_scrolling_picker(app); !s) report_screenshot_shortcut_error(app, s.error().message);
            break;
        case ScreenshotShortcutAction::recording:
            spawn_reporting(
                app, "recording controls from a shortcut", [&app] { return show_recording_controls_from_shortcut(app); },
                report_recording_shortcut_error);
            break;
        case ScreenshotShortcutAction::region_cancel:
            // A scrolling capture has first claim on the press. Only when there was none to cancel
            // is the open picker closed.
            if (!actions->cancel_scrolling_capture(app)) {
                if (auto flow = app.state<screenshot_flow::ScreenshotFlowState>()) {
                    (void)flow->services().force_cancel_one_shot_screenshot_picker(app);
                }
            }
            break;
        case ScreenshotShortcutAction::capture_history_dismiss:
            if (auto flow = app.state<screenshot_flow::ScreenshotFlowState>()) flow->spawn_release_capture_history_escape(app);
            app.emit(kStackDismissEvent, nlohmann::json::object());
            break;
    }
}

// True means Escape was registered before this call, false that this call added it, so a caller
// can tell whether the key was its own doing.
Result<bool> register_region_cancel_shortcut(shell::Application& app) {
    const shell::HotKey escape = shell::escape_hot_key();
    if (key_is_registered(app, escape)) return true;
    if (auto s = register_key(app, escape); !s) {
        return fail("Could not register Escape screenshot cancel: {}", s.error().message);
    }
    return false;
}

Status unregister_region_cancel_shortcut(shell::Application& app) {
    const shell::HotKey escape = shell::escape_hot_key();
    auto* s = service(app);
    // No service or no registration counts as success, so a repeated release does no harm.
    if (!s || !s->is_registered(escape)) return {};
    if (auto u = s->unregister_hot_key(escape); !u) {
        return fail("Could not unregister Escape screenshot cancel: {}", u.error().message);
    }
    return {};
}

bool escape_is_registered(shell::Application& app) { return key_is_registered(app, shell::escape_hot_key()); }

void report_screenshot_shortcut_error(shell::Application& app, std::string_view message) {
    app.emit_to("main", kScreenshotFlowErrorEvent, {{"message", std::string(message)}});
}

void report_recording_shortcut_error(shell::Application& app, std::string_view message) {
    app.emit_to("main", kRecordingFlowErrorEvent, {{"message", std::string(message)}});
}

}  // namespace quillo::desktop::screenshot_shortcuts
