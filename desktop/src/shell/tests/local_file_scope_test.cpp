/*
 * Checks which local paths may be read: wildcard matching and percent-decoding as plain string
 * functions, then LocalFileScope against real files. The scope tests build their tree under a
 * temporary home because the answer depends on symlinks and on whether a file exists, which
 * strings alone cannot show.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/local_file_scope.h"
#include "support/temp_home.h"

namespace quillo::shell {
namespace {

namespace fs = std::filesystem;

// Missing parents are created and existing ones accepted, so calls can come in any order. The
// temporary stream closes at the end of its statement, so the file is on disk on return.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(PathPattern, SegmentsAndDoubleStars) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    } cases[] = {
        {"/a/Temporary/**", "/a/Temporary/x.png", true},
        {"/a/Temporary/**", "/a/Temporary/d/e/x.png", true},
        {"/a/Temporary/**", "/a/Temporaryx/x.png", false},
        {"/a/R/**/thumbnail.jpg", "/a/R/take/thumbnail.jpg", true},
        {"/a/R/**/thumbnail.jpg", "/a/R/thumbnail.jpg", true},
        {"/a/R/**/thumbnail.jpg", "/a/R/t/u/thumbnail.jpg", true},
        {"/a/R/**/thumbnail.jpg", "/a/R/t/manifest.json", false},
        {"/a/R/**/thumbnail.jpg", "/a/R/t/thumbnail.jpg.bak", false},
        {"/a/*.png", "/a/b.png", true},
        {"/a/*.png", "/a/b/c.png", false},
        {"relative/**", "/relative/x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_pattern_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
    }
}

TEST(PercentDecode, RefusesMalformedEscapesAndNul) {
    // Hex digits count in either case, and the decoded ".." is kept as it is, not collapsed.
    EXPECT_EQ(*percent_decode("/a%20b/%2E%2e"), "/a b/..");
    EXPECT_FALSE(percent_decode("/a%2"));
    EXPECT_FALSE(percent_decode("/a%zz"));
    // A decoded NUL would end the path early in C file calls, turning "/a%00b" into "/a".
    EXPECT_FALSE(percent_decode("/a%00b"));
}

TEST(LocalFileScope, MatchesOnlyTheResolvedPath) {
    test::TempHome home;
    const fs::path data = home.data_home() / "Quillo";
    touch(data / "Screenshots/Temporary/a.png");
    touch(data / "Screenshots/Temporary/deep/er/b.png");
    touch(data / "Screenshots/Library/c.png");
    touch(data / "Screenshots/Library/images/d.png");
    touch(data / "Recordings/take1/thumbnail.jpg");
    touch(data / "Recordings/take1/sub/thumbnail.jpg");
    touch(data / "Recordings/take1/manifest.json");
    touch(home.home() / "secret.txt");
    // The link's own name fits the Temporary pattern but its target lies outside, so the target
    // has to decide. The next link is the reverse case.
    fs::create_symlink(home.home() / "secret.txt", data / "Screenshots/Temporary/link.png");
    fs::create_symlink(data / "Screenshots/Temporary/a.png", home.home() / "outside-link.png");

    LocalFileScope scope({(data / "Screenshots/Temporary/**").string(),
                          (data / "Screenshots/Library/images/**").string(),
                          (data / "Recordings/**/thumbnail.jpg").string()});
    const std::string d = data.string();
    // The "/./a.png" row is refused although it leads to an allowed file, so dot segments fail by
    // their spelling alone. The missing.png row fits a pattern and fails because nothing is there.
    struct Case {
        std::string path;
        bool allowed;
    } cases[] = {
        {d + "/Screenshots/Temporary/a.png", true},
        {d + "/Screenshots/Temporary/deep/er/b.png", true},
        {d + "/Screenshots/Library/c.png", false},
        {d + "/Screenshots/Library/images/d.png", true},
        {d + "/Recordings/take1/thumbnail.jpg", true},
        {d + "/Recordings/take1/sub/thumbnail.jpg", true},
        {d + "/Recordings/take1/manifest.json", false},
        // Spellings that leave the scope.
        {d + "/Screenshots/Temporary/../Library/c.png", false},
        {d + "/Screenshots/Temporary/%2E%2E/Library/c.png", false},
        {d + "/Screenshots/Temporary/./a.png", false},
        {d + "/Screenshots/Temporary/link.png", false},
        {d + "/Screenshots/Temporary/missing.png", false},
        {d + "/Screenshots/Temporary", false},
        {"Screenshots/Temporary/a.png", false},
        {d + "/Screenshots/Temporary/a%00.png", false},
        // An encoded name inside the scope is fine once decoded.
        {d + "/Screenshots/Temporary/%61.png", true},
        // A link from elsewhere into the scope reads a file the scope allows.
        {(home.home() / "outside-link.png").string(), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scope.resolve(c.path).has_value(), c.allowed) << c.path;
    }
}

TEST(LocalFileScope, HomeReachedThroughALinkStillMatches) {
    test::TempHome home;
    const fs::path real = home.home() / "real";
    touch(real / "Temporary/a.png");
    fs::create_symlink(real, home.home() / "alias");
    // The pattern is spelled through the link while the file resolves under "real", so comparing
    // the pattern's text with the resolved path would refuse both spellings.
    LocalFileScope scope({(home.home() / "alias/Temporary/**").string()});
    EXPECT_TRUE(scope.resolve((real / "Temporary/a.png").string()));
    EXPECT_TRUE(scope.resolve((home.home() / "alias/Temporary/a.png").string()));
}

}  // namespace
}  // namespace quillo::shell
