// The BPE model of the tokenizer: vocabulary, ranked merges and the encoding of one piece.
// Internal to the tokenizer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed::tok {

// Token texts and ids in one arena with an open-addressing index: no allocation per token.
class TokenTable {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    static std::uint64_t hash(std::string_view s);

    void reserve(std::size_t count);
    // False when the token is there already.
    bool insert(std::string_view token, std::uint32_t id);
    // The id of a token, or kNone.
    [[nodiscard]] std::uint32_t find(std::string_view token) const { return find(token, hash(token)); }
    [[nodiscard]] std::uint32_t find(std::string_view token, std::uint64_t h) const;
    [[nodiscard]] bool contains(std::string_view token) const { return find(token) != kNone; }
    [[nodiscard]] std::size_t size() const { return count_; }
    // Makes the index that text_of reads; call it once the table is complete.
    void index_ids();
    // The text of an id (the first one given that id), or nullopt.
    [[nodiscard]] std::optional<std::string_view> text_of(std::uint32_t id) const;
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.hash) f(std::string_view(arena_).substr(s.offset, s.length), s.id);
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;  // 0: free
        std::uint32_t offset = 0, length = 0, id = 0;
    };
    void grow();
    std::vector<Slot> slots_;
    std::string arena_;
    std::size_t count_ = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_id_;  // (id, slot), sorted
};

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
    [[nodiscard]] std::optional<std::string_view> id_to_token(std::uint32_t id) const { return vocab_.text_of(id); }
    [[nodiscard]] const TokenTable& vocab() const { return vocab_; }

    struct Merges;
    class Cache;
    Bpe();
    Bpe(Bpe&&) noexcept;
    Bpe& operator=(Bpe&&) noexcept;
    ~Bpe();

private:
    void initial_symbols(std::string_view piece, std::vector<std::uint32_t>& symbols) const;
    void merge(std::vector<std::uint32_t>& symbols) const;

    TokenTable vocab_;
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
    TokenTable raw_vocab_;
};

}  // namespace quillo::nembra_embed::tok
