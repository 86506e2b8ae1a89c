// The BPE model of the tokenizer: vocabulary, ranked merges and the encoding of one piece.
// Internal to the tokenizer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed::tok {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
};
using StringMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

class Bpe {
public:
    using Vocab = std::vector<std::pair<std::string, std::uint32_t>>;
    using MergeList = std::vector<std::pair<std::string, std::string>>;
    // The "model" object of a tokenizer.json (only "BPE" is supported), its vocabulary and merges
    // read apart (see tokenizer_file.h).
    static Result<Bpe> from_json(const json::Value& model, std::optional<Vocab> vocab, std::optional<MergeList> merges);

    // Whether pieces may come as raw bytes (a byte-level pre-tokenizer left unmapped): every byte's
    // alphabet code point is in the vocabulary and no prefix or suffix is added to symbols.
    [[nodiscard]] bool can_take_raw_bytes() const;
    void take_raw_bytes();

    // Appends the ids of one piece (raw bytes or text, as set above).
    void encode(std::string_view piece, std::vector<std::uint32_t>& out) const;

    [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const;
    [[nodiscard]] const std::string* id_to_token(std::uint32_t id) const;
    [[nodiscard]] const StringMap& vocab() const { return vocab_; }

    struct Merges;
    class Cache;
    Bpe();
    Bpe(Bpe&&) noexcept;
    Bpe& operator=(Bpe&&) noexcept;
    ~Bpe();

private:
    void initial_symbols(std::string_view piece, std::vector<std::uint32_t>& symbols) const;
    void merge(std::vector<std::uint32_t>& symbols) const;

    StringMap vocab_;
    std::unordered_map<std::uint32_t, const std::string*> by_id_;
    std::unique_ptr<Merges> merges_;
    std::uint64_t serial_ = 0;  // ties the per-thread caches to this model
    std::optional<std::uint32_t> unk_id_;
    bool fuse_unk_ = false;
    bool byte_fallback_ = false;
    bool ignore_merges_ = false;
    std::string prefix_;
    std::string suffix_;
    bool raw_bytes_ = false;
    std::uint32_t byte_ids_[256] = {};
    // Raw-byte spellings of the vocabulary, for whole-piece lookups (ignore_merges) on raw pieces.
    StringMap raw_vocab_;
};

}  // namespace quillo::nembra_embed::tok
