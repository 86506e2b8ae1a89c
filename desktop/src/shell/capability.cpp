/*
 * Decides whether a page may run a shell operation or open a URL, by exact operation name and by
 * glob patterns; an empty pattern list matches nothing and so grants nothing.
 */
#include "shell/capability.h"

#include <algorithm>

namespace quillo::shell {

bool wildcard_match(std::string_view pattern, std::string_view text) {
    // Iterative glob with one star backtrack point: linear in practice, no recursion.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest star swallows one more character and the rest of the
            // pattern starts over: with "*ab" on "aab", b fails at index 1, mark becomes 1, and
            // "ab" then matches.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool Capability::allows(std::string_view operation, std::string_view window_label,
                        bool local_origin) const {
    if (!local_origin) return false;
    if (operations.find(operation) == operations.end()) return false;
    return std::any_of(window_patterns.begin(), window_patterns.end(),
                       [&](const std::string& p) { return wildcard_match(p, window_label); });
}

bool Capability::opener_allows(std::string_view url) const {
    return std::any_of(opener_scope.begin(), opener_scope.end(),
                       [&](const std::string& p) { return wildcard_match(p, url); });
}

}  // namespace quillo::shell
