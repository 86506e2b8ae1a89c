// Random record ids: "sht_" / "rec_" followed by 16 letters a..z.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::ids {

inline constexpr std::string_view kScreenshotPrefix = "sht_";
inline constexpr std::string_view kRecordingPrefix = "rec_";
inline constexpr std::size_t kLetters = 16;

// "sht_" + 16 letters from the system's random source (getrandom).
Result<std::string> new_screenshot_id();
// "rec_" + 16 letters.
Result<std::string> new_recording_id();

// n letters a..z, one random byte each; bytes of 234 and above are drawn again (234 = 9 * 26,
// so every letter is equally likely).
Result<std::string> random_letters(std::size_t n);

// random_letters over another byte source (for tests): fill must fill the whole span.
Result<std::string> random_letters_from(std::size_t n,
                                        const std::function<Status(std::span<std::uint8_t>)>& fill);

// prefix followed by exactly 16 of a..z.
bool has_id_form(std::string_view id, std::string_view prefix);

// n bytes of the system's random source as 2n lower-case hexadecimal digits (tokens, request ids).
Result<std::string> random_hex(std::size_t n);

// A random (version 4) UUID in its upper-case text form, for temporary file names.
std::string new_uuid();
inline bool is_screenshot_id(std::string_view id) { return has_id_form(id, kScreenshotPrefix); }
inline bool is_recording_id(std::string_view id) { return has_id_form(id, kRecordingPrefix); }

}  // namespace quillo::ids
