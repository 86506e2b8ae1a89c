// The capture program running a scrolling capture: the request goes out on standard input, which
// stays open for one finish or cancel line; progress lines come back while the user scrolls and
// one finished or canceled line ends it. A reader thread follows the output and hands progress
// and the one exit to the caller's callbacks.
//
//   auto handle = start_scrolling(std::move(session), request, on_progress, on_exit);
//   handle->send(ScrollingCommand::finish);   // at most one command; on_exit follows
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillo/common/fd.h"
#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "screenshots/screenshot_helper.h"

namespace quillo::desktop::screenshot_helper {

inline constexpr std::string_view kScrollingStdinUnavailable = "Screenshot capture helper stdin was unavailable.";
inline constexpr std::string_view kScrollingOutputUnavailable = "Screenshot capture helper output was unavailable.";
inline constexpr std::string_view kScrollingCommandSent = "The scrolling capture already received a command.";
inline constexpr std::string_view kScrollingNoResult = "Scrolling capture helper exited without a result.";
inline constexpr std::string_view kScrollingFailed = "Scrolling capture helper failed.";

enum class ScrollingTrackingState { tracking, lost, limit };
std::string_view to_string(ScrollingTrackingState s);

struct ScrollingHelperProgress {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ScrollingTrackingState state = ScrollingTrackingState::tracking;
    std::optional<std::string> preview;  // Base64 JPEG, no data-URL prefix
};
struct ScrollingHelperFinished {
    SidecarScreenshotOutput output;
};
struct ScrollingHelperCanceled {};
using ScrollingHelperLine = std::variant<ScrollingHelperProgress, ScrollingHelperFinished, ScrollingHelperCanceled>;

// A trimmed output line; none for anything that is not one of the three events (plain text,
// invalid UTF-8, an unknown event, a field missing or out of range).
std::optional<ScrollingHelperLine> parse_scrolling_line(std::string_view line);

struct ScrollingHelperExit {
    enum class Kind { finished, canceled, failed };
    Kind kind = Kind::failed;
    SidecarScreenshotOutput output;  // finished
    std::string error;               // failed
};

enum class ScrollingCommand { finish, cancel };
// {"command":"finish"} / {"command":"cancel"} and a line break.
std::string scrolling_command_line(ScrollingCommand command);

// The child behind one lock, shared by the handle (kill) and the reader thread (wait).
struct SharedChild {
    std::mutex mutex;
    process::Child child;
};

// Polls the child every 5 ms without holding its lock while sleeping.
Result<process::ExitStatus> wait_for_shared_child(SharedChild& shared);

// The exit from the wait, the last terminal line seen and the standard-error text.
ScrollingHelperExit scrolling_helper_exit(const Result<process::ExitStatus>& waited,
                                          const std::optional<ScrollingHelperLine>& terminal,
                                          std::string_view stderr_text);

class ScrollingHelperHandle {
public:
    ScrollingHelperHandle(std::shared_ptr<SharedChild> child, UniqueFd stdin_fd)
        : child_(std::move(child)), stdin_(std::move(stdin_fd)) {}
    ScrollingHelperHandle(ScrollingHelperHandle&&) noexcept = default;
    ScrollingHelperHandle& operator=(ScrollingHelperHandle&&) noexcept = default;

    // Writes the one command; a second fails and writes nothing.
    Status send(ScrollingCommand command);
    // Kills the child and its process group when it still runs; the reader thread reaps it.
    void kill();
    void close_stdin() { stdin_.reset(); }

private:
    std::shared_ptr<SharedChild> child_;
    UniqueFd stdin_;
    bool sent_ = false;
};

using ScrollingProgressCallback = std::function<void(const ScrollingHelperProgress&)>;
using ScrollingExitCallback = std::function<void(ScrollingHelperExit)>;

// Consumes the session: writes the request (standard input stays open), starts the standard-error
// collector and the output reader "quillo-scrolling-capture". on_exit runs once, on the reader
// thread, after the child has been reaped.
Result<ScrollingHelperHandle> start_scrolling(ScreenshotHelperSession session, const ScreenshotHelperRequest& request,
                                              ScrollingProgressCallback on_progress, ScrollingExitCallback on_exit);

}  // namespace quillo::desktop::screenshot_helper
