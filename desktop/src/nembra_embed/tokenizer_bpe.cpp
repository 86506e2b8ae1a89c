/*
 * Turns one pre-split piece of text into token ids by byte-pair merging. Loading fills a
 * string-to-id table and then a table of ranked pairs, in that order because each merge is stored
 * as ids looked up in the vocabulary. Encoding tries the whole piece if the model asks for it,
 * then a per-thread cache, and otherwise splits the piece into starting symbols and merges them by
 * rank until no listed pair is left. After loading, encoding changes only thread-local state, so
 * several threads can share one model.
 */
#include "nembra_embed/tokenizer_bpe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "nembra_embed/tokenizer_text.h"

namespace quillo::nembra_embed::tok {

using json::Value;

// Mixes eight bytes at a time, then the remaining zero to seven. The length goes into the seed
// because the tail alone cannot tell "a" from a zero byte followed by "a": both give 0x61.
std::uint64_t TokenTable::hash(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        // memcpy because the text may start at any address, where a direct 64-bit read is not
        // allowed.
        std::memcpy(&w, s.data() + i, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    std::uint64_t tail = 0;
    for (std::size_t k = i; k < s.size(); ++k) tail = (tail << 8) | static_cast<unsigned char>(s[k]);
    h = (h ^ tail) * 0x94D049BB133111EBull;
    return (h ^ (h >> 29)) | 1;  // 0 marks a free slot
}

// Makes room for count tokens at no more than half load, in a power-of-two table so that a mask
// can replace the modulo. For count 10 the size goes 16, then 32. It never shrinks.
void TokenTable::reserve(std::size_t count) {
    std::size_t size = 16;
    while (size < count * 2) size *= 2;
    if (size <= slots_.size()) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    for (const Slot& s : old) {
        // Entries are placed again from their stored hash, without comparing texts, since they are
        // already distinct. The arena stays as it is because slots hold offsets into it.
        if (!s.hash) continue;
        std::size_t i = s.hash & (slots_.size() - 1);
        while (slots_[i].hash) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = s;
    }
}

void TokenTable::grow() { reserve(std::max<std::size_t>(16, count_ * 2)); }

// Adds a token and copies its text into the arena. A token already present keeps its first id and
// gives false. Growth moves slots and makes by_id_ point at the wrong ones, so index_ids has to
// run after the last insert.
bool TokenTable::insert(std::string_view token, std::uint32_t id) {
    // Keeps at least half the slots free, which is what ends the probe loops here and in find.
    // With 16 slots the ninth token triggers growth, as 18 > 16. The mask below must be taken
    // after this.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    std::uint64_t h = hash(token);
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        Slot& s = slots_[i];
        if (!s.hash) {
            // The offset is the arena's size before the append, so this has to precede the append.
            s = {h, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(token.size()), id};
            arena_.append(token);
            ++count_;
            return true;
        }
        if (s.hash == h && s.length == token.size() && std::memcmp(arena_.data() + s.offset, token.data(), token.size()) == 0)
            return false;
    }
}

// h must be hash(token); passing it in lets a caller reuse a hash it already has. The walk ends at
// the first free slot, which relies on entries never being removed singly.
std::uint32_t TokenTable::find(std::string_view token, std::uint64_t h) const {
    // With no slots the mask would wrap to all ones and the first probe would read out of range.
    if (slots_.empty()) return kNone;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (!s.hash) return kNone;
        if (s.hash == h && s.length == token.size() && std::memcmp(arena_.data() + s.offset, token.data(), token.size()) == 0)
            return s.id;
    }
}

// Builds the reverse index as sorted (id, slot position) pairs, which text_of searches by
// bisection.
void TokenTable::index_ids() {
    by_id_.clear();
    by_id_.reserve(count_);
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].hash) by_id_.emplace_back(slots_[i].id, i);
    }
    std::sort(by_id_.begin(), by_id_.end());
}

std::optional<std::string_view> TokenTable::text_of(std::uint32_t id) const {
    // Slot 0 is the smallest second member, so this lands on the first pair with the id. If
    // several tokens share an id, the one in the lowest slot is returned.
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair{id, std::uint32_t(0)});
    if (it == by_id_.end() || it->first != id) return std::nullopt;
    const Slot& s = slots_[it->second];
    // The view points into the arena, so a later insert may invalidate it.
    return std::string_view(arena_).substr(s.offset, s.length);
}

// Ranked merges: (left id, right id) -> (rank, merged id), open addressing on the packed pair.
struct Bpe::Merges {
    static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    struct Slot {
        std::uint64_t key = 0;
        // rank, not key, marks a free slot: key 0 is the valid pair (0, 0).
        std::uint32_t rank = kNone;
        std::uint32_t id = 0;
    };
    std::vector<Slot> slots;
    std::uint64_t mask = 0;
    int shift = 64;

    // The table never grows, so count must cover every insert to come. A count of 0 still gives 16
    // free slots, and every lookup then misses.
    explicit Merges(std::size_t count) {
        std::size_t size = 16;
        while (size < count * 2) size *= 2;
        slots.resize(size);
        mask = size - 1;
        // home keeps the top log2(size) bits of the product, where multiplication mixes best: 16
        // slots give a shift of 60, leaving four bits.
        shift = 64 - std::countr_zero(size);
    }
    // Order matters: (1, 2) packs to 0x100000002 and (2, 1) to 0x200000001, so the two directions
    // are separate merges.
    static std::uint64_t pack(std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; }
    std::size_t home(std::uint64_t key) const { return std::size_t((key * 0x9E3779B97F4A7C15ull) >> shift); }

    // A pair listed twice keeps its last rank, as the reference library's map does.
    void insert(std::uint32_t a, std::uint32_t b, std::uint32_t rank, std::uint32_t id) {
        std::uint64_t key = pack(a, b);
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            Slot& s = slots[i];
            if (s.rank == kNone || s.key == key) {
                s = {key, rank, id};
                return;
            }
        }
    }
    // Rank of the pair (kNone when it does not merge) and the merged id.
    std::uint32_t find(std::uint32_t a, std::uint32_t b, std::uint32_t* id) const {
        std::uint64_t key = pack(a, b);
        for (std::size_t i = home(key);; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            // On a miss *id is left untouched, so callers must look at the rank first.
            if (s.rank == kNone) return kNone;
            if (s.key == key) {
                *id = s.id;
                return s.rank;
            }
        }
    }
};

// Encodings of recent pieces, one table per thread (the tokenizer's methods are const and may
// run on several threads at once), tied to one model by its serial number.
class Bpe::Cache {
public:
    static constexpr std::size_t kSlots = 1 << 15;
    static constexpr std::size_t kMaxEntries = kSlots / 2;
    // Longer pieces are encoded afresh each time. Together with kMaxEntries this holds the stored
    // text to 16384 * 255 bytes, about 4 MB per thread.
    static constexpr std::size_t kMaxPiece = 255;

    static Cache& for_model(std::uint64_t serial) {
        thread_local Cache cache;
        // A new cache has serial 0 while from_json numbers models from 1, so first use always
        // passes through clear, which allocates the slots. A thread that alternates between two
        // models empties the cache at each switch.
        if (cache.serial_ != serial) {
            cache.clear();
            cache.serial_ = serial;
        }
        return cache;
    }

    // The cached ids of the piece, appended to out; false when it is not cached.
    bool get(std::string_view piece, std::uint64_t h, std::vector<std::uint32_t>& out) const {
        for (std::size_t i = h & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
            const Slot& s = slots_[i];
            // 0 can mean free because TokenTable::hash sets the lowest bit.
            if (s.hash == 0) return false;
            if (s.hash == h && s.word_len == piece.size() &&
                std::memcmp(words_.data() + s.word, piece.data(), piece.size()) == 0) {
                for (std::uint32_t k = 0; k < s.ids_len; ++k) out.push_back(ids_[s.ids + k]);
                // A stored piece with no ids is a hit too: its symbols were all dropped, and the
                // caller must not encode it again.
                return true;
            }
        }
    }

    // Does not look for an existing entry, so it may be called only after get has missed for the
    // same piece and hash.
    void put(std::string_view piece, std::uint64_t h, const std::uint32_t* ids, std::size_t count) {
        if (piece.size() > kMaxPiece) return;
        // A full cache is emptied whole instead of evicting single entries, which would break
        // probe chains and leave holes in the shared text and id buffers. This must come before
        // the slot is chosen.
        if (entries_ >= kMaxEntries) clear();
        std::size_t i = h & (kSlots - 1);
        while (slots_[i].hash != 0) i = (i + 1) & (kSlots - 1);
        slots_[i] = {h, static_cast<std::uint32_t>(words_.size()), static_cast<std::uint32_t>(piece.size()),
                     static_cast<std::uint32_t>(ids_.size()), static_cast<std::uint32_t>(count)};
        words_.append(piece);
        ids_.insert(ids_.end(), ids, ids + count);
        ++entries_;
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t word = 0, word_len = 0, ids = 0, ids_len = 0;
    };
    void clear() {
        if (slots_.empty()) slots_.resize(kSlots);
        if (entries_ > 0) std::fill(slots_.begin(), slots_.end(), Slot{});
        words_.clear();
        ids_.clear();
        entries_ = 0;
    }
    std::uint64_t serial_ = 0;
    std::vector<Slot> slots_;
    std::string words_;
    std::vector<std::uint32_t> ids_;
    std::size_t entries_ = 0;
};

// These are defaulted here, not in the header, because destroying the owned Merges needs its
// complete type.
Bpe::Bpe() = default;
Bpe::Bpe(Bpe&&) noexcept = default;
Bpe& Bpe::operator=(Bpe&&) noexcept = default;
Bpe::~Bpe() = default;

Result<Bpe> Bpe::from_json(const Value& model, std::optional<Vocab> vocab, std::optional<MergeList> merges) {
    auto type = TRY(component_type(model, "model"));
    if (type != "BPE") return fail("unsupported model `{}`", type);
    Bpe bpe;

    if (!vocab) return fail("the BPE model has no vocabulary object");
    bpe.vocab_.reserve(vocab->size());
    for (const auto& [token, id] : *vocab) {
        // A repeated token is refused because keeping either id would be a silent choice.
        if (!bpe.vocab_.insert(token, id)) return fail("the vocabulary lists `{}` twice", token);
    }
    // The table holds its own copy of the texts, so the parsed list is freed before the merge
    // table is built.
    vocab.reset();
    bpe.vocab_.index_ids();

    if (const Value* d = model.find("dropout"); d && !d->is_null()) {
        if (!d->is_number()) return fail("the BPE dropout must be a number");
        // A dropout of 0 changes nothing and passes; any other value would skip merges at random.
        if (d->number_value() != 0.0) return fail("BPE dropout {} is not supported", d->number_value());
    }
    auto unk = TRY_CTX("the BPE model", string_field(model, "unk_token", false));
    if (unk) {
        std::uint32_t id = bpe.vocab_.find(*unk);
        if (id == TokenTable::kNone) return fail("the unknown token `{}` is not in the vocabulary", *unk);
        bpe.unk_id_ = id;
    }
    bpe.prefix_ = TRY_CTX("the BPE model", string_field(model, "continuing_subword_prefix", false)).value_or("");
    bpe.suffix_ = TRY_CTX("the BPE model", string_field(model, "end_of_word_suffix", false)).value_or("");
    bpe.fuse_unk_ = TRY_CTX("the BPE model", bool_field(model, "fuse_unk", false));
    bpe.byte_fallback_ = TRY_CTX("the BPE model", bool_field(model, "byte_fallback", false));
    bpe.ignore_merges_ = TRY_CTX("the BPE model", bool_field(model, "ignore_merges", false));

    if (const Value* m = model.find("merges"); !merges && m && !m->is_null()) return fail("the BPE merges must be a list");
    std::size_t count = merges ? merges->size() : 0;
    // Built even without merges, since merge dereferences merges_ unconditionally.
    bpe.merges_ = std::make_unique<Merges>(count);
    std::uint32_t rank = 0;
    std::string joined;
    for (std::size_t n = 0; n < count; ++n) {
        std::string_view a = (*merges)[n].first, b = (*merges)[n].second;
        std::uint32_t ia = bpe.vocab_.find(a);
        if (ia == TokenTable::kNone) return fail("merge {}: `{}` is not in the vocabulary", n + 1, a);
        std::uint32_t ib = bpe.vocab_.find(b);
        if (ib == TokenTable::kNone) return fail("merge {}: `{}` is not in the vocabulary", n + 1, b);
        joined.assign(a);
        // The right part loses its continuation prefix, as it is no longer the start of a symbol.
        // With prefix "##", "un" and "##able" give "unable", while "##a" and "##b" give "##ab".
        // Hence the prefix has to be read before this loop; an empty prefix strips nothing.
        joined.append(b.starts_with(bpe.prefix_) ? b.substr(bpe.prefix_.size()) : b);
        std::uint32_t ij = bpe.vocab_.find(joined);
        if (ij == TokenTable::kNone) return fail("merge {}: `{}` is not in the vocabulary", n + 1, joined);
        // The rank is the position in the list, from 0, and lower ranks merge first.
        bpe.merges_->insert(ia, ib, rank++, ij);
    }
    static std::atomic<std::uint64_t> serials{0};
    // Atomic so that models loaded on different threads get different numbers; a shared number
    // would let one model read the other's cached ids.
    bpe.serial_ = ++serials;
    return bpe;
}

// Tells whether take_raw_bytes may be called. Every byte's character must be in the vocabulary,
// and there may be no prefix or suffix, because those make a symbol's id depend on its place in
// the piece, which a 256-entry table cannot express.
bool Bpe::can_take_raw_bytes() const {
    if (!prefix_.empty() || !suffix_.empty()) return false;
    std::string c;
    for (int b = 0; b < 256; ++b) {
        c.clear();
        auto byte = static_cast<char>(b);
        append_byte_chars(std::string_view(&byte, 1), c);
        if (!vocab_.contains(c)) return false;
    }
    return true;
}

// Switches encode to pieces of raw bytes instead of byte-alphabet characters. Requires
// can_take_raw_bytes, or byte_ids_ would hold kNone. Call it before the first encode: serial_ does
// not change, so ids cached under the old reading would still be returned.
void Bpe::take_raw_bytes() {
    raw_bytes_ = true;
    std::string c;
    for (int b = 0; b < 256; ++b) {
        c.clear();
        auto byte = static_cast<char>(b);
        append_byte_chars(std::string_view(&byte, 1), c);
        byte_ids_[b] = vocab_.find(c);
    }
    // Only the whole-piece lookup in encode needs the vocabulary in raw form; merging works on ids
    // alone.
    if (!ignore_merges_) return;
    std::string raw;
    vocab_.for_each([&](std::string_view token, std::uint32_t id) {
        raw.clear();
        bool in_alphabet = true;
        for (std::size_t i = 0; i < token.size() && in_alphabet;) {
            std::size_t len = 0;
            int b = char_byte(decode_at(token, i, &len));
            in_alphabet = b >= 0;
            raw.push_back(static_cast<char>(b));
            i += len;
        }
        // Tokens with a character outside the byte alphabet are left out, as they have no raw
        // form.
        if (in_alphabet) raw_vocab_.insert(raw, id);
    });
}

std::optional<std::uint32_t> Bpe::token_to_id(std::string_view token) const {
    std::uint32_t id = vocab_.find(token);
    if (id == TokenTable::kNone) return std::nullopt;
    return id;
}

void Bpe::initial_symbols(std::string_view piece, std::vector<std::uint32_t>& symbols) const {
    if (raw_bytes_) {
        for (unsigned char b : piece) symbols.push_back(byte_ids_[b]);
        return;
    }
    // The latest unknown symbol is held back so that a run of them can become one id. It must be
    // flushed before any other id is pushed, or the order would change.
    std::optional<std::uint32_t> pending_unk;
    auto flush_unk = [&] {
        if (pending_unk) symbols.push_back(*pending_unk);
        pending_unk.reset();
    };
    std::string s;
    for (std::size_t i = 0; i < piece.size();) {
        std::size_t len = 0;
        decode_at(piece, i, &len);
        s.clear();
        // With prefix "##" and suffix "</w>", the piece "abc" is looked up as "a", "##b" and
        // "##c</w>".
        if (i > 0) s.append(prefix_);
        s.append(piece.substr(i, len));
        if (i + len == piece.size()) s.append(suffix_);
        i += len;
        if (std::uint32_t id = vocab_.find(s); id != TokenTable::kNone) {
            flush_unk();
            symbols.push_back(id);
            continue;
        }
        if (byte_fallback_) {
            std::array<std::uint32_t, 64> bytes{};
            // All or nothing: if one byte has no token, or the symbol with its prefix and suffix
            // exceeds 64 bytes, the whole symbol is treated as unknown. "é" needs both <0xC3> and
            // <0xA9>.
            bool all = s.size() <= bytes.size();
            for (std::size_t k = 0; all && k < s.size(); ++k) {
                bytes[k] = vocab_.find(fmt::format("<0x{:02X}>", static_cast<unsigned char>(s[k])));
                all = bytes[k] != TokenTable::kNone;
            }
            if (all) {
                flush_unk();
                symbols.insert(symbols.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(s.size()));
                continue;
            }
        }
        if (!unk_id_) continue;  // no unknown token: the symbol is dropped, as the reference does
        // Without fusing, the previous unknown is emitted first, so two in a row give two ids.
        // With fusing it is just overwritten and the run gives one.
        if (!(fuse_unk_ && pending_unk)) flush_unk();
        pending_unk = unk_id_;
    }
    flush_unk();
}

// Merges in place, always taking the lowest-ranked pair and the leftmost on ties. Both paths below
// must keep that order, or ids would depend on the piece's length.
void Bpe::merge(std::vector<std::uint32_t>& sym) const {
    const std::size_t n = sym.size();
    if (n < 2) return;
    const Merges& merges = *merges_;
    constexpr std::uint32_t kNone = Merges::kNone;

    // The limit equals the size of the arrays below; the two must change together.
    if (n <= 48) {
        // Short pieces: scan for the lowest-ranked pair, leftmost on ties, and merge it.
        std::array<std::uint32_t, 48> rank, made;
        // rank[i] and made[i] describe the pair that starts at symbol i, so there is one entry
        // fewer than symbols.
        for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = merges.find(sym[i], sym[i + 1], &made[i]);
        std::size_t len = n;
        while (len > 1) {
            std::size_t best = 0;
            for (std::size_t i = 1; i + 1 < len; ++i) {
                // Strictly less, so that an equal rank further right does not win.
                if (rank[i] < rank[best]) best = i;
            }
            if (rank[best] == kNone) break;
            sym[best] = made[best];
            for (std::size_t i = best + 1; i + 1 < len; ++i) sym[i] = sym[i + 1];
            // One pair disappears along with the symbol. Merging b and c in "a b c d" (best = 1)
            // moves the entry for (c, d) to index 1; then only the pairs touching the new symbol,
            // at 0 and 1, are looked up again.
            for (std::size_t i = best; i + 2 < len; ++i) {
                rank[i] = rank[i + 1];
                made[i] = made[i + 1];
            }
            --len;
            if (best > 0) rank[best - 1] = merges.find(sym[best - 1], sym[best], &made[best - 1]);
            if (best + 1 < len) rank[best] = merges.find(sym[best], sym[best + 1], &made[best]);
        }
        sym.resize(len);
        return;
    }

    // Long pieces: a heap of candidate pairs over a linked list of symbols.
    struct Candidate {
        std::uint32_t rank, pos, id;
        // With std::greater this makes the heap yield the lowest rank, then the lowest position.
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    thread_local std::vector<std::int32_t> next, prev;
    thread_local std::vector<Candidate> heap;
    next.resize(n);
    prev.resize(n);
    heap.clear();
    for (std::size_t i = 0; i < n; ++i) {
        // -1 marks either end of the list.
        next[i] = i + 1 < n ? std::int32_t(i + 1) : -1;
        prev[i] = std::int32_t(i) - 1;
    }
    auto push = [&](std::int32_t pos) {
        if (pos < 0 || next[pos] < 0) return;
        std::uint32_t id = 0;
        std::uint32_t r = merges.find(sym[pos], sym[next[pos]], &id);
        if (r == kNone) return;
        heap.push_back({r, std::uint32_t(pos), id});
        std::push_heap(heap.begin(), heap.end(), std::greater<>{});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) push(std::int32_t(i));
    std::vector<bool> gone(n, false);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
        Candidate c = heap.back();
        heap.pop_back();
        auto pos = std::int32_t(c.pos);
        // The left symbol was absorbed by an earlier merge, or nothing remains to its right. Old
        // candidates stay in the heap and are discarded here, since removing them from the middle
        // would be costly.
        if (gone[pos] || next[pos] < 0) continue;
        std::uint32_t id = 0;
        // A stale candidate: the pair at pos changed since it was pushed.
        if (merges.find(sym[pos], sym[next[pos]], &id) != c.rank || id != c.id) continue;
        std::int32_t right = next[pos];
        // The merged symbol takes the left position, so position 0 is never removed and the final
        // walk can start there.
        sym[pos] = c.id;
        gone[right] = true;
        next[pos] = next[right];
        if (next[right] >= 0) prev[next[right]] = pos;
        // Only the pairs ending and starting at the merged symbol are new; all others keep their
        // candidates.
        push(prev[pos]);
        push(pos);
    }
    std::size_t w = 0;
    // Compacts in place: w never passes i, so no symbol is overwritten before it is read.
    for (std::int32_t i = 0; i >= 0; i = next[i]) sym[w++] = sym[i];
    sym.resize(w);
}

// Appends the piece's ids to out without clearing it, so a caller can gather many pieces in one
// vector.
void Bpe::encode(std::string_view piece, std::vector<std::uint32_t>& out) const {
    if (piece.empty()) return;
    // ignore_merges_ only puts a whole-piece lookup first; a piece not in the vocabulary is still
    // merged below. The table has to match the form of the piece, raw bytes or characters.
    if (ignore_merges_) {
        const TokenTable& whole = raw_bytes_ ? raw_vocab_ : vocab_;
        if (std::uint32_t id = whole.find(piece); id != TokenTable::kNone) {
            out.push_back(id);
            return;
        }
    }
    Cache& cache = Cache::for_model(serial_);
    // One hash serves both get and put.
    std::uint64_t h = TokenTable::hash(piece);
    if (cache.get(piece, h, out)) return;
    // Kept per thread to reuse its memory, so it must be cleared before each piece.
    thread_local std::vector<std::uint32_t> sym;
    sym.clear();
    initial_symbols(piece, sym);
    merge(sym);
    out.insert(out.end(), sym.begin(), sym.end());
    cache.put(piece, h, sym.data(), sym.size());
}

}  // namespace quillo::nembra_embed::tok
