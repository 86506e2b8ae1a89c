// Hands a file or folder to the desktop: open it, or reveal it in the file manager.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::capture {

struct OpenCommandTools {
    // Opens a path with the user's preferred application.
    std::string opener = "/usr/bin/xdg-open";
    // Asks the file manager (org.freedesktop.FileManager1) to show an item selected.
    std::string dbusSend = "/usr/bin/dbus-send";
    // How long the tool may run before it counts as failed.
    std::chrono::milliseconds timeLimit{30'000};
};

// arguments: {path} opens the path; {"-R", path} reveals it (the file manager's D-Bus interface
// when one answers, else the opener on the containing folder). Fails with
// "Could not <actionName>: <start error>" or "Could not <actionName>.".
Status runOpenCommand(const std::vector<std::string>& arguments, std::string_view actionName,
                      const OpenCommandTools& tools = {});

}  // namespace quillo::capture
