// The tokenizer's own rules, where the JavaScript peer cannot judge: load errors, invalid text,
// single_word tokens, split behaviours, normalisers, model options, post-processors, truncation
// and padding, and the agreement of its fast paths with the general ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "nembra_embed/tokenizer.h"
#include "nembra_embed/tokenizer_text.h"
#include "quillo/common/files.h"
#include "quillo/common/utf8.h"
#include "tokenizer_corpus.h"

namespace quillo::nembra_embed {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Ids = std::vector<std::uint32_t>;

const fs::path kFixtures = NEMBRA_FIXTURES_DIR;

// A file that cannot be read is recorded as a failure and replaced by an empty object, which still
// parses, so the caller gets JSON without a model.
Json fixture(std::string_view name) {
    auto text = files::read_file(kFixtures / name, 1 << 24);
    EXPECT_TRUE(text) << text.error().message;
    return Json::parse(text.value_or("{}"));
}

Tokenizer load(const Json& j) {
    auto t = Tokenizer::from_json(j.dump());
    if (!t) ADD_FAILURE() << t.error().message;
    return std::move(t).value();
}

Ids encode(const Tokenizer& t, std::string_view text, bool special = false) {
    auto ids = t.encode(text, special);
    EXPECT_TRUE(ids) << ids.error().message;
    return ids.value_or(Ids{});
}

// A tokenizer with no normaliser, pre-tokenizer or post-processor around a BPE model.
Json plain_bpe(Json vocab, Json merges = Json::array()) {
    // Parts not in use are present as null, so a test switches one on by assigning over its key.
    // With no merges given, each character of a text stays a symbol of its own.
    return {{"version", "1.0"}, {"truncation", nullptr}, {"padding", nullptr}, {"added_tokens", Json::array()},
            {"normalizer", nullptr}, {"pre_tokenizer", nullptr}, {"post_processor", nullptr}, {"decoder", nullptr},
            {"model", {{"type", "BPE"}, {"dropout", nullptr}, {"unk_token", nullptr}, {"vocab", vocab},
                       {"merges", merges}}}};
}

// The pieces of a text: with ignore_merges and every piece in the vocabulary, each piece comes
// out as one id, whose token the plain decoder gives back.
std::vector<std::string> pieces(Json tokenizer, std::string_view text, const std::vector<std::string>& vocab) {
    // The list index becomes the id, and this vocabulary replaces the one in the given tokenizer.
    // A piece that is not listed cannot come out as one id, so the list has to hold the pieces of
    // wrong cuts too if they are to be shown as such.
    Json v = Json::object();
    for (std::size_t i = 0; i < vocab.size(); ++i) v[vocab[i]] = i;
    tokenizer["model"]["vocab"] = v;
    tokenizer["model"]["ignore_merges"] = true;
    Tokenizer t = load(tokenizer);
    std::vector<std::string> out;
    for (std::uint32_t id : encode(t, text)) out.push_back(t.decode(Ids{id}).value_or("?"));
    return out;
}

TEST(Tokenizer, RefusesWhatItDoesNotSupportOrCannotRead) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        const char* message;
    };
    // Each case breaks one thing in the working tokenizer built below. Messages count merges from
    // 1: of "a b" and "b a" the first makes ab, which is in the vocabulary, and the second would
    // make ba, which is not, so merge 2 is named.
    const std::vector<Case> cases = {
        {"another model", [](Json& j) { j["model"]["type"] = "WordPiece"; }, "unsupported model `WordPiece`"},
        {"no model", [](Json& j) { j.erase("model"); }, "the tokenizer has no model"},
        {"a normaliser", [](Json& j) { j["normalizer"] = {{"type", "BertNormalizer"}}; },
         "unsupported normalizer `BertNormalizer`"},
        {"a normaliser in a sequence",
         [](Json& j) { j["normalizer"] = {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "Lowercase"}}}}}; },
         "unsupported normalizer `Lowercase`"},
        {"a pre-tokenizer", [](Json& j) { j["pre_tokenizer"] = {{"type", "Whitespace"}}; },
         "unsupported pre-tokenizer `Whitespace`"},
        {"a split behaviour",
         [](Json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Weird"}}; },
         "unsupported Split behavior `Weird`"},
        {"a broken expression",
         [](Json& j) { j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}}; },
         "the Split pre-tokenizer: invalid regular expression `(a`"},
        {"a post-processor", [](Json& j) { j["post_processor"] = {{"type", "Magic"}}; },
         "unsupported post-processor `Magic`"},
        {"an undefined template token",
         [](Json& j) {
             j["post_processor"] = {{"type", "TemplateProcessing"},
                                    {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                                {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
                                    {"special_tokens", Json::object()}};
         },
         "the template names the special token `<s>` it does not define"},
        {"dropout", [](Json& j) { j["model"]["dropout"] = 0.1; }, "BPE dropout 0.1 is not supported"},
        {"a merge of an unknown token", [](Json& j) { j["model"]["merges"] = {"a c"}; },
         "merge 1: `c` is not in the vocabulary"},
        {"a merge into an unknown token", [](Json& j) { j["model"]["merges"] = {"a b", "b a"}; },
         "merge 2: `ba` is not in the vocabulary"},
        {"a merge of three tokens", [](Json& j) { j["model"]["merges"] = {"a b a"}; },
         "merge 1 is not two tokens separated by one space"},
        {"an unknown unk token", [](Json& j) { j["model"]["unk_token"] = "<unk>"; },
         "the unknown token `<unk>` is not in the vocabulary"},
        {"a negative id", [](Json& j) { j["model"]["vocab"]["a"] = -1; }, "the vocabulary token `a` must map to an id"},
        {"a merge of one token", [](Json& j) { j["model"]["merges"] = {{"a"}}; }, "merge 1 is neither \"a b\" nor [\"a\", \"b\"]"},
        {"a stride as long as the limit",
         [](Json& j) { j["truncation"] = {{"max_length", 4}, {"stride", 4}, {"strategy", "LongestFirst"}}; },
         "the truncation stride 4 is not below max_length 4"},
        {"a strategy for pairs", [](Json& j) { j["truncation"] = {{"max_length", 4}, {"strategy", "OnlySecond"}}; },
         "the truncation strategy OnlySecond needs a second sequence"},
        {"an added token without id", [](Json& j) { j["added_tokens"] = {{{"content", "<x>"}}}; },
         "an added token has no id"},
    };
    for (const auto& c : cases) {
        Json j = plain_bpe({{"a", 0}, {"b", 1}, {"ab", 2}}, {"a b"});
        c.change(j);
        auto t = Tokenizer::from_json(j.dump());
        ASSERT_FALSE(t) << c.what;
        // The message is searched for, not compared whole, because more text may stand around it,
        // such as a reason after the broken expression.
        EXPECT_NE(t.error().message.find(c.message), std::string::npos) << c.what << ": " << t.error().message;
    }

    auto syntax = Tokenizer::from_json("{\"model\": ");
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().message.starts_with("parsing the tokenizer: ")) << syntax.error().message;
    // The strict reader keeps repeated keys; a vocabulary that lists a token twice is refused.
    auto twice = Tokenizer::from_json(R"({"model": {"type": "BPE", "vocab": {"a": 0, "a": 1}, "merges": []}})");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "the vocabulary lists `a` twice");

    auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message.starts_with("Could not open /nonexistent/tokenizer.json: ")) << missing.error().message;
}

TEST(Tokenizer, RefusesTextThatIsNotUtf8) {
    Tokenizer t = load(fixture("tokenizer_small.json"));
    // In order: a byte UTF-8 never uses, a two-byte character cut short, the surrogate U+D800, a
    // slash spelt in two bytes, and the value 0x110000, just past the last code point.
    for (std::string_view bad : {"\xff", "ab\xc3", "\xed\xa0\x80 surrogate", "\xc0\xaf overlong", "\xf4\x90\x80\x80"}) {
        auto ids = t.encode(bad, false);
        ASSERT_FALSE(ids) << bad;
        EXPECT_EQ(ids.error().message, "the text is not valid UTF-8");
    }
}

TEST(Tokenizer, SingleWordTokensMatchOnlyAWholeWord) {
    // The JavaScript peer ignores single_word; this follows the reference rule: no letter, digit
    // or underscore may touch the token on either side.
    Json j = fixture("tokenizer_small.json");
    const std::uint32_t id = 5000;
    // The id is counted in the output, which tells a match of this token from the same letters
    // spelt by ordinary vocabulary tokens.
    j["added_tokens"].push_back({{"id", id}, {"content", "word"}, {"single_word", true}, {"lstrip", false},
                                 {"rstrip", false}, {"normalized", false}, {"special", false}});
    Tokenizer t = load(j);
    // Punctuation, white space and the ends of the text count as borders, so "word,word" matches
    // twice. A digit, an underscore or a letter of another script does not; in "swords word" only
    // the second word matches.
    const std::vector<std::pair<std::string, int>> cases = {
        {"word", 1}, {"a word b", 1}, {"(word)", 1}, {"word,word", 2}, {"word\nword", 2}, {"words", 0},
        {"aword", 0}, {"word_x", 0}, {"word1", 0}, {"éword", 0}, {"日word", 0}, {"swords word", 1},
    };
    for (const auto& [text, count] : cases) {
        Ids ids = encode(t, text);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), id), count) << text;
        EXPECT_EQ(t.decode(ids).value_or("?"), text);
    }
}

TEST(Tokenizer, SplitBehavioursCutWhereTheyShould) {
    // The uncut text is listed too, so a splitter that did nothing would give one piece and not
    // fall apart into symbols that look like cuts.
    const std::vector<std::string> vocab = {"a", "b", "c", "-", "--", "a-", "b-", "-b", "-c", "a--b-c"};
    struct Case {
        const char* behavior;
        bool invert;
        std::vector<std::string> want;
    };
    // Without invert the dashes are the matches. MergedWithPrevious joins the first dash to a, but
    // the second follows a dash and stands alone, giving "a-", "-", "b-", "c"; MergedWithNext
    // mirrors this, so there the first dash stands alone. Contiguous fuses neighbouring matches
    // into "--". With invert the letters are the matches: Removed leaves the three dashes, and
    // MergedWithPrevious hangs b and c on the dash before them.
    const std::vector<Case> cases = {
        {"Removed", false, {"a", "b", "c"}},
        {"Isolated", false, {"a", "-", "-", "b", "-", "c"}},
        {"MergedWithPrevious", false, {"a-", "-", "b-", "c"}},
        {"MergedWithNext", false, {"a", "-", "-b", "-c"}},
        {"Contiguous", false, {"a", "--", "b", "-", "c"}},
        {"Removed", true, {"-", "-", "-"}},
        {"Isolated", true, {"a", "-", "-", "b", "-", "c"}},
        {"MergedWithPrevious", true, {"a", "-", "-b", "-c"}},
    };
    for (const auto& c : cases) {
        Json j = plain_bpe(Json::object());
        j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", c.behavior}, {"invert", c.invert}};
        EXPECT_EQ(pieces(j, "a--b-c", vocab), c.want) << c.behavior << (c.invert ? " inverted" : "");
    }
    // An expression that can match empty text still moves on and never yields an empty piece.
    Json j = plain_bpe(Json::object());
    // The starred pattern takes both dashes as one match, where the plain string above matched
    // them one by one; in front of a letter it matches empty text.
    j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "-*"}}}, {"behavior", "Isolated"}};
    EXPECT_EQ(pieces(j, "a--b-c", vocab), (std::vector<std::string>{"a", "--", "b", "-", "c"}));
}

TEST(Tokenizer, ASplitTheRegexEngineGivesUpOnFailsTheCall) {
    // Backtracking without end: the engine's retry limit stops it, and the text is not cut short.
    Json j = plain_bpe({{"a", 0}, {"c", 1}});
    // The 60 letters before the x can be divided into a and aa in over two trillion ways, none of
    // which is followed by the c the pattern needs.
    j["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"Regex", "(a|aa)*c"}}}, {"behavior", "Isolated"}};
    Tokenizer t = load(j);
    auto ids = t.encode(std::string(60, 'a') + "xc", false);
    ASSERT_FALSE(ids);
    EXPECT_TRUE(ids.error().message.starts_with("the regular expression failed: ")) << ids.error().message;
    // The failure belongs to that text alone: the same tokenizer still encodes "aac", a single
    // piece that has no merges and so comes out as three symbols.
    EXPECT_EQ(encode(t, "aac"), (Ids{0, 0, 1}));
}

TEST(Tokenizer, NormalisersRewriteTheText) {
    struct Case {
        Json normalizer;
        std::string text;
        std::string want;  // the normalised text, one piece
    };
    // A string pattern is replaced once per occurrence, so the two spaces before c give two marks,
    // while \d+ takes the run 12 as a whole and gives one #. Strip counts the ideographic space
    // U+3000 as white space and leaves the space between a and b alone.
    const std::vector<Case> cases = {
        {{{"type", "NFD"}}, "é", "e\u0301"},
        {{{"type", "NFC"}}, "e\u0301", "é"},
        {{{"type", "NFKC"}}, "ﬁ①", "fi1"},
        {{{"type", "NFKD"}}, "ﬁé", "fie\u0301"},
        {{{"type", "Prepend"}, {"prepend", "▁"}}, "ab", "▁ab"},
        {{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, " \t\u3000a b\n ", "a b"},
        {{{"type", "Strip"}, {"strip_left", false}, {"strip_right", true}}, "  a  ", "  a"},
        {{{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}, "a b  c", "a▁b▁▁c"},
        {{{"type", "Replace"}, {"pattern", {{"Regex", "\\d+"}}}, {"content", "#"}}, "a12b3", "a#b#"},
        {{{"type", "Sequence"},
          {"normalizers", {{{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}},
                           {{"type", "Prepend"}, {"prepend", "▁"}}}}},
         "a b", "▁a▁b"},
    };
    for (const auto& c : cases) {
        Json j = plain_bpe(Json::object());
        j["normalizer"] = c.normalizer;
        EXPECT_EQ(pieces(j, c.text, {c.want}), std::vector<std::string>{c.want}) << c.normalizer.dump();
    }
    // Prepend leaves empty text empty.
    Json j = plain_bpe({{"▁", 0}});
    // The prefix is in the vocabulary with id 0, so adding it to empty text would give one id, not
    // none.
    j["normalizer"] = {{"type", "Prepend"}, {"prepend", "▁"}};
    EXPECT_EQ(encode(load(j), ""), Ids{});
}

TEST(Tokenizer, ModelOptionsShapeTheSymbols) {
    struct Case {
        const char* what;
        Json vocab, merges, options;
        std::string text;
        Ids want;
    };
    // With the prefix ##, "abc" starts as a, ##b, ##c; merging the first two drops the inner ##
    // and gives ab, hence 2, 3. With the suffix, only the last b of "abb" is b</w>, and it follows
    // b rather than a, so nothing merges. The repeated merge "a b" moves from first to third
    // place, behind "b c", so "abc" becomes a, bc. In the byte fallback é is spelt by its bytes C3
    // and A9, while z, whose byte has no token, becomes the unknown token.
    const std::vector<Case> cases = {
        {"continuing-subword prefix", {{"a", 0}, {"##b", 1}, {"ab", 2}, {"##c", 3}}, {"a ##b"}, {{"continuing_subword_prefix", "##"}},
         "abc", {2, 3}},
        {"end-of-word suffix", {{"a", 0}, {"b</w>", 1}, {"ab</w>", 2}, {"b", 3}}, {"a b</w>"}, {{"end_of_word_suffix", "</w>"}},
         "abb", {0, 3, 1}},
        {"unknown symbols", {{"<unk>", 0}, {"a", 1}}, Json::array(), {{"unk_token", "<unk>"}}, "axya", {1, 0, 0, 1}},
        {"fused unknown symbols", {{"<unk>", 0}, {"a", 1}}, Json::array(), {{"unk_token", "<unk>"}, {"fuse_unk", true}},
         "axyaz", {1, 0, 1, 0}},
        {"no unknown token drops the symbol", {{"a", 1}}, Json::array(), Json::object(), "axa", {1, 1}},
        {"byte fallback", {{"<unk>", 0}, {"a", 1}, {"<0xC3>", 2}, {"<0xA9>", 3}}, Json::array(),
         {{"unk_token", "<unk>"}, {"byte_fallback", true}}, "aéz", {1, 2, 3, 0}},
        {"a merge listed twice keeps its last rank", {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}},
         {"a b", "b c", "a b"}, Json::object(), "abc", {0, 4}},
        {"ignore_merges takes whole pieces", {{"a", 0}, {"b", 1}, {"ab", 2}, {"abab", 3}}, {"a b"},
         {{"ignore_merges", true}}, "abab", {3}},
        {"merges without ignore_merges", {{"a", 0}, {"b", 1}, {"ab", 2}, {"abab", 3}}, {"a b"}, Json::object(), "abab", {2, 2}},
        {"merges as pairs", {{"a", 0}, {"b", 1}, {"ab", 2}}, Json::array({Json::array({"a", "b"})}), Json::object(), "aab", {0, 2}},
        {"a version line is no merge", {{"a", 0}, {"b", 1}, {"ab", 2}}, {"#version: 0.2", "a b"}, Json::object(), "ab", {2}},
    };
    for (const auto& c : cases) {
        Json j = plain_bpe(c.vocab, c.merges);
        for (const auto& [k, v] : c.options.items()) j["model"][k] = v;
        EXPECT_EQ(encode(load(j), c.text), c.want) << c.what;
    }
}

TEST(Tokenizer, PostProcessorsTruncationAndPaddingShapeTheIds) {
    // The text abcdef becomes ids 0 to 5, one per letter, so in the wanted lists 6, 7 and 8 can
    // only have come from a post-processor or from padding.
    Json base = plain_bpe({{"a", 0}, {"b", 1}, {"c", 2}, {"d", 3}, {"e", 4}, {"f", 5}, {"<s>", 6}, {"</s>", 7}, {"<pad>", 8}});
    Json roberta = {{"type", "RobertaProcessing"}, {"sep", {"</s>", 7}}, {"cls", {"<s>", 6}}};
    Json bert = {{"type", "BertProcessing"}, {"sep", {"</s>", 7}}, {"cls", {"<s>", 6}}};
    // The template's last token stands for two ids, 7 and 8, so this processor adds three ids, not
    // two, when room is counted.
    Json two_ids = {{"type", "TemplateProcessing"},
                    {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                {{"SpecialToken", {{"id", "end"}, {"type_id", 0}}}}}},
                    {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {6}}, {"tokens", {"<s>"}}}},
                                        {"end", {{"id", "end"}, {"ids", {7, 8}}, {"tokens", {"</s>", "<pad>"}}}}}}};
    // Each processor wraps what the one before gave: the template makes 6, text, 7, 8, and bert
    // then puts 6 and 7 around that. ByteLevel adds no ids.
    Json sequence = {{"type", "Sequence"}, {"processors", {{{"type", "ByteLevel"}, {"trim_offsets", false}}, two_ids, bert}}};
    // The direction names the side that is cut: Right keeps the start of the text, Left keeps its
    // end.
    auto right = [](int n) { return Json{{"max_length", n}, {"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Right"}}; };
    auto left = [](int n) { return Json{{"max_length", n}, {"stride", 0}, {"strategy", "LongestFirst"}, {"direction", "Left"}}; };
    auto fixed = [](int n, const char* dir) {
        return Json{{"strategy", {{"Fixed", n}}}, {"direction", dir}, {"pad_to_multiple_of", nullptr}, {"pad_id", 8},
                    {"pad_type_id", 0}, {"pad_token", "<pad>"}};
    };
    // A single text is its own longest, so BatchLongest adds nothing; the multiple of 4 then
    // raises 6 ids to 8.
    Json multiple = {{"strategy", "BatchLongest"}, {"direction", "Right"}, {"pad_to_multiple_of", 4}, {"pad_id", 8}};
    struct Case {
        const char* what;
        Json post, truncation, padding;
        bool special;
        Ids want;
    };
    // Special tokens are paid for out of the limit: roberta adds two, so a limit of 4 leaves two
    // letters, 6, 0, 1, 7. They are not cut themselves, so the template's three ids remain even
    // with a limit of 2. Padding comes last and outside them: a limit of 5 gives 6, 0, 1, 2, 7,
    // and two pads then fill it to 7.
    const std::vector<Case> cases = {
        {"roberta", roberta, nullptr, nullptr, true, {6, 0, 1, 2, 3, 4, 5, 7}},
        {"roberta without special tokens", roberta, nullptr, nullptr, false, {0, 1, 2, 3, 4, 5}},
        {"bert", bert, nullptr, nullptr, true, {6, 0, 1, 2, 3, 4, 5, 7}},
        {"a template token of two ids", two_ids, nullptr, nullptr, true, {6, 0, 1, 2, 3, 4, 5, 7, 8}},
        {"a sequence wraps in order", sequence, nullptr, nullptr, true, {6, 6, 0, 1, 2, 3, 4, 5, 7, 8, 7}},
        {"truncation on the right", nullptr, right(4), nullptr, false, {0, 1, 2, 3}},
        {"truncation on the left", nullptr, left(4), nullptr, false, {2, 3, 4, 5}},
        {"truncation leaves room for special tokens", roberta, right(4), nullptr, true, {6, 0, 1, 7}},
        {"left truncation with special tokens", roberta, left(4), nullptr, true, {6, 4, 5, 7}},
        {"special tokens alone when the limit is smaller", two_ids, right(2), nullptr, true, {6, 7, 8}},
        {"truncation is counted without special tokens when none are added", roberta, right(4), nullptr, false, {0, 1, 2, 3}},
        {"fixed padding on the right", nullptr, nullptr, fixed(9, "Right"), false, {0, 1, 2, 3, 4, 5, 8, 8, 8}},
        {"fixed padding on the left", roberta, nullptr, fixed(10, "Left"), true, {8, 8, 6, 0, 1, 2, 3, 4, 5, 7}},
        {"fixed padding never cuts", nullptr, nullptr, fixed(3, "Right"), false, {0, 1, 2, 3, 4, 5}},
        {"padding to a multiple", nullptr, nullptr, multiple, false, {0, 1, 2, 3, 4, 5, 8, 8}},
        {"truncation then padding", roberta, right(5), fixed(7, "Right"), true, {6, 0, 1, 2, 7, 8, 8}},
    };
    for (const auto& c : cases) {
        Json j = base;
        j["post_processor"] = c.post;
        j["truncation"] = c.truncation;
        j["padding"] = c.padding;
        EXPECT_EQ(encode(load(j), "abcdef", c.special), c.want) << c.what;
    }
}

TEST(Tokenizer, TokenLookupPrefersAddedTokens) {
    Json j = plain_bpe({{"a", 0}, {"b", 1}, {"ab", 2}}, {"a b"});
    // The added b has the same text as the model's b but id 7 instead of 1, so the id shows which
    // of the two answered.
    j["added_tokens"] = {{{"id", 3}, {"content", "<x>"}, {"special", true}, {"normalized", false}},
                         {{"id", 7}, {"content", "b"}, {"special", false}, {"normalized", false}}};
    Tokenizer t = load(j);
    EXPECT_EQ(t.token_to_id("<x>"), 3u);
    EXPECT_EQ(t.token_to_id("b"), 7u);
    EXPECT_EQ(t.token_to_id("ab"), 2u);
    EXPECT_EQ(t.token_to_id("zz"), std::nullopt);
    // "b" is matched as the added token before the model sees the text.
    EXPECT_EQ(encode(t, "ab<x>a"), (Ids{0, 7, 3, 0}));
    // Four distinct texts: a, b, ab and <x>. The added b does not count twice, and its id 7 does
    // not stretch the size to 8.
    EXPECT_EQ(t.vocab_size(), 4u);
}

TEST(Tokenizer, WordSplitterFindsWhatTheRegexEngineFinds) {
    // The published split pattern has a matcher of its own; Oniguruma is the judge.
    auto regex = tok::Regex::compile(tok::kWordsPattern);
    ASSERT_TRUE(regex) << regex.error().message;
    // Held as code points, so a random pick is a whole character. Beside letters, digits and many
    // kinds of space it has near misses: U+017F, which matches s when case is ignored, U+00BD, a
    // number but not a decimal digit, and U+200B, which is called a space but is not white space.
    const std::u32string pool =
        U"aZ09 \t\n\r\v\f'sStTrReEvVmMlLdD\u017f.,;!?-_(){}[]<>/\\\"#@%&*+=|~^`$"
        U"\u0085\u00a0\u1680\u2000\u2007\u200a\u2028\u2029\u202f\u205f\u3000\u180e\u200b\ufeff\u001c\u001f"
        U"éßǅʰ中ア한ЖΩ\U0001D400\U00020000\u0301\u093f\u0e33٣\u216b½²\U0001D7D9€©😀\u200d\ufe0f"
        U"\ue000\u0378\U0010FFFF\ufffd\U00031350";
    std::vector<std::string> texts = {
        "'sa", "'Sx", "'\u017fa", "'LLama", "'lL", "'REd", "'rx", "'ve'", "'\u017f\u017f", "''s", "x'dy",
        "  \n\n  x", " \r\n", "\r\r\n \n", "\u00a0x", "\u3000\u3000x", "x  ", "  ", " ", "'", "a\u0301b",
        "1\u00bd2", " !!\n\n", " ?x", "(hello", "\thello", "\u2028x", "\ny", " 12", "\U0001D400\U0001D400 x",
    };
    std::mt19937 gen(5);
    for (int n = 0; n < 5000; ++n) {
        std::u32string cps;
        for (int k = 1 + int(gen() % 16); k > 0; --k) {
            char32_t c = pool[gen() % pool.size()];
            // One draw in four is written three times, which makes runs of equal characters far
            // more often than single draws would; a text has at most 16 * 3 = 48 characters.
            cps.append(gen() % 4 == 0 ? 3 : 1, c);
        }
        texts.push_back(utf8::encode(cps));
    }
    std::vector<tok::Span> want, got;
    for (const auto& text : texts) {
        want.clear();
        got.clear();
        ASSERT_TRUE(regex->find_all(text, want));
        tok::Pattern::find_words(text, got);
        ASSERT_EQ(got.size(), want.size()) << text;
        for (std::size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(got[i].begin, want[i].begin) << text;
            ASSERT_EQ(got[i].end, want[i].end) << text;
        }
    }
}

TEST(Tokenizer, UnmappedBytePathMatchesTheMappedOne) {
    // A split after the byte-level step makes the model read mapped text, one code point per byte.
    Json j = fixture("tokenizer_small.json");
    Tokenizer fast = load(j);
    // The byte-level step writes byte 1 as U+0101, so U+0001 does not occur in mapped text and the
    // added split cuts nothing. It changes only the path the text takes, and the ids must stay the
    // same.
    j["pre_tokenizer"]["pretokenizers"].push_back({{"type", "Split"}, {"pattern", {{"String", "\u0001"}}}, {"behavior", "Isolated"}});
    Tokenizer general = load(j);
    for (const auto& text : testing::tokenizer_corpus()) {
        EXPECT_EQ(encode(fast, text), encode(general, text)) << text.substr(0, 60);
    }
}

TEST(Tokenizer, ByteLevelDecodingGivesTheTextBack) {
    // Without a normaliser nothing is lost between text and ids.
    Json j = fixture("tokenizer_small.json");
    j["normalizer"] = nullptr;
    j["added_tokens"] = Json::array();
    Tokenizer t = load(j);
    // The corpus holds a NUL, lone combining marks and control characters, so a byte that had no
    // token or was dropped on decoding would show as a difference.
    for (const auto& text : testing::tokenizer_corpus()) EXPECT_EQ(t.decode(encode(t, text)).value_or("?"), text);
}

TEST(Tokenizer, ConcurrentEncodesAgree) {
    Tokenizer t = load(fixture("tokenizer_small.json"));
    const auto texts = testing::tokenizer_corpus();
    std::vector<Ids> want;
    // Worked out on one thread before the others start; from then on want and texts are only read.
    for (const auto& text : texts) want.push_back(encode(t, text, true));
    // One counter per thread: separate elements may be written at the same time without a lock.
    std::vector<int> wrong(3, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < 3; ++k) {
        // k is copied, because the loop changes it while the thread may still be starting. What is
        // captured by reference outlives the threads, which are joined below.
        threads.emplace_back([&, k] {
            for (int round = 0; round < 4; ++round) {
                for (std::size_t i = 0; i < texts.size(); ++i) {
                    // Shifts the order by thread and round, so that different texts are encoded
                    // side by side: in round 0 thread 0 begins with texts 0, 7, 14 and thread 1
                    // with 13, 20, 27.
                    std::size_t n = (i * 7 + k * 13 + round) % texts.size();
                    auto ids = t.encode(texts[n], true);
                    if (!ids || *ids != want[n]) ++wrong[k];
                }
            }
        });
    }
    // The joins must come before the counters are read, as they are what makes the threads' last
    // writes visible here.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, (std::vector<int>{0, 0, 0}));
}

}  // namespace
}  // namespace quillo::nembra_embed
