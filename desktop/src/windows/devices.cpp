/*
 * Gathers the microphones and cameras for the pages and turns them into JSON. The two kinds are
 * read one after the other, reduced to id and label pairs with at most one default id, and passed
 * through the same step that drops repeats and marks the default. A failed microphone read is
 * logged and leaves that list empty, so the cameras are still returned.
 */
#include "windows/devices.h"

#include <unordered_set>

#include "quillo/common/diagnostic.h"
#include "windows/linux_capture_devices.h"

namespace quillo::desktop::devices {

namespace lcd = linux_capture_devices;

nlohmann::ordered_json to_json(const CaptureDevice& device) {
    nlohmann::ordered_json j;
    j["deviceId"] = device.device_id;
    j["isDefault"] = device.is_default;
    j["label"] = device.label;
    return j;
}

nlohmann::ordered_json to_json(const CaptureDevicesResult& result) {
    nlohmann::ordered_json j;
    j["audioInputs"] = nlohmann::ordered_json::array();
    for (const auto& d : result.audio_inputs) j["audioInputs"].push_back(to_json(d));
    j["videoInputs"] = nlohmann::ordered_json::array();
    for (const auto& d : result.video_inputs) j["videoInputs"].push_back(to_json(d));
    return j;
}

std::vector<CaptureDevice> devices_from(const std::vector<Listed>& listed, const std::optional<std::string>& default_id) {
    std::vector<CaptureDevice> out;
    std::unordered_set<std::string> seen;
    for (const auto& l : listed) {
        // The first entry with an id wins: ids a, b, a give two devices, and the second a's label
        // is dropped.
        if (!seen.insert(l.id).second) continue;
        out.push_back({l.id, default_id && *default_id == l.id, l.label});
    }
    return out;
}

Result<CaptureDevicesResult> list_capture_devices_process() {
    CaptureDevicesResult result;
    if (auto mics = lcd::read_microphones()) {
        std::vector<Listed> listed;
        for (const auto& m : mics->sources) listed.push_back({m.name, m.label});
        std::optional<std::string> def;
        // With no default named, def stays unset and no microphone is marked.
        if (!mics->default_source.empty()) def = mics->default_source;
        result.audio_inputs = devices_from(listed, def);
    } else {
        native_diagnostic::write_line("Quillo devices: no microphones: {}", mics.error().second);
    }

    auto scan = lcd::scan_cameras(lcd::v4l2_root());
    std::vector<Listed> listed;
    std::optional<std::string> def;
    for (const auto& c : scan.cameras) {
        listed.push_back({c.id, c.label});
        // The first external camera in node order wins: built-in video0, then external video2 and
        // video4, gives video2.
        if (c.external && !def) def = c.id;
    }
    // Without an external camera, the first built-in one.
    if (!def && !scan.cameras.empty()) def = scan.cameras.front().id;
    result.video_inputs = devices_from(listed, def);
    return result;
}

}  // namespace quillo::desktop::devices
