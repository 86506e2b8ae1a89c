// The road from a capture request to a stored screenshot: the request records, the effective
// actions, the hide of the program's own windows, one run of the capture program, the check of
// its answer against the file, the artifact (with its offline copy), the post-capture actions
// (sound, events, actions panel, clipboard, text, upload) and the commands on artifacts.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"
#include "screenshots/screenshot_artifacts.h"
#include "screenshots/screenshot_auth.h"
#include "screenshots/screenshot_helper.h"
#include "screenshots/screenshot_settings.h"
#include "shell/application.h"
#include "shell/runtime.h"
#include "screenshots/screenshot_flow.h"
#include "windows/capture_services.h"
#include "windows/screenshot_window_snapshot.h"

namespace quillo::desktop::screenshot {

namespace fs = std::filesystem;
using screenshot_artifacts::ScreenshotArtifact;
using screenshot_artifacts::ScreenshotArtifactStore;
using screenshot_helper::ScreenshotCaptureTarget;
using window_management::ScreenshotWindowSnapshot;

inline constexpr std::string_view kTextExtractedEvent = "screenshot-text-extracted";
inline constexpr std::string_view kScrollingInProgress = "A scrolling capture is in progress.";
inline constexpr std::string_view kLookupIdFormat = "Screenshot ID must use the sht_ ID format.";
inline constexpr std::string_view kUploadsUnavailable = "Screenshot uploads are not available yet.";

struct ScreenshotActionOverrides {
    std::optional<bool> copy_image, save_offline, upload, extract_text;
};
nlohmann::ordered_json to_json(const ScreenshotActionOverrides& o);

struct ScreenshotCaptureRequest {
    std::optional<ScreenshotActionOverrides> actions;
    std::optional<std::string> api_base_url;
    std::optional<std::string> access_key;
    std::optional<bool> hide_obstructing_windows;
    std::optional<std::uint32_t> picker_flow_id;
    ScreenshotCaptureTarget target;
};

struct ScreenshotFullScreenRequest {
    std::optional<ScreenshotActionOverrides> actions;
    std::optional<std::string> api_base_url;
    std::optional<std::string> access_key;
    std::optional<bool> hide_obstructing_windows;
};

Result<ScreenshotCaptureTarget> decode_target(const json::Value& v);
Result<ScreenshotActionOverrides> decode_overrides(const json::Value& v);
Result<ScreenshotCaptureRequest> decode_capture_request(const json::Value& v);
Result<ScreenshotFullScreenRequest> decode_full_screen_request(const json::Value& v);

struct EffectiveActions {
    bool copy_image = false;
    bool save_offline = false;
    bool upload = false;
    bool extract_text = false;
    bool operator==(const EffectiveActions&) const = default;
};
EffectiveActions effective_actions(const screenshot_settings::ScreenshotDefaultActions& defaults,
                                   const std::optional<ScreenshotActionOverrides>& overrides);

struct ImageMetadata {
    std::uint64_t byte_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ScreenshotCaptureKind kind = ScreenshotCaptureKind::display;
};
// Checks the capture program's answer against the file it was asked to write.
Result<ImageMetadata> screenshot_metadata_from_sidecar(const screenshot_helper::SidecarScreenshotOutput& out,
                                                       const fs::path& temp, ScreenshotCaptureKind fallback);

// ---- the offline copy ----

struct OfflineCopyHooks {
    // The wall clock's Unix milliseconds for the last-resort name.
    std::function<std::int64_t()> unix_ms;
};
// Copies source into the folder under file_name (or the first free "stem N.png", then
// "stem <ms>.png"): written to an exclusive ".partial" sibling, synced, then linked onto a name
// that must not exist yet. No partial file is left behind on any failure.
Result<std::string> save_screenshot_offline(const fs::path& source, const std::optional<std::string>& folder,
                                            std::string_view file_name, const OfflineCopyHooks& hooks = {});

// ---- services of other subsystems ----

// Screenshot uploads. This default refuses every upload; install() puts the account's jobs in place.
class ScreenshotUploads {
public:
    virtual ~ScreenshotUploads() = default;
    virtual Result<ScreenshotArtifact> upload(shell::Application& app, ScreenshotArtifactStore& store,
                                              ScreenshotAuthStore& auth, const ScreenshotArtifact& artifact,
                                              const std::optional<std::string>& access_key,
                                              const std::optional<std::string>& api_base_url);
    virtual bool was_canceled(std::string_view id) { return (void)id, false; }
    virtual void wake() {}
};

// What the road asks of its neighbours, set once at start-up (tests set their own).
struct RoadServices {
    std::shared_ptr<ScreenshotUploads> uploads = std::make_shared<ScreenshotUploads>();
    // The text clipboard (the program serves it itself); the X selection by default.
    std::function<Status(const std::string&)> copy_text;
    // Takes a screenshot out of the local library (and cancels its upload).
    std::function<Status(std::string_view id)> remove_from_library;
    std::function<bool(shell::Application&)> scrolling_capture_is_running;
    // Shows a file in the file manager.
    std::function<Status(const fs::path&)> reveal;
    // The local screenshot library's own file of a screenshot id.
    std::function<Result<fs::path>(std::string_view id)> library_capture_path;
    // The capture sound; nothing when no player is found.
    std::function<void()> play_sound;
    // How long a capture command (and a picker finish after its capture) waits for its task: no
    // limit, since every step bounds its own wait (the capture program 12 s, text recognition 60 s,
    // each upload attempt two minutes), and an answer given while the capture goes on could say
    // "failed" of a screenshot that then succeeds. The limit runs on task_timers when set.
    std::optional<std::chrono::milliseconds> capture_task_limit;
    std::shared_ptr<TimerService> task_timers;
    // After each full-screen capture a capture program waits, ready, for the next one.
    bool park_full_screen_program = false;
    // How the reservations of temporary and clipboard files sweep their folder: the program's
    // keeps old captures in the local library first.
    SweepContext sweep;
};
// The desktop's "screen-capture" sound through canberra-gtk-play, on a thread of its own; nothing
// when no player starts.
void play_default_sound();
std::shared_ptr<RoadServices> road_services();
void set_road_services(std::shared_ptr<RoadServices> services);

// ---- clipboard and text ----

Status copy_image_to_clipboard(const fs::path& png);
Status copy_text_to_clipboard(shell::Application& app, const std::string& text);
Result<std::string> extract_text_from_image_cancellable(const fs::path& image,
                                                        const std::shared_ptr<std::atomic<bool>>& stop);

// ---- the road ----

struct CapturedScreenshotTarget {
    fs::path temp_path;
    screenshot_settings::ScreenshotSettings settings;
    std::string id;
    std::string target_json;
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
    ImageMetadata metadata;
    EffectiveActions actions;
};

struct PendingPostCaptureActions {
    ScreenshotArtifact artifact;
    std::optional<std::string> access_key;
    std::optional<std::string> api_base_url;
    std::uint64_t token = 0;
    EffectiveActions actions;
    // The capture program already put the image on the clipboard: the copy only marks it.
    bool image_on_clipboard = false;
};

using RestoreFlag = std::shared_ptr<std::atomic<bool>>;

// Between a capture task and a waiter that may give up on it: once abandoned, the task stops its
// capture program and the file it reserved is removed, whichever of the two comes last.
class CaptureAbandon {
public:
    // The waiter gives up; a file the task already delivered is removed here.
    void abandon();
    // The task's end with its file: false (and the file removed) when the waiter gave up.
    bool deliver(const fs::path& temp);
    const std::atomic<bool>& flag() const { return abandoned_; }

private:
    std::mutex mutex_;
    std::atomic<bool> abandoned_{false};
    std::optional<fs::path> delivered_;
};

// Runs a capture's task on the blocking pool and waits for it as long as the road services'
// capture_task_limit says.
template <class T>
Result<T> run_capture_task(shell::Application& app, std::string_view what, std::function<Result<T>()> body,
                           const std::function<std::string(std::string_view cause)>& failed) {
    auto services = road_services();
    return shell::run_blocking<T>(app.runtime(), what, std::move(body), services->capture_task_limit, failed,
                                  services->task_timers.get());
}

// The command bodies (asynchronous part included; they wait for the blocking pool).
Result<ScreenshotArtifact> capture_screenshot(shell::Application& app, const ScreenshotCaptureRequest& request);
Result<ScreenshotArtifact> capture_screenshot_full_screen(shell::Application& app,
                                                          const ScreenshotFullScreenRequest& request);
// The full-screen press and the deep link's capture: the region flow's windows, else the ones
// open now, stay in place.
Result<ScreenshotArtifact> capture_screenshot_full_screen_from_shortcut(shell::Application& app,
                                                                        const ScreenshotFullScreenRequest& request);

// The blocking steps, also used by the picker finish.
Result<CapturedScreenshotTarget> capture_screenshot_target_to_temp_file(shell::Application& app,
                                                                       const ScreenshotCaptureRequest& request,
                                                                       bool use_advance_run, std::uint32_t flow_id,
                                                                       const RestoreFlag& restore,
                                                                       const ScreenshotWindowSnapshot& snapshot,
                                                                       const std::shared_ptr<CaptureAbandon>& abandon = {});
// Hides the program's own windows before the capture program reads pixels.
Status hide_windows_for_screenshot_pixel_read(shell::Application& app, const ScreenshotWindowSnapshot& snapshot);
std::uint64_t begin_post_capture_actions(shell::Application& app);
Result<PendingPostCaptureActions> build_pending_post_capture_actions(ScreenshotArtifactStore& store,
                                                                     const CapturedScreenshotTarget& captured,
                                                                     std::uint64_t token);
Result<ScreenshotArtifact> run_post_capture_actions(shell::Application& app, const PendingPostCaptureActions& pending);
void restore_swept_windows_after_capture(shell::Application& app, std::optional<std::uint64_t> token);
void show_screenshot_actions_window(shell::Application& app, std::uint64_t token);
void emit_artifact(shell::Application& app, const ScreenshotArtifact& artifact);

// ---- artifact commands (blocking bodies) ----

// Runs body on the blocking pool; a body that throws, is dropped or overruns limit gives
// failed_text with the reason in place of its "{}".
template <class T>
Result<T> run_screenshot_task(shell::Application& app, std::string_view what, std::string_view failed_text,
                              std::chrono::milliseconds limit, std::function<Result<T>()> body) {
    const std::string text(failed_text);
    return shell::run_blocking<T>(app.runtime(), what, std::move(body), limit,
                                  [text](std::string_view why) { return fmt::vformat(text, fmt::make_format_args(why)); });
}

Result<std::string> validate_screenshot_lookup_id(std::string_view id);
Result<ScreenshotArtifact> upload_screenshot_artifact(shell::Application& app, std::string_view id,
                                                      const std::optional<std::string>& access_key,
                                                      const std::optional<std::string>& api_base_url);
Status reveal_screenshot_file(shell::Application& app, std::string_view id);
// The file manager's ShowItems on the session bus with the file's URI, else the URL opener
// (xdg-open) on its folder.
Status reveal_in_file_manager(const fs::path& path);
Status delete_screenshot_artifact(shell::Application& app, std::string_view id);
Result<std::string> copy_screenshot_text_to_clipboard(shell::Application& app, std::string_view id);
Result<ScreenshotArtifact> copy_screenshot_image_to_clipboard(shell::Application& app, std::string_view id);
Result<std::uint32_t> show_screenshot_capture_history(shell::Application& app);

// What window management asks of the road: the region flow of the flow state, and the finish of a
// region selection for the picker.
std::shared_ptr<window_management::ScreenshotRoad> make_window_road(
    std::shared_ptr<screenshot_flow::ScreenshotFlowState> flow);
// Wires the road into the flow state, the shortcuts and the artifact store's library hand-over;
// run once at start-up after the states are registered.
void install(shell::Application& app);

}  // namespace quillo::desktop::screenshot

template <>
struct quillo::json::Decode<quillo::desktop::screenshot::ScreenshotCaptureRequest> {
    static quillo::Result<quillo::desktop::screenshot::ScreenshotCaptureRequest> read(const Value& v) {
        return quillo::desktop::screenshot::decode_capture_request(v);
    }
};
template <>
struct quillo::json::Decode<quillo::desktop::screenshot::ScreenshotFullScreenRequest> {
    static quillo::Result<quillo::desktop::screenshot::ScreenshotFullScreenRequest> read(const Value& v) {
        return quillo::desktop::screenshot::decode_full_screen_request(v);
    }
};
