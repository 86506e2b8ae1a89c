// The strict reader: nlohmann's SAX parser builds our position-carrying tree; when it refuses
// the text, a small scanner walks the text the way the desktop program's reader does, so the
// fault is named and placed with that reader's words ("expected `,` or `}` at line 1 column 9").
#include <cmath>
#include <cstring>
#include <iterator>
#include <unordered_set>

#include "quillo/common/json.h"

namespace quillo::json {

namespace {

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Line/column of byte offsets, for offsets that mostly grow.
class LineIndex {
public:
    explicit LineIndex(std::string_view s) : s_(s) {}
    // Column = bytes between the start of the offset's line and the offset.
    Position at(size_t off) {
        // The scan only moves forward, so an earlier offset starts again from the top. Growing
        // offsets cost one pass over the text in total, while jumping back and forth would rescan
        // it.
        if (off < off_) off_ = 0, line_ = 1, line_start_ = 0;
        while (off_ < off) {
            const void* nl = std::memchr(s_.data() + off_, '\n', off - off_);
            if (!nl) {
                off_ = off;
                break;
            }
            off_ = static_cast<size_t>(static_cast<const char*>(nl) - s_.data()) + 1;
            ++line_;
            line_start_ = off_;
        }
        return Position{line_, static_cast<uint32_t>(off - line_start_)};
    }

private:
    std::string_view s_;
    // Between calls line_ and line_start_ describe the line that holds off_, and the text before
    // off_ has been searched for newlines.
    size_t off_ = 0;
    uint32_t line_ = 1;
    size_t line_start_ = 0;
};

// ---- the fault scanner ------------------------------------------------------------------------
// Runs only on text the fast parser refused. It checks syntax alone and stops at the first fault,
// reporting it where the desktop program's reader does: "error" places are the bytes consumed,
// "peek" places the 1-based column of the byte looked at.

struct Fault {
    const char* text;
    size_t offset;  // position_of_index(offset)
};

class Scanner {
public:
    // The extra one lets value() test for zero after decrementing: with max_depth 2 the counter
    // starts at 3, two nested containers bring it to 1, and the third reaches 0 and is refused.
    Scanner(std::string_view s, unsigned max_depth) : s_(s), depth_(max_depth + 1) {}

    // Returns the first fault, or nothing if the text is one value with optional whitespace around
    // it.
    std::optional<Fault> run() {
        if (!value()) return fault_;
        if (auto c = skip_ws()) return peek_fault("trailing characters");
        return std::nullopt;
    }

private:
    std::string_view s_;
    size_t i_ = 0;
    unsigned depth_;
    std::optional<Fault> fault_;

    // Bytes are returned as 0 to 255, so -1 for the end of the text cannot be mistaken for one.
    int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
    std::optional<unsigned char> skip_ws() {
        while (i_ < s_.size() && is_ws(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ < s_.size()) return static_cast<unsigned char>(s_[i_]);
        return std::nullopt;
    }
    // For faults in bytes already consumed: the offset is i_ itself. It returns false so that
    // callers can record the fault and leave in one statement.
    bool fail(const char* text) {
        fault_ = Fault{text, i_};
        return false;
    }
    // For faults in a byte that was looked at but not consumed: one is added to reach its 1-based
    // column. In `[1 2]` the 2 is at index 3 and is reported at offset 4. At the end of the text
    // the offset stays at the size.
    bool fail_peek(const char* text) {
        fault_ = Fault{text, std::min(s_.size(), i_ + 1)};
        return false;
    }
    std::optional<Fault> peek_fault(const char* text) {
        fail_peek(text);
        return fault_;
    }

    // Picks the rule from the first byte. For literals, numbers with a sign and strings that byte
    // is consumed here, so ident() receives just the remaining letters and string() starts behind
    // the quote.
    bool value() {
        auto c = skip_ws();
        if (!c) return fail_peek("EOF while parsing a value");
        switch (*c) {
            case 'n': ++i_; return ident("ull");
            case 't': ++i_; return ident("rue");
            case 'f': ++i_; return ident("alse");
            case '-': ++i_; return number();
            case '"': ++i_; return string();
            case '[':
            case '{': {
                // Tested before the bracket is consumed, so the fault points at the bracket that
                // goes too deep. The limit also bounds the recursion through array() and object().
                if (--depth_ == 0) return fail_peek("recursion limit exceeded");
                ++i_;
                bool ok = *c == '[' ? array() : object();
                ++depth_;
                return ok;
            }
            default:
                if (*c >= '0' && *c <= '9') return number();
                return fail_peek("expected value");
        }
    }

    bool ident(const char* rest) {
        for (const char* p = rest; *p; ++p) {
            if (i_ >= s_.size()) return fail("EOF while parsing a value");
            // The wrong byte is consumed before it is judged, so "nulx" is reported at offset 4,
            // whereas "nul" runs out of text at offset 3.
            if (s_[i_++] != *p) return fail("expected ident");
        }
        return true;
    }

    bool digit_next() const { return peek() >= '0' && peek() <= '9'; }

    bool number() {
        // value() has already consumed a minus sign, so the start steps back over it and the range
        // check below sees the whole number.
        const size_t start = (i_ > 0 && s_[i_ - 1] == '-') ? i_ - 1 : i_;
        if (i_ >= s_.size()) return fail("EOF while parsing a value");
        const char first = s_[i_++];
        if (first == '0') {
            // A leading zero must stand alone: in "01" the 1 is looked at but not consumed, and
            // the fault is placed at offset 2.
            if (digit_next()) return fail_peek("invalid number");
        } else if (first >= '1' && first <= '9') {
            while (digit_next()) ++i_;
        } else {
            return fail("invalid number");
        }
        if (peek() == '.') {
            ++i_;
            if (!digit_next()) return fail_peek(i_ < s_.size() ? "invalid number" : "EOF while parsing a value");
            while (digit_next()) ++i_;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++i_;
            if (peek() == '+' || peek() == '-') ++i_;
            if (i_ >= s_.size()) return fail("EOF while parsing a value");
            if (!(s_[i_] >= '0' && s_[i_] <= '9')) {
                // Here the offending byte is consumed before failing, unlike after the decimal
                // point, where it is only looked at. For a byte on the same line both ways give
                // the same offset.
                ++i_;
                return fail("invalid number");
            }
            while (digit_next()) ++i_;
        }
        std::string text(s_.substr(start, i_ - start));
        // The syntax can be right and the value still too large: 1e400 converts to infinity and is
        // refused, while 1e-400 becomes zero or nearly so and passes.
        if (std::isinf(std::strtod(text.c_str(), nullptr))) return fail("number out of range");
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Four hex digits; consumes them before judging, as the desktop reader does.
    std::optional<unsigned> hex4() {
        // With fewer than four bytes left the rest of the text counts as consumed, so the fault
        // lies at the very end, even if a closing quote is among those bytes.
        if (s_.size() - i_ < 4) {
            i_ = s_.size();
            fail("EOF while parsing a string");
            return std::nullopt;
        }
        unsigned n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            int h = hex(s_[i_ + k]);
            if (h < 0) ok = false;
            // "00e9" builds up as 0, 0, 14 and then 14 * 16 + 9 = 233. A bad digit counts as 0
            // just to finish the loop, since ok then discards the result.
            n = n * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
        }
        i_ += 4;
        if (!ok) {
            fail("invalid escape");
            return std::nullopt;
        }
        return n;
    }

    bool unicode_escape() {
        auto n = hex4();
        if (!n) return false;
        if (*n >= 0xDC00 && *n <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (*n < 0xD800 || *n > 0xDBFF) return true;
        for (char want : {'\\', 'u'}) {
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            if (s_[i_++] != want) return fail("unexpected end of hex escape");
        }
        auto n2 = hex4();
        if (!n2) return false;
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
        return true;
    }

    static bool valid_utf8(std::string_view s) {
        size_t i = 0;
        while (i < s.size()) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c < 0x80) {
                ++i;
                continue;
            }
            int n;
            unsigned cp;
            // The lead byte gives the number of continuation bytes and the first bits of the code
            // point. C0 and C1 are left out because they could only begin overlong forms, and F5
            // upward would exceed 10FFFF.
            if (c >= 0xC2 && c <= 0xDF) n = 1, cp = c & 0x1F;
            else if (c >= 0xE0 && c <= 0xEF) n = 2, cp = c & 0x0F;
            else if (c >= 0xF0 && c <= 0xF4) n = 3, cp = c & 0x07;
            else return false;
            for (int k = 1; k <= n; ++k) {
                if (i + k >= s.size()) return false;
                unsigned char d = static_cast<unsigned char>(s[i + k]);
                if ((d & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (d & 0x3F);
            }
            // Rejects what the lead byte alone cannot: E0 80 80 decodes to 0, too small for three
            // bytes, and ED A0 80 decodes to D800, a surrogate.
            if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            i += static_cast<size_t>(n) + 1;
        }
        return true;
    }

    // Expects the opening quote to be consumed already and stops just behind the closing one.
    // Escapes are checked as they are met, but the encoding is checked over the whole raw string
    // at its end.
    bool string() {
        const size_t start = i_;
        while (true) {
            while (i_ < s_.size()) {
                unsigned char c = static_cast<unsigned char>(s_[i_]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++i_;
            }
            if (i_ >= s_.size()) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                // A bad encoding is therefore reported behind the closing quote and not at the bad
                // byte. An earlier escape or control character fault in the same string wins.
                if (!valid_utf8(s_.substr(start, i_ - 1 - start))) return fail("invalid unicode code point");
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (i_ >= s_.size()) return fail("EOF while parsing a string");
                char e = s_[i_++];
                switch (e) {
                    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
                    case 'u':
                        if (!unicode_escape()) return false;
                        break;
                    default: return fail("invalid escape");
                }
                continue;
            }
            ++i_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    bool array() {
        bool first = true;
        while (true) {
            auto c = skip_ws();
            if (!c) return fail_peek("EOF while parsing a list");
            if (*c == ']') {
                ++i_;
                return true;
            }
            // The closing bracket is tested before this, so "[]" passes. After a comma another
            // value must follow, which makes "[1,]" a trailing comma at the bracket.
            if (!first) {
                if (*c != ',') return fail_peek("expected `,` or `]`");
                ++i_;
                auto d = skip_ws();
                if (!d) return fail_peek("EOF while parsing a value");
                if (*d == ']') return fail_peek("trailing comma");
            }
            first = false;
            if (!value()) return false;
        }
    }

    bool object() {
        bool first = true;
        while (true) {
            auto c = skip_ws();
            if (!c) return fail_peek("EOF while parsing an object");
            if (*c == '}') {
                ++i_;
                return true;
            }
            // The first member has no comma before it. In both branches the next byte is known to
            // be a quote afterwards, which the shared step below consumes before calling string().
            if (first) {
                if (*c != '"') return fail_peek("key must be a string");
            } else {
                if (*c != ',') return fail_peek("expected `,` or `}`");
                ++i_;
                auto d = skip_ws();
                if (!d) return fail_peek("EOF while parsing a value");
                if (*d == '}') return fail_peek("trailing comma");
                if (*d != '"') return fail_peek("key must be a string");
            }
            first = false;
            ++i_;
            if (!string()) return false;
            auto colon = skip_ws();
            if (!colon) return fail_peek("EOF while parsing an object");
            if (*colon != ':') return fail_peek("expected `:`");
            ++i_;
            if (!value()) return false;
        }
    }
};

// ---- the counting input -----------------------------------------------------------------------
// nlohmann's SAX callbacks carry no offsets; the iterator it reads from publishes how far the
// lexer has read, which the handler turns into positions.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    // Points at the parser's own cursor, so copies of the iterator made inside the library still
    // report their progress to one place.
    const char** cursor = nullptr;

    reference operator*() const { return *p; }
    CountingIterator& operator++() {
        *cursor = ++p;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const CountingIterator& o) const { return p == o.p; }
    bool operator!=(const CountingIterator& o) const { return p != o.p; }
};

// Tells whether a byte can be part of a number. In accepted JSON the byte after a number is
// whitespace, a comma or a closing bracket, and none of those passes this test.
bool number_byte(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'; }

}  // namespace

// Builds the value tree from SAX callbacks. The callbacks bring values without places, so
// positions come from the shared cursor and from last_end_, the end of the previous token. A
// callback that returns false stops the parse, and run() then chooses which error to report.
class Parser {
public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    Parser(std::string_view text, const ParseOptions& options)
        : text_(text), options_(options), lines_(text), cursor_(text.data()) {}

    Result<Value> run() {
        // A byte order mark is refused: the fast parser is skipped, and the scanner then reports
        // "expected value" at the first byte.
        const bool bom = text_.size() >= 3 && static_cast<unsigned char>(text_[0]) == 0xEF &&
                         static_cast<unsigned char>(text_[1]) == 0xBB && static_cast<unsigned char>(text_[2]) == 0xBF;
        bool ok = false;
        if (!bom) {
            CountingIterator first{text_.data(), &cursor_}, last{text_.data() + text_.size(), &cursor_};
            try {
                // The two flags ask for strict parsing, which refuses text after the value, and
                // for no acceptance of comments.
                ok = nlohmann::json::sax_parse(first, last, this, nlohmann::json::input_format_t::json, true, false);
            } catch (const std::exception&) {
                ok = false;
            }
        }
        if (ok && !own_fault_) return std::move(root_);
        // Faults found by the callbacks, such as a repeated key or too much nesting, take
        // priority. The scanner does not look for repeated keys and would find nothing wrong with
        // such text.
        if (own_fault_) return std::unexpected(std::move(*own_fault_));
        LineIndex lines(text_);
        if (auto f = Scanner(text_, options_.max_depth).run())
            return std::unexpected(positioned(f->text, lines.at(f->offset)));
        // The scanner found nothing the fast parser refused: report where that parser stopped.
        return std::unexpected(positioned("expected value", lines.at(std::min(error_offset_ + 1, text_.size()))));
    }

    // ---- SAX ----
    bool null() { return scalar(Value()); }
    bool boolean(bool b) { return scalar(Value::boolean(b)); }
    bool number_integer(number_integer_t i) {
        // "-0" reads as the float -0.0, like every other negative zero.
        if (i == 0) {
            Value v;
            v.kind_ = Kind::floating;
            v.d_ = -0.0;
            return number(std::move(v));
        }
        Value v;
        v.kind_ = i < 0 ? Kind::signed_integer : Kind::unsigned_integer;
        v.i_ = i;
        return number(std::move(v));
    }
    bool number_unsigned(number_unsigned_t u) {
        Value v;
        v.kind_ = Kind::unsigned_integer;
        v.u_ = u;
        return number(std::move(v));
    }
    // A number that does not fit the integer types also arrives here as a double. Its exact digits
    // are not lost, because number() keeps the source text.
    bool number_float(number_float_t d, const string_t&) {
        Value v;
        v.kind_ = Kind::floating;
        v.d_ = d;
        return number(std::move(v));
    }
    bool string(string_t& s) {
        Value v;
        v.kind_ = Kind::string;
        v.text_ = std::move(s);
        return scalar(std::move(v));
    }
    // JSON text has no binary values; the method is there because the SAX interface requires it.
    bool binary(binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Kind::object); }
    bool start_array(std::size_t) { return open(Kind::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Value& obj = *stack_.back();
        size_t end = consumed();
        // The key is reported before the colon is read, so the whitespace up to the colon is
        // skipped here. A key's position is thus the offset of its colon, not of its opening
        // quote.
        size_t after = end;
        while (after < text_.size() && is_ws(static_cast<unsigned char>(text_[after]))) ++after;
        if (options_.refuse_duplicate_keys && repeated(obj, k)) {
            own_fault_ = duplicate_field(k, lines_.at(after));
            return false;
        }
        // The member goes in with an empty value, which slot() hands out when the value arrives.
        // The duplicate check must come first, since k is moved from here.
        obj.members_.push_back(Member{std::move(k), where(after), Value()});
        last_end_ = end;
        return true;
    }

    bool parse_error(std::size_t offset, const std::string&, const nlohmann::detail::exception&) {
        // Keeps the place for the fallback message in run(). The library's own wording is dropped.
        error_offset_ = offset;
        return false;
    }

private:
    std::string_view text_;
    ParseOptions options_;
    LineIndex lines_;
    const char* cursor_;
    // Offset just behind the previous token, without the byte the lexer reads ahead after a
    // number. token_start() relies on this to find the next token.
    size_t last_end_ = 0;
    size_t error_offset_ = 0;
    Value root_;
    bool have_root_ = false;
    // Pointers to the open containers, outermost first. They stay valid because values are added
    // only to the innermost one, so a vector that holds an open container does not grow until that
    // container closes.
    std::vector<Value*> stack_;
    std::vector<std::unordered_set<std::string>> key_sets_;  // per open object, built when large
    std::optional<Error> own_fault_;

    // With positions turned off, tree values get a default position and the newline search is
    // saved. Error places use lines_ directly and are exact either way.
    Position where(size_t off) { return options_.positions ? lines_.at(off) : Position{}; }

    size_t consumed() const { return static_cast<size_t>(cursor_ - text_.data()); }

    size_t token_start() const {
        // Skips separators from the end of the last token: in `[1, 2]` the 1 ends at offset 2, and
        // passing the comma and the space gives 4 for the next value.
        size_t s = last_end_;
        while (s < text_.size()) {
            unsigned char c = static_cast<unsigned char>(text_[s]);
            if (!is_ws(c) && c != ',' && c != ':') break;
            ++s;
        }
        return s;
    }

    // The slot the next value goes into.
    Value& slot() {
        if (stack_.empty()) {
            have_root_ = true;
            return root_;
        }
        Value& top = *stack_.back();
        if (top.kind_ == Kind::array) {
            top.items_.emplace_back();
            return top.items_.back();
        }
        // Inside an object the key callback has just added the last member, so its value is the
        // one to fill.
        return top.members_.back().value;
    }

    bool place(Value&& v, size_t start, size_t end) {
        Value& s = slot();
        // The positions are set after the move, which would otherwise overwrite them with those of
        // the temporary.
        s = std::move(v);
        s.start_ = where(start);
        s.end_ = where(end);
        last_end_ = end;
        return true;
    }

    bool scalar(Value&& v) { return place(std::move(v), token_start(), consumed()); }

    bool number(Value&& v) {
        size_t end = consumed();
        // The lexer has read one byte past the number unless the text ended with it.
        if (end > 0 && !number_byte(text_[end - 1])) --end;
        size_t start = token_start();
        v.text_.assign(text_.substr(start, end - start));
        return place(std::move(v), start, end);
    }

    bool open(Kind k) {
        // Allows max_depth open containers, the same count as the scanner. The bracket is already
        // consumed here, so consumed() matches the offset that the scanner's fail_peek would give.
        if (stack_.size() >= options_.max_depth) {
            own_fault_ = positioned("recursion limit exceeded", lines_.at(consumed()));
            return false;
        }
        size_t start = consumed() - 1;
        Value& s = slot();
        s.kind_ = k;
        s.start_ = where(start);
        stack_.push_back(&s);
        // Arrays add no set, so key_sets_ can be shorter than stack_. Its last entry still belongs
        // to the innermost open object, which is the one whose keys are being read.
        if (k == Kind::object) key_sets_.emplace_back();
        last_end_ = consumed();
        return true;
    }

    bool close() {
        Value& top = *stack_.back();
        // The closing bracket has been consumed, so the end lies one past it. The position must be
        // stored before the pops, while top is still the innermost container.
        top.end_ = where(consumed());
        if (top.kind_ == Kind::object) key_sets_.pop_back();
        stack_.pop_back();
        last_end_ = consumed();
        return true;
    }

    bool repeated(const Value& obj, const std::string& k) {
        auto& set = key_sets_.back();
        // Up to 15 earlier keys are compared one by one, which spares small objects the cost of a
        // hash set.
        if (obj.members_.size() < 16) {
            for (const auto& m : obj.members_)
                if (m.key == k) return true;
            return false;
        }
        // The 17th key is the first to find 16 members, and it copies their names into the set.
        // Later keys are added as they are checked, so the set keeps up with the members without
        // being rebuilt.
        if (set.empty())
            for (const auto& m : obj.members_) set.insert(m.key);
        return !set.insert(k).second;
    }
};

// The tree holds its own copies of strings and number texts, while the parser just views text, so
// text has to stay alive for the duration of this call.
Result<Value> parse(std::string_view text, const ParseOptions& options) { return Parser(text, options).run(); }

}  // namespace quillo::json
