/*
 * Finds out what capture may use by trying it, and opens the matching settings panel where there
 * is one. The three status functions are bundled in a Probes table, and the read and request
 * functions reach devices only through the table they are given, so a caller can swap the sources.
 * Results are not cached: each call runs its probe again. For settings, a pane is mapped to a
 * desktop-entry id, which goes to the launcher the caller passed.
 */
#include "windows/permissions.h"

#include <gio/gdesktopappinfo.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

#include "windows/linux_capture_devices.h"

namespace quillo::desktop::permissions {

namespace lcd = linux_capture_devices;

// not_determined leaves the switch instead of returning, so a value outside the enum gets the same
// text. The views point at string literals and stay valid for good.
std::string_view to_string(MediaPermissionStatus status) {
    switch (status) {
        case MediaPermissionStatus::restricted: return "restricted";
        case MediaPermissionStatus::denied: return "denied";
        case MediaPermissionStatus::granted: return "granted";
        case MediaPermissionStatus::not_determined: break;
    }
    return "notDetermined";
}

nlohmann::ordered_json to_json(const CapturePermissions& p) {
    nlohmann::ordered_json j;
    j["camera"] = to_string(p.camera);
    j["microphone"] = to_string(p.microphone);
    j["screenRecording"] = p.screen_recording;
    return j;
}

// One listed camera outweighs refusals: one in the list with two refused still gives granted.
// Refusals decide only when the list is empty.
MediaPermissionStatus camera_status() {
    auto scan = lcd::scan_cameras(lcd::v4l2_root());
    if (!scan.cameras.empty()) return MediaPermissionStatus::granted;
    if (scan.refused > 0) return MediaPermissionStatus::denied;
    return MediaPermissionStatus::not_determined;
}

// A server that answers but lists no source gives not_determined, as does a fault other than
// refused.
MediaPermissionStatus microphone_status() {
    auto mics = lcd::read_microphones();
    if (mics) return mics->sources.empty() ? MediaPermissionStatus::not_determined : MediaPermissionStatus::granted;
    return mics.error().first == lcd::SoundServerFault::refused ? MediaPermissionStatus::denied
                                                                 : MediaPermissionStatus::not_determined;
}

bool screen_recording_allowed() {
    // xcb rather than Xlib: its errors are values, not a process-wide handler that GTK also sets.
    int screen_number = 0;
    // xcb_connect hands back a connection object even when connecting failed, so the error check
    // is what detects failure, and the object must be disconnected on each return path.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(xcb_connect(nullptr, &screen_number),
                                                                        &xcb_disconnect);
    if (!conn || xcb_connection_has_error(conn.get())) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn.get()));
    // xcb_connect stored the display's preferred screen number; for screen 1 the loop steps once.
    // If the number lies past the list, rem reaches 0 and the answer is false, so it.data is not
    // read beyond the end.
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return false;
    xcb_generic_error_t* error = nullptr;
    auto cookie = xcb_get_image(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(conn.get(), cookie, &error);
    bool ok = reply && !error && xcb_get_image_data_length(reply) > 0;
    // Both blocks were allocated by xcb and belong to the caller. Either may be null here, which
    // free accepts.
    std::free(reply);
    std::free(error);
    return ok;
}

const Probes& system_probes() {
    static const Probes probes{camera_status, microphone_status, screen_recording_allowed};
    return probes;
}

Result<CapturePermissions> read_capture_permissions(const Probes& probes) {
    return CapturePermissions{probes.camera(), probes.microphone(), probes.screen()};
}

// The answer is dropped and success returned even when access is denied; read_capture_permissions
// gives the state.
Status request_camera_access_process(const Probes& probes) {
    (void)probes.camera();
    return {};
}

Status request_microphone_access_process(const Probes& probes) {
    (void)probes.microphone();
    return {};
}

bool request_screen_recording_access_process(const Probes& probes) { return probes.screen(); }

std::optional<std::string> settings_panel(PrivacySettingsPane pane) {
    switch (pane) {
        case PrivacySettingsPane::camera: return "gnome-camera-panel.desktop";
        case PrivacySettingsPane::microphone: return "gnome-microphone-panel.desktop";
        // X11 has no screen-reading permission to set.
        case PrivacySettingsPane::screen_recording: break;
    }
    return std::nullopt;
}

Status launch_desktop_entry(std::string_view id) {
    // The id is copied into a string because a string_view need not end in a null, which GLib
    // requires.
    std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> info(g_desktop_app_info_new(std::string(id).c_str()),
                                                                      &g_object_unref);
    if (!info) return fail("this desktop has no {} settings panel", id);
    GError* err = nullptr;
    if (!g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &err)) {
        // The message belongs to the GError, so it is copied before the error is freed.
        std::string why = err ? err->message : "the launch failed";
        if (err) g_error_free(err);
        return fail("{}", why);
    }
    return {};
}

Status open_privacy_settings(PrivacySettingsPane pane, const std::function<Status(std::string_view)>& launch) {
    auto panel = settings_panel(pane);
    if (!panel) {
        return fail("Could not open Settings: this desktop has no screen recording setting; every program on "
                    "this display may read the screen.");
    }
    if (auto s = launch(*panel); !s) return fail("Could not open Settings: {}", s.error().message);
    return {};
}

}  // namespace quillo::desktop::permissions

quillo::Result<quillo::desktop::permissions::PrivacySettingsPane>
quillo::json::Decode<quillo::desktop::permissions::PrivacySettingsPane>::read(const quillo::json::Value& v) {
    using P = quillo::desktop::permissions::PrivacySettingsPane;
    return v.tag<P>({{"camera", P::camera}, {"microphone", P::microphone}, {"screenRecording", P::screen_recording}});
}
