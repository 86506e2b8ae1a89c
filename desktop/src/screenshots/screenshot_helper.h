// The capture program as the screenshot road runs it: one child per capture, started with
// "screenshot --await-capture-request" before the target is known, handed one request line and
// read once it has exited; and the single slot where a region flow parks such a child while the
// user is still selecting, or the next full-screen capture finds one (which is also the capture
// lock).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/clock.h"
#include "quillo/common/json.h"
#include "quillo/common/process.h"
#include "quillo/common/result.h"
#include "shell/application.h"
#include "windows/capture_target.h"

namespace quillo::desktop::screenshot_helper {

namespace fs = std::filesystem;

inline constexpr std::string_view kAlreadyUsed = "Screenshot capture helper was already used.";
inline constexpr std::string_view kTimedOut = "Screenshot capture helper timed out before returning an image.";
inline constexpr std::string_view kFailed = "Screenshot capture helper failed.";
inline constexpr std::string_view kAbandoned = "The screenshot capture was abandoned.";

// Where the capture program is and how long it may take.
struct HelperProgram {
    // quillo-screenshot beside the running program when empty.
    fs::path program;
    // Started in place of the program with the program's path as its first argument: the
    // capture program only answers a quillo-desktop of its own folder, so tests go through
    // a stand-in parent installed under that name.
    std::optional<fs::path> launcher;
    // A capture is killed once this has passed since its request (more than 11 whole seconds).
    std::chrono::milliseconds capture_limit{12'000};
    std::chrono::milliseconds recognition_limit{60'000};
    std::chrono::milliseconds clipboard_limit{30'000};
};

// The process-wide settings (tests replace them before a capture starts).
HelperProgram helper_program();
void set_helper_program(HelperProgram program);
// The program exists, is a file and may be run ("Embedded recorder is missing at {}." ...).
Status check_program();
// The program and arguments of one run of the capture program with these arguments.
process::SpawnOptions spawn_options(std::vector<std::string> args);

// What a still capture targets: a display or a region, as the picker selects them.
using capture_picker::DisplayTarget;
using capture_picker::RegionTarget;
using ScreenshotCaptureTarget = std::variant<DisplayTarget, RegionTarget>;
// {"kind":"display","display_index":N} / {"kind":"region","x":..,"y":..,"width":..,"height":..}
nlohmann::ordered_json target_json(const ScreenshotCaptureTarget& target);

struct ScreenshotHelperRequest {
    std::vector<std::uint32_t> included_window_ids;
    fs::path output;
    // None: the display under the pointer.
    std::optional<ScreenshotCaptureTarget> target;
    std::optional<std::string> mode;
    bool apply_watermark = true;
    // The program puts the PNG on the clipboard itself, right after encoding it.
    bool copy_to_clipboard = false;
};
// The request line without its line break: target, output, includedQuilloWindowIDs,
// applyWatermark, then mode when set and copyToClipboard when asked.
Result<std::string> encode_request(const ScreenshotHelperRequest& request);

struct SidecarScreenshotOutput {
    std::optional<std::uint64_t> byte_size;
    std::optional<std::string> capture_kind;
    std::optional<std::string> format;
    std::optional<std::uint32_t> height;
    std::optional<std::string> path;
    std::optional<std::uint32_t> width;
    std::optional<double> pixels_after_request_ms;
    // Answers a copyToClipboard request: whether the PNG is on the clipboard, or why not.
    std::optional<bool> copied_to_clipboard;
    std::optional<std::string> clipboard_error;
    bool operator==(const SidecarScreenshotOutput&) const = default;
};
Result<SidecarScreenshotOutput> parse_sidecar_output(std::string_view line);
Result<SidecarScreenshotOutput> decode_sidecar_output(const json::Value& value);
// The last line of out shaped like an object, parsed; none when there is none or it does not parse.
std::optional<SidecarScreenshotOutput> last_result_line(std::string_view out);

// Decoded as UTF-8 with replacement characters and trimmed of white space.
std::string sidecar_stderr_message(std::string_view bytes);

// Kills the child, reaps it and gives its standard error (none when empty).
std::optional<std::string> stderr_after_kill(process::Child& child, std::string out, std::string err);

// Width and height from the IHDR fields of a PNG's first 24 bytes.
struct PngSize {
    std::uint32_t width = 0, height = 0;
};
Result<PngSize> png_dimensions(const fs::path& path);

// One started capture program waiting for its request. Moved, never shared; dropping one that
// still holds its child kills and reaps it.
class ScreenshotHelperSession {
public:
    static Result<ScreenshotHelperSession> spawn();
    ScreenshotHelperSession(ScreenshotHelperSession&&) noexcept = default;
    ScreenshotHelperSession& operator=(ScreenshotHelperSession&&) noexcept = default;
    ~ScreenshotHelperSession() = default;

    // Writes the request, closes standard input and waits for the result (blocking). A set
    // `abandoned` kills the program at once and fails with kAbandoned.
    Result<SidecarScreenshotOutput> capture(const ScreenshotHelperRequest& request,
                                            const std::atomic<bool>* abandoned = nullptr);

    bool holds_child() const { return child_.has_value(); }
    // A non-blocking check that the child still runs.
    bool still_running();
    void set_prewarmed(bool prewarmed) { prewarmed_ = prewarmed; }
    bool prewarmed() const { return prewarmed_; }
    std::optional<process::Child>& child_for_test() { return child_; }
    // The child, leaving the session empty (a second take gives none).
    std::optional<process::Child> take_child() { return std::exchange(child_, std::nullopt); }

private:
    ScreenshotHelperSession() = default;
    std::optional<process::Child> child_;
    MonoTime started_{};
    bool prewarmed_ = false;
};

// Every start of the capture program for a screenshot, counted (prewarmed starts included).
std::uint64_t sessions_started();

// ---- the prewarm slot and capture lock ----

// What the prewarm job asks of the flow state.
using FlowIsSelecting = std::function<bool(std::uint32_t flow_id)>;

// Ends any parked session and invalidates prewarm jobs not run yet.
void claim_capture_lock();
// Returns at once; the job runs on the blocking pool and parks a session for this flow when the
// flow is still selecting and no claim came in between.
void prewarm_for_region(shell::Application& app, std::uint32_t flow_id, FlowIsSelecting is_selecting);
// The parked session when it was started for this flow and still runs; the slot is empty after.
std::optional<ScreenshotHelperSession> take_prewarmed_for_region(std::uint32_t flow_id);
void discard_prewarmed_for_region(std::uint32_t flow_id);
// Returns at once; the job parks a session for the next full-screen capture when the slot is
// empty and no claim came in between. The program connects, reads the screen's layout and
// prepares its pixel read while it waits, so a press only hides our windows and sends the line.
void prewarm_for_full_screen(shell::Application& app);
// The session parked for a full-screen capture when it still runs (else none); the slot is empty after.
std::optional<ScreenshotHelperSession> take_prewarmed_for_full_screen();
// For tests: the flow id of the parked session, whether one is parked for a full-screen capture,
// and whether its program still runs.
std::optional<std::uint32_t> parked_flow_for_test();
bool parked_for_full_screen_for_test();
bool parked_session_running_for_test();

}  // namespace quillo::desktop::screenshot_helper
