// Text stages of the tokenizer: regular expressions (Oniguruma), split patterns, normalisers
// (ICU), pre-tokenizers and the byte-level alphabet. Internal to the tokenizer.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::nembra_embed::tok {

// Byte range [begin, end) of a text.
struct Span {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
    [[nodiscard]] std::uint32_t size() const { return end - begin; }
};

// A compiled Oniguruma expression (UTF-8, Oniguruma syntax). Searching is const and safe from
// several threads at once: each thread brings its own match region.
class Regex {
public:
    static Result<Regex> compile(std::string_view pattern);
    // Non-overlapping matches, left to right; an empty match right where the previous match
    // ended is skipped, so the walk always moves on. Lookarounds see only `text`. A search the
    // engine cannot finish is an error.
    Status find_all(std::string_view text, std::vector<Span>& out) const;

    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

private:
    Regex() = default;
    void* regex_ = nullptr;
};

// The split pattern of the published byte-level files (letters with one leading mark, single
// digits, punctuation runs, white space up to line breaks), which gets a matcher of its own.
inline constexpr std::string_view kWordsPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The pattern of a Split pre-tokenizer or a Replace normaliser: {"String": ...} or {"Regex": ...}.
class Pattern {
public:
    static Result<Pattern> from_json(const json::Value& v);
    static Result<Pattern> regex(std::string_view expression);
    // Matches as find_all above; a literal pattern never matches when it is empty.
    Status find_all(std::string_view text, std::vector<Span>& out) const;

    [[nodiscard]] bool is_words() const;
    // The dedicated matcher of kWordsPattern, which must find what the regex engine finds.
    static void find_words(std::string_view text, std::vector<Span>& out);

private:
    std::string literal_;
    std::unique_ptr<Regex> regex_;
    bool words_ = false;
};

// The byte-level alphabet: every byte as one printable code point.
char32_t byte_char(std::uint8_t b);
// The byte of an alphabet code point, or -1 for a code point outside it.
int char_byte(char32_t c);
void append_byte_chars(std::string_view bytes, std::string& out);

// One code point at text[i] (valid UTF-8 assumed) and its length.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t* length);
// The code point that ends at text[end) (valid UTF-8 assumed), and its start.
char32_t decode_before(std::string_view text, std::size_t end, std::size_t* start);
// Unicode White_Space.
bool is_whitespace(char32_t c);
// Alphabetic or numeric, or '_': what an added token marked single_word may not touch.
bool is_word_char(char32_t c);

// Reusable buffers of one encode call; one per thread.
struct TextScratch {
    std::string text[2];
    std::vector<Span> spans[2];
    std::vector<Span> matches;
    std::string normalized;
    std::string step;
};

// The normaliser chain (Sequence flattened); empty means the text is used as it is.
class Normalizer {
public:
    // `v` null or JSON null: no normaliser.
    static Result<Normalizer> from_json(const json::Value* v);
    [[nodiscard]] bool empty() const { return steps_.empty(); }
    // The normalised text: `text` itself when nothing changes, else a view of `out` or `step`.
    Result<std::string_view> apply(std::string_view text, std::string& out, std::string& step) const;

    struct Step;
    Normalizer();
    Normalizer(Normalizer&&) noexcept;
    Normalizer& operator=(Normalizer&&) noexcept;
    ~Normalizer();

private:
    std::vector<Step> steps_;
};

// A borrowed callable taking one piece; the callable must outlive the call it is passed to.
class PieceSink {
public:
    template <class F>
    PieceSink(F& f) : object_(&f), call_([](void* o, std::string_view piece) { (*static_cast<F*>(o))(piece); }) {}
    void operator()(std::string_view piece) const { call_(object_, piece); }

private:
    void* object_;
    void (*call_)(void*, std::string_view);
};

// The pre-tokenizer chain (Sequence flattened).
class PreTokenizer {
public:
    // `v` null or JSON null: the whole text is one piece. With `defer_byte_level`, a ByteLevel
    // step that ends the chain leaves its pieces as raw bytes (the model maps them itself);
    // deferred() tells whether that happened.
    static Result<PreTokenizer> from_json(const json::Value* v, bool defer_byte_level);
    [[nodiscard]] bool deferred() const { return deferred_; }
    // Hands the pieces of text to sink, in order, none empty; they are views of `text` or of the
    // scratch buffers, valid during the call.
    Status run(std::string_view text, TextScratch& scratch, PieceSink sink) const;

    struct Step;
    PreTokenizer();
    PreTokenizer(PreTokenizer&&) noexcept;
    PreTokenizer& operator=(PreTokenizer&&) noexcept;
    ~PreTokenizer();

private:
    std::vector<Step> steps_;
    bool deferred_ = false;
};

// The component's "type", or an error naming what is missing.
Result<std::string> component_type(const json::Value& v, std::string_view what);
// A boolean member; `fallback` when it is absent or null (an error without a fallback).
Result<bool> bool_field(const json::Value& v, std::string_view key, std::optional<bool> fallback);
// A string member; nullopt when it is absent or null (an error when required).
Result<std::optional<std::string>> string_field(const json::Value& v, std::string_view key, bool required);

}  // namespace quillo::nembra_embed::tok
