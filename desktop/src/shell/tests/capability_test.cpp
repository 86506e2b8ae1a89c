/*
 * Checks how page calls are permitted: a wildcard matcher on plain text, and a capability that
 * applies window patterns together with an operation list and a local-origin flag.
 */
#include <gtest/gtest.h>

#include "shell/capability.h"

namespace quillo::shell {
namespace {

// A star also matches an empty run, so "screenshot-editor-" passes while "screenshot-editor" lacks
// the dash. For "*a*b", the b must end the text, which is why "xxaxxbc" fails.
TEST(WildcardMatch, WholeTextCaseSensitive) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"screenshot-editor-*", "screenshot-editor-12", true},
        {"screenshot-editor-*", "screenshot-editor-", true},
        {"screenshot-editor-*", "screenshot-editor", false},
        {"main", "Main", false},
        {"main", "main2", false},
        {"https://*", "https://x.example/a", true},
        {"https://*", "file:///etc/passwd", false},
        {"*a*b", "xxaxxb", true},
        {"*a*b", "xxaxxbc", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(wildcard_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(Capability, NeedsOperationWindowAndLocalOrigin) {
    Capability c;
    c.window_patterns = {"main", "editor-*"};
    c.operations = {"shell:window.is_visible"};
    EXPECT_TRUE(c.allows("shell:window.is_visible", "main", true));
    EXPECT_TRUE(c.allows("shell:window.is_visible", "editor-1", true));
    // This call and the two after it each spoil one condition of the allowed "main" call: origin,
    // operation, then window label.
    EXPECT_FALSE(c.allows("shell:window.is_visible", "main", false));
    EXPECT_FALSE(c.allows("shell:window.show", "main", true));
    EXPECT_FALSE(c.allows("shell:window.is_visible", "other", true));
}

}  // namespace
}  // namespace quillo::shell
