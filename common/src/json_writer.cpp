// JSON writers: one serializer over nlohmann's value types with explicit key order, slash
// escaping, layout and number rules, so every file and line comes out byte for byte as intended.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "quillo/common/json.h"

namespace quillo::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i] (a byte >= 0x80), or 0.
size_t utf8_sequence(std::string_view s, size_t i) {
    // Plain char may be signed, so bytes are compared as unsigned.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    size_t n;
    // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would pass U+10FFFF, so
    // none of them is accepted.
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    else return 0;
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the
    // string is refused without reading past it.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (n == 3) {
        if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    } else if (n == 4) {
        if (c == 0xF0 && b(i + 1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
    }
    return n;
}

// Appends to one string while walking the value recursively. Each step returns false on failure,
// which stops the walk, and `run` then returns fault_ instead of the partial text. A writer serves
// one run, because the text is moved out at the end.
template <class J>
class Writer {
public:
    explicit Writer(const WriteOptions& o) : o_(o) {}

    Result<std::string> run(const J& j) {
        if (!value(j, 0)) return std::unexpected(Error(fault_));
        return std::move(out_);
    }

private:
    // Held by reference, so the options must live until `run` returns.
    const WriteOptions& o_;
    std::string out_;
    const char* fault_ = "";
    std::vector<std::vector<std::pair<const std::string*, const J*>>> scratch_;  // sorted keys, one list per depth

    bool fail(const char* text) {
        fault_ = text;
        return false;
    }

    void newline(unsigned level) {
        out_ += '\n';
        out_.append(static_cast<size_t>(level) * o_.indent, ' ');
    }

    // Bytes that need no escape only advance i and are copied in blocks. For a, newline, b the
    // escape at i = 1 copies "a" and writes \n, run becomes 2, and the last append copies "b".
    bool string(std::string_view s) {
        out_ += '"';
        size_t run = 0;  // start of the bytes not yet copied
        for (size_t i = 0; i < s.size();) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                size_t n = utf8_sequence(s, i);
                if (n == 0) return fail("cannot write a string that is not valid UTF-8");
                i += n;
                continue;
            }
            if (c >= 0x20 && c != '"' && c != '\\' && !(c == '/' && o_.escape_slash)) {
                ++i;
                continue;
            }
            out_.append(s.data() + run, i - run);
            switch (c) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '/': out_ += "\\/"; break;
                case '\b': out_ += "\\b"; break;
                case '\f': out_ += "\\f"; break;
                case '\n': out_ += "\\n"; break;
                case '\r': out_ += "\\r"; break;
                case '\t': out_ += "\\t"; break;
                default:
                    out_ += "\\u00";
                    out_ += kHex[c >> 4];
                    out_ += kHex[c & 0xF];
            }
            run = ++i;
        }
        out_.append(s.data() + run, s.size() - run);
        out_ += '"';
        return true;
    }

    bool floating(double d) {
        if (!std::isfinite(d)) {
            // JSON has no spelling for NaN or infinity, so the options choose between null and
            // failure.
            if (o_.non_finite == NonFinite::null) {
                out_ += "null";
                return true;
            }
            return fail("cannot write a non-finite number");
        }
        char buf[32];
        size_t n = format_float_to(d, buf);
        // Drops the ".0" that format_float_to gives whole numbers: 3.0 becomes 3, while 2.5 and
        // 1e20 stay as they are.
        if (o_.whole_floats_as_integers && n > 2 && buf[n - 2] == '.' && buf[n - 1] == '0') n -= 2;
        out_.append(buf, n);
        return true;
    }

    template <class N>
    void integer(N n) {
        // The longest 64-bit integer takes 20 characters, so the buffer always suffices.
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, r.ptr);
    }

    // `level` is the depth of the value itself: its children are indented at level + 1 and its
    // closing bracket at level.
    bool value(const J& j, unsigned level) {
        using T = nlohmann::json::value_t;
        switch (j.type()) {
            case T::null:
            case T::discarded: out_ += "null"; return true;
            case T::boolean: out_ += j.template get<bool>() ? "true" : "false"; return true;
            case T::number_unsigned: integer(j.template get<uint64_t>()); return true;
            case T::number_integer: integer(j.template get<int64_t>()); return true;
            case T::number_float: return floating(j.template get<double>());
            case T::string: return string(j.template get_ref<const std::string&>());
            case T::binary: return fail("cannot write binary data");
            case T::array: {
                // Empty containers stay on one line in the pretty layout too.
                if (j.empty()) {
                    out_ += "[]";
                    return true;
                }
                out_ += '[';
                bool first = true;
                for (const auto& e : j) {
                    if (!first) out_ += ',';
                    first = false;
                    if (o_.pretty) newline(level + 1);
                    if (!value(e, level + 1)) return false;
                }
                if (o_.pretty) newline(level);
                out_ += ']';
                return true;
            }
            case T::object: {
                if (j.empty()) {
                    out_ += "{}";
                    return true;
                }
                out_ += '{';
                bool first = true;
                // Used by both loops below, so sorted and unsorted members get the same
                // separators. A key passes through `string` and can fail on invalid UTF-8 just as
                // a value can.
                auto member = [&](const std::string& key, const J& v) {
                    if (!first) out_ += ',';
                    first = false;
                    if (o_.pretty) newline(level + 1);
                    if (!string(key)) return false;
                    if (o_.pretty) out_ += o_.space_before_colon ? " : " : ": ";
                    else out_ += ':';
                    return value(v, level + 1);
                };
                // std::map-backed values are sorted already.
                if (o_.sort_keys && !std::is_same_v<J, nlohmann::json>) {
                    if (scratch_.size() <= level) scratch_.resize(level + 1);
                    // A list per depth keeps a nested object from overwriting the order its parent
                    // is still walking, and lets siblings reuse the memory.
                    auto& order = scratch_[level];
                    order.clear();
                    for (auto it = j.begin(); it != j.end(); ++it) order.emplace_back(&it.key(), &it.value());
                    // Strings compare by unsigned bytes, the same order that nlohmann::json keeps.
                    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
                    // The loop takes its iterators once. A nested object may grow scratch_ and
                    // move the lists, which leaves `order` dangling, while the moved list keeps
                    // the buffer the iterators point into. Nothing may use `order` once the first
                    // member is being written.
                    for (const auto& [key, v] : order)
                        if (!member(*key, *v)) return false;
                } else {
                    for (auto it = j.begin(); it != j.end(); ++it)
                        if (!member(it.key(), it.value())) return false;
                }
                if (o_.pretty) newline(level);
                out_ += '}';
                return true;
            }
        }
        return fail("cannot write this value");
    }
};

}  // namespace

Result<std::string> write(const nlohmann::ordered_json& j, const WriteOptions& options) {
    return Writer<nlohmann::ordered_json>(options).run(j);
}
Result<std::string> write(const nlohmann::json& j, const WriteOptions& options) {
    return Writer<nlohmann::json>(options).run(j);
}
// Goes through to_ordered, so member order is kept but a repeated key is written once, with its
// last value.
Result<std::string> write(const Value& v, const WriteOptions& options) { return write(v.to_ordered(), options); }

Result<std::string> write_compact(const nlohmann::ordered_json& j, NonFinite nf) {
    return write(j, WriteOptions{.non_finite = nf});
}
Result<std::string> write_pretty(const nlohmann::ordered_json& j, NonFinite nf) {
    return write(j, WriteOptions{.pretty = true, .non_finite = nf});
}
// Sorts at every depth and leaves slashes alone; write_sorted_compact_escaped differs only in
// escaping them.
Result<std::string> write_sorted_line(const nlohmann::ordered_json& j, NonFinite nf) {
    return write(j, WriteOptions{.sort_keys = true, .non_finite = nf});
}
// A member a/b with the value 1 comes out as "a\/b" : 1 on a line of its own.
Result<std::string> write_sorted_pretty(const nlohmann::ordered_json& j, NonFinite nf) {
    return write(j, WriteOptions{.pretty = true, .space_before_colon = true, .sort_keys = true, .escape_slash = true,
                                 .non_finite = nf});
}
Result<std::string> write_sorted_compact_escaped(const nlohmann::ordered_json& j, NonFinite nf) {
    return write(j, WriteOptions{.sort_keys = true, .escape_slash = true, .non_finite = nf});
}

// The keys of this type are sorted already, so sort_keys changes nothing here.
Result<std::string> write_sorted_line(const nlohmann::json& j, NonFinite nf) {
    return write(j, WriteOptions{.sort_keys = true, .non_finite = nf});
}
Result<std::string> write_sorted_pretty(const nlohmann::json& j, NonFinite nf) {
    return write(j, WriteOptions{.pretty = true, .space_before_colon = true, .sort_keys = true, .escape_slash = true,
                                 .non_finite = nf});
}
Result<std::string> write_sorted_compact_escaped(const nlohmann::json& j, NonFinite nf) {
    return write(j, WriteOptions{.sort_keys = true, .escape_slash = true, .non_finite = nf});
}

}  // namespace quillo::json
