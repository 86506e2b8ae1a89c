// UTF-8 to UTF-16 and back, as ICU's C interface is handed text.
#include <gtest/gtest.h>

#include "quillo/common/utf8.h"

namespace quillo::utf8 {
namespace {

TEST(Utf16, ConvertsBothWaysAndReplacesWhatIsIllFormed) {
    struct Case {
        std::string bytes;
        std::u16string units;
        std::string back;  // the UTF-8 the units give again
    } cases[] = {
        {"", u"", ""},
        {"abc", u"abc", "abc"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9", "\xC3\xA9t\xC3\xA9"},                       // two-byte sequences
        {"\xE2\x80\x93", u"\u2013", "\xE2\x80\x93"},                                          // three bytes
        {"\xF0\x9F\x98\x80!", u"\xD83D\xDE00!", "\xF0\x9F\x98\x80!"},                         // a surrogate pair
        {"a\xFF" "b", u"a\uFFFDb", "a\xEF\xBF\xBD" "b"},                                      // a stray byte
        {"\xE2\x80", u"\uFFFD", "\xEF\xBF\xBD"},                                              // cut short
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // an encoded surrogate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_utf16_lossy(c.bytes), c.units) << c.bytes;
        EXPECT_EQ(from_utf16_lossy(c.units), c.back) << c.bytes;
    }
    // Unpaired surrogates (a cut between the two halves of a pair) come back as U+FFFD.
    EXPECT_EQ(from_utf16_lossy(u"x\xD83D"), "x\xEF\xBF\xBD");
    EXPECT_EQ(from_utf16_lossy(std::u16string(1, char16_t(0xDE00)) + u"y"), "\xEF\xBF\xBDy");
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Case {
        std::string_view in, out;
    };
    const Case cases[] = {
        {"  a b \t\n", "a b"},
        {"\u3000\u00a0x\u2028", "x"},
        {"\u200bx", "\u200bx"},  // a zero-width space is no white space
        {"\xff ", "\xff"},       // ill-formed bytes count as text
        {" \xe3\x80", "\xe3\x80"},
        {"\u0085", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
    EXPECT_TRUE(is_white_space(U'\u205f'));
    EXPECT_FALSE(is_white_space(U'\u180e'));
}

TEST(Utf8, APrefixNeverEndsInsideACodePoint) {
    struct Case {
        std::string_view in;
        std::size_t max;
        std::string_view out;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"a\u00e9", 2, "a"},                // the two bytes of é do not fit
        {"a\u00e9", 3, "a\u00e9"},
        {"\xF0\x9F\x98\x80!", 3, ""},      // nor any of a four-byte one
        {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80"},
        {"x\xff", 1, "x"},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(prefix(c.in, c.max), c.out) << c.in << " " << c.max;
}

}  // namespace
}  // namespace quillo::utf8
