// Strict JSON: a position-carrying value tree read on nlohmann's SAX parser, a record reader
// whose error texts are the desktop program's reader texts ("missing field `kind` at line 1
// column 20"), and writers with fixed or sorted key order and explicit slash and number rules.
//
// Reading:
//     auto doc = TRY(quillo::json::parse(text));
//     auto o = TRY(doc.object("struct Foo"));
//     auto a = TRY(o.required<uint32_t>("a"));          // missing -> "missing field `a`"
//     auto b = TRY(o.optional<std::string>("b"));      // absent or null -> nullopt
//     auto c = TRY(o.nullable<double>("c"));           // must be present, null -> nullopt
//     auto k = TRY(o.required("kind", [](const Value& v) { return v.tag<Kind>({{"x", Kind::X}}); }));
//
// User types join by specialising Decode:
//     template <> struct quillo::json::Decode<Foo> {
//         static quillo::Result<Foo> read(const quillo::json::Value& v);
//     };
//
// Every reader error is a quillo::Error whose message is the bare text followed by
// " at line L column C" when the value came from text; JsonError::from() splits it again.
// Values converted from nlohmann::json carry no position and their messages carry no suffix.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/result.h"

namespace quillo::json {

// Line is 1-based; column counts the bytes consumed on that line when the fault was seen.
// line 0 means "no position" (the value was not read from text).
struct Position {
    uint32_t line = 0;
    uint32_t column = 0;
    [[nodiscard]] bool known() const { return line != 0; }
    bool operator==(const Position&) const = default;
};

// A reader fault split into its bare text and its place.
struct JsonError {
    std::string text;  // "missing field `kind`"
    Position position;

    // text + " at line L column C" when the position is known, else text.
    [[nodiscard]] std::string message() const;
    [[nodiscard]] Error error() const { return Error(message()); }
    // Splits a message made by message() (or by any reader call) back into its parts.
    static JsonError from(const Error& e);
    static JsonError from(std::string_view message);
};

enum class Kind : uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

struct ParseOptions {
    // Refuse a key repeated inside any object ("duplicate field `x`" at the repeated key).
    // Off by default: record reads refuse repeats of the fields they read.
    bool refuse_duplicate_keys = false;
    // Nesting of arrays/objects allowed; the 128th opening bracket fails "recursion limit exceeded".
    unsigned max_depth = 127;
    // Off: the tree carries no positions, so record faults read as they do for a value that was
    // already parsed (no " at line L column C"; an array record with extra elements fails
    // "invalid length N, expected fewer elements in array"). Syntax faults keep their place.
    bool positions = true;
};

class Value;
class Record;
struct Member;

// Turns a Value into T; specialise for your own types (see the top of this file).
template <class T, class = void>
struct Decode;

class Value {
public:
    Value() = default;  // null without position

    // ---- building (tests, conversions) ----
    static Value null_value(Position start = {}, Position end = {});
    static Value boolean(bool b);
    static Value unsigned_integer(uint64_t u);
    static Value signed_integer(int64_t i);  // a negative integer; non-negative ones are unsigned
    static Value floating(double d);
    static Value string(std::string s);
    static Value array(std::vector<Value> items);
    static Value object(std::vector<Member> members);

    // ---- inspection ----
    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] bool is_null() const { return kind_ == Kind::null; }
    [[nodiscard]] bool is_bool() const { return kind_ == Kind::boolean; }
    [[nodiscard]] bool is_number() const {
        return kind_ == Kind::unsigned_integer || kind_ == Kind::signed_integer || kind_ == Kind::floating;
    }
    [[nodiscard]] bool is_integer() const { return kind_ == Kind::unsigned_integer || kind_ == Kind::signed_integer; }
    [[nodiscard]] bool is_string() const { return kind_ == Kind::string; }
    [[nodiscard]] bool is_array() const { return kind_ == Kind::array; }
    [[nodiscard]] bool is_object() const { return kind_ == Kind::object; }

    // Unchecked accessors: call only after checking kind().
    [[nodiscard]] bool bool_value() const { return b_; }
    [[nodiscard]] uint64_t unsigned_value() const { return u_; }
    [[nodiscard]] int64_t signed_value() const { return i_; }
    // Any number as double (integers converted).
    [[nodiscard]] double number_value() const;
    [[nodiscard]] const std::string& string_value() const { return text_; }
    // The number as written in the input ("1.50e3"); for built numbers, their shortest text.
    [[nodiscard]] std::string_view raw_number() const { return text_; }
    [[nodiscard]] const std::vector<Value>& elements() const { return items_; }
    // Members in input order, repeated keys kept.
    [[nodiscard]] const std::vector<Member>& members() const { return members_; }
    // The first member with this key, or nullptr (also for non-objects).
    [[nodiscard]] const Value* find(std::string_view key) const;
    [[nodiscard]] size_t size() const;  // elements or members; 0 for scalars

    // Where the value starts (bytes before its first byte) and ends (after its last byte).
    [[nodiscard]] Position start() const { return start_; }
    [[nodiscard]] Position end() const { return end_; }
    [[nodiscard]] bool has_position() const { return start_.known(); }

    // What was found, in the reader's words: `string "abc"`, "integer `5`",
    // "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
    [[nodiscard]] std::string unexpected() const;

    // ---- errors at this value (bare text; position added when known) ----
    // Where a type fault is reported: after a scalar, before the bracket of an array/object.
    [[nodiscard]] Error error(std::string text) const;
    [[nodiscard]] Error error_at_end(std::string text) const;
    [[nodiscard]] Error error_at_start(std::string text) const;
    // At the value's first byte, 1-based (the reader's "peek" position).
    [[nodiscard]] Error error_at_first_byte(std::string text) const;
    // "invalid type: {unexpected()}, expected {expecting}" placed by error().
    [[nodiscard]] Error invalid_type(std::string_view expecting) const;

    // ---- typed reads ----
    template <class T>
    [[nodiscard]] Result<T> as() const { return Decode<T>::read(*this); }

    // A record: the value must be an object; `expecting` names it ("struct Foo").
    [[nodiscard]] Result<Record> object(std::string_view expecting) const;
    // A record that may also come as an array of its fields in declaration order (`fields`).
    // Array form: too few -> "invalid length N, expected {expecting} with K elements" at the end;
    // too many -> "trailing characters" at the first extra element.
    [[nodiscard]] Result<Record> record(std::string_view expecting, std::vector<std::string_view> fields) const;

    // An array of T ("a sequence").
    template <class T>
    [[nodiscard]] Result<std::vector<T>> items() const;
    template <class F>
    [[nodiscard]] auto items(F&& read_one) const
        -> Result<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>>;

    // A string-tagged enum: the string must be one of `names`, else
    // "unknown variant `foo`, expected one of `a`, `b`, `c`" after the string.
    // Returns the index into names. A {"name": null} object is accepted as the unit variant.
    [[nodiscard]] Result<size_t> tag_index(std::span<const std::string_view> names) const;
    [[nodiscard]] Result<size_t> tag_index(std::initializer_list<std::string_view> names) const {
        return tag_index(std::span<const std::string_view>(names.begin(), names.size()));
    }
    template <class E>
    [[nodiscard]] Result<E> tag(std::initializer_list<std::pair<std::string_view, E>> variants) const;

    // ---- conversions ----
    [[nodiscard]] nlohmann::json to_nlohmann() const;          // repeated keys: the last wins
    [[nodiscard]] nlohmann::ordered_json to_ordered() const;   // repeated keys: the first place, last value
    static Value from_nlohmann(const nlohmann::json& j);
    static Value from_nlohmann(const nlohmann::ordered_json& j);

    bool operator==(const Value& o) const;  // same content; positions ignored; -0 == 0 is false

private:
    friend class Parser;
    friend struct ValueAccess;
    Kind kind_ = Kind::null;
    bool b_ = false;
    union {
        uint64_t u_ = 0;
        int64_t i_;
        double d_;
    };
    std::string text_;  // string value, or the number's text
    std::vector<Value> items_;
    std::vector<Member> members_;
    Position start_{}, end_{};
};

struct Member {
    std::string key;
    // After the key's closing quote and the white space that follows it: where the reader
    // reports "duplicate field" and "unknown field".
    Position key_end{};
    Value value;
};

// Parses one JSON text; only JSON white space may follow the value. Syntax faults use the
// reader's texts ("expected `,` or `}` at line 1 column 9", "trailing characters ...").
Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// ---- building blocks for callers that make their own texts ----
// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
std::string one_of(std::span<const std::string_view> names);
// Shortest round-trip text with a decimal point or exponent: 1.0, 1.5, 1e20, 1e-7, -0.0.
std::string format_float(double d);
// The same into out (room for 32 bytes); returns the length written.
size_t format_float_to(double d, char* out);
Error missing_field(std::string_view field, Position at);
Error duplicate_field(std::string_view field, Position at);
Error unknown_field(std::string_view field, std::span<const std::string_view> expected, Position at);
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Position at);
Error invalid_length(size_t length, std::string_view expecting, Position at);
Error positioned(std::string text, Position at);

// A record read. Borrows the Value it was made from: keep that alive.
class Record {
public:
    [[nodiscard]] const Value& node() const { return *node_; }
    [[nodiscard]] bool array_form() const { return node_->is_array(); }

    // The member's value or nullptr when absent; a repeated key fails "duplicate field `k`".
    [[nodiscard]] Result<const Value*> find(std::string_view key) const;
    // The member's value; absent fails "missing field `k`" after the record's closing brace.
    [[nodiscard]] Result<const Value*> value(std::string_view key) const;

    template <class T>
    [[nodiscard]] Result<T> required(std::string_view key) const;
    template <class T>
    [[nodiscard]] Result<std::optional<T>> optional(std::string_view key) const;
    template <class T>
    [[nodiscard]] Result<std::optional<T>> nullable(std::string_view key) const;

    // The same with a reader: read(const Value&) -> Result<X>.
    template <class F>
    [[nodiscard]] auto required(std::string_view key, F&& read) const -> std::invoke_result_t<F, const Value&>;
    template <class F>
    [[nodiscard]] auto optional(std::string_view key, F&& read) const
        -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>>;
    template <class F>
    [[nodiscard]] auto nullable(std::string_view key, F&& read) const
        -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>>;

    // Opt-in strictness: the first key not in `fields` fails
    // "unknown field `z`, expected one of `a`, `b`" (or "there are no fields").
    [[nodiscard]] Status refuse_unknown(std::span<const std::string_view> fields) const;
    [[nodiscard]] Status refuse_unknown(std::initializer_list<std::string_view> fields) const {
        return refuse_unknown(std::span<const std::string_view>(fields.begin(), fields.size()));
    }
    // With the fields given to Value::record().
    [[nodiscard]] Status refuse_unknown() const { return refuse_unknown(fields_); }

    // "missing field `k`" placed after the record's closing brace.
    [[nodiscard]] Error missing(std::string_view key) const;

private:
    friend class Value;
    struct Found {
        const Value* value = nullptr;   // first occurrence (array form: the element)
        const Member* repeat = nullptr;  // a later occurrence of the same key
    };
    [[nodiscard]] Found locate(std::string_view key) const;
    // The first fault in input order: a fault of the first value comes before the repeat.
    template <class R>
    [[nodiscard]] R settle(R r, const Found& f, std::string_view key) const {
        if (r && f.repeat) return std::unexpected(duplicate_field(key, f.repeat->key_end));
        return r;
    }
    Record(const Value* node, std::vector<std::string_view> fields) : node_(node), fields_(std::move(fields)) {}
    const Value* node_;
    std::vector<std::string_view> fields_;
};

// ---------------------------------------------------------------------------------------------
// Writers

enum class NonFinite : uint8_t { refuse, null };

struct WriteOptions {
    bool pretty = false;
    unsigned indent = 2;              // pretty: spaces per level
    bool space_before_colon = false;  // pretty: "key" : value instead of "key": value
    bool sort_keys = false;           // members by key, byte order (ordered_json input)
    bool escape_slash = false;        // "/" written as "\/"
    NonFinite non_finite = NonFinite::refuse;  // refuse: "cannot write a non-finite number"
    bool whole_floats_as_integers = false;     // 2.0 written as 2 (default 2.0)
};

// General writers. Strings must be valid UTF-8 (else an error); non-ASCII is written as is,
// control characters as \b \f \n \r \t or \u00XX.
Result<std::string> write(const nlohmann::ordered_json& j, const WriteOptions& options);
Result<std::string> write(const nlohmann::json& j, const WriteOptions& options);
Result<std::string> write(const Value& v, const WriteOptions& options);

// Presets.
// Compact, members in insertion order (the order a record lists its keys), non-finite as null.
Result<std::string> write_compact(const nlohmann::ordered_json& j, NonFinite nf = NonFinite::null);
// Pretty, two-space indent, `"key": value`, insertion order, non-finite as null.
Result<std::string> write_pretty(const nlohmann::ordered_json& j, NonFinite nf = NonFinite::null);
// Compact, keys sorted, "/" unescaped: the capture program's result and event lines.
Result<std::string> write_sorted_line(const nlohmann::ordered_json& j, NonFinite nf = NonFinite::null);
// Pretty, keys sorted, `"key" : value` with two-space indent, "/" escaped as "\/":
// the capture program's files and request bodies (take manifest, upload bodies).
Result<std::string> write_sorted_pretty(const nlohmann::ordered_json& j, NonFinite nf = NonFinite::refuse);
// Compact, keys sorted, "/" escaped as "\/" (the capture program's compact files).
Result<std::string> write_sorted_compact_escaped(const nlohmann::ordered_json& j, NonFinite nf = NonFinite::refuse);
// The sorted presets for std::map-backed values (already in key order).
Result<std::string> write_sorted_line(const nlohmann::json& j, NonFinite nf = NonFinite::null);
Result<std::string> write_sorted_pretty(const nlohmann::json& j, NonFinite nf = NonFinite::refuse);
Result<std::string> write_sorted_compact_escaped(const nlohmann::json& j, NonFinite nf = NonFinite::refuse);

// ---------------------------------------------------------------------------------------------
// Decoders for standard types. Expected texts: u8..u64, i8..i64, f32, f64, "a boolean",
// "a string", "a sequence", "a map".

namespace detail {
template <class T>
constexpr const char* int_name() {
    if constexpr (std::is_unsigned_v<T>) {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    } else {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    }
}
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, const char* name);
Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, const char* name);
}  // namespace detail

// An integer of type T whose texts name it `name` (for example "usize", which is u64 here).
template <class T>
Result<T> read_integer(const Value& v, const char* name) {
    if constexpr (std::is_unsigned_v<T>) {
        auto r = TRY(detail::read_unsigned(v, std::numeric_limits<T>::max(), name));
        return static_cast<T>(r);
    } else {
        auto r = TRY(detail::read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name));
        return static_cast<T>(r);
    }
}

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Result<T> read(const Value& v) { return read_integer<T>(v, detail::int_name<T>()); }
};

template <>
struct Decode<bool> {
    static Result<bool> read(const Value& v);
};
template <>
struct Decode<double> {
    static Result<double> read(const Value& v);
};
template <>
struct Decode<float> {
    static Result<float> read(const Value& v);
};
template <>
struct Decode<std::string> {
    static Result<std::string> read(const Value& v);
};
template <>
struct Decode<Value> {
    static Result<Value> read(const Value& v) { return v; }
};
template <>
struct Decode<nlohmann::json> {
    static Result<nlohmann::json> read(const Value& v) { return v.to_nlohmann(); }
};
template <class T>
struct Decode<std::optional<T>> {
    static Result<std::optional<T>> read(const Value& v) {
        if (v.is_null()) return std::optional<T>{};
        return std::optional<T>(TRY(Decode<T>::read(v)));
    }
};
template <class T>
struct Decode<std::vector<T>> {
    static Result<std::vector<T>> read(const Value& v) { return v.items<T>(); }
};
// A map with string keys; a repeated key keeps the last value.
template <class T>
struct Decode<std::map<std::string, T>> {
    static Result<std::map<std::string, T>> read(const Value& v) {
        if (!v.is_object()) return std::unexpected(v.invalid_type("a map"));
        std::map<std::string, T> out;
        for (const auto& m : v.members()) out[m.key] = TRY(Decode<T>::read(m.value));
        return out;
    }
};

// ---------------------------------------------------------------------------------------------
// Template bodies

template <class T>
Result<std::vector<T>> Value::items() const {
    return items([](const Value& e) { return Decode<T>::read(e); });
}

template <class F>
auto Value::items(F&& read_one) const
    -> Result<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (!is_array()) return std::unexpected(invalid_type("a sequence"));
    std::vector<T> out;
    out.reserve(items_.size());
    for (const auto& e : items_) out.push_back(TRY(read_one(e)));
    return out;
}

template <class E>
Result<E> Value::tag(std::initializer_list<std::pair<std::string_view, E>> variants) const {
    std::vector<std::string_view> names;
    names.reserve(variants.size());
    for (const auto& [n, _] : variants) names.push_back(n);
    auto i = TRY(tag_index(std::span<const std::string_view>(names)));
    return (variants.begin() + i)->second;
}

template <class T>
Result<T> Record::required(std::string_view key) const {
    return required(key, [](const Value& v) { return Decode<T>::read(v); });
}
template <class T>
Result<std::optional<T>> Record::optional(std::string_view key) const {
    return optional(key, [](const Value& v) { return Decode<T>::read(v); });
}
template <class T>
Result<std::optional<T>> Record::nullable(std::string_view key) const {
    return nullable(key, [](const Value& v) { return Decode<T>::read(v); });
}

template <class F>
auto Record::required(std::string_view key, F&& read) const -> std::invoke_result_t<F, const Value&> {
    Found f = locate(key);
    if (!f.value) return std::unexpected(missing(key));
    return settle(read(*f.value), f, key);
}
template <class F>
auto Record::optional(std::string_view key, F&& read) const
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    using R = Result<std::optional<T>>;
    Found f = locate(key);
    if (!f.value || f.value->is_null()) return settle(R(std::optional<T>{}), f, key);
    auto r = read(*f.value);
    if (!r) return std::unexpected(std::move(r).error());
    return settle(R(std::optional<T>(std::move(*r))), f, key);
}
template <class F>
auto Record::nullable(std::string_view key, F&& read) const
    -> Result<std::optional<typename std::invoke_result_t<F, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    using R = Result<std::optional<T>>;
    Found f = locate(key);
    if (!f.value) return std::unexpected(missing(key));
    if (f.value->is_null()) return settle(R(std::optional<T>{}), f, key);
    auto r = read(*f.value);
    if (!r) return std::unexpected(std::move(r).error());
    return settle(R(std::optional<T>(std::move(*r))), f, key);
}

}  // namespace quillo::json
