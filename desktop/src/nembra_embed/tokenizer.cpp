/*
 * Builds a tokenizer from its JSON description and turns text into ids and ids back into text.
 * Loading fills one Impl, which encoding and decoding then only read. Encoding cuts the text at
 * the added tokens matched as given, normalises the pieces between them, cuts those again at the
 * tokens matched in normalised text, and sends the rest through the pre-tokenizer to the BPE
 * model. Truncation, special ids and padding follow in that order, since each depends on the
 * length the one before leaves. An unsupported post-processor, truncation or padding setting fails
 * the load, while an unsupported decoder fails only in decode.
 */
#include "nembra_embed/tokenizer.h"

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "nembra_embed/tokenizer_bpe.h"
#include "nembra_embed/tokenizer_file.h"
#include "nembra_embed/tokenizer_text.h"
#include "quillo/common/files.h"
#include "quillo/common/json.h"
#include "quillo/common/utf8.h"

namespace quillo::nembra_embed {

using json::Value;
using tok::Span;

namespace {

// Real files are about 11 MB; this only stops a wrong path from reading a huge file.
constexpr std::size_t kMaxFileBytes = std::size_t(512) << 20;

// Together with std::equal_to<> the is_transparent tag lets find take a string_view, so
// token_to_id looks up a text without building a std::string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Text to id; a text listed twice keeps its last id.
using StringMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// One entry of `added_tokens`. The defaults here are the same ones read_added uses for a missing
// flag.
struct AddedToken {
    std::uint32_t id = 0;
    std::string content;
    bool single_word = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = true;
};

// Leftmost-longest search for added tokens: a byte trie with a first-byte filter.
class AddedMatcher {
public:
    // The text must not be empty, since its first byte is read below; both callers make sure of
    // that. Adding the same text again replaces the earlier token.
    void add(std::string_view text, std::size_t token) {
        if (nodes_.empty()) nodes_.emplace_back();
        std::size_t at = 0;
        for (unsigned char c : text) {
            auto& kids = nodes_[at].kids;
            auto it = std::find_if(kids.begin(), kids.end(), [c](auto& k) { return k.first == c; });
            if (it != kids.end()) {
                at = it->second;
            } else {
                // This may move the whole vector and leave `kids` dangling, so the next line
                // reaches the parent through its index again.
                nodes_.emplace_back();
                nodes_[at].kids.emplace_back(c, nodes_.size() - 1);
                at = nodes_.size() - 1;
            }
        }
        nodes_[at].token = static_cast<std::int64_t>(token);
        // Lets find pass over a position with one array read when no token begins with that byte.
        first_[static_cast<unsigned char>(text.front())] = true;
    }
    // The root is made by the first add, so no nodes means no tokens.
    [[nodiscard]] bool empty() const { return nodes_.empty(); }

    // The leftmost position at or after `from` where a token starts, with the longest token there.
    bool find(std::string_view text, std::size_t from, std::size_t* start, std::size_t* len, std::size_t* token) const {
        for (std::size_t i = from; i < text.size(); ++i) {
            if (!first_[static_cast<unsigned char>(text[i])]) continue;
            std::size_t at = 0;
            // The longest token seen so far on this walk. With tokens `ab` and `abcd`, the text
            // `abce` leads past `ab` to the node for `abc`, which ends no token, and then stops;
            // the answer is `ab` with length 2.
            std::int64_t best = -1;
            std::size_t best_len = 0;
            for (std::size_t j = i; j < text.size(); ++j) {
                auto c = static_cast<unsigned char>(text[j]);
                const auto& kids = nodes_[at].kids;
                auto it = std::find_if(kids.begin(), kids.end(), [c](auto& k) { return k.first == c; });
                if (it == kids.end()) break;
                at = it->second;
                if (nodes_[at].token >= 0) {
                    best = nodes_[at].token;
                    best_len = j + 1 - i;
                }
            }
            if (best >= 0) {
                *start = i;
                *len = best_len;
                *token = static_cast<std::size_t>(best);
                return true;
            }
        }
        return false;
    }

private:
    struct Node {
        // The index into Impl::added, not the token's id; -1 marks a node that is merely the
        // beginning of longer tokens.
        std::int64_t token = -1;
        // Children are held by index because growing the vector would invalidate pointers.
        std::vector<std::pair<unsigned char, std::size_t>> kids;
    };
    std::vector<Node> nodes_;
    bool first_[256] = {};
};

enum class Direction { Right, Left };

// max_length includes the special ids when the caller asks for them. Direction names the end that
// loses tokens.
struct Truncation {
    std::size_t max_length = 0;
    Direction direction = Direction::Right;
};

// With multiple_of at 0 there is no rounding. Direction names the end where the padding goes.
struct Padding {
    std::optional<std::size_t> fixed;  // else the encoding's own length
    std::size_t multiple_of = 0;
    std::uint32_t pad_id = 0;
    Direction direction = Direction::Right;
};

// Other lets a file with an unsupported decoder still load and encode; decode reports it by name.
enum class DecoderKind { None, ByteLevel, Other };

Result<std::size_t> count_field(const Value& v, std::string_view key) {
    const Value* f = v.find(key);
    if (!f) return fail("missing field `{}`", key);
    return TRY_CTX(fmt::format("`{}`", key), f->as<std::uint64_t>());
}

// A missing or null direction means Right; a value other than the two names is an error.
Result<Direction> direction_field(const Value& v) {
    const Value* d = v.find("direction");
    if (!d || d->is_null()) return Direction::Right;
    if (d->is_string() && d->string_value() == "Right") return Direction::Right;
    if (d->is_string() && d->string_value() == "Left") return Direction::Left;
    return fail("the direction must be \"Right\" or \"Left\"");
}

}  // namespace

struct Tokenizer::Impl {
    tok::Normalizer normalizer;
    tok::PreTokenizer pre_tokenizer;
    tok::Bpe model;
    std::vector<AddedToken> added;
    StringMap added_by_content;
    // From id to the position in `added`; if two entries share an id, the later one is found.
    std::unordered_map<std::uint32_t, std::size_t> added_by_id;
    AddedMatcher raw_matcher;         // tokens matched on the text as given
    AddedMatcher normalized_matcher;  // tokens matched on normalised text
    // The ids put before and after the text when the caller asks for special tokens.
    std::vector<std::uint32_t> prefix, suffix;
    std::optional<Truncation> truncation;
    std::optional<Padding> padding;
    DecoderKind decoder = DecoderKind::None;
    std::string decoder_name;
    // Worked out once at the end of loading: the model's vocabulary and the added texts it lacks.
    std::size_t vocab_size = 0;

    Status read_added(const Value& list);
    Status read_post_processor(const Value& v);
    Status read_truncation(const Value& v);
    Status read_padding(const Value& v);

    // Walks the text in order, calling on_text for each stretch between tokens and on_token with
    // the id of each match. The callbacks return nothing, so a failure has to be kept by the
    // caller.
    template <class OnText, class OnToken>
    void split_added(std::string_view text, const AddedMatcher& matcher, OnText&& on_text, OnToken&& on_token) const;
    Status encode_segment(std::string_view text, tok::TextScratch& scratch, std::vector<std::uint32_t>& ids) const;
};

// ---------------------------------------------------------------------------------------------
// Loading

Status Tokenizer::Impl::read_added(const Value& list) {
    if (!list.is_array()) return fail("`added_tokens` must be a list");
    for (const auto& t : list.elements()) {
        if (!t.is_object()) return fail("an added token must be an object");
        AddedToken a;
        const Value* id = t.find("id");
        if (!id) return fail("an added token has no id");
        a.id = TRY_CTX("an added token", id->as<std::uint32_t>());
        const Value* c = t.find("content");
        if (!c || !c->is_string()) return fail("the added token {} has no content", a.id);
        a.content = c->string_value();
        auto ctx = fmt::format("the added token `{}`", a.content);
        a.single_word = TRY_CTX(ctx, tok::bool_field(t, "single_word", false));
        a.lstrip = TRY_CTX(ctx, tok::bool_field(t, "lstrip", false));
        a.rstrip = TRY_CTX(ctx, tok::bool_field(t, "rstrip", false));
        a.normalized = TRY_CTX(ctx, tok::bool_field(t, "normalized", true));
        // Special or not, a token is matched alike when encoding, as the reference does.
        TRY_CTX(ctx, tok::bool_field(t, "special", false));
        // An empty token would match everywhere; the reference skips it too.
        if (a.content.empty()) continue;
        // The position in this list is what the matchers and added_by_id store, so the list must
        // not be reordered or shortened once they are filled.
        added.push_back(std::move(a));
    }
    return {};
}

// Reduces the supported post-processors to two id lists, since with a single sequence they just
// put fixed ids around it. A Sequence calls this method again for each of its members.
Status Tokenizer::Impl::read_post_processor(const Value& v) {
    if (v.is_null()) return {};
    auto type = TRY(tok::component_type(v, "post-processor"));
    // It adds no ids, and this tokenizer returns no offsets, so there is nothing to keep.
    if (type == "ByteLevel") return {};  // offsets only
    if (type == "Sequence") {
        const Value* list = v.find("processors");
        if (!list || !list->is_array()) return fail("the Sequence post-processor needs a list `processors`");
        for (const auto& p : list->elements()) TRY(read_post_processor(p));
        return {};
    }
    std::vector<std::uint32_t> before, after;
    if (type == "BertProcessing" || type == "RobertaProcessing") {
        auto id_of = [&](std::string_view key) -> Result<std::uint32_t> {
            const Value* f = v.find(key);
            // Only the id is used, but the pair must have its full form, so that a malformed file
            // is refused here.
            if (!f || !f->is_array() || f->size() != 2 || !f->elements()[0].is_string())
                return fail("the {} post-processor needs `{}` as [token, id]", type, key);
            return TRY_CTX(fmt::format("`{}`", key), f->elements()[1].as<std::uint32_t>());
        };
        before.push_back(TRY(id_of("cls")));
        after.push_back(TRY(id_of("sep")));
    } else if (type == "TemplateProcessing") {
        const Value* single = v.find("single");
        const Value* specials = v.find("special_tokens");
        if (!single || !single->is_array()) return fail("the TemplateProcessing `single` template must be a list");
        // Tells which side of the text a special token belongs to. A template of `[CLS]`, A,
        // `[SEP]` puts the first in `before` and the last in `after`.
        bool seen_sequence = false;
        for (const auto& item : single->elements()) {
            if (!item.is_object() || item.size() != 1) return fail("a template item must be one SpecialToken or Sequence");
            const std::string& kind = item.members()[0].key;
            const Value& body = item.members()[0].value;
            const Value* id = body.find("id");
            if (!id || !id->is_string()) return fail("a template item has no id");
            if (kind == "Sequence") {
                // A single text has no sequence B, and a second A would repeat the text, which a
                // prefix and a suffix cannot express.
                if (id->string_value() != "A" || seen_sequence)
                    return fail("the single template must hold sequence A once");
                seen_sequence = true;
            } else if (kind == "SpecialToken") {
                const Value* sp = specials && specials->is_object() ? specials->find(id->string_value()) : nullptr;
                const Value* ids = sp ? sp->find("ids") : nullptr;
                if (!ids) return fail("the template names the special token `{}` it does not define", id->string_value());
                // One special token may stand for several ids, and they are added in their listed
                // order.
                auto list = TRY_CTX(fmt::format("the special token `{}`", id->string_value()), ids->as<std::vector<std::uint32_t>>());
                auto& side = seen_sequence ? after : before;
                side.insert(side.end(), list.begin(), list.end());
            } else {
                return fail("unsupported template item `{}`", kind);
            }
        }
        if (!seen_sequence) return fail("the single template must hold sequence A once");
    } else {
        return fail("unsupported post-processor `{}`", type);
    }
    // A later processor wraps what the earlier ones made.
    prefix.insert(prefix.begin(), before.begin(), before.end());
    // If the first processor gives 1 before and 2 after, and the second 3 and 4, the result is 3 1
    // text 2 4.
    suffix.insert(suffix.end(), after.begin(), after.end());
    return {};
}

Status Tokenizer::Impl::read_truncation(const Value& v) {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail("`truncation` must be an object or null");
    Truncation t;
    t.max_length = TRY_CTX("truncation", count_field(v, "max_length"));
    const Value* stride = v.find("stride");
    // The stride is checked but not stored, because encode returns one list and no overlapping
    // remainders. With max_length 0 the check is skipped, as no stride could be below it.
    std::size_t s = stride ? TRY_CTX("truncation: `stride`", stride->as<std::uint64_t>()) : 0;
    if (s >= t.max_length && t.max_length > 0)
        return fail("the truncation stride {} is not below max_length {}", s, t.max_length);
    t.direction = TRY_CTX("truncation", direction_field(v));
    if (const Value* st = v.find("strategy"); st && !st->is_null()) {
        std::string_view name = st->is_string() ? std::string_view(st->string_value()) : "";
        // With one sequence the first is the longest; the reference fails every call of OnlySecond.
        if (name == "OnlySecond") return fail("the truncation strategy OnlySecond needs a second sequence");
        // For one sequence both names mean the same cut, so the choice is not stored.
        if (name != "LongestFirst" && name != "OnlyFirst") return fail("unsupported truncation strategy `{}`", name);
    }
    truncation = t;
    return {};
}

Status Tokenizer::Impl::read_padding(const Value& v) {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail("`padding` must be an object or null");
    Padding p;
    const Value* strategy = v.find("strategy");
    if (!strategy) return fail("padding: missing field `strategy`");
    // Either an object such as {"Fixed": 128} or the plain string BatchLongest. The latter leaves
    // `fixed` unset, which makes encode start from the text's own length.
    if (strategy->is_object() && strategy->find("Fixed")) {
        p.fixed = TRY_CTX("padding: `Fixed`", strategy->find("Fixed")->as<std::uint64_t>());
    } else if (!(strategy->is_string() && strategy->string_value() == "BatchLongest")) {
        return fail("padding: the strategy must be \"BatchLongest\" or {{\"Fixed\": n}}");
    }
    if (const Value* m = v.find("pad_to_multiple_of"); m && !m->is_null())
        p.multiple_of = TRY_CTX("padding: `pad_to_multiple_of`", m->as<std::uint64_t>());
    if (const Value* id = v.find("pad_id"); id && !id->is_null())
        p.pad_id = TRY_CTX("padding: `pad_id`", id->as<std::uint32_t>());
    p.direction = TRY_CTX("padding", direction_field(v));
    padding = p;
    return {};
}

Result<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
    auto text = TRY(files::read_file(path, kMaxFileBytes));
    return from_json(text);
}

Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
    // The vocabulary and the merges come back apart from the document and are moved into the model
    // below; the other parts are read from the document.
    tok::TokenizerFile file = TRY_CTX("parsing the tokenizer", tok::read_tokenizer_file(text));
    const Value& doc = file.document;
    if (!doc.is_object()) return fail("the tokenizer file must hold one JSON object");
    auto impl = std::make_unique<Impl>();

    const Value* model = doc.find("model");
    if (!model) return fail("the tokenizer has no model");
    // The model comes first because the pre-tokenizer has to know whether it can take raw bytes.
    impl->model = TRY(tok::Bpe::from_json(*model, std::move(file.vocab), std::move(file.merges)));
    impl->normalizer = TRY(tok::Normalizer::from_json(doc.find("normalizer")));
    impl->pre_tokenizer = TRY(tok::PreTokenizer::from_json(doc.find("pre_tokenizer"), impl->model.can_take_raw_bytes()));
    // Both sides must agree on the form of the pieces: if the pre-tokenizer leaves the byte
    // mapping out, the model has to be switched to raw bytes before anything is encoded.
    if (impl->pre_tokenizer.deferred()) impl->model.take_raw_bytes();
    if (const Value* a = doc.find("added_tokens"); a && !a->is_null()) TRY(impl->read_added(*a));
    if (const Value* p = doc.find("post_processor")) TRY(impl->read_post_processor(*p));
    if (const Value* t = doc.find("truncation")) TRY(impl->read_truncation(*t));
    if (const Value* p = doc.find("padding")) TRY(impl->read_padding(*p));
    if (const Value* d = doc.find("decoder"); d && !d->is_null()) {
        impl->decoder_name = TRY(tok::component_type(*d, "decoder"));
        impl->decoder = impl->decoder_name == "ByteLevel" ? DecoderKind::ByteLevel : DecoderKind::Other;
    }

    // Tokens marked normalized are looked for in normalised text, spelt as the normaliser spells them.
    tok::TextScratch scratch;
    // Entries go in file order, so for a repeated text or id the later one wins in the maps, and
    // likewise in the matchers.
    for (std::size_t i = 0; i < impl->added.size(); ++i) {
        const AddedToken& a = impl->added[i];
        impl->added_by_content[a.content] = a.id;
        impl->added_by_id[a.id] = i;
        if (a.normalized && !impl->normalizer.empty()) {
            std::string_view spelt = TRY(impl->normalizer.apply(a.content, scratch.normalized, scratch.step));
            // A token that normalises to nothing cannot be searched for, but token_to_id and
            // decode still know it.
            if (!spelt.empty()) impl->normalized_matcher.add(spelt, i);
        } else if (a.normalized) {
            impl->normalized_matcher.add(a.content, i);
        } else {
            impl->raw_matcher.add(a.content, i);
        }
    }
    impl->vocab_size = impl->model.vocab().size();
    // Walking the map counts a repeated text once. A vocabulary of 1000 with three added texts,
    // one of them already in it, gives 1002.
    for (const auto& [content, id] : impl->added_by_content) {
        if (!impl->model.vocab().contains(content)) ++impl->vocab_size;
    }
    return Tokenizer(std::move(impl));
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
// The move operations and the destructor are defined here because unique_ptr needs the full Impl
// to delete it.
Tokenizer::~Tokenizer() = default;

// ---------------------------------------------------------------------------------------------
// Encoding

template <class OnText, class OnToken>
void Tokenizer::Impl::split_added(std::string_view text, const AddedMatcher& matcher, OnText&& on_text,
                                  OnToken&& on_token) const {
    // Without tokens the whole text is one piece. An empty text calls nothing, as in the general
    // case below.
    if (matcher.empty()) {
        if (!text.empty()) on_text(text);
        return;
    }
    std::size_t done = 0;  // end of the last piece handed out
    std::size_t from = 0;  // where the search goes on: after the last match, strips not counted
    std::size_t start = 0, len = 0, index = 0;
    while (from < text.size() && matcher.find(text, from, &start, &len, &index)) {
        std::size_t stop = start + len;
        // Set before the checks, so a refused match still moves the search on and the loop ends.
        // `done` stays where it was, and the refused text goes out with the next stretch.
        from = stop;
        const AddedToken& a = added[index];
        if (start < done) continue;  // inside white space an earlier token stripped
        // The characters on both sides must not be word characters, and the ends of the text count
        // as free. A token `art` is therefore refused inside `party`. `at` merely receives a
        // position that is not needed.
        if (a.single_word) {
            std::size_t at = 0;
            bool alone_before = start == 0 || !tok::is_word_char(tok::decode_before(text, start, &at));
            bool alone_after = stop == text.size() || !tok::is_word_char(tok::decode_at(text, stop, &at));
            if (!alone_before || !alone_after) continue;
        }
        if (a.lstrip) {
            // Stops at `done`, so white space an earlier token has already taken is not taken
            // twice.
            while (start > done) {
                std::size_t before = 0;
                if (!tok::is_whitespace(tok::decode_before(text, start, &before))) break;
                start = before;
            }
        }
        if (a.rstrip) {
            // In `a <x> b`, a token `<x>` with both strips gives the piece `a`, the id, then the
            // piece `b`.
            while (stop < text.size()) {
                std::size_t n = 0;
                if (!tok::is_whitespace(tok::decode_at(text, stop, &n))) break;
                stop += n;
            }
        }
        if (start > done) on_text(text.substr(done, start - done));
        on_token(a.id);
        // Includes the stripped white space, unlike `from`, so that no piece begins with it.
        done = stop;
    }
    if (done < text.size()) on_text(text.substr(done));
}

Status Tokenizer::Impl::encode_segment(std::string_view text, tok::TextScratch& scratch,
                                       std::vector<std::uint32_t>& ids) const {
    std::string_view normalized = TRY(normalizer.apply(text, scratch.normalized, scratch.step));
    // Checked again after normalising because that can make the text longer than the input encode
    // accepted.
    if (normalized.size() > std::numeric_limits<std::uint32_t>::max()) return fail("the text is longer than 4 GiB");
    auto push_token = [&](std::uint32_t id) { ids.push_back(id); };
    Status status;
    split_added(
        normalized, normalized_matcher,
        [&](std::string_view part) {
            auto to_model = [&](std::string_view piece) { model.encode(piece, ids); };
            // The first error is kept and later parts are skipped. Ids of added tokens may still
            // be pushed after it, but encode drops the list when the status is an error.
            if (status) status = pre_tokenizer.run(part, scratch, to_model);
        },
        push_token);
    return status;
}

Result<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
    // The normaliser counts in 32-bit lengths.
    if (text.size() > std::size_t(std::numeric_limits<std::int32_t>::max())) return fail("the text is longer than 2 GiB");
    if (!utf8::is_valid(text)) return fail("the text is not valid UTF-8");
    const Impl& m = *impl_;
    // Keeps the buffers from call to call without sharing them between threads, so several threads
    // can encode with one tokenizer.
    thread_local tok::TextScratch scratch;
    std::vector<std::uint32_t> ids;
    // A guess of one id for every three bytes, to save reallocations; the list can grow beyond it.
    ids.reserve(text.size() / 3 + 4);
    Status status;
    m.split_added(
        text, m.raw_matcher,
        [&](std::string_view part) {
            if (status) status = m.encode_segment(part, scratch, ids);
        },
        [&](std::uint32_t id) { ids.push_back(id); });
    if (!status) return std::unexpected(status.error());

    if (m.truncation) {
        std::size_t added = add_special_tokens ? m.prefix.size() + m.suffix.size() : 0;
        // Room for the text once the special ids are counted: a limit of 10 with one id on each
        // side keeps 8. The comparison stops the unsigned subtraction from wrapping when the
        // special ids alone reach the limit.
        std::size_t keep = m.truncation->max_length > added ? m.truncation->max_length - added : 0;
        if (ids.size() > keep) {
            // Right drops ids from the end, Left from the beginning.
            if (m.truncation->direction == Direction::Right) {
                ids.resize(keep);
            } else {
                ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(keep));
            }
        }
    }
    // Done after the cut, so truncation cannot remove the special ids.
    if (add_special_tokens && (!m.prefix.empty() || !m.suffix.empty())) {
        ids.insert(ids.begin(), m.prefix.begin(), m.prefix.end());
        ids.insert(ids.end(), m.suffix.begin(), m.suffix.end());
    }
    if (m.padding) {
        // Ten ids with a multiple of 8 are padded to 10 + 8 - 2 = 16, and a fixed 20 becomes 24. A
        // list already longer than the target is left as it is, since padding does not shorten.
        std::size_t target = m.padding->fixed.value_or(ids.size());
        if (m.padding->multiple_of > 0 && target % m.padding->multiple_of != 0)
            target += m.padding->multiple_of - target % m.padding->multiple_of;
        if (ids.size() < target) {
            auto at = m.padding->direction == Direction::Right ? ids.end() : ids.begin();
            ids.insert(at, target - ids.size(), m.padding->pad_id);
        }
    }
    return ids;
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
    // Added tokens come before the model's vocabulary, as decode does for ids, so both directions
    // give the same answer when a text is in both.
    if (auto it = impl_->added_by_content.find(token); it != impl_->added_by_content.end()) return it->second;
    return impl_->model.token_to_id(token);
}

std::size_t Tokenizer::vocab_size() const { return impl_->vocab_size; }

Result<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids) const {
    const Impl& m = *impl_;
    if (m.decoder == DecoderKind::Other) return fail("unsupported decoder `{}`", m.decoder_name);
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::optional<std::string_view> token;
        if (auto it = m.added_by_id.find(ids[i]); it != m.added_by_id.end()) {
            token = m.added[it->second].content;
        } else {
            // Ids that no added token claims are looked up in the model; one that is unknown there
            // too fails the whole call.
            token = m.model.id_to_token(ids[i]);
        }
        if (!token) return fail("unknown token id {}", ids[i]);
        if (m.decoder == DecoderKind::None) {
            // With no decoder in the file the tokens are joined by single spaces, with none before
            // the first.
            if (i > 0) out.push_back(' ');
            out.append(*token);
            continue;
        }
        // A token outside the byte alphabet (an added token, say) stands for its own bytes.
        std::string bytes;
        // Maps each character of the token back to the byte it stands for. At the first character
        // that stands for none the loop ends, and `bytes`, which by then holds a meaningless last
        // byte, is discarded for the token's own text.
        bool in_alphabet = true;
        for (std::size_t k = 0; k < token->size() && in_alphabet;) {
            std::size_t len = 0;
            int b = tok::char_byte(tok::decode_at(*token, k, &len));
            in_alphabet = b >= 0;
            bytes.push_back(static_cast<char>(b));
            k += len;
        }
        out.append(in_alphabet ? bytes : *token);
    }
    // Repaired once over the whole output, not token by token, because a character can be split
    // between tokens: the two bytes of `é` may come from two ids and are valid only when joined.
    // Sequences that are still invalid are replaced.
    if (m.decoder == DecoderKind::ByteLevel) out = utf8::encode(utf8::decode_lossy(out));
    return out;
}

}  // namespace quillo::nembra_embed
