// The local files pages may read through the asset scheme. A request is percent-decoded,
// resolved (no "." or ".." parts, symbolic links followed) and only then matched, so no spelling
// of a path can reach a file outside the patterns.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::shell {

// Segment glob: "**" is any number of folder levels (none included), "*" any run of characters
// inside one name; everything else matches itself.
bool path_pattern_match(std::string_view pattern, std::string_view path);

// "%2F" and friends decoded; fails on a malformed escape or a decoded NUL byte.
Result<std::string> percent_decode(std::string_view text);

class LocalFileScope {
public:
    LocalFileScope() = default;
    // Absolute patterns, with "$HOME" and the cache folder already replaced.
    explicit LocalFileScope(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}

    // The resolved path of an allowed regular file, or an error; nothing is read.
    Result<std::filesystem::path> resolve(std::string_view encoded_path) const;
    const std::vector<std::string>& patterns() const { return patterns_; }

private:
    std::vector<std::string> patterns_;
};

}  // namespace quillo::shell
