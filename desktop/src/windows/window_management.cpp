/*
 * Builds hidden windows on demand, destroys them after a spell of disuse, and wraps window-toolkit
 * calls so that they run on the main thread. A request and a hide both advance the label's
 * generation. A hide also starts a timer, which posts the reclaim step to the main thread, and
 * that step destroys the window only if its generation is still the latest. Lookup, build and
 * reclaim take the state's creation lock, so they cannot interleave. The warm-up follows the same
 * path from a chain of one-shot timers, and the show and placement helpers below it keep no state
 * of their own.
 */
#include "windows/window_management.h"

#include <algorithm>
#include <cmath>

#include "windows/capture_services.h"
#include "windows/macos_window.h"
#include "windows/main_thread.h"
#include "windows/reopen_gates.h"
#include "windows/window_labels.h"

namespace quillo::desktop::window_management {

namespace {

// The fourth component is the alpha: at 0 nothing is painted, for the window and for the page
// inside it.
constexpr shell::Rgba kClear{0, 0, 0, 0};

// The reclaim step on the main thread: destroys the window only when this schedule is still the
// latest, the camera is free and the window is known to be hidden.
void reclaim_dormant_window(shell::Application& app, ReclaimableWindowLifecycleState& state, const std::string& label,
                            std::uint64_t generation) {
    (void)state.creation.with([&](std::monostate&) {
        // Checked here and not only when the timer fires, because a request may have advanced the
        // generation while this step waited in the main thread's queue. Example: a hide sets
        // generation 1 and a request sets 2; the reclaim carrying 1 then leaves the window alone.
        if (!state.generation_is_current(label, generation)) return;
        std::unique_lock<std::mutex> camera;
        if (label == "recorder-camera") {
            // Only tried, so the main thread does not block on a hide in progress. Giving up loses
            // nothing lasting: the next hide schedules a new reclaim. The lock is declared outside
            // the branch so that it stays held through the destroy below.
            camera = std::unique_lock(state.camera_hide_lock, std::try_to_lock);
            if (!camera.owns_lock() || state.camera_hide_poisoned.load()) return;
            if (recording_capture_owns_camera(app)) return;
        }
        auto& backend = app.backend();
        // A window that has already gone is not marked as reclaimed, since this step did not
        // destroy it.
        if (!window_exists(app, label)) return;
        // A window whose visibility cannot be read may be on screen: it stays, and the next hide
        // schedules the reclaim again.
        auto st = backend.window_state(label);
        if (!st || st->visible) return;
        if (auto d = backend.destroy_window(label); !d) {
            native_diagnostic::write_line("Could not reclaim dormant Quillo {} window: {}", label, d.error().message);
        } else {
            // Recorded only after a successful destroy; the warm-up reads it to avoid building
            // again a window that was already used and dropped.
            state.mark_reclaimed(label);
        }
    });
}

// Both callers hold the creation lock, run on the main thread and have found no window with this
// label; this function repeats none of those checks. It parses the whole configuration list, picks
// the row by label and turns each failure into a message that names the window.
Status build_reclaimable_window(shell::Application& app, const std::string& label) {
    auto configs = parse_window_configs(reclaimable_window_config_text());
    if (!configs) return fail("Could not parse reclaimable window configs: {}", configs.error().message);
    auto it = std::find_if(configs->begin(), configs->end(), [&](const auto& c) { return c.label == label; });
    if (it == configs->end()) return fail("No reclaimable window config exists for {}.", label);
    shell::WindowConfig config = *it;
    if (config.width <= 0 || config.height <= 0) {
        return fail("Could not configure Quillo {} window: {}", label, "the size must be positive");
    }
    // Forced whatever the configuration says: a request only makes the window exist, and showing
    // it is a separate step, after it has been set up and placed.
    config.visible = false;
    if (auto s = app.backend().create_window(config); !s) {
        return fail("Could not create Quillo {} window: {}", label, s.error().message);
    }
    return {};
}

}  // namespace

std::uint64_t debug_millis(const Clock& clock) {
    auto ms = clock.unix_ms_now();
    // A negative count cast straight to unsigned would become a huge time stamp, so anything below
    // 1 gives 0.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

ReclaimableWindowLifecycleState::ReclaimableWindowLifecycleState(TimerService& timers, Duration reclaim_delay,
                                                                 std::chrono::milliseconds create_limit)
    : timers_(timers), reclaim_delay_(reclaim_delay), create_limit_(create_limit) {}

ReclaimableWindowLifecycleState::~ReclaimableWindowLifecycleState() {
    // Cancels what has not run yet. A callback that already started either holds a strong
    // reference, which keeps this destructor from running, or finds its weak one expired and
    // returns.
    std::lock_guard lock(pending_mutex_);
    for (TimerId id : pending_) timers_.cancel(id);
}

std::uint64_t ReclaimableWindowLifecycleState::advance_generation(std::string_view label) {
    auto r = generations.with([&](auto& map) {
        auto it = map.find(label);
        // A new label starts at 0 and is incremented at once, so its first generation is 1 and 0
        // stays free to mean that the map could not be read.
        if (it == map.end()) it = map.emplace(std::string(label), 0).first;
        return ++it->second;
    });
    return r ? *r : 0;
}

void ReclaimableWindowLifecycleState::mark_reclaimed(std::string_view label) {
    std::lock_guard lock(reclaimed_mutex_);
    // Each label is stored once however often its window is reclaimed, so the list cannot grow
    // past the number of distinct labels.
    if (std::find(reclaimed_.begin(), reclaimed_.end(), label) == reclaimed_.end()) reclaimed_.emplace_back(label);
}

bool ReclaimableWindowLifecycleState::was_reclaimed(std::string_view label) {
    std::lock_guard lock(reclaimed_mutex_);
    return std::find(reclaimed_.begin(), reclaimed_.end(), label) != reclaimed_.end();
}

bool ReclaimableWindowLifecycleState::generation_is_current(std::string_view label, std::uint64_t generation) {
    auto r = generations.with([&](auto& map) {
        auto it = map.find(label);
        return it != map.end() && it->second == generation;
    });
    // An unreadable map counts as not current, so in doubt a window is kept rather than destroyed.
    return r && *r;
}

// The object must be owned by a shared_ptr, or weak_from_this gives an empty pointer and fn is
// silently dropped. The lock is held until the id has been stored in both holder and pending_. A
// timer that fires at once waits for it in the callback, and so cannot read the id too early or
// erase it before it was added.
void ReclaimableWindowLifecycleState::after(Duration delay, std::function<void()> fn) {
    std::lock_guard lock(pending_mutex_);
    auto holder = std::make_shared<TimerId>(0);
    std::weak_ptr<ReclaimableWindowLifecycleState> weak = weak_from_this();
    TimerId id = timers_.schedule_after(delay, [weak, holder, fn = std::move(fn)] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard done(self->pending_mutex_);
            std::erase(self->pending_, *holder);
        }
        // Called after the lock is released, so fn may itself call after() without deadlocking on
        // pending_mutex_.
        fn();
    });
    *holder = id;
    pending_.push_back(id);
}

std::vector<std::string> window_labels(shell::Application& app) { return app.backend().window_labels(); }

bool window_exists(shell::Application& app, std::string_view label) {
    auto labels = window_labels(app);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Off the main thread this function sends itself to the main thread and waits there; the second
// call takes the other branch. The waiting thread does not hold the creation lock, otherwise the
// main thread would block on it and the wait could end only by its time limit.
Status get_or_create_reclaimable_window(shell::Application& app, std::string_view label_view) {
    if (!is_reclaimable(label_view)) return fail("Window {} is not reclaimable.", label_view);
    auto state = app.state<ReclaimableWindowLifecycleState>();
    if (!state) return fail("Reclaimable window creation lock was poisoned.");
    std::string label(label_view);
    if (!app.backend().is_main_thread()) {
        shell::Application* a = &app;
        return on_main_thread(
            app, "Quillo window creation", [a, label] { return get_or_create_reclaimable_window(*a, label); },
            state->create_limit(), "Timed out creating the capture window.");
    }
    return state->creation.with([&](std::monostate&) -> Status {
        // A reclaim scheduled earlier for this label no longer applies.
        state->advance_generation(label);
        // An existing window is enough, visible or not. The generation was advanced before this
        // check, so a hidden window about to be reclaimed stays until its owner hides it again.
        if (window_exists(app, label)) return {};
        return build_reclaimable_window(app, label);
    });
}

namespace {

// How often the warm-up looks, and how many looks in a row (10 s) must find the program at rest:
// the start's own pages and first steps go first.
constexpr auto kWarmUpPoll = std::chrono::milliseconds(500);
constexpr int kWarmUpQuietLooks = 20;
// The tray menu only: a click opens it and expects it at once. The camera bubble and the capture
// bounds come with a recording's set-up; three pages would cost every start twice the CPU time.
constexpr std::string_view kWarmUpOrder[] = {"menu-bar-popover"};

// The warm-up's progress, shared by the successive timer callbacks and freed when the last of them
// is gone. The state is held weakly so that a warm-up still waiting does not keep it alive. The
// counter and the tried list are touched only by the look itself, on the main thread, and need no
// lock.
struct WarmUp {
    shell::Application* app;
    TimerService* timers;
    std::weak_ptr<ReclaimableWindowLifecycleState> state;
    int quiet = 0;
    std::vector<std::string> tried;
};

// A capture, a region choice, a recording or its set-up under way: the user waits for those, so a
// new page must not compete with them.
bool busy_for_warm_up(shell::Application& app) {
    return screenshot_pixel_read_is_active(app) || screenshot_owned_activity_is_active(app) ||
           screenshot_capture_is_active_or_visible(app) || active_recording_is_recording_or_paused(app) ||
           window_is_visible(app, "recorder");
}

void look_again(const std::shared_ptr<WarmUp>& w);

// On the main thread: one window per look, so that each page loads alone and the next waits for
// the program to be at rest again.
void warm_up_look(const std::shared_ptr<WarmUp>& w) {
    auto state = w->state.lock();
    if (!state) return;
    shell::Application& app = *w->app;
    auto settled = app.backend().pages_settled();
    // A failed query counts as not settled. A single unsettled or busy look throws away the count:
    // after 19 quiet looks and a busy one, another 20 are needed.
    if (!settled || !*settled || busy_for_warm_up(app)) {
        w->quiet = 0;
        return look_again(w);
    }
    // With looks 500 ms apart, the twentieth quiet one in a row comes about 10 s after the
    // counting began.
    if (++w->quiet < kWarmUpQuietLooks) return look_again(w);
    w->quiet = 0;
    for (std::string_view name : kWarmUpOrder) {
        const std::string label(name);
        if (std::find(w->tried.begin(), w->tried.end(), label) != w->tried.end()) continue;
        // Noted before the attempt, so a label that fails to build or turns out to exist is not
        // tried again on a later look.
        w->tried.push_back(label);
        bool built = false;
        (void)state->creation.with([&](std::monostate&) {
            // There already, or used and reclaimed since: its owner decides.
            if (window_exists(app, label) || state->was_reclaimed(label)) return;
            // As a request does: a reclaim scheduled earlier (a hide with nothing shown) no
            // longer applies to the window built now.
            state->advance_generation(label);
            if (auto s = build_reclaimable_window(app, label); !s) {
                native_diagnostic::write_line("Could not build Quillo window {} ahead: {}", label, s.error().message);
                return;
            }
            window_line("built {} ahead, hidden", label);
            built = true;
        });
        // After a build the quiet count starts over before the next label. When the loop ends
        // without a build, no timer is set, and that is how the warm-up stops.
        if (built) return look_again(w);
    }
}

// Sets one timer for one look; the look itself decides whether to call this again, so looks do not
// pile up when the main thread is slow.
void look_again(const std::shared_ptr<WarmUp>& w) {
    w->timers->schedule_after(kWarmUpPoll, [w] {
        // Checked before the application pointer is used: once the state is gone the chain ends
        // here.
        if (w->state.expired()) return;
        shell::Backend& backend = w->app->backend();
        if (backend.is_main_thread()) warm_up_look(w);
        else backend.post([w] { warm_up_look(w); });
    });
}

}  // namespace

// Returns at once; the first look comes 500 ms later. Without the lifecycle state nothing is
// scheduled.
void warm_reclaimable_windows_once_settled(shell::Application& app, TimerService& timers) {
    auto state = app.state<ReclaimableWindowLifecycleState>();
    if (!state) return;
    look_again(std::make_shared<WarmUp>(WarmUp{&app, &timers, state}));
}

void schedule_reclaimable_window_destruction(shell::Application& app, std::string_view label_view) {
    if (!is_reclaimable(label_view)) return;
    auto state = app.state<ReclaimableWindowLifecycleState>();
    if (!state) return;
    std::string label(label_view);
    // Taken at the hide, not when the timer fires. Two hides 5 s apart give generations 1 and 2:
    // the first timer finds 1 outdated, and the window goes 15 s after the second hide.
    const std::uint64_t generation = state->advance_generation(label);
    std::weak_ptr<ReclaimableWindowLifecycleState> weak = state;
    shell::Application* a = &app;
    state->after_reclaim_delay([a, weak, label, generation] {
        // The timer thread only forwards: the destroy belongs on the main thread. The weak
        // reference is tried again there, as the state may have gone in between.
        a->backend().post([a, weak, label, generation] {
            if (auto s = weak.lock()) reclaim_dormant_window(*a, *s, label, generation);
        });
    });
}

Result<shell::WindowState> window_state(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    // The label is copied into the closure, here and in the wrappers below, so that the closure
    // does not depend on the caller's string.
    return on_main_thread(app, "Quillo window state", [a, label] { return a->backend().window_state(label); });
}

bool window_is_visible(shell::Application& app, const std::string& label) {
    // Existence is asked first, so a label without a window gives false without a trip to the main
    // thread.
    if (!window_exists(app, label)) return false;
    shell::Application* a = &app;
    auto visible = on_main_thread(app, "Quillo window state", [a, label] { return a->backend().window_visible(label); });
    return visible && *visible;
}

Status show_window(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo window show", [a, label] { return a->backend().show_window(label); });
}

Status hide_window(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo window hide", [a, label] { return a->backend().hide_window(label); });
}

void clear_backgrounds(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    (void)on_main_thread(app, "Quillo window background", [a, label]() -> Status {
        if (a->backend().set_window_background(label, kClear)) (void)a->backend().set_webview_background(label, kClear);
        return {};
    });
}

Status set_window_size(shell::Application& app, const std::string& label, shell::Size size) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo window size", [a, label, size] { return a->backend().set_size(label, size); });
}

Status set_window_position(shell::Application& app, const std::string& label, shell::Point position) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo window position",
                          [a, label, position] { return a->backend().set_position(label, position); });
}

Result<std::optional<shell::Monitor>> current_monitor(shell::Application& app, const std::string& label) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo window monitor", [a, label] { return a->backend().current_monitor(label); });
}

Result<std::optional<shell::Monitor>> primary_monitor(shell::Application& app) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo primary monitor", [a] { return a->backend().primary_monitor(); });
}

Result<std::vector<shell::Monitor>> monitors(shell::Application& app) {
    shell::Application* a = &app;
    return on_main_thread(app, "Quillo monitors", [a] { return a->backend().monitors(); });
}

double window_scale(shell::Application& app, const std::string& label) {
    auto m = current_monitor(app, label);
    // Three cases end at 1: the query failed, the window is on no monitor, or effective_scale
    // itself gives 1.
    return m && *m ? effective_scale((*m)->scale_factor) : 1.0;
}

void configure_transparent_hud_window(shell::Application& app, const std::string& label) {
    if (auto s = macos_window::configure_transparent_window(app, label, kHudLevel, false); !s) {
        native_diagnostic::write_line("failed to configure Quillo transparent HUD window: {}", s.error().message);
    }
}

Status ensure_window_visible(shell::Application& app, const std::string& label, std::string_view description,
                             const PlaceWindow& place) {
    // Read before anything changes, because it decides whether the second half runs.
    const bool was_visible = window_is_visible(app, label);
    clear_backgrounds(app, label);
    // Every workspace: the heads-up setup makes the window sticky.
    configure_transparent_hud_window(app, label);
    // A placement that fails ends the sequence before the show, so a hidden window does not appear
    // in the wrong place.
    TRY(place(app, label));
    if (was_visible) return {};
    if (auto s = show_window(app, label); !s) return fail("Could not show {}: {}", description, s.error().message);
    clear_backgrounds(app, label);
    configure_transparent_hud_window(app, label);
    // For a window that was hidden this is the second call of place, so the callback must tolerate
    // being run twice with the same label.
    return place(app, label);
}

shell::Rect monitor_frame_in_points(const shell::Monitor& m) {
    const RectF f = logical_frame(m);
    return {to_shell_point({f.x, f.y}), to_shell_size({f.width, f.height})};
}

// Size first, then position, as two separate main-thread calls. A failure of the second leaves the
// new size in place; the message tells which step failed.
Status set_window_to_monitor_frame(shell::Application& app, const std::string& label, const shell::Monitor& monitor,
                                   std::string_view description) {
    const shell::Rect frame = monitor_frame_in_points(monitor);
    shell::Application* a = &app;
    auto sized = on_main_thread(app, "Quillo window size", [a, label, size = frame.size] {
        return a->backend().set_size(label, size);
    });
    if (!sized) return fail("Could not size Quillo {} window: {}", description, sized.error().message);
    auto placed = on_main_thread(app, "Quillo window position", [a, label, pos = frame.position] {
        return a->backend().set_position(label, pos);
    });
    if (!placed) return fail("Could not position Quillo {} window: {}", description, placed.error().message);
    return {};
}

}  // namespace quillo::desktop::window_management
