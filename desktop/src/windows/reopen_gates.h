// While a screenshot is taken the program's own windows are hidden and shown again, and an
// application reopen in that time must not bring the main window back. Guards mark the
// activities (a capture reopen gate, an owned window operation, a pixel read); the reopen record
// turns their ends into a short suppression (250 ms) and one reopen of debt (600 ms). Screenshot
// editors hidden for a capture are kept in the swept list and shown again afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillo/common/clock.h"
#include "quillo/common/guarded.h"
#include "shell/application.h"
#include "windows/screenshot_window_snapshot.h"

namespace quillo::desktop::window_management {

inline constexpr std::chrono::milliseconds kReopenSuppression{250};
inline constexpr std::chrono::milliseconds kReopenDebtWindow{600};

struct ReopenRecord {
    std::optional<MonoTime> reopen_debt_until;
    std::optional<MonoTime> suppress_reopen_until;
    std::uint64_t capture_reopen_gates = 0;
    std::uint64_t pixel_reads = 0;
    std::uint64_t owned_window_operations = 0;
    std::uint64_t reopen_debt = 0;
    bool main_window_started_hidden = false;
    bool actions_owned_visible = false;
};

// A hold on the actions state's show serial that keeps the mutex alive with it: a worker thread can
// still be inside a transition when the application and its states go away, and its unlock must
// not reach freed memory.
class SerialLock {
public:
    SerialLock() = default;
    explicit SerialLock(std::shared_ptr<std::timed_mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}
    SerialLock(std::shared_ptr<std::timed_mutex> mutex, std::try_to_lock_t)
        : mutex_(std::move(mutex)), lock_(*mutex_, std::try_to_lock) {}
    SerialLock(SerialLock&&) noexcept = default;
    // The old hold is let go before its mutex: the swap leaves both in `old`, whose members end
    // lock first.
    SerialLock& operator=(SerialLock&& other) noexcept {
        SerialLock old(std::move(other));
        std::swap(mutex_, old.mutex_);
        std::swap(lock_, old.lock_);
        return *this;
    }
    bool owns_lock() const { return lock_.owns_lock(); }

private:
    std::shared_ptr<std::timed_mutex> mutex_;
    std::unique_lock<std::timed_mutex> lock_;
};

class ScreenshotActionsWindowState {
public:
    explicit ScreenshotActionsWindowState(const Clock& clock = system_clock(),
                                          std::chrono::milliseconds suppression = kReopenSuppression,
                                          std::chrono::milliseconds debt_window = kReopenDebtWindow);

    // Held for a whole show of the actions panel, editor open, pixel-read hide or restore.
    std::shared_ptr<std::timed_mutex> hud_show_serial = std::make_shared<std::timed_mutex>();
    SerialLock lock_hud_show_serial() { return SerialLock(hud_show_serial); }
    // Empty (not owning) when another holder has it.
    SerialLock try_lock_hud_show_serial() { return SerialLock(hud_show_serial, std::try_to_lock); }

    Guarded<ReopenRecord> reopen{"Screenshot reopen state is unavailable."};
    Guarded<std::vector<std::string>> swept_image_editors{"Screenshot editor list is unavailable."};
    std::atomic<std::uint32_t> stack_card_count{0};

    // Moves suppress_reopen_until to at least now + the suppression.
    void suppress_window_transition_reopen();
    void set_screenshot_actions_owned_visible(bool visible);

    const Clock& clock() const { return clock_; }
    std::chrono::milliseconds suppression() const { return suppression_; }
    std::chrono::milliseconds debt_window() const { return debt_window_; }
    // Inside a held reopen lock: extends the suppression of r.
    void extend_suppression(ReopenRecord& r, MonoTime now) const;

private:
    const Clock& clock_;
    std::chrono::milliseconds suppression_;
    std::chrono::milliseconds debt_window_;
};

// Guards: each ends its activity when dropped. They move but never copy.
class ScreenshotCaptureReopenGuard {
public:
    ScreenshotCaptureReopenGuard(shell::Application& app, ScreenshotWindowSnapshot snapshot);
    ScreenshotCaptureReopenGuard(ScreenshotCaptureReopenGuard&& o) noexcept;
    ScreenshotCaptureReopenGuard(const ScreenshotCaptureReopenGuard&) = delete;
    ScreenshotCaptureReopenGuard& operator=(const ScreenshotCaptureReopenGuard&) = delete;
    ScreenshotCaptureReopenGuard& operator=(ScreenshotCaptureReopenGuard&&) = delete;
    ~ScreenshotCaptureReopenGuard();
    const ScreenshotWindowSnapshot& snapshot() const { return snapshot_; }

private:
    shell::Application* app_;
    ScreenshotWindowSnapshot snapshot_;
};

class ScreenshotOwnedWindowOperationGuard {
public:
    explicit ScreenshotOwnedWindowOperationGuard(shell::Application& app);
    ScreenshotOwnedWindowOperationGuard(ScreenshotOwnedWindowOperationGuard&& o) noexcept;
    ScreenshotOwnedWindowOperationGuard(const ScreenshotOwnedWindowOperationGuard&) = delete;
    ScreenshotOwnedWindowOperationGuard& operator=(const ScreenshotOwnedWindowOperationGuard&) = delete;
    ScreenshotOwnedWindowOperationGuard& operator=(ScreenshotOwnedWindowOperationGuard&&) = delete;
    ~ScreenshotOwnedWindowOperationGuard();

private:
    shell::Application* app_;
};

class ScreenshotPixelReadGuard {
public:
    explicit ScreenshotPixelReadGuard(shell::Application& app);
    ScreenshotPixelReadGuard(ScreenshotPixelReadGuard&& o) noexcept;
    ScreenshotPixelReadGuard(const ScreenshotPixelReadGuard&) = delete;
    ScreenshotPixelReadGuard& operator=(const ScreenshotPixelReadGuard&) = delete;
    ScreenshotPixelReadGuard& operator=(ScreenshotPixelReadGuard&&) = delete;
    ~ScreenshotPixelReadGuard();

private:
    shell::Application* app_;
};

void suppress_screenshot_window_transition_reopen(shell::Application& app);
ScreenshotCaptureReopenGuard begin_screenshot_capture_reopen_gate_with_windows(shell::Application& app,
                                                                               ScreenshotWindowSnapshot snapshot);
// With the region flow's snapshot, or the empty one without a flow.
ScreenshotCaptureReopenGuard begin_screenshot_capture_reopen_gate(shell::Application& app);
ScreenshotOwnedWindowOperationGuard begin_screenshot_owned_window_operation(shell::Application& app);
ScreenshotPixelReadGuard begin_screenshot_pixel_read_guard(shell::Application& app);

bool screenshot_pixel_read_is_active(shell::Application& app);
bool screenshot_owned_activity_is_active(shell::Application& app);
// Asked for every application reopen: true means the main window stays as it is.
bool should_suppress_screenshot_app_reopen(shell::Application& app);
void clear_screenshot_reopen_debt_for_explicit_main_window_open(shell::Application& app);
// Asked before every programmatic main-window show: true means do not show it now.
bool suppress_main_window_open_for_screenshot_capture_or_transition_if_needed(shell::Application& app);
void hide_main_window_if_screenshot_started_hidden(shell::Application& app);
bool screenshot_capture_is_active_or_visible(shell::Application& app);
bool screenshot_window_is_visible(shell::Application& app, const std::string& label);
bool main_window_is_visible(shell::Application& app);
bool main_window_is_visible_and_not_minimized(shell::Application& app);

bool has_swept_image_editors(shell::Application& app);
void forget_swept_image_editor(shell::Application& app, const std::string& label);
// Adds a label unless it is there already.
void remember_swept_image_editor(shell::Application& app, const std::string& label);
void schedule_swept_image_editor_restore(shell::Application& app);
void restore_swept_image_editors_on_main_thread(shell::Application& app);

}  // namespace quillo::desktop::window_management
