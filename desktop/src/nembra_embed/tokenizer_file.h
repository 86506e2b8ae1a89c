// Reading a tokenizer.json in one pass: the vocabulary and merges of the model (most of an 11 MB
// file) go straight into flat lists, everything else into a value tree for the component readers.
// Internal to the tokenizer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed::tok {

struct TokenizerFile {
    // The whole document without model.vocab and model.merges.
    json::Value document;
    // model.vocab in file order, when it is an object of ids.
    std::optional<std::vector<std::pair<std::string, std::uint32_t>>> vocab;
    // model.merges in file order, each "a b" line split in two or taken as the [a, b] pair.
    std::optional<std::vector<std::pair<std::string, std::string>>> merges;
};

// Syntax faults (trailing data included) and a vocabulary or merge list of the wrong shape fail.
Result<TokenizerFile> read_tokenizer_file(std::string_view text);

}  // namespace quillo::nembra_embed::tok
