// A small walker over ISO base media boxes: the H.264 configuration of an initialisation
// segment here, and the take's fragment reader on top of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::capture::mp4 {

struct Box {
    std::string type;  // four ASCII characters; empty when a type byte is not ASCII
    std::size_t offset = 0;        // first byte of the size field
    std::size_t payloadBegin = 0;  // after the header
    std::size_t end = 0;           // one past the last byte
};

// A list longer than this fails: a file of tiny boxes must not make the walker allocate
// without bound.
inline constexpr std::size_t kMaxBoxesPerList = 1'000'000;

// The boxes laid end to end in bytes[begin, end). A size of 0, one running past end, or more
// than kMaxBoxesPerList boxes fails.
Result<std::vector<Box>> boxes(std::string_view bytes, std::size_t begin, std::size_t end);
inline Result<std::vector<Box>> boxes(std::string_view bytes) { return boxes(bytes, 0, bytes.size()); }

// The first box of the type, if any.
std::optional<Box> first(const std::vector<Box>& list, std::string_view type);

// Follows a path of box types from the top level ("moov", "trak", ...), taking the first box
// of each type; nullopt when a step is missing.
Result<std::optional<Box>> find(std::string_view bytes, std::initializer_list<std::string_view> path);

std::uint32_t be32(std::string_view bytes, std::size_t at);

// The avcC record of the first video track of an initialisation segment. Errors:
// "The initialization segment has no video track." and
// "Could not read the encoded H.264 configuration from the initialization segment."
Result<std::string> videoDecoderConfiguration(std::string_view init);

}  // namespace quillo::capture::mp4
