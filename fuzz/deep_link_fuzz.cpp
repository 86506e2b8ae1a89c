// The deep-link check on arbitrary URL text: whatever arrives as an argument of a second
// launch. An accepted link is valid UTF-8 and of our scheme.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/app_control.h"
#include "quillo/common/utf8.h"

using namespace quillo::desktop::app_control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto action = validate_deep_link(text);
    if (action && !quillo::utf8::is_valid(text)) __builtin_trap();
    return 0;
}
