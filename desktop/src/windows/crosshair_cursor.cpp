/*
 * Hides the system cursor while a crosshair is drawn and shows it again, with a process-wide count
 * of successful hides that tells a pop how many shows are due. push_crosshair_cursor and
 * pop_cursor do the work at once on the main thread; from another thread they post it there and
 * wait up to a limit. A push that succeeded needs a later pop to bring the cursor back. The last
 * two functions set and clear the crosshair on the picker's window itself and leave the count
 * alone.
 */
#include "windows/crosshair_cursor.h"

#include <condition_variable>
#include <mutex>

#include "windows/macos_window.h"
#include "windows/main_thread.h"
#include "windows/window_management.h"

namespace quillo::desktop::macos_window {

namespace {

using window_management::window_exists;

constexpr std::string_view kPicker = "capture-picker";

// The backend's cursor: XFixes on the root window, counted by the backend. There is no cursor
// stack on X11; the picker's window shows the crosshair itself.
class BackendCursor final : public CursorSystem {
public:
    explicit BackendCursor(shell::Backend& backend) : backend_(backend) {}
    void push_crosshair() override {}
    void pop() override {}
    // Maps the backend's bool to an error code, where 0 is success, as the callers below expect.
    int hide() override { return backend_.hide_cursor() ? 0 : 1; }
    int show() override { return backend_.show_cursor() ? 0 : 1; }
    bool visible() override { return !backend_.cursor_hidden(); }

private:
    shell::Backend& backend_;
};

// Runs fn with the hide count and the cursor system of this application.
template <class F>
void with_cursor(shell::Application& app, F fn) {
    // A registered cursor system takes precedence over the backend. Both paths use the same hide
    // count.
    if (auto system = app.state<CursorSystem>()) {
        fn(cursor_hide_depth(), *system);
    } else {
        // Lives on the stack for this one call, so fn must not keep the reference.
        BackendCursor backend(app.backend());
        fn(cursor_hide_depth(), backend);
    }
}

// Posts fn to the main thread and waits for it at most limit; false on a time-out.
bool post_and_wait(shell::Application& app, std::function<void()> fn, std::chrono::milliseconds limit) {
    struct Signal {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership is needed because the posted task can still run after a time-out, when the
    // waiting call has already returned and its locals are gone.
    auto signal = std::make_shared<Signal>();
    app.backend().post([signal, fn = std::move(fn)] {
        // Runs before the lock is taken. The waiter must regain the mutex to return from a
        // time-out, so a slow fn under the lock would hold it past the limit.
        fn();
        std::lock_guard lock(signal->m);
        signal->done = true;
        signal->cv.notify_all();
    });
    std::unique_lock lock(signal->m);
    // The predicate handles a task that finished before the wait began as well as spurious
    // wake-ups. A false result does not cancel the task, which stays queued or running.
    return signal->cv.wait_for(lock, limit, [&] { return signal->done; });
}

}  // namespace

std::atomic<std::int32_t>& cursor_hide_depth() {
    // One count for the whole process, created on first use, so pushes and pops from different
    // calls balance against each other.
    static std::atomic<std::int32_t> depth{0};
    return depth;
}

void cursor_line(std::string_view text) {
    native_diagnostic::write_line("[{}] Quillo cursor: {}", window_management::debug_millis(), text);
}

Result<std::string> cursor_scheduling_window(shell::Application& app) {
    // The first existing window in this order is taken; the picker is preferred.
    for (std::string_view label : {kPicker, std::string_view("screenshot-actions"), std::string_view("main")}) {
        if (window_exists(app, label)) return std::string(label);
    }
    return fail("Could not find a Quillo window for cursor scheduling.");
}

void apply_push_crosshair_cursor(shell::Application& app) {
    with_cursor(app, [](std::atomic<std::int32_t>& depth_count, CursorSystem& cursor) {
        // Undone by cursor.pop() at the end of apply_pop_cursor.
        cursor.push_crosshair();
        // X11 lets any client change the cursor while in the background: nothing to ask for.
        for (int attempt = 1; attempt <= kHideAttempts; ++attempt) {
            if (int code = cursor.hide(); code != 0) {
                cursor_line(fmt::format("XFixesHideCursor failed with error {} (attempt {}/{})", code, attempt,
                                        kHideAttempts));
            } else {
                // Counts each successful hide, not each push. If two attempts succeed before the
                // cursor disappears, the depth grows by 2 and the pop owes two shows.
                depth_count.fetch_add(1);
            }
            // Visibility decides, not the return code: a failed hide ends the loop too when the
            // cursor is already hidden.
            if (!cursor.visible()) return;
            cursor_line(fmt::format(
                "cursor still visible after hide attempt {}/{} (hide depth {}); the system hide count was drifted "
                "negative",
                attempt, kHideAttempts, depth_count.load(std::memory_order_acquire)));
        }
        // Giving up is logged and not returned, and the hides that succeeded stay counted for the
        // pop.
        cursor_line(fmt::format(
            "gave up hiding the system cursor after {} attempts; the drawn crosshair will show alongside the real "
            "cursor",
            kHideAttempts));
    });
}

void apply_pop_cursor(shell::Application& app) {
    with_cursor(app, [](std::atomic<std::int32_t>& depth_count, CursorSystem& cursor) {
        // Takes the whole depth in one atomic step, so a second pop finds 0 and does not show the
        // cursor again.
        const std::int32_t taken = depth_count.exchange(0);
        const std::int32_t depth = taken > 0 ? taken : 0;
        if (depth > 0) {
            std::int32_t shown = 0;
            for (std::int32_t i = 0; i < depth; ++i) {
                if (int code = cursor.show(); code != 0) {
                    cursor_line(fmt::format("XFixesShowCursor failed with error {}", code));
                } else {
                    ++shown;
                }
            }
            if (const std::int32_t failed = depth - shown; failed > 0) {
                // With depth 3 and one failed show, 1 goes back for the next pop. Adding instead
                // of storing keeps hides that were counted in the meantime.
                depth_count.fetch_add(failed);
                cursor_line(fmt::format("{} of {} show(s) failed; retaining that hide depth for a later pop", failed,
                                        depth));
            }
            // Just logged: no extra shows are made beyond the hides recorded here.
            if (!cursor.visible()) {
                cursor_line(fmt::format(
                    "cursor still reported hidden after balancing {} show(s); another process likely holds a hide",
                    shown));
            }
        } else if (!cursor.visible()) {
            cursor_line("cursor is reported hidden with no recorded hides of ours; another process likely holds a hide");
        }
        // Runs even when no hide was recorded or a show failed, since it balances push_crosshair
        // and not the hide count.
        cursor.pop();
    });
}

Status push_crosshair_cursor(shell::Application& app, std::chrono::milliseconds limit) {
    // Waiting for a posted task here would block the very thread that has to run it, so the work
    // is done directly.
    if (app.backend().is_main_thread()) {
        apply_push_crosshair_cursor(app);
        return {};
    }
    // The label is dropped; what counts is that some window exists. Without one, the error returns
    // before anything is posted.
    TRY(cursor_scheduling_window(app));
    // The posted tasks hold this raw pointer and may run after this function returns, so the
    // application must outlive them.
    shell::Application* a = &app;
    if (post_and_wait(app, [a] { apply_push_crosshair_cursor(*a); }, limit)) return {};
    cursor_line("timed out waiting to push crosshair cursor; scheduling compensating pop");
    // Queued behind the late push: when the main thread catches up the push is undone at once.
    app.backend().post([a] {
        cursor_line("running compensating pop for orphaned crosshair push");
        apply_pop_cursor(*a);
    });
    // After this failure the caller holds no push and owes no pop, because the task queued above
    // does the undoing.
    return fail("Timed out waiting to push Quillo screenshot crosshair cursor.");
}

Status pop_cursor(shell::Application& app, std::chrono::milliseconds limit) {
    if (app.backend().is_main_thread()) {
        apply_pop_cursor(app);
        return {};
    }
    TRY(cursor_scheduling_window(app));
    shell::Application* a = &app;
    if (post_and_wait(app, [a] { apply_pop_cursor(*a); }, limit)) return {};
    // Unlike a late push, a late pop needs no compensation: it still brings about the state the
    // caller asked for. The error says just that this did not happen within the limit.
    cursor_line("timed out waiting to pop crosshair cursor; the queued pop still runs later");
    return fail("Timed out waiting to pop Quillo screenshot crosshair cursor.");
}

Status force_crosshair_for_capture_picker(shell::Application& app) {
    shell::Application* a = &app;
    return window_management::on_main_thread(app, "Quillo screenshot crosshair enforcement", [a]() -> Status {
        const std::string label(kPicker);
        // Each step has to succeed before the next one runs, so the crosshair is set last, on a
        // window that is already styled and raised.
        TRY(apply_transparent_window(*a, label, window_management::kHudLevel, false));
        auto& b = a->backend();
        TRY(b.raise_window(label));
        return b.set_window_cursor(label, true);
    });
}

Status reset_capture_picker_cursor(shell::Application& app) {
    shell::Application* a = &app;
    return window_management::on_main_thread(app, "Quillo screenshot cursor reset", [a]() -> Status {
        const std::string label(kPicker);
        // Checked first so that a picker that has gone yields an error with its label, and the
        // backend is not asked to change its cursor.
        if (!window_exists(*a, label)) return fail("failed to get X11 window handle: window not found: {}", label);
        return a->backend().set_window_cursor(label, false);
    });
}

}  // namespace quillo::desktop::macos_window
