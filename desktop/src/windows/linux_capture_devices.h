// The system's side of capture devices on Linux: cameras are V4L2 nodes that can capture video,
// microphones are the PulseAudio server's sources (monitors of outputs left out).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::desktop::linux_capture_devices {

// Where device nodes are looked for: "/" (so "/dev/video*" and "/dev/v4l/by-id"), or the folder
// named by QUILLO_V4L2_ROOT. Under that override each node is a text file standing in for the
// driver's answer ("card=", "bus=", "caps=video_capture", or "error=EACCES"), since a test
// machine has no camera.
inline constexpr const char* kV4l2RootVariable = "QUILLO_V4L2_ROOT";
std::filesystem::path v4l2_root();

struct Camera {
    std::string id;     // the /dev/v4l/by-id name, else the bus info
    std::string label;  // the driver's card name
    bool external = false;  // a "usb-" id
};

struct CameraScan {
    std::vector<Camera> cameras;  // capture nodes in node order (video0, video1, ...)
    std::size_t nodes = 0;        // every video node seen, capture or not
    std::size_t refused = 0;      // nodes the system refused to open (EACCES)
};

CameraScan scan_cameras(const std::filesystem::path& root);

struct Microphone {
    std::string name;   // the source name, which the capture program takes as "--microphone"
    std::string label;  // its description
};

enum class SoundServerFault { unreachable, refused };

struct Microphones {
    std::vector<Microphone> sources;  // in the server's order, no monitors
    std::string default_source;       // the server's default source name
};

// Connects to the user's PulseAudio server (never starting one) and reads its sources within limit.
std::expected<Microphones, std::pair<SoundServerFault, std::string>> read_microphones(
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace quillo::desktop::linux_capture_devices
