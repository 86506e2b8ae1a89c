// The value tree, its reader texts, record reads and conversions to and from nlohmann::json.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "quillo/common/json.h"

namespace quillo::json {

// ---- errors -----------------------------------------------------------------------------------

std::string JsonError::message() const {
    // The suffix written here is the one that `from` splits off again, so the two wordings have to
    // change together.
    if (!position.known()) return text;
    return fmt::format("{} at line {} column {}", text, position.line, position.column);
}

JsonError JsonError::from(const Error& e) { return from(std::string_view(e.message)); }

JsonError JsonError::from(std::string_view m) {
    // Split " at line L column C" off the end, if the message ends that way.
    static constexpr std::string_view at = " at line ";
    // The last occurrence is taken, so an earlier " at line " inside the text itself stays part of
    // the text.
    size_t p = m.rfind(at);
    if (p != std::string_view::npos) {
        std::string_view rest = m.substr(p + at.size());
        uint32_t line = 0, column = 0;
        auto [q, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
        static constexpr std::string_view col = " column ";
        std::string_view after(q, rest.data() + rest.size() - q);
        if (ec == std::errc() && line > 0 && after.starts_with(col)) {
            after.remove_prefix(col.size());
            auto [r, ec2] = std::from_chars(after.data(), after.data() + after.size(), column);
            // The column digits have to run to the very end of the message. With "column 7 of x"
            // the check fails and nothing is split off.
            if (ec2 == std::errc() && r == after.data() + after.size() && !after.empty())
                return JsonError{std::string(m.substr(0, p)), Position{line, column}};
        }
    }
    return JsonError{std::string(m), {}};
}

Error positioned(std::string text, Position at) { return JsonError{std::move(text), at}.error(); }

// Words a list of choices by its size: `a`, then `a` or `b`, then one of `a`, `b`, `c`. An empty
// list gives an empty string, so the callers that write "expected ..." test for that case first.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0: return "";
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (size_t i = 0; i < names.size(); ++i) {
                if (i) out += ", ";
                out += '`';
                out += names[i];
                out += '`';
            }
            return out;
        }
    }
}

Error missing_field(std::string_view field, Position at) { return positioned(fmt::format("missing field `{}`", field), at); }
Error duplicate_field(std::string_view field, Position at) {
    return positioned(fmt::format("duplicate field `{}`", field), at);
}
Error unknown_field(std::string_view field, std::span<const std::string_view> expected, Position at) {
    if (expected.empty()) return positioned(fmt::format("unknown field `{}`, there are no fields", field), at);
    return positioned(fmt::format("unknown field `{}`, expected {}", field, one_of(expected)), at);
}
Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected, Position at) {
    if (expected.empty()) return positioned(fmt::format("unknown variant `{}`, there are no variants", variant), at);
    return positioned(fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected)), at);
}
Error invalid_length(size_t length, std::string_view expecting, Position at) {
    return positioned(fmt::format("invalid length {}, expected {}", length, expecting), at);
}

// ---- number text ------------------------------------------------------------------------------

size_t format_float_to(double d, char* out) {
    // Text goes to `out` without a terminator and the length is returned. The longest results,
    // such as -2.2250738585072014e-308, take 24 bytes, so the caller's buffer must hold at least
    // that many.
    auto put = [&](std::string_view t) {
        std::memcpy(out, t.data(), t.size());
        return t.size();
    };
    // NaN and infinity have to leave before the digit loop below, which runs until it meets an 'e'
    // that their text does not contain.
    if (std::isnan(d)) return put("NaN");
    if (std::isinf(d)) return put(d < 0 ? "-inf" : "inf");
    if (d == 0) return put(std::signbit(d) ? "-0.0" : "0.0");
    // Shortest round-trip digits and decimal exponent, then laid out positionally for
    // exponents in [-5, 16) and in scientific form ("1e20", "1.5e-7") outside.
    char sci[40];
    const char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
    const char* p = sci;
    char* o = out;
    if (*p == '-') *o++ = *p++;
    // A shortest round-trip double has at most 17 significant digits, so the array cannot
    // overflow.
    char digits[24];
    int length = 0;
    while (*p != 'e') {
        if (*p != '.') digits[length++] = *p;
        ++p;
    }
    ++p;
    // std::from_chars accepts a minus sign but not a plus sign, so the plus is skipped by hand.
    if (*p == '+') ++p;
    int exp10 = 0;
    std::from_chars(p, end, exp10);
    // For 1234.5 the scientific text is 1.2345e+03, so the digits are 12345, length is 5, exp10 is
    // 3, kk is 4 and k is -1.
    const int kk = exp10 + 1;   // the value lies in [10^(kk-1), 10^kk)
    const int k = kk - length;  // value = digits * 10^k
    auto copy = [&](int from, int to) {
        for (int i = from; i < to; ++i) *o++ = digits[i];
    };
    // Whole numbers: 1500 has the digits 15, kk 4 and k 2, so two zeros are added and the result
    // is 1500.0. The trailing ".0" keeps the text recognizable as a float rather than an integer.
    if (k >= 0 && kk <= 16) {
        copy(0, length);
        for (int i = 0; i < k; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: with kk 4, 12345 splits into 1234 and 5.
        copy(0, kk);
        *o++ = '.';
        copy(kk, length);
    } else if (kk > -5 && kk <= 0) {
        *o++ = '0';
        *o++ = '.';
        // Small values get their zeros after the point: 0.00015 has the digits 15 and kk -3, so
        // three zeros come before 15.
        for (int i = 0; i < -kk; ++i) *o++ = '0';
        copy(0, length);
    } else {
        *o++ = digits[0];
        // A single digit gets no point, which gives 1e20 and not 1.e20.
        if (length > 1) {
            *o++ = '.';
            copy(1, length);
        }
        *o++ = 'e';
        // kk - 1 is exp10 again, now written without a plus sign or zero padding.
        o = std::to_chars(o, o + 8, kk - 1).ptr;
    }
    return static_cast<size_t>(o - out);
}

std::string format_float(double d) {
    char buf[32];
    return std::string(buf, format_float_to(d, buf));
}

namespace {

// A string shown the way the reader's texts quote it: "a\"b\n".
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8
    // text passes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

}  // namespace

// ---- values -----------------------------------------------------------------------------------

Value Value::null_value(Position start, Position end) {
    // Sets only the positions and relies on a default-constructed Value being null.
    Value v;
    v.start_ = start;
    v.end_ = end;
    return v;
}
// This and the builders below leave the positions at their defaults, as the values do not come
// from a parsed text.
Value Value::boolean(bool b) {
    Value v;
    v.kind_ = Kind::boolean;
    v.b_ = b;
    return v;
}
Value Value::unsigned_integer(uint64_t u) {
    Value v;
    v.kind_ = Kind::unsigned_integer;
    v.u_ = u;
    v.text_ = std::to_string(u);
    return v;
}
// Numbers from zero up are stored as unsigned, so that an integer has one kind however it was
// built. Equality compares kinds first and would otherwise tell a signed 5 from an unsigned 5.
Value Value::signed_integer(int64_t i) {
    if (i >= 0) return unsigned_integer(static_cast<uint64_t>(i));
    Value v;
    v.kind_ = Kind::signed_integer;
    v.i_ = i;
    v.text_ = std::to_string(i);
    return v;
}
Value Value::floating(double d) {
    Value v;
    v.kind_ = Kind::floating;
    v.d_ = d;
    v.text_ = format_float(d);
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind_ = Kind::string;
    v.text_ = std::move(s);
    return v;
}
Value Value::array(std::vector<Value> items) {
    Value v;
    v.kind_ = Kind::array;
    v.items_ = std::move(items);
    return v;
}
Value Value::object(std::vector<Member> members) {
    Value v;
    v.kind_ = Kind::object;
    v.members_ = std::move(members);
    return v;
}

// Integers beyond 2^53 may be rounded here. Anything that is not a number gives 0, so callers that
// must tell the difference check the kind first, as the Decode readers do.
double Value::number_value() const {
    switch (kind_) {
        case Kind::unsigned_integer: return static_cast<double>(u_);
        case Kind::signed_integer: return static_cast<double>(i_);
        case Kind::floating: return d_;
        default: return 0;
    }
}

// Members are kept as a list that may repeat a key. The first match wins here, whereas
// Record::find reports a repeat as an error.
const Value* Value::find(std::string_view key) const {
    for (const auto& m : members_)
        if (m.key == key) return &m.value;
    return nullptr;
}

// Counts elements or members only; a string gives 0, not its length.
size_t Value::size() const {
    if (kind_ == Kind::array) return items_.size();
    if (kind_ == Kind::object) return members_.size();
    return 0;
}

// Supplies the "found" half of the error texts, as in: invalid type: integer `5`, expected a
// string.
std::string Value::unexpected() const {
    switch (kind_) {
        case Kind::null: return "null";
        case Kind::boolean: return b_ ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer: return fmt::format("integer `{}`", u_);
        case Kind::signed_integer: return fmt::format("integer `{}`", i_);
        case Kind::floating: return fmt::format("floating point `{}`", format_float(d_));
        case Kind::string: return "string " + debug_quoted(text_);
        case Kind::array: return "sequence";
        case Kind::object: return "map";
    }
    return "null";
}

// A container is reported where it starts and a scalar where it ends.
Error Value::error(std::string text) const {
    return (is_array() || is_object()) ? error_at_start(std::move(text)) : error_at_end(std::move(text));
}
Error Value::error_at_end(std::string text) const { return positioned(std::move(text), end_); }
Error Value::error_at_start(std::string text) const { return positioned(std::move(text), start_); }
// Points one column past start_. An unknown position is left untouched so that it stays unknown.
Error Value::error_at_first_byte(std::string text) const {
    Position p = start_;
    if (p.known()) ++p.column;
    return positioned(std::move(text), p);
}
Error Value::invalid_type(std::string_view expecting) const {
    return error(fmt::format("invalid type: {}, expected {}", unexpected(), expecting));
}

// Positions and the stored text of numbers do not count. Kinds must match, so the integer 1
// differs from the float 1.0, and objects are equal only with the same members in the same order.
bool Value::operator==(const Value& o) const {
    if (kind_ != o.kind_) return false;
    switch (kind_) {
        case Kind::null: return true;
        case Kind::boolean: return b_ == o.b_;
        case Kind::unsigned_integer: return u_ == o.u_;
        case Kind::signed_integer: return i_ == o.i_;
        case Kind::floating:
            // Stricter than == on zeros, since 0.0 and -0.0 differ, and looser on NaN, which
            // equals NaN here.
            return (d_ == o.d_ && std::signbit(d_) == std::signbit(o.d_)) || (std::isnan(d_) && std::isnan(o.d_));
        case Kind::string: return text_ == o.text_;
        case Kind::array: return items_ == o.items_;
        case Kind::object:
            if (members_.size() != o.members_.size()) return false;
            for (size_t i = 0; i < members_.size(); ++i)
                if (members_[i].key != o.members_[i].key || !(members_[i].value == o.members_[i].value)) return false;
            return true;
    }
    return false;
}

// ---- typed reads ------------------------------------------------------------------------------

namespace detail {

// An integer out of range is an "invalid value", any other kind an "invalid type". With max 255
// and the name u8, 300 gives: invalid value: integer `300`, expected u8. A float is refused even
// when it is whole, such as 3.0.
Result<uint64_t> read_unsigned(const Value& v, uint64_t max, const char* name) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            if (v.unsigned_value() <= max) return v.unsigned_value();
            // A value that is too large shares the error of the negative numbers below.
            [[fallthrough]];
        case Kind::signed_integer:
            return std::unexpected(v.error(fmt::format("invalid value: {}, expected {}", v.unexpected(), name)));
        default: return std::unexpected(v.invalid_type(name));
    }
}

// Expects max to be zero or more, because it is cast to unsigned for the comparison.
Result<int64_t> read_signed(const Value& v, int64_t min, int64_t max, const char* name) {
    switch (v.kind()) {
        case Kind::unsigned_integer:
            // The bound is tested before the cast, so a value above the int64_t range is refused
            // instead of turning negative.
            if (v.unsigned_value() <= static_cast<uint64_t>(max)) return static_cast<int64_t>(v.unsigned_value());
            break;
        case Kind::signed_integer:
            // Value::signed_integer keeps only negative numbers under this kind, so the lower
            // bound is the only one to test.
            if (v.signed_value() >= min) return v.signed_value();
            break;
        default: return std::unexpected(v.invalid_type(name));
    }
    return std::unexpected(v.error(fmt::format("invalid value: {}, expected {}", v.unexpected(), name)));
}

}  // namespace detail

Result<bool> Decode<bool>::read(const Value& v) {
    if (!v.is_bool()) return std::unexpected(v.invalid_type("a boolean"));
    return v.bool_value();
}
// Integers are accepted too and converted, so 3 reads as 3.0.
Result<double> Decode<double>::read(const Value& v) {
    if (!v.is_number()) return std::unexpected(v.invalid_type("f64"));
    return v.number_value();
}
Result<float> Decode<float>::read(const Value& v) {
    if (!v.is_number()) return std::unexpected(v.invalid_type("f32"));
    return static_cast<float>(v.number_value());
}
Result<std::string> Decode<std::string>::read(const Value& v) {
    if (!v.is_string()) return std::unexpected(v.invalid_type("a string"));
    return v.string_value();
}

// Unlike `record`, this refuses the array form. The Record holds a pointer to this value, which
// must outlive it.
Result<Record> Value::object(std::string_view expecting) const {
    if (!is_object()) return std::unexpected(invalid_type(expecting));
    return Record(this, {});
}

// Accepts an object, or an array whose elements stand for the fields in the order given. An
// array's length is checked here, but an object's members are not: absent, repeated or unknown
// keys come to light through the Record's own methods. The names are views, so their text must
// outlive the Record.
Result<Record> Value::record(std::string_view expecting, std::vector<std::string_view> fields) const {
    if (is_object()) return Record(this, std::move(fields));
    if (!is_array()) return std::unexpected(invalid_type(expecting));
    const size_t n = fields.size();
    if (items_.size() < n)
        return std::unexpected(error_at_end(fmt::format("invalid length {}, expected {} with {} element{}",
                                                        items_.size(), expecting, n, n == 1 ? "" : "s")));
    // With too many elements, a parsed value puts the error on the first surplus one, items_[n]. A
    // value without positions can only state the length.
    if (items_.size() > n) {
        if (has_position()) return std::unexpected(items_[n].error_at_first_byte("trailing characters"));
        return std::unexpected(Error(fmt::format("invalid length {}, expected fewer elements in array", items_.size())));
    }
    return Record(this, std::move(fields));
}

// Returns the index of the chosen name within `names`, from either a plain string or a map with
// that name as its one key.
Result<size_t> Value::tag_index(std::span<const std::string_view> names) const {
    auto index_of = [&](std::string_view s) -> std::optional<size_t> {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == s) return i;
        return std::nullopt;
    };
    if (is_string()) {
        if (auto i = index_of(text_)) return *i;
        return std::unexpected(unknown_variant(text_, names, end_));
    }
    if (is_object()) {
        // {"variant": null}: the map form of a unit variant.
        if (members_.empty() || (!has_position() && members_.size() != 1)) {
            if (has_position()) return std::unexpected(error_at_end("expected value"));
            return std::unexpected(Error("invalid value: map, expected map with a single key"));
        }
        // A parsed map may still have several members here. Its first key and value are judged
        // first and the surplus last, so {"x": 1, "y": null} with x known reports the 1, not the
        // extra member.
        const Member& m = members_.front();
        auto i = index_of(m.key);
        if (!i) return std::unexpected(unknown_variant(m.key, names, m.key_end));
        if (!m.value.is_null()) return std::unexpected(m.value.invalid_type("unit"));
        if (members_.size() > 1) return std::unexpected(m.value.error_at_end("expected value"));
        return *i;
    }
    // Other kinds have no variant form. The wording depends on whether there is a place in a text
    // to point at.
    if (has_position()) return std::unexpected(error_at_first_byte("expected value"));
    return std::unexpected(invalid_type("string or map"));
}

// ---- records ----------------------------------------------------------------------------------

Record::Found Record::locate(std::string_view key) const {
    // Finds a field in either form; `value` stays null if it is absent. For an array, the index of
    // the name in fields_ is the index of the element.
    Found f;
    if (node_->is_array()) {
        for (size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i] == key) {
                if (i < node_->elements().size()) f.value = &node_->elements()[i];
                break;
            }
        return f;
    }
    // The scan goes on after the first match to catch a repeated key, and stops at the second.
    for (const auto& m : node_->members()) {
        if (m.key != key) continue;
        if (!f.value) {
            f.value = &m.value;
        } else {
            f.repeat = &m;
            break;
        }
    }
    return f;
}

// There is no key to point at, so the error is placed at the end of the record.
Error Record::missing(std::string_view key) const { return missing_field(key, node_->end()); }

// Absence is not an error here: it gives a null pointer, and only a repeated key fails.
Result<const Value*> Record::find(std::string_view key) const {
    Found f = locate(key);
    if (f.repeat) return std::unexpected(duplicate_field(key, f.repeat->key_end));
    return f.value;
}

// Turns absence into an error. A member that is present with the value null is returned as found.
Result<const Value*> Record::value(std::string_view key) const {
    const Value* v = TRY(find(key));
    if (!v) return std::unexpected(missing(key));
    return v;
}

// Reports the first unknown key in member order. An array has no keys to check, and its length was
// settled in `record`.
Status Record::refuse_unknown(std::span<const std::string_view> fields) const {
    if (node_->is_array()) return {};
    for (const auto& m : node_->members())
        if (std::find(fields.begin(), fields.end(), m.key) == fields.end())
            return std::unexpected(unknown_field(m.key, fields, m.key_end));
    return {};
}

// ---- conversions ------------------------------------------------------------------------------

namespace {

// Shared by both nlohmann types. Floats are passed on by value, not by their stored text.
template <class J>
J to_json(const Value& v) {
    switch (v.kind()) {
        case Kind::null: return J(nullptr);
        case Kind::boolean: return J(v.bool_value());
        case Kind::unsigned_integer: return J(v.unsigned_value());
        case Kind::signed_integer: return J(v.signed_value());
        case Kind::floating: return J(v.number_value());
        case Kind::string: return J(v.string_value());
        case Kind::array: {
            J out = J::array();
            for (const auto& e : v.elements()) out.push_back(to_json<J>(e));
            return out;
        }
        case Kind::object: {
            J out = J::object();
            // Assignment through the key lets the last of several equal keys win: members a=1,
            // b=2, a=3 end as a=3, b=2. Value::find would return the 1.
            for (const auto& m : v.members()) out[m.key] = to_json<J>(m.value);
            return out;
        }
    }
    return J();
}

// The result has no positions, so later errors on it carry no line or column.
template <class J>
Value from_json(const J& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: return Value();
        case nlohmann::json::value_t::boolean: return Value::boolean(j.template get<bool>());
        case nlohmann::json::value_t::number_unsigned: return Value::unsigned_integer(j.template get<uint64_t>());
        // Going through signed_integer turns a non-negative number of this type into the unsigned
        // kind.
        case nlohmann::json::value_t::number_integer: return Value::signed_integer(j.template get<int64_t>());
        case nlohmann::json::value_t::number_float: return Value::floating(j.template get<double>());
        case nlohmann::json::value_t::string: return Value::string(j.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            std::vector<Value> items;
            items.reserve(j.size());
            for (const auto& e : j) items.push_back(from_json(e));
            return Value::array(std::move(items));
        }
        case nlohmann::json::value_t::object: {
            std::vector<Member> members;
            members.reserve(j.size());
            // The empty braces leave the key's position unset.
            for (auto it = j.begin(); it != j.end(); ++it) members.push_back(Member{it.key(), {}, from_json(it.value())});
            return Value::object(std::move(members));
        }
        // Binary data becomes an array of numbers from 0 to 255, so converting back gives an array
        // and not binary.
        case nlohmann::json::value_t::binary: {
            std::vector<Value> items;
            for (auto b : j.get_binary()) items.push_back(Value::unsigned_integer(b));
            return Value::array(std::move(items));
        }
    }
    return Value();
}

}  // namespace

// nlohmann::json sorts its keys, so the member order is lost here; to_ordered keeps it.
nlohmann::json Value::to_nlohmann() const { return to_json<nlohmann::json>(*this); }
nlohmann::ordered_json Value::to_ordered() const { return to_json<nlohmann::ordered_json>(*this); }
Value Value::from_nlohmann(const nlohmann::json& j) { return from_json(j); }
Value Value::from_nlohmann(const nlohmann::ordered_json& j) { return from_json(j); }

}  // namespace quillo::json
