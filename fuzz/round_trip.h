// The check shared by the readers whose records are written back: a record that decode accepts
// and encode writes must decode again to the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

template <class Decode, class Encode>
int fuzz_round_trip(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
    auto record = decode(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!record) return 0;
    auto written = encode(*record);
    if (!written) return 0;
    auto again = decode(std::string_view(*written));
    if (!again || !(*again == *record)) __builtin_trap();
    return 0;
}
