// The grant of shell operations to pages: which operations, from which windows, from which origin.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::shell {

// "*" stands for any run of characters (none included); everything else matches itself,
// case-sensitively, against the whole text.
bool wildcard_match(std::string_view pattern, std::string_view text);

struct Capability {
    std::vector<std::string> window_patterns;
    std::set<std::string, std::less<>> operations;
    // Allowed URL patterns of the URL opener, matched with wildcard_match against the whole URL.
    std::vector<std::string> opener_scope;

    // A shell operation is allowed only for a page of our own origin, in a window whose label
    // matches one of the patterns, when the operation is granted.
    bool allows(std::string_view operation, std::string_view window_label, bool local_origin) const;
    bool opener_allows(std::string_view url) const;
};

}  // namespace quillo::shell
