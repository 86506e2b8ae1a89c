// The informational switches of quillo-desktop: "--help" and "--version" print their text and end
// the process with 0 before anything starts (no window, no hand-over to a running instance).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillo::desktop::command_line {

// The text to print when an argument after the program path is exactly "--help" or "--version"
// (the first of them wins); nothing otherwise. A quillo:// link never starts with "-", so these
// can never be mistaken for one.
std::optional<std::string> informational_text(const std::vector<std::string>& args);

}  // namespace quillo::desktop::command_line
