// UTF-8 helpers: strict checks and the standard's lossy decoding (U+FFFD per maximal subpart).
#pragma once

#include <string>
#include <string_view>

namespace quillo::utf8 {

bool is_valid(std::string_view bytes);
// Code points of bytes, each ill-formed sequence as U+FFFD.
std::u32string decode_lossy(std::string_view bytes);
std::string encode(std::u32string_view code_points);
void append(std::string& out, char32_t code_point);
// UTF-16 of bytes (ill-formed sequences as U+FFFD), and back (unpaired surrogates as U+FFFD).
std::u16string to_utf16_lossy(std::string_view bytes);
std::string from_utf16_lossy(std::u16string_view units);

// Unicode White_Space (tab, line breaks, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);
// Bytes without the Unicode white space at both ends (ill-formed bytes count as text).
std::string_view trim_white_space(std::string_view text);
// The longest start of text of at most max_bytes that does not end inside a code point's bytes.
std::string_view prefix(std::string_view text, std::size_t max_bytes);

}  // namespace quillo::utf8
