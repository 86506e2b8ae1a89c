/*
 * Checks the JSON reader from text to typed values, including the exact wording and place of its
 * errors. parse turns text into a tree of values that keeps raw numbers, repeated keys and
 * positions; records, lists and tags are then read from that tree. A syntax fault therefore comes
 * up before any typed reading, while a typed fault takes its place from the value at hand. Lines
 * count from 1, and a column is the amount read so far on its line, so 0 lies before the first
 * character. Values that come from nlohmann have no text behind them, and their errors carry no
 * position.
 */
#include <gtest/gtest.h>

#include <string>

#include "quillo/common/json.h"

namespace {

using quillo::Result;
using quillo::json::Decode;
using quillo::json::JsonError;
using quillo::json::Kind;
using quillo::json::parse;
using quillo::json::ParseOptions;
using quillo::json::Position;
using quillo::json::Value;

// Folds both outcomes into one string, so a row that parses by mistake fails the comparison with
// "<parsed>" in view.
std::string parse_error(std::string_view text, const ParseOptions& o = {}) {
    auto r = parse(text, o);
    if (r) return "<parsed>";
    return r.error().message;
}

// ---- syntax --------------------------------------------------------------------------------------

struct SyntaxCase {
    const char* name;
    // A std::string and not a pointer, because rows such as too_deep build their input at run
    // time.
    std::string input;
    std::string message;
};

class Syntax : public testing::TestWithParam<SyntaxCase> {};

// Compares the whole message, so a change of wording fails here as much as a change of position.
TEST_P(Syntax, NamesAndPlacesTheFault) { EXPECT_EQ(parse_error(GetParam().input), GetParam().message); }

const SyntaxCase kSyntax[] = {
    {"empty", "", "EOF while parsing a value at line 1 column 0"},
    {"only_space", "   ", "EOF while parsing a value at line 1 column 3"},
    {"bad_start", "x", "expected value at line 1 column 1"},
    {"trailing_word", R"({"a":1} x)", "trailing characters at line 1 column 9"},
    {"trailing_bracket", "[1,2]]", "trailing characters at line 1 column 6"},
    {"trailing_on_later_line", "{\"a\":1}\n\n x", "trailing characters at line 3 column 2"},
    {"second_value", "1 2", "trailing characters at line 1 column 3"},
    {"key_not_string", "{1:2}", "key must be a string at line 1 column 2"},
    {"second_key_not_string", R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
    {"missing_colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
    {"missing_comma_object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {"missing_comma_array", "[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"trailing_comma_array", "[1,]", "trailing comma at line 1 column 4"},
    {"trailing_comma_object", R"({"a":1,})", "trailing comma at line 1 column 8"},
    {"control_character", "\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"raw_newline_in_string", "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"invalid_escape", R"("\q")", "invalid escape at line 1 column 3"},
    {"invalid_hex_escape", R"("\u12G4")", "invalid escape at line 1 column 7"},
    {"short_hex_escape", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
    {"lone_trailing_surrogate", R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {"leading_surrogate_alone", R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
    {"leading_surrogate_bad_pair", R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {"invalid_utf8", "\"\xff\"", "invalid unicode code point at line 1 column 3"},
    {"leading_zero", "01", "invalid number at line 1 column 2"},
    {"fraction_without_digits", "1.x", "invalid number at line 1 column 3"},
    {"fraction_at_end", "1.", "EOF while parsing a value at line 1 column 2"},
    {"exponent_without_digits", "1ex", "invalid number at line 1 column 3"},
    {"minus_alone", "-", "EOF while parsing a value at line 1 column 1"},
    {"minus_letter", "-a", "invalid number at line 1 column 2"},
    {"number_out_of_range", "1e400", "number out of range at line 1 column 5"},
    {"number_out_of_range_in_object", R"({"a":-1e999})", "number out of range at line 1 column 11"},
    {"short_literal", "tru", "EOF while parsing a value at line 1 column 3"},
    {"wrong_literal", "trux", "expected ident at line 1 column 4"},
    {"wrong_null", "[nul]", "expected ident at line 1 column 5"},
    {"open_array", "[", "EOF while parsing a list at line 1 column 1"},
    {"open_array_after_comma", "[1,", "EOF while parsing a value at line 1 column 3"},
    {"open_object", "{", "EOF while parsing an object at line 1 column 1"},
    {"open_object_after_colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
    {"open_object_after_key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
    {"open_string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {"byte_order_mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"later_line", "{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    {"too_deep", std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    {"too_deep_inside", "{\"a\":" + std::string(128, '['), "recursion limit exceeded at line 1 column 132"},
};

INSTANTIATE_TEST_SUITE_P(Json, Syntax, testing::ValuesIn(kSyntax),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonParse, AcceptsNestingUpToTheLimitAndWhiteSpaceAround) {
    // 127 levels are the most that is accepted; the table above has the 128th fail. In
    // too_deep_inside the object takes one level and five columns, so the limit falls on the 127th
    // bracket, at column 5 + 127 = 132.
    EXPECT_TRUE(parse(std::string(127, '[') + std::string(127, ']')));
    EXPECT_TRUE(parse(" \t\r\n{\"a\" : [ 1 , 2 ] }\n "));
}

TEST(JsonParse, KeepsKindsRawNumbersAndRepeatedKeysInOrder) {
    // The key u comes twice, and the tree keeps both members, hence six below. Whether a repeat is
    // an error is decided later, by the typed reading.
    auto v = parse(R"({"u":18446744073709551615,"i":-5,"f":1.50e1,"z":-0,"big":18446744073709551616,"u":"x"})");
    ASSERT_TRUE(v) << v.error().message;
    const auto& m = v->members();
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[0].value.kind(), Kind::unsigned_integer);
    // This is 2^64 - 1, the largest value that stays an integer. The field "big" is one more and
    // turns into a float.
    EXPECT_EQ(m[0].value.unsigned_value(), 18446744073709551615ull);
    EXPECT_EQ(m[1].value.kind(), Kind::signed_integer);
    EXPECT_EQ(m[1].value.signed_value(), -5);
    EXPECT_EQ(m[2].value.kind(), Kind::floating);
    // The text stays as written, with its trailing zero and exponent, next to the computed value
    // of 15.
    EXPECT_EQ(m[2].value.raw_number(), "1.50e1");
    EXPECT_EQ(m[2].value.number_value(), 15.0);
    // A negative zero and an integer beyond 64 bits are floats.
    EXPECT_EQ(m[3].value.kind(), Kind::floating);
    // An integer could not keep the sign of this zero. The description shows a decimal point
    // although the text has none.
    EXPECT_EQ(m[3].value.unexpected(), "floating point `-0.0`");
    EXPECT_EQ(m[4].value.kind(), Kind::floating);
    // A double cannot hold every integer of this size, so the exact digits are found only in the
    // raw text.
    EXPECT_EQ(m[4].value.raw_number(), "18446744073709551616");
    EXPECT_EQ(m[5].key, "u");
    EXPECT_EQ(m[5].value.string_value(), "x");
}

TEST(JsonParse, PositionsOfValuesAndKeys) {
    auto v = parse("{\n  \"list\": [1, 22],\n  \"s\" : \"x\"\n}");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->start(), (Position{1, 0}));
    EXPECT_EQ(v->end(), (Position{4, 1}));
    const auto& list = v->members()[0];
    // Two spaces and the six characters of the quoted key make 8. The colon and a space lead to
    // 10, where the array starts, and its seven characters end at 17.
    EXPECT_EQ(list.key_end, (Position{2, 8}));
    EXPECT_EQ(list.value.start(), (Position{2, 10}));
    EXPECT_EQ(list.value.end(), (Position{2, 17}));
    EXPECT_EQ(list.value.elements()[1].start(), (Position{2, 14}));
    EXPECT_EQ(list.value.elements()[1].end(), (Position{2, 16}));
    const auto& s = v->members()[1];
    EXPECT_EQ(s.key_end, (Position{3, 6}));  // after the quote and the space before the colon
    EXPECT_EQ(s.value.end(), (Position{3, 11}));
}

TEST(JsonParse, OptionallyRefusesAnyRepeatedKey) {
    ParseOptions strict{.refuse_duplicate_keys = true};
    // The column is that of the closing quote of the second y, inside the nested object: the
    // option holds at every depth, not just at the top.
    EXPECT_EQ(parse_error(R"({"x":{"y":1,"y":2}})", strict), "duplicate field `y` at line 1 column 15");
    // Forty different keys, k0 to k39, and then k7 once more, so a repeat must also be found in a
    // wide object. wide ends with a comma, and the four characters of the quoted k7 give the + 4.
    std::string wide = "{";
    for (int i = 0; i < 40; ++i) wide += fmt::format("\"k{}\":{},", i, i);
    EXPECT_EQ(parse_error(wide + "\"k7\":0}", strict), fmt::format("duplicate field `k7` at line 1 column {}", wide.size() + 4));
    // Without the option parse accepts the same text and leaves both members in the tree.
    EXPECT_EQ(parse_error(R"({"x":{"y":1,"y":2}})"), "<parsed>");
}

TEST(JsonError, SplitsTextAndPosition) {
    auto e = JsonError::from(quillo::Error("missing field `kind` at line 1 column 20"));
    EXPECT_EQ(e.text, "missing field `kind`");
    EXPECT_EQ(e.position, (Position{1, 20}));
    EXPECT_EQ(e.message(), "missing field `kind` at line 1 column 20");
    // Has the words "at line" but no number after them, so nothing is split off and the position
    // stays unknown.
    auto bare = JsonError::from(std::string_view("unknown variant `x` at line one"));
    EXPECT_EQ(bare.text, "unknown variant `x` at line one");
    EXPECT_FALSE(bare.position.known());
}

// ---- records -------------------------------------------------------------------------------------

struct Foo {
    uint32_t a = 0;
    std::optional<std::string> b;
    std::optional<double> c;
    std::optional<int32_t> d;
    std::optional<bool> e;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before it and opened again after it. It is what makes as<Foo>() and lists of
// Foo work.
template <>
struct quillo::json::Decode<Foo> {
    static Result<Foo> read(const Value& v) {
        // The name given here is what a wrong kind of value is measured against in the message, as
        // in "expected struct Foo". TRY hands an error straight to the caller, so one fault is
        // reported even if the input has several.
        auto o = TRY(v.object("struct Foo"));
        Foo f;
        f.a = TRY(o.required<uint32_t>("a"));
        // An optional field may be absent or null. A nullable one, like c on the next line, may be
        // null but must be there: `{"a":1}` fails for c and not for b, d or e.
        f.b = TRY(o.optional<std::string>("b"));
        f.c = TRY(o.nullable<double>("c"));
        f.d = TRY(o.optional<int32_t>("d"));
        f.e = TRY(o.optional<bool>("e"));
        return f;
    }
};

namespace {

// Gives one string for three outcomes: the fields, with "-" for an empty one; a typed error as it
// stands; or a syntax error behind "parse: ". The prefix shows which of the two stages refused the
// input.
std::string read_foo(std::string_view text) {
    auto v = parse(text);
    if (!v) return "parse: " + v.error().message;
    auto f = v->as<Foo>();
    if (!f) return f.error().message;
    return fmt::format("a={} b={} c={} d={} e={}", f->a, f->b.value_or("-"), f->c ? fmt::format("{}", *f->c) : "-",
                       f->d ? std::to_string(*f->d) : "-", f->e ? (*f->e ? "true" : "false") : "-");
}

struct RecordCase {
    const char* name;
    const char* input;
    const char* result;
};

class Records : public testing::TestWithParam<RecordCase> {};

// A value of the wrong kind is an "invalid type", and an integer out of range an "invalid value":
// 4294967296 is one more than a u32 holds. An integer field takes no float, not even 2.0, while a
// double field does take integers. When the first of two equal keys has a bad value, that value is
// reported and not the repeat.
TEST_P(Records, ReadOrFailWithTheReaderText) { EXPECT_EQ(read_foo(GetParam().input), GetParam().result); }

// The place depends on the fault. A wrong scalar is reported at its end, so -1 in `{"a":-1` gives
// column 7. An array or object is refused where it opens, so `{"a":[1]` gives 5. A repeated field
// points to the closing quote of the second key, as in column 10 for `{"a":1,"a"`. A missing field
// can be known only when the object is complete, so `{"a":1}` gives 7, the closing brace.
const RecordCase kRecords[] = {
    {"all", R"({"a":7,"b":"x","c":1.5,"d":-3,"e":true})", "a=7 b=x c=1.5 d=-3 e=true"},
    {"optional_null_or_absent", R"({"a":7,"b":null,"c":null})", "a=7 b=- c=- d=- e=-"},
    {"unknown_keys_ignored", R"({"zz":[1,{"q":2}],"a":1,"c":2})", "a=1 b=- c=2 d=- e=-"},
    {"double_takes_integers", R"({"a":1,"c":-4})", "a=1 b=- c=-4 d=- e=-"},
    {"u32_max", R"({"a":4294967295,"c":0})", "a=4294967295 b=- c=0 d=- e=-"},
    {"i32_min", R"({"a":0,"c":0,"d":-2147483648})", "a=0 b=- c=0 d=-2147483648 e=-"},
    {"missing_required", R"({"b":"x","c":null})", "missing field `a` at line 1 column 18"},
    {"missing_nullable", R"({"a":1})", "missing field `c` at line 1 column 7"},
    {"duplicate_required", R"({"a":1,"a":2,"c":null})", "duplicate field `a` at line 1 column 10"},
    {"duplicate_optional", R"({"a":1,"c":1,"b":"x","b":"y"})", "duplicate field `b` at line 1 column 24"},
    {"duplicate_after_bad_first", R"({"a":"s","a":2,"c":1})", "invalid type: string \"s\", expected u32 at line 1 column 8"},
    {"string_for_u32", R"({"a":"abc","c":1})", "invalid type: string \"abc\", expected u32 at line 1 column 10"},
    {"u32_overflow", R"({"a":4294967296,"c":1})", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
    {"negative_for_u32", R"({"a":-1,"c":1})", "invalid value: integer `-1`, expected u32 at line 1 column 7"},
    {"float_for_u32", R"({"a":1.5,"c":1})", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
    {"whole_float_for_u32", R"({"a":2.0,"c":1})", "invalid type: floating point `2.0`, expected u32 at line 1 column 8"},
    {"exponent_float_for_u32", R"({"a":1e20,"c":1})", "invalid type: floating point `1e20`, expected u32 at line 1 column 9"},
    {"negative_zero_for_u32", R"({"a":-0,"c":1})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
    {"beyond_u64_for_u32", R"({"a":18446744073709551616,"c":1})",
     "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 25"},
    {"null_for_u32", R"({"a":null,"c":1})", "invalid type: null, expected u32 at line 1 column 9"},
    {"bool_for_u32", R"({"a":true,"c":1})", "invalid type: boolean `true`, expected u32 at line 1 column 9"},
    {"array_for_u32", R"({"a":[1],"c":1})", "invalid type: sequence, expected u32 at line 1 column 5"},
    {"object_for_u32", R"({"a": {},"c":1})", "invalid type: map, expected u32 at line 1 column 6"},
    {"string_for_f64", R"({"a":1,"c":"x"})", "invalid type: string \"x\", expected f64 at line 1 column 14"},
    {"i32_underflow", R"({"a":1,"c":2,"d":-2147483649})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 28"},
    {"i32_overflow", R"({"a":1,"c":2,"d":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 27"},
    {"integer_for_string", R"({"a":1,"c":2,"b":5})", "invalid type: integer `5`, expected a string at line 1 column 18"},
    {"string_for_bool", R"({"a":1,"c":2,"e":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 23"},
    {"quoted_string_shown_escaped", "{\"a\":\"q\\\"\\n\\u0001\"}",
     "invalid type: string \"q\\\"\\n\\u{1}\", expected u32 at line 1 column 18"},
    {"string_for_record", R"("x")", "invalid type: string \"x\", expected struct Foo at line 1 column 3"},
    {"array_for_record", R"( [1])", "invalid type: sequence, expected struct Foo at line 1 column 1"},
    {"syntax_wins", R"({"a":"x","c":})", "parse: expected value at line 1 column 14"},
};

INSTANTIATE_TEST_SUITE_P(Json, Records, testing::ValuesIn(kRecords),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(JsonRecord, ValuesFromNlohmannHaveNoPosition) {
    // No text stands behind this value, so the message ends after the expected type.
    auto v = Value::from_nlohmann(nlohmann::json::parse(R"({"b":"x","a":4294967296})"));
    EXPECT_EQ(v.as<Foo>().error().message, "invalid value: integer `4294967296`, expected u32");
    v = Value::from_nlohmann(nlohmann::json::parse(R"({"c":1})"));
    EXPECT_EQ(v.as<Foo>().error().message, "missing field `a`");
    // The same reading straight from text without positions; syntax faults still have theirs.
    const ParseOptions bare{.positions = false};
    EXPECT_EQ(parse(R"({"c":1,"a":"x"})", bare)->as<Foo>().error().message, "invalid type: string \"x\", expected u32");
    EXPECT_EQ(parse(R"({"c":1,"a":1,"a":2})", bare)->as<Foo>().error().message, "duplicate field `a`");
    // An array with too many elements is described by its length here, because there is no place
    // to point to. With positions the same fault reads "trailing characters", as in the array test
    // below.
    EXPECT_EQ(parse("[1,2]", bare)->record("struct P", {"x"}).error().message,
              "invalid length 2, expected fewer elements in array");
    EXPECT_EQ(parse_error("[1,", bare), "EOF while parsing a value at line 1 column 3");
}

TEST(JsonRecord, RefusesUnknownKeysWhenAsked) {
    auto v = parse(R"({"a":1,"c":2,"z":3})");
    ASSERT_TRUE(v);
    auto o = v->object("struct Foo");
    ASSERT_TRUE(o);
    EXPECT_TRUE(o->refuse_unknown({"a", "c", "z"}));
    // The way the allowed names are listed depends on their number: two are joined by "or", three
    // follow "one of", and an empty list has a sentence of its own. The column is the end of the
    // first key that is not allowed: z at 16, or a at 4 when nothing is.
    EXPECT_EQ(o->refuse_unknown({"a", "c"}).error().message, "unknown field `z`, expected `a` or `c` at line 1 column 16");
    EXPECT_EQ(o->refuse_unknown({"a", "b", "c"}).error().message,
              "unknown field `z`, expected one of `a`, `b`, `c` at line 1 column 16");
    EXPECT_EQ(o->refuse_unknown({}).error().message, "unknown field `a`, there are no fields at line 1 column 4");
}

TEST(JsonRecord, ArrayFormReadsFieldsInOrder) {
    const std::vector<std::string_view> fields = {"x", "y", "width", "height"};
    const char* name = "struct variant RecordingCaptureTarget::Region";
    auto read = [&](const Value& v) -> Result<double> {
        // Takes an object or an array. In an array the place in fields gives the name, so
        // `[1,2,3,4]` has x = 1 and height = 4 and the sum is 5. y and width are not read below
        // but still count towards the length.
        auto r = TRY(v.record(name, fields));
        auto x = TRY(r.required<double>("x"));
        auto h = TRY(r.nullable<double>("height"));
        // A null height counts as 100, so `[1,2,3,null]` gives 1 + 100 = 101.
        return x + h.value_or(100);
    };
    EXPECT_EQ(read(*parse("[1,2,3,4]")).value(), 5);
    EXPECT_EQ(read(*parse("[1,2,3,null]")).value(), 101);
    // An object goes by name: the order does not matter, and y and width may be absent because
    // nothing asks for them.
    EXPECT_EQ(read(*parse(R"({"height":4,"x":1})")).value(), 5);
    // A short array is known to be short only at its closing bracket, here column 5.
    EXPECT_EQ(read(*parse("[1,2]")).error().message,
              "invalid length 2, expected struct variant RecordingCaptureTarget::Region with 4 elements at line 1 column 5");
    // A long array is refused at its first extra element: the 5 is the tenth character. The next
    // check reads the same array without positions and gets its length instead.
    EXPECT_EQ(read(*parse("[1,2,3,4,5]")).error().message, "trailing characters at line 1 column 10");
    EXPECT_EQ(read(Value::from_nlohmann(nlohmann::json::parse("[1,2,3,4,5]"))).error().message,
              "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(read(*parse("7")).error().message,
              "invalid type: integer `7`, expected struct variant RecordingCaptureTarget::Region at line 1 column 1");
    // With one field the message has "element" in the singular.
    auto one = parse("[]")->record("struct Solo", {"only"});
    EXPECT_EQ(one.error().message, "invalid length 0, expected struct Solo with 1 element at line 1 column 2");
}

TEST(JsonRecord, ItemsAndNestedRecords) {
    auto v = parse(R"({"list":[1,"x"],"foos":[{"a":1,"c":2},{"c":3}],"m":{"p":1,"q":2,"p":3}})");
    ASSERT_TRUE(v);
    // One object serves all the reads below; a failed read does not spoil it for the next.
    auto o = *v->object("struct Outer");
    EXPECT_EQ(o.required<std::vector<uint8_t>>("list").error().message,
              "invalid type: string \"x\", expected u8 at line 1 column 14");
    // The first Foo is complete and the second lacks a. The error keeps the place of the inner
    // object's closing brace, and the outer record adds nothing to it.
    EXPECT_EQ(o.required<std::vector<Foo>>("foos").error().message, "missing field `a` at line 1 column 45");
    EXPECT_EQ(o.required<std::vector<int>>("m").error().message, "invalid type: map, expected a sequence at line 1 column 51");
    // This form takes a function in place of a type. The last argument of read_integer is the name
    // that the message uses for the expected type.
    EXPECT_EQ(o.required("list", [](const Value& l) {
                   return l.items([](const Value& e) { return quillo::json::read_integer<size_t>(e, "usize"); });
               }).error().message,
              "invalid type: string \"x\", expected usize at line 1 column 14");
    auto m = o.required<std::map<std::string, int>>("m");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("p"), 3);  // a map keeps the last of a repeated key
    auto raw = o.required<Value>("list");
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 2u);
    // An absent key is no error for find: the call succeeds and holds a null pointer. Callers must
    // test both layers.
    EXPECT_EQ(o.find("none").value(), nullptr);
}

// ---- tagged enums --------------------------------------------------------------------------------

enum class Target { display, region, window };

// Returns the number of the variant as text, so region gives "1", or else the error message. The
// text must be valid JSON in both forms, because the parsed value is used without a check.
std::string read_tag(std::string_view text, bool via_nlohmann = false) {
    Value v = via_nlohmann ? Value::from_nlohmann(nlohmann::json::parse(text)) : *parse(text);
    auto t = v.tag<Target>({{"display", Target::display}, {"region", Target::region}, {"window", Target::window}});
    if (!t) return t.error().message;
    return std::to_string(static_cast<int>(*t));
}

struct TagCase {
    const char* name;
    const char* input;
    // Builds the value through nlohmann instead of parse, and so without positions.
    bool via_nlohmann;
    const char* result;
};

class Tags : public testing::TestWithParam<TagCase> {};

TEST_P(Tags, ReadTheVariant) { EXPECT_EQ(read_tag(GetParam().input, GetParam().via_nlohmann), GetParam().result); }

// A tag is either a string or a map from the variant's name to null; other content in the map is
// refused where it stands. An unknown name is placed at its closing quote, in both forms. A number
// is "expected value" when positions are there and an "invalid type" when they are not, so the two
// sources differ in more than the missing place.
const TagCase kTags[] = {
    {"known", R"("region")", false, "1"},
    {"map_form", R"({"window":null})", false, "2"},
    {"unknown", R"( "foo")", false, "unknown variant `foo`, expected one of `display`, `region`, `window` at line 1 column 6"},
    {"case_matters", R"("Display")", false,
     "unknown variant `Display`, expected one of `display`, `region`, `window` at line 1 column 9"},
    {"number", " 5", false, "expected value at line 1 column 2"},
    {"map_unknown", R"({"foo":null})", false,
     "unknown variant `foo`, expected one of `display`, `region`, `window` at line 1 column 6"},
    {"map_with_content", R"({"region":1})", false, "invalid type: integer `1`, expected unit at line 1 column 11"},
    {"unpositioned_unknown", R"("foo")", true, "unknown variant `foo`, expected one of `display`, `region`, `window`"},
    {"unpositioned_number", "5", true, "invalid type: integer `5`, expected string or map"},
};

INSTANTIATE_TEST_SUITE_P(Json, Tags, testing::ValuesIn(kTags), [](const auto& info) { return std::string(info.param.name); });

TEST(JsonTag, TwoNamesUseOr) {
    // Two names are joined by "or"; the rows above, with three, have "one of".
    auto v = parse(R"("c")");
    EXPECT_EQ(v->tag_index({"linear_attention", "full_attention"}).error().message,
              "unknown variant `c`, expected `linear_attention` or `full_attention` at line 1 column 3");
}

// ---- conversions ---------------------------------------------------------------------------------

TEST(JsonConvert, RoundTripsThroughNlohmann) {
    // The second document holds the largest unsigned and the smallest signed 64-bit integer, which
    // must not pass through a double on the way. Its last string has a pair of escapes that stand
    // for a single character.
    const char* docs[] = {
        R"({"b":[1,-2,3.25,"x/y",true,false,null],"a":{"nested":{"deep":[]}},"e":{}})",
        R"([18446744073709551615,-9223372036854775808,1e-7,"\u00e9\ud83d\ude00"])",
        R"("plain")",
    };
    for (const char* d : docs) {
        auto v = parse(d);
        ASSERT_TRUE(v) << d;
        // ordered_json compares members in order, so this also checks that b, a, e keep their
        // places. The sorted form on the next line could not show that.
        EXPECT_EQ(v->to_ordered(), nlohmann::ordered_json::parse(d)) << d;
        EXPECT_EQ(v->to_nlohmann(), nlohmann::json::parse(d)) << d;
        // Goes through the ordered form because the other would sort the keys. v has positions and
        // the rebuilt value has none, so equality must not depend on them.
        EXPECT_EQ(Value::from_nlohmann(v->to_ordered()), *v) << d;
    }
}

}  // namespace
