// Base64 text of bytes: the standard alphabet with "=" padding and no line breaks (RFC 4648).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillo::base64 {

std::string encode(std::string_view bytes);

// The bytes of canonical Base64 text; none for anything else (other characters, line breaks,
// missing or misplaced padding, non-zero bits after the last byte).
std::optional<std::string> decode(std::string_view text);

}  // namespace quillo::base64
