/*
 * Turns the normalizer and pre-tokenizer sections of a tokenizer description into flat lists of
 * steps, then runs text through them. A normalizer rewrites the text; a pre-tokenizer cuts it into
 * pieces, kept as byte spans until they go to a sink. Both can search through Pattern, which uses
 * a hand-written matcher, an Oniguruma regex or a literal search. Steps run in the order they were
 * read, and alternating buffers let one step read what the step before it wrote. The UTF-8 helpers
 * decode without checking, so text has to be valid UTF-8 on arrival.
 */
#include "nembra_embed/tokenizer_text.h"

// Keeps Oniguruma from defining UChar, which ICU declares too.
#define ONIG_ESCAPE_UCHAR_COLLISION
#include <oniguruma.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace quillo::nembra_embed::tok {

using json::Value;

// ---------------------------------------------------------------------------------------------
// Regular expressions

namespace {

// Both Regex::compile and the character class tables call this first, so whichever is used first
// does the set-up, and call_once makes other threads wait until it is done.
void init_oniguruma() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}

// One match region per thread, reused by every search of that thread.
struct ThreadRegion {
    OnigRegion* region = onig_region_new();
    // The 1 frees the region structure itself along with its offset arrays.
    ~ThreadRegion() { onig_region_free(region, 1); }
};

// The next search on the same thread overwrites the region, so offsets have to be read out before
// searching again.
OnigRegion* thread_region() {
    thread_local ThreadRegion r;
    return r.region;
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
    init_oniguruma();
    Regex out;
    OnigRegex reg = nullptr;
    OnigErrorInfo info{};
    auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    // The pattern is passed as a begin and end pointer, so the view needs no terminating zero.
    int rc = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(text, rc, &info);
        return fail("invalid regular expression `{}`: {}", pattern, reinterpret_cast<const char*>(text));
    }
    out.regex_ = reg;
    return out;
}

// The source is left with a null handle, which its destructor skips; otherwise the same regex
// would be freed twice.
Regex::Regex(Regex&& o) noexcept : regex_(std::exchange(o.regex_, nullptr)) {}
Regex& Regex::operator=(Regex&& o) noexcept {
    // Without this test a self-move would free the handle and then keep the freed pointer.
    if (this != &o) {
        if (regex_) onig_free(static_cast<OnigRegex>(regex_));
        regex_ = std::exchange(o.regex_, nullptr);
    }
    return *this;
}
Regex::~Regex() {
    if (regex_) onig_free(static_cast<OnigRegex>(regex_));
}

// Appends the matches from left to right, without overlaps, as byte offsets; out is not cleared.
// An empty match is dropped when it sits right where the last match ended. For `x*` on `xa` the
// matches are {0,1} and {2,2}: the empty one at 1 touches the first match, so the search moves on
// to 2.
Status Regex::find_all(std::string_view text, std::vector<Span>& out) const {
    auto reg = static_cast<OnigRegex>(regex_);
    OnigRegion* region = thread_region();
    auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
    auto* end = begin + text.size();
    std::size_t from = 0;
    std::optional<std::size_t> last_end;
    // Equality is allowed so that an empty match at the very end of the text is still found.
    while (from <= text.size()) {
        // The start of the text stays fixed and only the search position moves, so anchors and
        // lookbehind see what precedes it.
        int at = onig_search(reg, begin, end, begin + from, end, region, ONIG_OPTION_NONE);
        if (at == ONIG_MISMATCH) break;
        if (at < 0) {
            // A search the engine gave up on (a backtracking limit, say) must not cut the text short.
            OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
            onig_error_code_to_str(message, at);
            return fail("the regular expression failed: {}", reinterpret_cast<const char*>(message));
        }
        auto s = static_cast<std::size_t>(region->beg[0]);
        auto e = static_cast<std::size_t>(region->end[0]);
        if (s == e && last_end == e) {
            // Step over one code point so the next search cannot find the same empty match.
            std::size_t len = 1;
            // At the end of the text there is nothing to decode; len stays 1, which takes from
            // past the size and ends the loop.
            if (from < text.size()) decode_at(text, from, &len);
            from += len;
            continue;
        }
        out.push_back({static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(e)});
        from = e;
        last_end = e;
    }
    return {};
}

Result<Pattern> Pattern::from_json(const Value& v) {
    if (!v.is_object() || v.size() != 1) return fail("a pattern must be {\"String\": ...} or {\"Regex\": ...}");
    const auto& m = v.members().front();
    if (!m.value.is_string()) return fail("the {} pattern must be a string", m.key);
    Pattern p;
    if (m.key == "String") {
        p.literal_ = m.value.string_value();
    } else if (m.key == "Regex") {
        return regex(m.value.string_value());
    } else {
        return fail("unsupported pattern kind `{}`", m.key);
    }
    return p;
}

Result<Pattern> Pattern::regex(std::string_view expression) {
    Pattern p;
    p.regex_ = std::make_unique<Regex>(TRY(Regex::compile(expression)));
    // Only the exact text of the expression selects the hand-written matcher. An equivalent
    // pattern spelt differently goes through the regex engine.
    p.words_ = expression == kWordsPattern;
    return p;
}

Status Pattern::find_all(std::string_view text, std::vector<Span>& out) const {
    if (words_) {
        find_words(text, out);
        return {};
    }
    if (regex_) return regex_->find_all(text, out);
    // An empty literal would be found at the same offset for ever, since at would advance by
    // nothing.
    if (literal_.empty()) return {};
    std::size_t at = 0;
    while ((at = text.find(literal_, at)) != std::string_view::npos) {
        out.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(at + literal_.size())});
        // Continuing after the match keeps matches apart: `aa` in `aaa` gives only {0,2}.
        at += literal_.size();
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The split pattern of the published byte-level files, matched without the regex engine.
//
// Every position matches one of its branches, so the matches tile the text; at each position the
// branches are tried in order, as the regex engine would, with its own character classes:
//   1 (?i:'s|'t|'re|'ve|'m|'ll|'d)   2 [^\r\n\p{L}\p{N}]?\p{L}+   3 \p{N}
//   4 " ?[^\s\p{L}\p{N}]+[\r\n]*"   5 \s*[\r\n]+   6 \s+(?!\S)   7 \s+

namespace {

// These are bits, so one byte holds a code point's classes and one mask can test several of them.
enum : std::uint8_t { kLetter = 1, kNumber = 2, kSpace = 4 };

// \p{L}, \p{N} and \s as Oniguruma's own tables say, so both paths agree on every code point.
class CharClasses {
public:
    // Looks up the property numbers once, then fills a table for the code points below U+10000.
    // The library has to be initialised before the lookup, and letter_ and number_ must be set
    // before compute uses them.
    CharClasses() {
        init_oniguruma();
        auto ctype = [](const char* name) {
            auto* p = reinterpret_cast<OnigUChar*>(const_cast<char*>(name));
            return ONIGENC_PROPERTY_NAME_TO_CTYPE(ONIG_ENCODING_UTF8, p, p + std::strlen(name));
        };
        letter_ = ctype("L");
        number_ = ctype("N");
        for (char32_t c = 0; c < bmp_.size(); ++c) bmp_[c] = compute(c);
    }
    // Code points from U+10000 up are outside the table and ask Oniguruma each time.
    std::uint8_t of(char32_t c) const { return c < bmp_.size() ? bmp_[c] : compute(c); }

private:
    std::uint8_t compute(char32_t c) const {
        auto is = [c](int ctype) { return ONIGENC_IS_CODE_CTYPE(ONIG_ENCODING_UTF8, c, static_cast<OnigCtype>(ctype)) != 0; };
        return std::uint8_t((is(letter_) ? kLetter : 0) | (is(number_) ? kNumber : 0) | (is(ONIGENC_CTYPE_SPACE) ? kSpace : 0));
    }
    int letter_ = 0, number_ = 0;
    std::array<std::uint8_t, 0x10000> bmp_{};
};

const CharClasses& char_classes() {
    static const CharClasses classes;
    return classes;
}

struct WordsMatcher {
    std::string_view t;
    const CharClasses& classes = char_classes();

    char32_t at(std::size_t i, std::size_t* len) const {
        auto b = static_cast<unsigned char>(t[i]);
        if (b < 0x80) {
            *len = 1;
            return b;
        }
        return decode_at(t, i, len);
    }
    std::uint8_t cls(std::size_t i, char32_t* c, std::size_t* len) const {
        *c = at(i, len);
        return classes.of(*c);
    }
    static bool crlf(char32_t c) { return c == '\r' || c == '\n'; }
    // The folded letter of a contraction, or 0.
    static char32_t fold(char32_t c) {
        if (c == 0x17F) return 's';  // LATIN SMALL LETTER LONG S folds to s
        if (c >= 'A' && c <= 'Z') return c | 0x20;
        // Other ASCII characters come back unchanged and match no suffix letter; the rest of
        // Unicode becomes 0 for the same effect.
        return c < 0x80 ? c : 0;
    }
    std::size_t letters_end(std::size_t i) const {
        while (i < t.size()) {
            char32_t c;
            std::size_t len;
            if (!(cls(i, &c, &len) & kLetter)) break;
            i += len;
        }
        return i;
    }
    // [^\s\p{L}\p{N}]+[\r\n]* from i.
    std::size_t punct_end(std::size_t i) const {
        // Line breaks count as space, so this loop stops in front of them and the next one takes
        // them: `!!` followed by two line feeds is one match of four bytes.
        while (i < t.size()) {
            char32_t c;
            std::size_t len;
            if (cls(i, &c, &len) & (kSpace | kLetter | kNumber)) break;
            i += len;
        }
        while (i < t.size() && (t[i] == '\r' || t[i] == '\n')) ++i;
        return i;
    }

    // The tests follow the branch order listed above, and reordering them changes the splits. The
    // result is always greater than i, which the loops that walk the text rely on to finish.
    std::size_t match_end(std::size_t i) const {
        const std::size_t n = t.size();
        char32_t c0;
        std::size_t l0;
        std::uint8_t k0 = cls(i, &c0, &l0);
        // Contractions win over the word branch, so `'same` splits into `'s` and `ame`. When no
        // suffix fits, the apostrophe falls through and can still lead a word, as in `'hello`.
        if (c0 == '\'' && i + 1 < n) {
            std::size_t l1, l2;
            char32_t c1 = fold(at(i + 1, &l1));
            // l1 is added rather than 1 because the long s that folds to `s` takes two bytes.
            if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return i + 1 + l1;
            if ((c1 == 'r' || c1 == 'v' || c1 == 'l') && i + 1 + l1 < n) {
                char32_t c2 = fold(at(i + 1 + l1, &l2));
                if (c2 == (c1 == 'l' ? 'l' : 'e')) return i + 1 + l1 + l2;
            }
        }
        if (k0 & kLetter) return letters_end(i + l0);
        // One leading character joins the word after it, so ` world` is a single match. Line
        // breaks and numbers are excluded, as the branch demands.
        if (!crlf(c0) && !(k0 & kNumber) && i + l0 < n) {
            char32_t c1;
            std::size_t l1;
            if (cls(i + l0, &c1, &l1) & kLetter) return letters_end(i + l0 + l1);
        }
        // Numbers go one code point at a time: `123` makes three matches.
        if (k0 & kNumber) return i + l0;
        // Only the plain space may lead punctuation; ` !?` is one match, but a tab before `!?` is
        // a match of its own.
        if (c0 == ' ' && i + 1 < n) {
            char32_t c1;
            std::size_t l1;
            if (!(cls(i + 1, &c1, &l1) & (kSpace | kLetter | kNumber))) return punct_end(i + 1);
        }
        if (!(k0 & kSpace)) return punct_end(i);
        // A white-space run: up to its last line break, else all of it at the end of the text,
        // else all but its last code point when it has two or more, else the one code point.
        std::size_t j = i, last_start = i, break_end = 0;
        while (j < n) {
            char32_t c;
            std::size_t len;
            if (!(cls(j, &c, &len) & kSpace)) break;
            if (crlf(c)) break_end = j + len;
            last_start = j;
            j += len;
        }
        // In two spaces, a line feed, two spaces and `x`, the first match ends after the line feed
        // at 3. The next run starts there and stops at 4, leaving its last space to join `x`.
        if (break_end) return break_end;
        if (j == n) return n;
        // Holding back the last white space satisfies the lookahead of branch 6 and lets a
        // following word or punctuation mark take it as its leading character.
        if (last_start > i) return last_start;
        return j;
    }
};

}  // namespace

bool Pattern::is_words() const { return words_; }

// Appends spans that cover the text without gaps, each starting where the one before ended.
void Pattern::find_words(std::string_view text, std::vector<Span>& out) {
    WordsMatcher m{text};
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = m.match_end(i);
        out.push_back({static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end)});
        i = end;
    }
}

// ---------------------------------------------------------------------------------------------
// Byte-level alphabet and code points

namespace {

// Gives each byte value a visible code point and keeps the way back. Printable bytes stand for
// themselves; the others are numbered from U+0100 in byte order, so the space, the 33rd of them,
// becomes U+0120 and the line feed U+010A.
struct ByteAlphabet {
    static constexpr char32_t kLast = 256 + 68;  // the 68 unprintable bytes take U+0100 onwards
    std::array<char32_t, 256> chars{};
    std::array<std::int16_t, kLast> bytes{};
    std::array<std::array<char, 2>, 256> utf8{};  // every alphabet code point is below U+0800
    ByteAlphabet() {
        char32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            chars[b] = printable ? char32_t(b) : next++;
        }
        // Code points below kLast that belong to no byte keep -1, for instance the space U+0020,
        // whose byte was moved to U+0120.
        bytes.fill(-1);
        for (int b = 0; b < 256; ++b) bytes[chars[b]] = static_cast<std::int16_t>(b);
        for (int b = 0; b < 256; ++b) {
            char32_t c = chars[b];
            if (c < 0x80) {
                // The zero second byte marks a one-byte spelling, which append_byte_chars tests; a
                // real second byte is at least 0x80.
                utf8[b] = {char(c), 0};
            } else {
                // U+0120 becomes the bytes C4 A0: 0x120 >> 6 is 4, and the low six bits are 0x20.
                utf8[b] = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
            }
        }
    }
};

const ByteAlphabet& alphabet() {
    static const ByteAlphabet a;
    return a;
}

}  // namespace

char32_t byte_char(std::uint8_t b) { return alphabet().chars[b]; }

int char_byte(char32_t c) { return c < ByteAlphabet::kLast ? alphabet().bytes[c] : -1; }

// Appends to out, which can grow by up to twice the input's length. The input must not be a view
// of out, since growing it may move the bytes being read.
void append_byte_chars(std::string_view bytes, std::string& out) {
    const auto& a = alphabet();
    for (unsigned char b : bytes) {
        const auto& u = a.utf8[b];
        out.push_back(u[0]);
        if (u[1]) out.push_back(u[1]);
    }
}

// Reads the sequence length from the first byte alone: C3 A9 gives (3 << 6) | 0x29, which is
// U+00E9. i must be the first byte of a complete sequence, as neither the bounds nor the
// continuation bytes are checked.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* length) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        *length = 1;
        return b0;
    }
    auto cont = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b0 < 0xE0) {
        *length = 2;
        return (char32_t(b0 & 0x1F) << 6) | cont(1);
    }
    if (b0 < 0xF0) {
        *length = 3;
        return (char32_t(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    *length = 4;
    return (char32_t(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

// Steps back over continuation bytes, those of the form 10xxxxxx, to the first byte of the code
// point that ends at end. end must be above 0.
char32_t decode_before(std::string_view s, std::size_t end, std::size_t* start) {
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    *start = i;
    std::size_t len = 0;
    return decode_at(s, i, &len);
}

// The Strip normalizer uses this ICU property, while the split patterns use Oniguruma's own \s.
bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_word_char(char32_t c) {
    if (c == '_') return true;
    auto cp = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    // Takes in numbers that are not decimal digits, such as the superscript two.
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A JSON null counts as a missing field and yields the fallback. A value of another type fails
// even when there is a fallback, and passing nullopt makes the field mandatory.
Result<bool> bool_field(const Value& v, std::string_view key, std::optional<bool> fallback) {
    const Value* f = v.find(key);
    if (!f || f->is_null()) {
        if (fallback) return *fallback;
        return fail("missing field `{}`", key);
    }
    if (!f->is_bool()) return fail("`{}` must be a boolean", key);
    return f->bool_value();
}

// With required set, a successful result holds a string, which is why callers may dereference it
// at once.
Result<std::optional<std::string>> string_field(const Value& v, std::string_view key, bool required) {
    const Value* f = v.find(key);
    if (!f || f->is_null()) {
        if (required) return fail("missing field `{}`", key);
        return std::optional<std::string>{};
    }
    if (!f->is_string()) return fail("`{}` must be a string", key);
    return std::optional<std::string>(f->string_value());
}

Result<std::string> component_type(const Value& v, std::string_view what) {
    if (!v.is_object()) return fail("the {} must be an object", what);
    const Value* t = v.find("type");
    if (!t || !t->is_string()) return fail("the {} has no type", what);
    return t->string_value();
}

namespace {

bool is_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if (c & 0x80) return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Normalisers

struct Normalizer::Step {
    // Unicode steps read only `unicode`, Strip reads the two flags, Prepend reads text, and
    // Replace reads both pattern and text.
    enum class Kind { Unicode, Strip, Prepend, Replace } kind = Kind::Unicode;
    // Points to an instance that ICU owns and shares, so it is never deleted here.
    const icu::Normalizer2* unicode = nullptr;
    bool left = false, right = false;
    std::string text;
    std::optional<Pattern> pattern;

    // Writes the result into out and says true, or says false when the text stays as it is.
    Result<bool> apply(std::string_view in, std::string& out) const {
        switch (kind) {
            case Kind::Unicode: {
                // ASCII text is already in all four normal forms, so the common case skips ICU.
                if (is_ascii(in)) return false;
                UErrorCode ec = U_ZERO_ERROR;
                icu::StringPiece piece(in.data(), static_cast<int32_t>(in.size()));
                if (unicode->isNormalizedUTF8(piece, ec) && U_SUCCESS(ec)) return false;
                // A failure left by the check above would make the next ICU call return at once
                // without doing its work.
                ec = U_ZERO_ERROR;
                out.clear();
                icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(in.size() + in.size() / 4));
                unicode->normalizeUTF8(0, piece, sink, nullptr, ec);
                if (U_FAILURE(ec)) return fail("Unicode normalisation failed: {}", u_errorName(ec));
                return true;
            }
            case Kind::Strip: {
                std::size_t b = 0, e = in.size();
                while (left && b < e) {
                    std::size_t len = 0;
                    if (!is_whitespace(decode_at(in, b, &len))) break;
                    b += len;
                }
                // Stops at b, so text made only of white space is used up from the left and comes
                // out empty instead of crossing over.
                while (right && e > b) {
                    std::size_t start = 0;
                    if (!is_whitespace(decode_before(in, e, &start))) break;
                    e = start;
                }
                if (b == 0 && e == in.size()) return false;
                out.assign(in.substr(b, e - b));
                return true;
            }
            case Kind::Prepend:
                // Empty text gets no prefix, so it stays empty.
                if (in.empty()) return false;
                out.assign(text);
                out.append(in);
                return true;
            case Kind::Replace: {
                thread_local std::vector<Span> found;
                // find_all appends, and the list is kept between calls on a thread, so old matches
                // have to go first.
                found.clear();
                TRY(pattern->find_all(in, found));
                if (found.empty()) return false;
                out.clear();
                std::uint32_t at = 0;
                for (Span s : found) {
                    // Copies the gap before the match, then the replacement. Replacing a space by
                    // `_` in `a b` finds {1,2} and appends `a`, `_` and, after the loop, `b`.
                    out.append(in.substr(at, s.begin - at));
                    out.append(text);
                    at = s.end;
                }
                out.append(in.substr(at));
                return true;
            }
        }
        return false;
    }
};

// The special members are defined here because Step is complete only from this point on, and the
// step list needs that to move or destroy its elements.
Normalizer::Normalizer() = default;
Normalizer::Normalizer(Normalizer&&) noexcept = default;
Normalizer& Normalizer::operator=(Normalizer&&) noexcept = default;
Normalizer::~Normalizer() = default;

namespace {

Status read_normalizer(const Value& v, std::vector<Normalizer::Step>& steps) {
    auto type = TRY(component_type(v, "normalizer"));
    Normalizer::Step s;
    UErrorCode ec = U_ZERO_ERROR;
    if (type == "Sequence") {
        const Value* list = v.find("normalizers");
        if (!list || !list->is_array()) return fail("the Sequence normalizer needs a list `normalizers`");
        // Nested sequences are flattened in order into the one list; the sequence itself adds no
        // step.
        for (const auto& n : list->elements()) TRY(read_normalizer(n, steps));
        return {};
    } else if (type == "NFC") {
        s.unicode = icu::Normalizer2::getNFCInstance(ec);
    } else if (type == "NFD") {
        s.unicode = icu::Normalizer2::getNFDInstance(ec);
    } else if (type == "NFKC") {
        s.unicode = icu::Normalizer2::getNFKCInstance(ec);
    } else if (type == "NFKD") {
        s.unicode = icu::Normalizer2::getNFKDInstance(ec);
    } else if (type == "Strip") {
        s.kind = Normalizer::Step::Kind::Strip;
        s.left = TRY_CTX("the Strip normalizer", bool_field(v, "strip_left", std::nullopt));
        s.right = TRY_CTX("the Strip normalizer", bool_field(v, "strip_right", std::nullopt));
    } else if (type == "Prepend") {
        s.kind = Normalizer::Step::Kind::Prepend;
        s.text = *TRY_CTX("the Prepend normalizer", string_field(v, "prepend", true));
    } else if (type == "Replace") {
        s.kind = Normalizer::Step::Kind::Replace;
        const Value* p = v.find("pattern");
        if (!p) return fail("the Replace normalizer has no pattern");
        s.pattern = TRY_CTX("the Replace normalizer", Pattern::from_json(*p));
        s.text = *TRY_CTX("the Replace normalizer", string_field(v, "content", true));
    } else {
        return fail("unsupported normalizer `{}`", type);
    }
    // ec changes only in the four ICU branches, so the other kinds pass this test.
    if (U_FAILURE(ec)) return fail("ICU has no {} normalizer: {}", type, u_errorName(ec));
    steps.push_back(std::move(s));
    return {};
}

}  // namespace

Result<Normalizer> Normalizer::from_json(const Value* v) {
    Normalizer n;
    if (v && !v->is_null()) TRY(read_normalizer(*v, n.steps_));
    return n;
}

// Steps take turns writing out and step, so none overwrites the text it is reading. A step that
// changes nothing leaves the turn as it is. The returned view may point into text, out or step, so
// all three must stay untouched while it is in use, and text must not lie in either buffer.
Result<std::string_view> Normalizer::apply(std::string_view text, std::string& out, std::string& step) const {
    std::string* buffers[2] = {&out, &step};
    int next = 0;
    std::string_view cur = text;
    for (const auto& s : steps_) {
        if (TRY(s.apply(cur, *buffers[next]))) {
            cur = *buffers[next];
            next ^= 1;
        }
    }
    return cur;
}

// ---------------------------------------------------------------------------------------------
// Pre-tokenizers

namespace {

// What becomes of a delimiter. With `-` as the pattern, `a--b` gives `a`, `b` for Removed; `a`,
// `-`, `-`, `b` for Isolated; `a-`, `-`, `b` for MergedWithPrevious; `a`, `-`, `-b` for
// MergedWithNext; and `a`, `--`, `b` for Contiguous.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// Unlike the matcher above, this keeps a run of digits together and lets it take a leading space,
// so ` 42` is one match.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

}  // namespace

// A Split step uses pattern, behavior and invert. A ByteLevel step can add a leading space, split
// by its pattern if it has one, and map bytes, in that order; its behavior stays Isolated.
struct PreTokenizer::Step {
    enum class Kind { Split, ByteLevel } kind = Kind::Split;
    std::optional<Pattern> pattern;
    Behavior behavior = Behavior::Isolated;
    bool invert = false;
    bool add_prefix_space = false;
    bool map_bytes = true;

    // The pieces of one span of text after this split, in order, each handed to emit(Span) with
    // offsets into text.
    template <class Emit>
    Status split(std::string_view text, Span piece, TextScratch& scratch, Emit&& emit_span) const {
        // The pattern sees only this piece, so its end counts as the end of the text for lookahead
        // and anchors. base turns the offsets back: a match {1,3} in a piece starting at 10 is
        // emitted as {11,13}.
        std::string_view sub = text.substr(piece.begin, piece.size());
        const std::uint32_t base = piece.begin;
        auto emit = [&](std::uint32_t b, std::uint32_t e) {
            // Empty matches and gaps of no width are dropped here, so later stages can rely on
            // pieces having at least one byte.
            if (e > b) emit_span(Span{base + b, base + e});
        };
        if (behavior == Behavior::Isolated && pattern->is_words()) {
            // Its matches tile the text: no gaps to look for, nothing to keep.
            WordsMatcher m{sub};
            for (std::size_t i = 0; i < sub.size();) {
                std::size_t end = m.match_end(i);
                emit(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(end));
                i = end;
            }
            return {};
        }
        auto& found = scratch.matches;
        found.clear();
        TRY(pattern->find_all(sub, found));
        if (behavior == Behavior::Isolated) {
            // Every match and every gap is a piece; inverting changes nothing here.
            std::uint32_t at = 0;
            for (Span m : found) {
                emit(at, m.begin);
                emit(m.begin, m.end);
                at = m.end;
            }
            emit(at, static_cast<std::uint32_t>(sub.size()));
            return {};
        }
        // Matches and gaps in order, each marked as delimiter or not.
        thread_local std::vector<std::pair<Span, bool>> marked;
        // The list is reused between calls on a thread, so emit_span must not lead to another
        // split there while it is being walked.
        marked.clear();
        std::uint32_t at = 0;
        for (Span m : found) {
            // Gaps carry invert and matches its opposite, so with Removed and invert set the
            // matches are kept and the gaps dropped.
            if (m.begin > at) marked.push_back({{at, m.begin}, invert});
            marked.push_back({m, !invert});
            at = m.end;
        }
        if (at < sub.size()) marked.push_back({{at, static_cast<std::uint32_t>(sub.size())}, invert});
        if (behavior == Behavior::Removed) {
            for (auto& [s, delim] : marked) {
                if (!delim) emit(s.begin, s.end);
            }
            return {};
        }
        thread_local std::vector<Span> result;
        result.clear();
        bool previous = false;
        auto add = [&](Span s, bool delim, bool merge) {
            // The first span has nothing to join and always starts a new piece, whatever merge
            // says.
            if (merge && !result.empty()) {
                if (behavior == Behavior::MergedWithNext) {
                    // The spans are walked from the back in this mode, so joining a delimiter to
                    // the piece after it means moving that piece's start to the left.
                    result.back().begin = s.begin;
                } else {
                    result.back().end = s.end;
                }
            } else {
                result.push_back(s);
            }
            previous = delim;
        };
        if (behavior == Behavior::MergedWithNext) {
            for (auto it = marked.rbegin(); it != marked.rend(); ++it) add(it->first, it->second, it->second && !previous);
            std::reverse(result.begin(), result.end());
        } else {
            for (auto& [s, delim] : marked) {
                // Contiguous joins neighbours of the same kind. MergedWithPrevious joins a
                // delimiter only to a non-delimiter, so the second of two delimiters in a row
                // starts a new piece.
                add(s, delim, behavior == Behavior::Contiguous ? delim == previous : delim && !previous);
            }
        }
        for (Span s : result) emit(s.begin, s.end);
        return {};
    }
};

PreTokenizer::PreTokenizer() = default;
PreTokenizer::PreTokenizer(PreTokenizer&&) noexcept = default;
PreTokenizer& PreTokenizer::operator=(PreTokenizer&&) noexcept = default;
PreTokenizer::~PreTokenizer() = default;

namespace {

Result<Behavior> read_behavior(const Value& v) {
    const Value* b = v.find("behavior");
    if (!b || !b->is_string()) return fail("the Split pre-tokenizer has no behavior");
    const auto& name = b->string_value();
    if (name == "Removed") return Behavior::Removed;
    if (name == "Isolated") return Behavior::Isolated;
    if (name == "MergedWithPrevious") return Behavior::MergedWithPrevious;
    if (name == "MergedWithNext") return Behavior::MergedWithNext;
    if (name == "Contiguous") return Behavior::Contiguous;
    return fail("unsupported Split behavior `{}`", name);
}

Status read_pre_tokenizer(const Value& v, std::vector<PreTokenizer::Step>& steps) {
    auto type = TRY(component_type(v, "pre-tokenizer"));
    PreTokenizer::Step s;
    if (type == "Sequence") {
        const Value* list = v.find("pretokenizers");
        if (!list || !list->is_array()) return fail("the Sequence pre-tokenizer needs a list `pretokenizers`");
        // As with normalizers, nested sequences end up in one flat list in reading order.
        for (const auto& p : list->elements()) TRY(read_pre_tokenizer(p, steps));
        return {};
    } else if (type == "Split") {
        const Value* p = v.find("pattern");
        if (!p) return fail("the Split pre-tokenizer has no pattern");
        s.pattern = TRY_CTX("the Split pre-tokenizer", Pattern::from_json(*p));
        s.behavior = TRY(read_behavior(v));
        s.invert = TRY_CTX("the Split pre-tokenizer", bool_field(v, "invert", false));
    } else if (type == "ByteLevel") {
        s.kind = PreTokenizer::Step::Kind::ByteLevel;
        s.add_prefix_space = TRY_CTX("the ByteLevel pre-tokenizer", bool_field(v, "add_prefix_space", std::nullopt));
        // Without the regex the pattern stays unset, and the step only adds the space and maps
        // bytes.
        if (TRY_CTX("the ByteLevel pre-tokenizer", bool_field(v, "use_regex", true))) {
            s.pattern = TRY(Pattern::regex(kByteLevelPattern));
        }
    } else {
        return fail("unsupported pre-tokenizer `{}`", type);
    }
    steps.push_back(std::move(s));
    return {};
}

}  // namespace

Result<PreTokenizer> PreTokenizer::from_json(const Value* v, bool defer_byte_level) {
    PreTokenizer p;
    if (v && !v->is_null()) TRY(read_pre_tokenizer(*v, p.steps_));
    // Only a last ByteLevel step can leave its bytes unmapped; a step after it would otherwise
    // search different text. deferred_ records that the pieces come out as raw bytes.
    if (defer_byte_level && !p.steps_.empty() && p.steps_.back().kind == Step::Kind::ByteLevel) {
        p.steps_.back().map_bytes = false;
        p.deferred_ = true;
    }
    return p;
}

// Keeps the current pieces as spans of cur_text, and each stage writes the next list into the
// other span buffer. The sink gets views into text or scratch, so they last only until either
// changes. If a split fails, pieces already handed over are not taken back.
Status PreTokenizer::run(std::string_view text, TextScratch& scratch, PieceSink sink) const {
    if (text.empty()) return {};
    int cur_spans = 0;
    // Index of the text buffer that cur_text does not use, and so the one a rewrite may fill. The
    // input text itself must not lie in scratch.
    int free_text = 0;
    std::vector<Span>* cur = &scratch.spans[0];
    cur->assign(1, Span{0, static_cast<std::uint32_t>(text.size())});
    std::string_view cur_text = text;

    for (std::size_t k = 0; k < steps_.size(); ++k) {
        const Step& step = steps_[k];
        std::vector<Span>* next = &scratch.spans[cur_spans ^ 1];
        // One step may swap up to three times: after adding spaces, after splitting and after
        // mapping bytes.
        auto swap_spans = [&] {
            cur_spans ^= 1;
            cur = next;
            next = &scratch.spans[cur_spans ^ 1];
        };
        // Rewrites every piece through f into a fresh buffer.
        auto rewrite = [&](auto&& f) {
            std::string& buf = scratch.text[free_text];
            buf.clear();
            next->clear();
            for (Span s : *cur) {
                // Offsets are taken from the buffer before and after f, because a rewritten piece
                // may be longer. Adding spaces to `Hi` and ` you` fills it with ` Hi you` and
                // gives the spans {0,3} and {3,7}.
                auto b = static_cast<std::uint32_t>(buf.size());
                f(cur_text.substr(s.begin, s.size()), buf);
                next->push_back({b, static_cast<std::uint32_t>(buf.size())});
            }
            cur_text = buf;
            free_text ^= 1;
            swap_spans();
        };
        const bool byte_level = step.kind == Step::Kind::ByteLevel;
        if (byte_level && step.add_prefix_space) {
            rewrite([](std::string_view piece, std::string& buf) {
                // front() needs a piece that is not empty, which holds because empty text returns
                // early and split drops empty spans.
                if (piece.front() != ' ') buf.push_back(' ');
                buf.append(piece);
            });
        }
        if (step.pattern) {
            // A last step that still has to map bytes cannot take this way, since its pieces need
            // rewriting after the split.
            if (k + 1 == steps_.size() && !(byte_level && step.map_bytes)) {
                // The last split hands its pieces straight on instead of listing them.
                for (Span s : *cur) {
                    TRY(step.split(cur_text, s, scratch, [&](Span p) { sink(cur_text.substr(p.begin, p.size())); }));
                }
                return {};
            }
            next->clear();
            for (Span s : *cur) TRY(step.split(cur_text, s, scratch, [&](Span p) { next->push_back(p); }));
            swap_spans();
        }
        if (byte_level && step.map_bytes) {
            // Mapping comes after the split because the pattern has to see the real characters; a
            // space, for example, would no longer match \s.
            rewrite([](std::string_view piece, std::string& buf) { append_byte_chars(piece, buf); });
        }
        // A split with Removed can drop all the text, and then nothing is left for the later
        // steps.
        if (cur->empty()) return {};
    }
    // Reached when there are no steps, or when the last one mapped bytes or had no pattern to
    // split by.
    for (Span s : *cur) sink(cur_text.substr(s.begin, s.size()));
    return {};
}

}  // namespace quillo::nembra_embed::tok
