// The microphones and cameras a recording can use, as the recorder and camera pages list them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"

namespace quillo::desktop::devices {

struct CaptureDevice {
    std::string device_id;
    bool is_default = false;
    std::string label;
    bool operator==(const CaptureDevice&) const = default;
};

struct CaptureDevicesResult {
    std::vector<CaptureDevice> audio_inputs;
    std::vector<CaptureDevice> video_inputs;
};

// {"deviceId", "isDefault", "label"} and {"audioInputs", "videoInputs"}, in that order.
nlohmann::ordered_json to_json(const CaptureDevice& device);
nlohmann::ordered_json to_json(const CaptureDevicesResult& result);

struct Listed {
    std::string id;
    std::string label;
};

// The devices of one kind in their listed order, each id once (where it was first listed), the
// one whose id equals default_id marked.
std::vector<CaptureDevice> devices_from(const std::vector<Listed>& listed, const std::optional<std::string>& default_id);

// Blocking: asks the sound server and the video nodes. No sound server, or no camera, gives an
// empty list, not an error.
Result<CaptureDevicesResult> list_capture_devices_process();

}  // namespace quillo::desktop::devices
