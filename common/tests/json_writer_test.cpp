/*
 * Drives the JSON writer and compares its output byte by byte, since a changed space or digit
 * changes the result. The layout and float tests run from tables: each row becomes a named or
 * numbered test that builds an ordered_json value, writes it and compares the text. The remaining
 * tests cover map-backed input, invalid UTF-8, integer limits, non-finite numbers and reading back
 * what was written. Writers return a Result, so failures are checked through its message rather
 * than by catching exceptions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillo/common/json.h"

namespace {

using nlohmann::ordered_json;
using quillo::json::NonFinite;
using quillo::json::WriteOptions;
namespace qj = quillo::json;

// ---- layouts -------------------------------------------------------------------------------------

enum class Preset { compact, pretty, sorted_line, sorted_pretty, sorted_compact_escaped };

// Lets a table row choose its writer by value. The Result is passed on untouched, so a refusal
// reaches the test with its message.
quillo::Result<std::string> write_with(Preset p, const ordered_json& j) {
    switch (p) {
        case Preset::compact: return qj::write_compact(j);
        case Preset::pretty: return qj::write_pretty(j);
        case Preset::sorted_line: return qj::write_sorted_line(j);
        case Preset::sorted_pretty: return qj::write_sorted_pretty(j);
        case Preset::sorted_compact_escaped: return qj::write_sorted_compact_escaped(j);
    }
    // Reached only for a value outside the enumerators. The switch has no default, which lets a
    // compiler warn when a new preset is not handled.
    return std::string();
}

struct LayoutCase {
    const char* name;
    Preset preset;
    const char* input;  // read with insertion order kept
    const char* output;
};

class Layouts : public testing::TestWithParam<LayoutCase> {};

// The input is parsed into ordered_json so that keys arrive in source order: sorted output then
// proves that the writer sorted them. The ASSERT has to come before the dereference, because a
// failed Result holds no text.
TEST_P(Layouts, WriteByteExact) {
    auto out = write_with(GetParam().preset, ordered_json::parse(GetParam().input));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, GetParam().output);
}

// Keys are out of order at both levels, so a writer that sorts only the top level fails. The
// slashes, the fraction, the negative number and the empty containers each exercise a separate
// formatting rule.
constexpr const char* kDoc = R"({"url":"https://x.test/a","b":[1,2.5,{}],"a":{"z":true,"y":null,"e":[]},"n":-3})";

// The two pretty layouts differ in more than order: the sorted one puts a space before the colon
// and escapes slashes. Empty containers stay on one line in both. Byte order gives B (0x42), _
// (0x5F), a (0x61), aa, then é, whose first byte is 0xC3. In string_escapes only quotes,
// backslashes and characters below 0x20 are escaped; 0x7F, é, the emoji and U+2028 come out as raw
// bytes.
const LayoutCase kLayouts[] = {
    {"compact_keeps_insertion_order", Preset::compact, kDoc,
     R"({"url":"https://x.test/a","b":[1,2.5,{}],"a":{"z":true,"y":null,"e":[]},"n":-3})"},
    {"sorted_line_sorts_every_object_and_keeps_slashes", Preset::sorted_line, kDoc,
     R"({"a":{"e":[],"y":null,"z":true},"b":[1,2.5,{}],"n":-3,"url":"https://x.test/a"})"},
    {"sorted_compact_escaped", Preset::sorted_compact_escaped, kDoc,
     R"({"a":{"e":[],"y":null,"z":true},"b":[1,2.5,{}],"n":-3,"url":"https:\/\/x.test\/a"})"},
    {"pretty_insertion_order", Preset::pretty, kDoc,
     "{\n"
     "  \"url\": \"https://x.test/a\",\n"
     "  \"b\": [\n"
     "    1,\n"
     "    2.5,\n"
     "    {}\n"
     "  ],\n"
     "  \"a\": {\n"
     "    \"z\": true,\n"
     "    \"y\": null,\n"
     "    \"e\": []\n"
     "  },\n"
     "  \"n\": -3\n"
     "}"},
    {"sorted_pretty_escapes_slashes", Preset::sorted_pretty, kDoc,
     "{\n"
     "  \"a\" : {\n"
     "    \"e\" : [],\n"
     "    \"y\" : null,\n"
     "    \"z\" : true\n"
     "  },\n"
     "  \"b\" : [\n"
     "    1,\n"
     "    2.5,\n"
     "    {}\n"
     "  ],\n"
     "  \"n\" : -3,\n"
     "  \"url\" : \"https:\\/\\/x.test\\/a\"\n"
     "}"},
    {"sort_is_byte_order", Preset::sorted_line, R"({"a":1,"_":2,"B":3,"é":4,"aa":5})",
     R"({"B":3,"_":2,"a":1,"aa":5,"é":4})"},
    {"scalars_alone", Preset::sorted_pretty, R"("a/b")", R"("a\/b")"},
    {"empty_top_level", Preset::pretty, "{}", "{}"},
    {"string_escapes", Preset::compact, R"(["q\"b\\s\b\f\n\r\t\u0001\u001f\u007f é😀 \u2028"])",
     "[\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é😀 \xe2\x80\xa8\"]"},
};

INSTANTIATE_TEST_SUITE_P(Json, Layouts, testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// nlohmann::json keeps its objects in a map already ordered by key, unlike ordered_json, so the
// writer must accept both types.
TEST(JsonWriter, SortedPresetsAcceptMapBackedValues) {
    nlohmann::json j = nlohmann::json::parse(R"({"b":"/","a":[{"d":1,"c":2}]})");
    EXPECT_EQ(qj::write_sorted_line(j).value(), R"({"a":[{"c":2,"d":1}],"b":"/"})");
    EXPECT_EQ(qj::write_sorted_compact_escaped(j).value(), R"({"a":[{"c":2,"d":1}],"b":"\/"})");
    EXPECT_EQ(qj::write(j, WriteOptions{.pretty = true, .indent = 4}).value(),
              "{\n    \"a\": [\n        {\n            \"c\": 2,\n            \"d\": 1\n        }\n    ],\n    \"b\": \"/\"\n}");
}

TEST(JsonWriter, RefusesInvalidUtf8) {
    // In order: a byte that never occurs in UTF-8, a sequence cut short, an overlong two-byte
    // slash, the surrogate U+D800, a value above U+10FFFF and an overlong three-byte slash. A
    // check of lead and continuation bytes alone would let the last three through.
    for (const char* bad : {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf"}) {
        // The value is built directly from a string because the parser would reject these bytes
        // before the writer saw them.
        auto out = qj::write_compact(ordered_json(std::string(bad)));
        ASSERT_FALSE(out) << bad;
        EXPECT_EQ(out.error().message, "cannot write a string that is not valid UTF-8");
    }
    // Object keys go through the same check as string values.
    ordered_json key_bad;
    key_bad[std::string("k\xff")] = 1;
    EXPECT_FALSE(qj::write_sorted_line(key_bad));
}

// ---- numbers -------------------------------------------------------------------------------------

struct NumberCase {
    double value;
    const char* text;
};

class Floats : public testing::TestWithParam<NumberCase> {};

// Checks the exact text and that strtod reads it back to the same double. Since -0.0 == 0.0, only
// the text comparison can catch a lost minus sign.
TEST_P(Floats, ShortestRoundTripText) {
    ordered_json j = GetParam().value;
    EXPECT_EQ(qj::write_compact(j).value(), GetParam().text);
    EXPECT_EQ(std::strtod(GetParam().text, nullptr), GetParam().value);
}

// The rows pin where the notation changes: 1e15 is written out in full but 1e16 uses an exponent,
// and 0.00001 is written out but 1e-6 is not. Whole numbers in plain notation get ".0" so that
// they read back as floats; the exponent form takes neither ".0" nor a plus sign.
const NumberCase kFloats[] = {
    {1.0, "1.0"},
    {-2.0, "-2.0"},
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {0.1, "0.1"},
    {1.5, "1.5"},
    {123456.789, "123456.789"},
    {1e15, "1000000000000000.0"},
    {1e16, "1e16"},
    {1.25e16, "1.25e16"},
    {1e20, "1e20"},
    {0.00001, "0.00001"},
    {0.000012345, "0.000012345"},
    {1e-6, "1e-6"},
    {1.5e-7, "1.5e-7"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e308"},
    {0.30000000000000004, "0.30000000000000004"},
    {2.5e-5, "0.000025"},
};

INSTANTIATE_TEST_SUITE_P(Json, Floats, testing::ValuesIn(kFloats));

TEST(JsonWriter, IntegersAndWholeFloats) {
    // The largest uint64_t and smallest int64_t fit no common 64-bit type, and a detour through
    // double would round the first.
    ordered_json j = ordered_json::array({std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), 0, 2.0,
                                          2.5, 1e20});
    EXPECT_EQ(qj::write_compact(j).value(), "[18446744073709551615,-9223372036854775808,0,2.0,2.5,1e20]");
    // The option turns 2.0 into 2 but leaves 2.5 alone, and 1e20, which is beyond uint64_t, keeps
    // its exponent text.
    EXPECT_EQ(qj::write(j, WriteOptions{.whole_floats_as_integers = true}).value(),
              "[18446744073709551615,-9223372036854775808,0,2,2.5,1e20]");
}

TEST(JsonWriter, NonFiniteIsNullOrRefusedPerCall) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    // The default depends on the preset: compact and sorted_line write null, while sorted_pretty
    // refuses the whole document. The last two checks pass the opposite choice and reverse each
    // default.
    for (double d : values) {
        ordered_json j = {{"x", d}, {"y", 1}};
        EXPECT_EQ(qj::write_compact(j).value(), R"({"x":null,"y":1})");
        EXPECT_EQ(qj::write_sorted_line(j).value(), R"({"x":null,"y":1})");
        auto refused = qj::write_sorted_pretty(j);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "cannot write a non-finite number");
        EXPECT_FALSE(qj::write_compact(j, NonFinite::refuse));
        EXPECT_EQ(qj::write_sorted_pretty(j, NonFinite::null).value(), "{\n  \"x\" : null,\n  \"y\" : 1\n}");
    }
}

// ---- round trip ----------------------------------------------------------------------------------

TEST(JsonWriter, ReadThenWriteGivesTheSameText) {
    // These texts are already in the form the writer produces, with no spaces, 1e-7 and a raw é,
    // because the first comparison below is on text.
    const char* docs[] = {
        R"({"kind":"window","window_id":4194305,"title":null,"x":-10.5,"y":0.0,"tags":["a/b","é"],"n":{"z":[]}})",
        R"([1,-1,1e-7,1.7976931348623157e308,18446744073709551615,"\u0000\""])",
    };
    for (const char* d : docs) {
        auto v = qj::parse(d);
        ASSERT_TRUE(v) << v.error().message;
        EXPECT_EQ(qj::write(*v, WriteOptions{}).value(), d);
        // The second trip changes key order, spacing and slashes, so it is compared by value
        // instead of by text.
        auto back = qj::parse(qj::write_sorted_pretty(v->to_ordered()).value());
        ASSERT_TRUE(back);
        EXPECT_EQ(back->to_nlohmann(), v->to_nlohmann());
    }
}

}  // namespace
