// The update manifest published at the update endpoints:
//   {"version": "0.5.201", "notes": "...", "pub_date": "2026-12-17T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../quillo-0.5.201-linux-x86_64.tar.xz",
//                                   "signature": "<Base64 of the minisign signature file>"}}}
// and the semantic versions it is compared by.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::desktop::update_manifest {

inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Version {
    unsigned long major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release, "" for a release
    std::string text;
    // Pre-releases sort before their release; pre-release texts compare as the standard says.
    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// "1.2.3", "v1.2.3", "1.2.3-beta.1" (a build part after "+" is ignored).
Result<Version> parse_version(std::string_view text);

struct Manifest {
    Version version;
    std::string notes;
    std::string date;  // as published, "" when absent
    std::string url;
    std::string signature;
};

// The error names what is wrong: "The update manifest is invalid: {detail}".
Result<Manifest> parse(std::string_view json_text, std::string_view platform = kPlatform);

}  // namespace quillo::desktop::update_manifest
