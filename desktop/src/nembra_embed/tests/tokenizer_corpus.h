// The text corpus of the tokenizer tests.
#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::nembra_embed::testing {

// Repeats whole strings, so n counts copies, not bytes: repeat("日本", 300) is 1800 bytes long. With
// n of 0 the result is empty.
inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Texts that reach every stage: scripts, normalisation, the split pattern's branches, white space
// runs, added tokens next to text, and pieces long enough for the heap merge.
inline std::vector<std::string> tokenizer_corpus() {
    // The entries must stay valid UTF-8, since the encoder refuses other text. The one with a NUL
    // inside is built with its length of 19 bytes, because a constructor given only the pointer
    // would stop at the NUL and lose what follows.
    std::vector<std::string> texts = {
        "",
        "Hello World",
        "hello world",
        "The quick brown fox jumps over the lazy dog.",
        "A screenshot of a terminal window showing a failed build with three errors.",
        "Meeting notes — Q3 roadmap, action items & follow-ups (draft v2).",
        "don't I'M they'RE we'Ve she'll he'd it's O'Neil",
        "'s 't 're 've 'm 'll 'd",
        "café naïve résumé Zoë façade São Paulo Ærøskøbing ß İstanbul",
        "cafe\u0301 nai\u0308ve A\u030a e\u0301\u0301 \u1e9b\u0323",
        "日本語のテキスト、句読点。東京タワー",
        "中文分词测试：我们今天去北京。",
        "한국어 문장입니다. 안녕하세요!",
        "Привет, мир! Ελληνικά κείμενα. עברית. العربية ١٢٣",
        "हिन्दी पाठ १२३४ ไทย ภาษา",
        "😀 😃😄 👍🏽 👩\u200d👩\u200d👧\u200d👦 🇫🇷🇯🇵 ❤\ufe0f #\ufe0f\u20e3",
        "int main(int argc, char** argv) {\n    return argc > 1 ? 0 : -1;\n}\n",
        "def f(x):\n\tif x:\n\t\treturn [i**2 for i in range(x)]  # squares\n",
        "const url = `https://example.com/a?b=c&d=${e}`; // 100% ok!!!",
        "<div class=\"x\">&nbsp;&lt;tag&gt;</div>",
        "x = 3.14159; y = 1e-10; z = 0xFF; big = 123456789012345",
        "a    b", "a\t\tb", "a\n\nb", "a\r\nb\r\n", "  leading", "trailing   ", " ", "\n", "\t", "\r",
        "\n\n\n\n", " \n \n ", "a \n\tb", "x  \n  y",
        "\u00a0nbsp\u00a0\u00a0 \u3000ideographic\u3000 \u2028line\u2029para \u200bzero\u200bwidth \ufeffbom",
        std::string("ctrl\x01\x02\x1f\x7f chars \0nul", 19),
        "\ufffd replacement \uffff\ufffe nonchars \ue000 private \U0010FFFD",
        "\u0301", "\u0301\u0302\u0303", "\u0300abc", " \u0301", "a\u0301", "\u0e33\u0e33",
        "helloмирこんにちは123abc٣٤٥ДЖ",
        "MiXeD CaSe WORDS and ALLCAPS",
        "<|endoftext|>",
        "<|im_start|>user\nWhat is in this image?<|im_end|>\n<|im_start|>assistant\n",
        "<|endoftext|><|endoftext|> <|endoftext|>x",
        "<|im_sta <|im_end| <|endoftext|", "<<|im_end|>>", "<|im_end|>\u0301",
        "x <mask> y", "x<mask>y", "  <mask>  ", "a<sep>   b", "a <sep>\n\nb",
        "A\u030angstr\u00f6m and \u00c5ngstr\u00f6m", "<|a|><|b|> <|a|> <|b|>", "</think> done",
        "<s> </s> <s>x</s>",
        "Some\ttabs 12345 and 123 and 9999999   ",
        repeat("a", 3000),
        repeat("ab", 1500),
        repeat("the", 700),
        repeat(" ", 1000) + "x",
        repeat(" ", 1000),
        repeat("\n", 300),
        repeat("1234567890", 100),
        repeat("!?", 400),
        repeat("é", 500),
        repeat("日本", 300),
        repeat("😀", 200),
    };
    // A long made-up word: the merge loop over a heap of many candidate pairs.
    std::mt19937 gen(17);
    std::string word;
    // The letters come straight from the generator, whose output for a given seed the standard
    // fixes, so the word is the same on each platform; the results of a standard distribution may
    // differ between libraries.
    for (int i = 0; i < 4000; ++i) word.push_back(char('a' + gen() % 26));
    texts.push_back(word);
    // The first 900 letters again, now behind a capitalised start and before a second word with a
    // leading space.
    texts.push_back("Pre" + word.substr(0, 900) + " post");

    // Random mixtures of the corpus's ingredients.
    const std::vector<std::string> parts = {
        "a", "e", "s", "t", "A", "Z", "0", "7", " ", "  ", "\t", "\n", "\r\n", "'", "'s", "'LL", ".", ",", "!",
        "(", "]", "{", "-", "_", "/", "#", "é", "e\u0301", "\u0301", "\u0308", "ß", "Ω", "ж", "日", "本", "語",
        "ア", "한", "😀", "\u200d", "\ufe0f", "🏽", "\u00a0", "\u3000", "١", "५", "\u2028", "<|im_end|>",
        "<|endoftext|>", "<mask>", "<sep>", "<|a|>", "<|b|>", "</think>", "<s>", "Å", "A\u030a",
        "the", "ing", "tion", "hello", "1234",
    };
    // These draws continue the generator that made the word above, so changing the word's length
    // or the list of parts changes the mixtures too.
    for (int n = 0; n < 300; ++n) {
        std::string t;
        int len = 1 + int(gen() % 24);
        // One to 24 parts are joined with nothing between them, so a combining mark can land on a
        // letter and an added token can touch a word. Each part is whole UTF-8, so the joined text
        // is valid as well.
        for (int k = 0; k < len; ++k) t += parts[gen() % parts.size()];
        texts.push_back(t);
    }
    return texts;
}

}  // namespace quillo::nembra_embed::testing
