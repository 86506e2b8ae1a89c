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

}  // namespace quillo::utf8
