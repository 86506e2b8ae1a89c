/*
 * Checks the URL parser, the form decoder and the UTF-8 helpers against fixed tables, and the
 * parser also against Node. For that comparison a seeded generator glues URL pieces together, a
 * script run by Node writes one JSON answer per input, and the answers are matched by position
 * with what parse gives here. Node must therefore be available to run these tests.
 */
#include "quillo/common/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>

#include "quillo/common/process.h"
#include "quillo/common/utf8.h"
#include "support/temp_home.h"

namespace quillo::url {
namespace {

// For input that must be refused, href stays empty and is not compared.
struct Case {
    std::string input;
    bool ok;
    std::string href;
};

TEST(Url, ParsesAndSerialisesKnownForms) {
    // The pairs show where rules differ. Port 443 is dropped for https, its default, but kept for
    // quillo. A segment that is wholly "%2e%2E" acts as ".." and removes its parent, while
    // "a%2e%2E" is an ordinary name. In "0x7f.1" the first part is 127 and the last fills the
    // remaining three bytes, giving 127.0.0.1.
    const std::vector<Case> cases = {
        {"quillo://app/capture-area", true, "quillo://app/capture-area"},
        {"QUILLO://app/capture-area", true, "quillo://app/capture-area"},
        {"quillo://App/x", true, "quillo://App/x"},  // hosts of non-special schemes keep their case
        {"quillo:app/capture-area", true, "quillo:app/capture-area"},
        {"quillo://app", true, "quillo://app"},
        {"quillo://app/./a/../b", true, "quillo://app/b"},
        {"quillo://app/a%2e%2E/b", true, "quillo://app/a%2e%2E/b"},
        {"quillo://app/%2e%2E/b", true, "quillo://app/b"},
        {"quillo://u:p@app:443/x?y#z", true, "quillo://u:p@app:443/x?y#z"},
        {"quillo://app:65536/x", false, ""},
        {"quillo://app:1a/x", false, ""},
        {"quillo://a b/x", false, ""},
        {"quillo://[::1]:8/x", true, "quillo://[::1]:8/x"},
        {"quillo://app/a b?c d#e f", true, "quillo://app/a%20b?c%20d#e%20f"},
        {"  quillo://app/x\t\n  ", true, "quillo://app/x"},
        {"//app/x", false, ""},
        {"1quillo://app", false, ""},
        {"https://EXAMPLE.com:443/a/../b", true, "https://example.com/b"},
        {"http://0x7f.1/", true, "http://127.0.0.1/"},
        {"http://[1:0:0:0:0:0:0:1]/", true, "http://[1::1]/"},
        {"https://ü.example/", true, "https://xn--tda.example/"},
        {"https:///x", true, "https://x/"},
        {"https://", false, ""},
        {"mailto:a@b", true, "mailto:a@b"},
    };
    for (const auto& c : cases) {
        auto r = parse(c.input);
        // Stops the test on a disagreement, since r may only be dereferenced below when it holds a
        // value.
        ASSERT_EQ(r.has_value(), c.ok) << c.input;
        if (c.ok) {
            EXPECT_EQ(r->serialize(), c.href) << c.input;
        }
    }
}

TEST(Url, FormDecodingFollowsTheStandard) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Empty pieces between ampersands yield no pair, whereas a piece without "=" yields a name
    // with an empty value.
    EXPECT_EQ(parse_form_urlencoded("&&output=copy&&"), (Pairs{{"output", "copy"}}));
    EXPECT_EQ(parse_form_urlencoded("output"), (Pairs{{"output", ""}}));
    EXPECT_EQ(parse_form_urlencoded("=copy"), (Pairs{{"", "copy"}}));
    // Only the first "=" separates name from value, so the second stays in the value. "+" and
    // "%20" both become a space.
    EXPECT_EQ(parse_form_urlencoded("a+b=c%20d=e"), (Pairs{{"a b", "c d=e"}}));
    EXPECT_EQ(parse_form_urlencoded("output=sa%76e"), (Pairs{{"output", "save"}}));
    // "%ff" decodes to a lone byte 0xFF, which is not UTF-8 and becomes U+FFFD. "%zz" and the
    // final "%" are no escapes and stay as written.
    EXPECT_EQ(parse_form_urlencoded("x=%ff%zz%"), (Pairs{{"x", "\xEF\xBF\xBD%zz%"}}));
    EXPECT_EQ(parse_form_urlencoded(""), Pairs{});
}

// A generated corpus compared with Node's URL class, component by component.
TEST(Url, AgreesWithNodeOnAGeneratedCorpus) {
    // Repeated entries in these lists are weights: with three empty strings among ten user parts,
    // about three URLs in ten carry none. Every piece must be valid UTF-8, because dump() throws
    // on anything else when the corpus is written.
    const std::vector<std::string> schemes = {"quillo", "QUILLO", "Quillo", "qu+il-lo.x", "https", "http", "1abc", ""};
    const std::vector<std::string> seps = {"://", ":", ":/", ":///", "://\\", ":\\\\"};
    const std::vector<std::string> users = {"", "", "", "user@", "user:pass@", "u:@", ":p@", "a@b@", "%40@", "u s@"};
    const std::vector<std::string> hosts = {"app", "app", "App", "APP", "", "ap p", "a%20b", "[::1]", "[1:2::3]",
                                            "[::ffff:1.2.3.4]", "[bad", "127.0.0.1", "0x7f.1", "ex^ample", "a|b",
                                            "\xC3\xBC.example", "a<b", "a.b.", "1.2.3.4.5", "%41pp"};
    const std::vector<std::string> ports = {"", "", "", ":", ":0", ":443", ":80", ":65535", ":65536", ":08", ":a"};
    const std::vector<std::string> paths = {"", "/", "/capture-area", "/Capture-Area", "/capture-area/", "/./x",
                                            "/a/../b", "/%2e%2E/x", "/a b", "/\xC3\xA4", "/a\\b", "/{x}", "/^",
                                            "/`", "//double", "/..", "/a/.", "/%2e"};
    const std::vector<std::string> queries = {"", "", "?", "?output=copy", "?a=b&c", "?q=\"<>'", "?x y", "?\xC3\xA4"};
    const std::vector<std::string> frags = {"", "", "", "#", "#frag", "#a b`", "#\"<>"};
    const std::vector<std::string> pads = {"", "", "", " ", "\t", " \n"};

    // The fixed seed gives the same corpus on every run of one build, so a reported mismatch can
    // be reproduced.
    std::mt19937 rng(20261216);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    std::vector<std::string> corpus;
    for (int i = 0; i < 4000; ++i)
        corpus.push_back(pick(pads) + pick(schemes) + pick(seps) + pick(users) + pick(hosts) + pick(ports) +
                         pick(paths) + pick(queries) + pick(frags) + pick(pads));

    quillo::test::TempHome home;
    auto input_path = home.home() / "corpus.jsonl";
    {
        std::ofstream f(input_path);
        // JSON escaping keeps each input on one line even where the padding holds a newline, which
        // the matching by position depends on.
        for (const auto& s : corpus) f << nlohmann::json(s).dump() << '\n';
    }
    // The environment variable, if set, takes precedence over the source path compiled in.
    const char* src = std::getenv("QUILLO_SOURCE_DIR");
    std::string script = std::string(src ? src : QUILLO_SOURCE_DIR) + "/common/tests/data/url_reference.cjs";
    process::SpawnOptions opts;
    opts.program = "node";
    opts.args = {script, input_path.string()};
    auto out = process::run(opts);
    // Separates a process that could not be run from a script that ran and failed; the second
    // check prints the script's error output.
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_TRUE(out->status.success()) << out->err;

    std::istringstream lines(out->out);
    std::string line;
    std::size_t i = 0, mismatches = 0;
    while (std::getline(lines, line)) {
        // Guards the index below in case the script prints more lines than it was given.
        ASSERT_LT(i, corpus.size());
        auto want = nlohmann::json::parse(line);
        auto got = parse(corpus[i]);
        std::string where = nlohmann::json(corpus[i]).dump();
        // One side accepted what the other refused. When both refuse, neither branch runs and the
        // input counts as agreement; error texts are not compared.
        if (want["ok"].get<bool>() != got.has_value()) {
            ADD_FAILURE() << where << ": node ok=" << want["ok"] << ", ours "
                          << (got ? got->serialize() : got.error().message);
            ++mismatches;
        } else if (got) {
            // The whole object is compared at once, so the script must print exactly these keys
            // for an accepted URL. Their order does not matter, as nlohmann::json compares objects
            // by key.
            nlohmann::json mine = {{"ok", true}, {"href", got->serialize()}, {"protocol", got->protocol()},
                                   {"username", got->username}, {"password", got->password},
                                   {"hostname", got->hostname()}, {"port", got->port_text()},
                                   {"pathname", got->pathname()}, {"search", got->search()}, {"hash", got->hash()}};
            if (mine != want) {
                ADD_FAILURE() << where << ": node " << want.dump() << " ours " << mine.dump();
                ++mismatches;
            }
        }
        // Caps the output at 21 reported mismatches. Leaving before the increment keeps i below
        // the corpus size, so the final check fails too.
        if (mismatches > 20) break;
        ++i;
    }
    // Also catches a script that stopped early and answered fewer inputs than it received.
    EXPECT_EQ(i, corpus.size());
}

}  // namespace
}  // namespace quillo::url

namespace quillo::utf8 {
namespace {

// The number of replacements matters as well as their presence. A cut but so far correct sequence
// such as E2 82 gives one U+FFFD, while each byte of an encoded surrogate (ED A0 80) gives its
// own, three in all.
TEST(Utf8, StrictCheckAndLossyDecoding) {
    struct C {
        std::string bytes;
        bool valid;
        std::u32string lossy;
    };
    const std::vector<C> cases = {
        {"", true, U""},
        {"abc", true, U"abc"},
        {"\xC3\xA4", true, U"\u00E4"},
        {"\xEF\xBF\xBD", true, U"\uFFFD"},  // a written U+FFFD is valid text
        {"\xF0\x9F\x98\x80", true, U"\U0001F600"},
        {"\xC3", false, U"\uFFFD"},
        {"\xC0\xAF", false, U"\uFFFD\uFFFD"},          // overlong
        {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"a\xE2\x82", false, U"a\uFFFD"},               // cut sequence: one replacement
        {"\xFF" "b", false, U"\uFFFDb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decode_lossy(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
        // Only valid input can survive the round trip, since a replacement character no longer
        // tells which bytes it stood for.
        if (c.valid) {
            EXPECT_EQ(encode(decode_lossy(c.bytes)), c.bytes);
        }
    }
}

}  // namespace
}  // namespace quillo::utf8
