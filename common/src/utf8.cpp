/*
 * Converts text between UTF-8, UTF-16 and code points, and tests, trims and shortens UTF-8 without
 * splitting a character. The functions share no state. The lossy conversions have no failure
 * result: ill-formed input becomes U+FFFD. Bytes bound for UTF-16 go through decode_lossy first,
 * and append is the one encoder behind both routes back to UTF-8. decode_lossy and is_valid hold
 * the same byte ranges and must change together, because trimming checks a sequence with one and
 * decodes it with the other.
 */
#include "quillo/common/utf8.h"

#include <utility>

namespace quillo::utf8 {

// The size of c alone picks one to four bytes: the lead byte takes the top bits, each later byte
// six more. 0x20AC becomes E2 82 AC. Surrogates are not screened here.
void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(char(c));
    } else if (c < 0x800) {
        out.push_back(char(0xC0 | (c >> 6)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(char(0xE0 | (c >> 12)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (c >> 18)));
        out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(char(0x80 | (c & 0x3F)));
    }
}

std::u32string decode_lossy(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        int need = 0;
        char32_t cp = 0;
        // These bounds are narrowed for the second byte only: a low value after E0 or F0 would be
        // an overlong form, a high one after ED a surrogate, and a high one after F4 would pass
        // 0x10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= s.size()) {
                ok = false;
                break;
            }
            auto b = static_cast<unsigned char>(s[j]);
            if (b < lo || b > hi) {
                ok = false;
                break;
            }
            lo = 0x80;
            hi = 0xBF;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // j is on the byte that failed, which is looked at again as a possible start. E2 82 41
            // gives one U+FFFD and then 'A', while ED A0 80 gives three U+FFFD.
            i = j;
            continue;
        }
        out.push_back(cp);
        i = j;
    }
    return out;
}

std::u16string to_utf16_lossy(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    for (char32_t c : decode_lossy(bytes)) {
        if (c >= 0x10000) {
            // For 0x1F600 this leaves 0xF600, whose upper ten bits give D83D and lower ten DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

std::string from_utf16_lossy(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // An unpaired surrogate has to be replaced before append, which would encode it as
            // three bytes.
            c = 0xFFFD;
        }
        append(out, c);
    }
    return out;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) append(out, c);
    return out;
}

bool is_valid(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b0 = static_cast<unsigned char>(s[i]);
        int need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 < 0x80) {
            ++i;
            continue;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;  // no surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // i + need is the index of the sequence's last byte, so a cut-off sequence fails before
        // the loop reads past the end: E2 82 alone has size 2 and need 2.
        if (i + need >= s.size()) return false;
        for (int k = 1; k <= need; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if (b < lo || b > hi) return false;
            lo = 0x80;
            hi = 0xBF;
        }
        i += need + 1;
    }
    return true;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
// The code point that starts at i (bytes), with its length; ill-formed bytes give 0xFFFD.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 1;
    // Length 1 for bad bytes keeps callers moving. Once is_valid accepts the slice, it holds
    // exactly one code point, so index 0 exists below.
    if (len == 1 || i + len > s.size() || !is_valid(s.substr(i, len))) return {0xFFFD, 1};
    return {decode_lossy(s.substr(i, len))[0], len};
}
}  // namespace

std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto [c, n] = code_point_at(text, start);
        if (!is_white_space(c)) break;
        start += n;
    }
    std::size_t end = text.size();
    while (end > start) {
        // Step back to the start of the last code point.
        std::size_t b = end - 1;
        while (b > start && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80 && end - b < 4) --b;
        auto [c, n] = code_point_at(text, b);
        // The sequence must end exactly at end; otherwise the tail is ill-formed and stays. For 61
        // C2 A0, b is 1 and n is 2, so end drops from 3 to 1.
        if (b + n != end || !is_white_space(c)) break;
        end = b;
    }
    return text.substr(start, end - start);
}

std::string_view prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out, and it exists because text is longer than max_bytes.
    // If it is a continuation byte the cut would split a character, so end moves back: 61 E2 82 AC
    // with a limit of 3 keeps only 61.
    std::size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace quillo::utf8
