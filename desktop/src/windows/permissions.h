// Camera, microphone and screen-recording permissions as this desktop has them: nothing is
// granted by a dialog, so each state is what the program can reach right now, read afresh on
// every call. Screen: the X display opens and one pixel of its root window reads. Camera: the
// video capture nodes (none, refused, or one that opens). Microphone: the sound server (gone,
// refusing us, or serving at least one input source).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::permissions {

enum class MediaPermissionStatus { not_determined, restricted, denied, granted };
std::string_view to_string(MediaPermissionStatus status);

struct CapturePermissions {
    MediaPermissionStatus camera = MediaPermissionStatus::not_determined;
    MediaPermissionStatus microphone = MediaPermissionStatus::not_determined;
    bool screen_recording = false;
};
// {"camera", "microphone", "screenRecording"}.
nlohmann::ordered_json to_json(const CapturePermissions& permissions);

enum class PrivacySettingsPane { camera, microphone, screen_recording };

// The probes behind the three answers; tests replace them.
struct Probes {
    std::function<MediaPermissionStatus()> camera;
    std::function<MediaPermissionStatus()> microphone;
    std::function<bool()> screen;
};
const Probes& system_probes();

MediaPermissionStatus camera_status();
MediaPermissionStatus microphone_status();
bool screen_recording_allowed();

Result<CapturePermissions> read_capture_permissions(const Probes& probes = system_probes());
// Requests cannot prompt here: they look again, so the page's next read sees any change.
Status request_camera_access_process(const Probes& probes = system_probes());
Status request_microphone_access_process(const Probes& probes = system_probes());
bool request_screen_recording_access_process(const Probes& probes = system_probes());

// The desktop's own settings panel for a pane (a desktop-entry id), when it has one.
std::optional<std::string> settings_panel(PrivacySettingsPane pane);
// Starts a desktop entry by id through the desktop's launcher.
Status launch_desktop_entry(std::string_view id);
// "Could not open Settings: {}" when the pane has no panel or the launch fails.
Status open_privacy_settings(PrivacySettingsPane pane,
                             const std::function<Status(std::string_view)>& launch = launch_desktop_entry);

}  // namespace quillo::desktop::permissions

template <>
struct quillo::json::Decode<quillo::desktop::permissions::PrivacySettingsPane> {
    static quillo::Result<quillo::desktop::permissions::PrivacySettingsPane> read(const quillo::json::Value& v);
};
