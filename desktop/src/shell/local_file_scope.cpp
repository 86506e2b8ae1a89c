/*
 * Turns a percent-encoded path from a request into a real file path, if it lies within the allowed
 * patterns. The text is decoded, checked for relative parts and resolved through symbolic links,
 * and then compared segment by segment with each pattern, whose fixed folders are resolved in the
 * same way.
 */
#include "shell/local_file_scope.h"

#include "shell/capability.h"

#include <system_error>

namespace quillo::shell {

namespace {

// Empty parts are dropped, so "/a//b/" gives a and b. The views point into p, which must outlive
// them.
std::vector<std::string_view> split_segments(std::string_view p) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t next = p.find('/', pos);
        if (next == std::string_view::npos) next = p.size();
        if (next > pos) out.push_back(p.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}


bool match_from(const std::vector<std::string_view>& pat, size_t i, const std::vector<std::string_view>& path,
                size_t j) {
    if (i == pat.size()) return j == path.size();
    if (pat[i] == "**") {
        for (size_t k = j; k <= path.size(); ++k) {
            if (match_from(pat, i + 1, path, k)) return true;
        }
        return false;
    }
    if (j == path.size()) return false;
    return wildcard_match(pat[i], path[j]) && match_from(pat, i + 1, path, j + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The pattern's fixed leading folders, resolved the same way as the request, so that a home
// folder reached through a symbolic link still matches.
std::string resolved_pattern(const std::string& pattern) {
    auto segs = split_segments(pattern);
    size_t fixed = 0;
    while (fixed < segs.size() && segs[fixed].find('*') == std::string_view::npos) ++fixed;
    if (fixed == segs.size()) {
        if (fixed == 0) return pattern;
        // For "/a/b" the folder /a is resolved and b is appended as written.
        --fixed;  // the last name is matched, not resolved
    }
    std::filesystem::path prefix = "/";
    for (size_t i = 0; i < fixed; ++i) prefix /= std::string(segs[i]);
    std::error_code ec;
    // The weak form accepts folders that do not exist yet; on an error the prefix is used
    // unresolved.
    auto canon = std::filesystem::weakly_canonical(prefix, ec);
    std::string out = ec ? prefix.string() : canon.string();
    for (size_t i = fixed; i < segs.size(); ++i) {
        if (!out.ends_with('/')) out += '/';
        out += segs[i];
    }
    return out;
}

}  // namespace

bool path_pattern_match(std::string_view pattern, std::string_view path) {
    if (pattern.empty() || pattern.front() != '/' || path.empty() || path.front() != '/') return false;
    return match_from(split_segments(pattern), 0, split_segments(path), 0);
}

Result<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Two digits must follow: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4" fails.
            if (i + 2 >= text.size()) return fail("malformed percent escape");
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return fail("malformed percent escape");
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // Tested after decoding, so "%00" is refused like a raw NUL, which would cut the path
        // short in system calls.
        if (c == '\0') return fail("path holds a NUL byte");
        out += c;
    }
    return out;
}

Result<std::filesystem::path> LocalFileScope::resolve(std::string_view encoded_path) const {
    std::string path = TRY(percent_decode(encoded_path));
    if (path.empty() || path.front() != '/') return fail("path is not absolute");
    // Works on decoded text, so "%2e%2e" is refused too.
    for (auto seg : split_segments(path)) {
        if (seg == "." || seg == "..") return fail("path holds a relative part");
    }
    std::error_code ec;
    // Follows links and fails for a missing file. The target is what gets matched and returned, so
    // a link inside the scope that leads outside is refused.
    auto canon = std::filesystem::canonical(path, ec);
    if (ec) return fail("path cannot be resolved");
    if (!std::filesystem::is_regular_file(canon, ec)) return fail("path is not a file");
    const std::string resolved = canon.string();
    for (const auto& p : patterns_) {
        if (path_pattern_match(resolved_pattern(p), resolved)) return canon;
    }
    return fail("path is outside the local-file scope");
}

}  // namespace quillo::shell
