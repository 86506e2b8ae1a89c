/*
 * Checks built-in web files from stored stream to served response: decoding, path fallbacks,
 * content types and the script digests added to the security policy. Fixture packs small in-memory
 * tables whose entries can be damaged on purpose, while two tests use generated tables and compare
 * them with the folders named by QUILLO_WEB_DIST and QUILLO_PROBE_WEB. Those folders must hold the
 * same files the tables were built from, or the comparisons fail. digest_of computes the hashes
 * separately from the generator, so an error in one of them shows up as a mismatch.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "shell/built_in_web.h"
#include "shell/web_assets.h"

namespace quillo::shell {
namespace {

std::string compress(const std::string& in) {
    // BrotliEncoderCompress reads size as the room in out and overwrites it with the length
    // written, hence the resize afterwards.
    size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
    std::string out(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, in.size(),
                                      reinterpret_cast<const uint8_t*>(in.data()), &size,
                                      reinterpret_cast<uint8_t*>(out.data())));
    out.resize(size);
    return out;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small table built the way the generator builds one, with entries the tests can spoil.
struct Fixture {
    std::vector<std::string> stored;
    std::vector<WebAssetEntry> files;
    std::vector<std::string_view> scripts{"'sha256-AAAA'", "'sha256-BBBB'"};
    // Spans over the vectors of this same object, so a copied Fixture would still view the
    // original's storage. WebAssets keeps a pointer to the table, so the Fixture must outlive it.
    WebAssetTable table;

    // Values in plain are compressed first; values in raw are stored as given, which lets a test
    // plant a stream that does not decode.
    explicit Fixture(std::vector<std::pair<std::string, std::string>> plain,
                     std::vector<std::pair<std::string, std::string>> raw = {}) {
        std::vector<std::pair<std::string, std::string>> all;
        for (auto& [k, v] : plain) all.emplace_back(k, compress(v));
        for (auto& [k, v] : raw) all.emplace_back(k, v);
        // WebAssets::find does a binary search, so entries must be in key order, whatever order a
        // test lists them in.
        std::sort(all.begin(), all.end());
        stored.reserve(all.size());
        keys.reserve(all.size());
        for (auto& [k, v] : all) {
            keys.push_back(k);
            stored.push_back(v);
        }
        // Views and pointers are taken only once keys and stored are full: a vector that grows may
        // move its strings and leave earlier views dangling.
        for (size_t i = 0; i < all.size(); ++i) {
            files.push_back({keys[i], reinterpret_cast<const unsigned char*>(stored[i].data()), stored[i].size()});
        }
        table = WebAssetTable{files, scripts, {}, {}};
    }
    std::vector<std::string> keys;
};

// script-src stands between two other directives, so a digest put at the end of the whole policy
// would be noticed.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' https://a.example; object-src 'none';";

TEST(WebAssets, ServingFollowsTheFallbacksAndSendsThePolicyOnlyWithHtml) {
    std::string good = "export const x = 1;\n";
    std::string corrupt = compress(good);
    corrupt[corrupt.size() / 2] ^= 0x5a;
    corrupt.resize(corrupt.size() - 1);
    Fixture f({{"/index.html", "<!doctype html><title>Quillo</title>"},
               {"/about.html", "about"},
               {"/docs/index.html", "docs"},
               {"/assets/app-Ab12Cd34.js", good}},
              {{"/assets/broken-Zz99Yy88.js", corrupt},
               {"/assets/trailing-Xx11Ww22.js", compress(good) + "junk"}});
    WebAssets assets(f.table);
    const std::string expected_policy =
        "default-src 'self'; script-src 'self' https://a.example 'sha256-AAAA' 'sha256-BBBB'; object-src 'none';";
    struct Case {
        std::string path;
        std::string key;
        bool policy;
    } cases[] = {
        {"/index.html", "/index.html", true},
        {"/assets/app-Ab12Cd34.js", "/assets/app-Ab12Cd34.js", false},
        {"/about", "/about.html", true},
        {"/docs", "/docs/index.html", true},
        {"/nothing/here", "/index.html", true},
        {"/", "/index.html", true},
        // A stream that does not decode, or carries bytes after its end, is an absent file.
        {"/assets/broken-Zz99Yy88.js", "/index.html", true},
        {"/assets/trailing-Xx11Ww22.js", "/index.html", true},
        {"/INDEX.HTML", "/index.html", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto served = serve_web_file(assets, c.path, kPolicy);
        ASSERT_TRUE(served);
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->content_security_policy.has_value(), c.policy);
        if (c.policy) {
            EXPECT_EQ(*served->content_security_policy, expected_policy);
        }
    }
    EXPECT_EQ(serve_web_file(assets, "/assets/app-Ab12Cd34.js", kPolicy)->body, good);
    EXPECT_EQ(serve_web_file(assets, "/assets/app-Ab12Cd34.js", kPolicy)->content_type, "text/javascript; charset=utf-8");
    // Read directly, the damaged entry is reported as absent; the table of cases shows serving
    // move on to the entry page instead.
    EXPECT_FALSE(assets.read("/assets/broken-Zz99Yy88.js"));
}

// For "/missing" all four candidates fail, the last being "/index.html" itself. A file stored
// under its exact key needs no entry page.
TEST(WebAssets, WithoutAnEntryPageNothingIsServed) {
    Fixture f(std::vector<std::pair<std::string, std::string>>{{"/assets/a-11111111.css", "body{}"}});
    WebAssets assets(f.table);
    EXPECT_FALSE(serve_web_file(assets, "/missing", kPolicy));
    EXPECT_TRUE(serve_web_file(assets, "/assets/a-11111111.css", kPolicy));
}

TEST(WebAssets, BuiltInFilesEqualTheWebBuildByteForByte) {
    std::filesystem::path dist = QUILLO_WEB_DIST;
    ASSERT_TRUE(std::filesystem::is_directory(dist)) << dist;
    WebAssets assets(quillo_built_in_web_assets());
    std::set<std::string> keys;
    // Starts with every key of the table; each file found on disk removes its own, so what remains
    // has no file behind it.
    for (const auto& e : assets.list()) keys.insert(std::string(e.key));
    size_t count = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dist)) {
        if (!e.is_regular_file()) continue;
        std::string key = "/" + std::filesystem::relative(e.path(), dist).generic_string();
        SCOPED_TRACE(key);
        // erase returns the number of keys removed, so 0 means the web build has a file that the
        // table lacks.
        ASSERT_TRUE(keys.erase(key));
        auto body = assets.read(key);
        ASSERT_TRUE(body);
        EXPECT_EQ(*body, read_file(e.path()));
        ++count;
    }
    EXPECT_TRUE(keys.empty());
    // An empty folder and an empty table would agree with each other; this keeps the test from
    // passing without comparing a file.
    EXPECT_GT(count, 0u);
    EXPECT_TRUE(serve_web_file(assets, "/index.html", "script-src 'self';"));
}

// Builds a policy source from a script's bytes. Line endings are reduced to a line feed before
// hashing, as browsers do, so "a\r\nb\rc" is hashed as "a\nb\nc".
std::string digest_of(std::string bytes) {
    std::string norm;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            norm += '\n';
            // Skips the line feed of a CRLF pair, which would otherwise count as a second line
            // break.
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        } else {
            norm += bytes[i];
        }
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(norm.data(), norm.size(), md, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The expected list is rebuilt from the .js files on disk and sorted, because directory iteration
// has no fixed order while the table's digests are sorted.
TEST(WebAssets, ScriptDigestsCoverEveryScriptSortedAndAreAppendedAfterTheConfiguredSources) {
    WebAssets assets(quillo_probe_web_assets());
    std::filesystem::path root = QUILLO_PROBE_WEB;
    std::vector<std::string> expected;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.path().extension() == ".js") expected.push_back(digest_of(read_file(e.path())));
    }
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> actual(assets.table().script_digests.begin(), assets.table().script_digests.end());
    EXPECT_EQ(actual, expected);
    // 8 characters for the opening quote and "sha256-", 44 for the Base64 form of 32 bytes, and 1
    // for the closing quote make 53.
    for (const auto& d : actual) EXPECT_EQ(d.size(), 53u);
    // serve_web_file does not strip a query: the first three candidates keep "?ignored" and miss,
    // and the page comes from the final "/index.html" fallback.
    auto served = serve_web_file(assets, "/index.html?ignored", "script-src 'self' https://x.example; img-src 'self';");
    ASSERT_TRUE(served);
    // Only the table-wide digests are expected, so this holds as long as the probe's entry page
    // has no inline script digests of its own.
    std::string want = "script-src 'self' https://x.example";
    for (const auto& d : expected) want += " " + d;
    EXPECT_EQ(*served->content_security_policy, want + "; img-src 'self';");
}

// Style digests are never added. "script-src-elem" begins with the wanted name but goes on with
// '-', so it is passed over and the next directive gets the digest.
TEST(WebAssets, PolicyWithoutScriptSrcIsLeftAlone) {
    std::vector<PolicyDigest> d{{DigestKind::script, "'sha256-A'"}, {DigestKind::style, "'sha256-S'"}};
    EXPECT_EQ(policy_with_script_digests("default-src 'self';", d), "default-src 'self';");
    EXPECT_EQ(policy_with_script_digests("script-src-elem 'self'; script-src 'self';", d),
              "script-src-elem 'self'; script-src 'self' 'sha256-A';");
}

}  // namespace
}  // namespace quillo::shell
