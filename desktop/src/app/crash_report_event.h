// A raw crash report (crash_capture.h) turned into a crash-report event of the Sentry protocol:
// the exception with its stack trace (symbolised through libdw where the program images carry
// symbols or debug information), the crashed thread, the loaded images with their build ids, and
// the device, operating-system and runtime contexts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"

namespace quillo::desktop::crash_report_event {

struct RawImage {
    std::string path;
    std::uint64_t start = 0;  // the mapping of the file's first bytes (its load bias for PIE and .so)
    std::uint64_t end = 0;
};

struct RawReport {
    std::uint64_t time_ms = 0;
    int signal = 0;
    std::optional<std::uint64_t> address;
    std::uint64_t thread_id = 0;
    std::string thread_name;
    std::string exception_type;
    std::string message;
    std::vector<std::uint64_t> frames;  // innermost first
    std::vector<RawImage> images;
    std::vector<nlohmann::json> breadcrumbs;  // oldest first
};

// Reads the raw format; an error for text that is not one.
Result<RawReport> parse_raw(std::string_view text);

struct EventSettings {
    std::string release;
    std::string environment;
};

// The event: "event_id" is a new random id (32 hexadecimal digits).
nlohmann::json make_event(const RawReport& report, const EventSettings& settings);

// ELF build id of a file (hexadecimal), or "" when it has none or cannot be read.
std::string build_id_of(const std::string& path);
// The debug id Sentry derives from an ELF build id: its first 16 bytes as a little-endian GUID.
std::string debug_id_from_build_id(std::string_view build_id_hex);

}  // namespace quillo::desktop::crash_report_event
