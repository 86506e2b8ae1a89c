// The system cursor while a screenshot region is drawn: a push hides it (the page draws its own
// crosshair) and counts each hide the system took, a pop shows it once per counted hide. The
// capture picker's window also shows a crosshair over its content.
//
// X11 cannot say whether the cursor shows: the backend answers from its own count of hides and
// shows, so a hide held by another program is invisible to the checks below.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "quillo/common/result.h"
#include "shell/application.h"

namespace quillo::desktop::macos_window {

inline constexpr int kHideAttempts = 3;

// The system cursor as the crosshair needs it. Calls answer 0 or an error code.
class CursorSystem {
public:
    virtual ~CursorSystem() = default;
    // The cursor stack: a crosshair on top, and its removal.
    virtual void push_crosshair() = 0;
    virtual void pop() = 0;
    virtual int hide() = 0;
    virtual int show() = 0;
    virtual bool visible() = 0;
};

// The process's successful hides not yet balanced by a show.
std::atomic<std::int32_t>& cursor_hide_depth();

// The cursor system is the backend's unless one is registered in the state registry as
// std::shared_ptr<CursorSystem> (tests script one).

// "[{ms}] Quillo cursor: {text}" on standard error.
void cursor_line(std::string_view text);

// The first existing window among "capture-picker", "screenshot-actions" and "main".
Result<std::string> cursor_scheduling_window(shell::Application& app);

inline constexpr std::chrono::milliseconds kCursorWaitLimit{2000};
Status push_crosshair_cursor(shell::Application& app, std::chrono::milliseconds limit = kCursorWaitLimit);
Status pop_cursor(shell::Application& app, std::chrono::milliseconds limit = kCursorWaitLimit);
// The main-thread steps.
void apply_push_crosshair_cursor(shell::Application& app);
void apply_pop_cursor(shell::Application& app);

// The crosshair over the capture picker's content, and back to its page's cursor.
Status force_crosshair_for_capture_picker(shell::Application& app);
Status reset_capture_picker_cursor(shell::Application& app);

}  // namespace quillo::desktop::macos_window
