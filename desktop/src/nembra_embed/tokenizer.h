// Our own engine for `tokenizer.json` files: normalisers, pre-tokenizers, a byte-level BPE model,
// added tokens and post-processors, as the file names them. A component or option it does not
// support fails the load with a sentence naming it, so a file is never read differently from the
// reference library in silence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"

namespace quillo::nembra_embed {

class Tokenizer {
public:
    // Errors are plain sentences ("unsupported pre-tokenizer `Whitespace`"); they do not name the
    // file, which the caller does.
    static quillo::Result<Tokenizer> from_file(const std::filesystem::path& path);
    static quillo::Result<Tokenizer> from_json(std::string_view json);
    // Normalisation, pre-tokenisation and BPE as the file says; add_special_tokens applies its post-processor.
    // Truncation/padding settings the file carries apply here too. Text that is not valid UTF-8 is refused.
    quillo::Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens) const;
    // Id of a token by its text: the added tokens first, then the vocabulary.
    std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    // Distinct tokens of the vocabulary and the added tokens together.
    std::size_t vocab_size() const;
    // Text of ids through the file's decoder (none or ByteLevel); an unknown id is an error.
    quillo::Result<std::string> decode(std::span<const std::uint32_t> ids) const;

    // Movable, cheap to move (pimpl); thread-compatible: const methods may run concurrently.
    Tokenizer(Tokenizer&&) noexcept;
    Tokenizer& operator=(Tokenizer&&) noexcept;
    ~Tokenizer();

private:
    struct Impl;
    explicit Tokenizer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::nembra_embed
