/*
 * Checks how ids are made and recognised: a prefix of four characters and then sixteen lower-case
 * letters. One test draws from the real generator and looks at form, repeats and the spread of
 * letters. Others feed in scripted bytes or a failing source, which makes the step from byte to
 * letter repeatable, and the last one tries near misses of the form.
 */
#include "quillo/common/ids.h"

#include <array>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace ids = quillo::ids;

TEST(Ids, ScreenshotAndRecordingIdsHaveTheirForm) {
    std::set<std::string> seen;
    std::array<int, 26> letters{};
    for (int i = 0; i < 500; ++i) {
        auto sht = ids::new_screenshot_id();
        auto rec = ids::new_recording_id();
        ASSERT_TRUE(sht && rec);
        ASSERT_EQ(sht->size(), 20u);
        ASSERT_TRUE(sht->starts_with("sht_")) << *sht;
        ASSERT_TRUE(rec->starts_with("rec_")) << *rec;
        EXPECT_TRUE(ids::is_screenshot_id(*sht)) << *sht;
        EXPECT_TRUE(ids::is_recording_id(*rec)) << *rec;
        // Only the screenshot ids are counted: 500 of them with 16 letters each.
        for (char c : sht->substr(4)) {
            ASSERT_TRUE(c >= 'a' && c <= 'z') << *sht;
            ++letters[c - 'a'];
        }
        seen.insert(*sht);
        seen.insert(*rec);
    }
    // Two ids in each of 500 rounds; a repeated one would make the set smaller.
    EXPECT_EQ(seen.size(), 1000u);
    // 8000 letters: every letter turns up (each expected about 308 times).
    for (int i = 0; i < 26; ++i) EXPECT_GT(letters[i], 150) << char('a' + i);
}

// 234 is 9 × 26, so the bytes below it give nine values to each letter by remainder. Keeping 234
// to 255 would make a to v more likely than w to z.
TEST(Ids, BytesFromTwoHundredThirtyFourAreDrawnAgain) {
    // Scripted bytes: 233 is the last accepted ('z'), 234 and 255 are dropped.
    std::vector<std::uint8_t> script = {0, 25, 26, 233, 234, 255, 51, 52, 240, 1};
    std::size_t pos = 0;
    auto fill = [&](std::span<std::uint8_t> out) -> quillo::Status {
        // pos carries on from one call to the next. Past the end of the script the bytes are 0, so
        // a request for more than seven bytes still gets an answer.
        for (auto& b : out) b = pos < script.size() ? script[pos++] : 0;
        return {};
    };
    auto s = ids::random_letters_from(7, fill);
    ASSERT_TRUE(s);
    // 0, 25, 26 and 233 give a, z, a, z; 234 and 255 are dropped; 51 and 52 give z and a; 240 is
    // dropped and 1 gives b.
    EXPECT_EQ(*s, "azazzab");
}

TEST(Ids, SourceFailureIsAnError) {
    auto s = ids::random_letters_from(4, [](std::span<std::uint8_t>) -> quillo::Status {
        return quillo::fail("Could not read the system's random source: boom");
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Could not read the system's random source: boom");
}

TEST(Ids, FormCheck) {
    struct Case {
        const char* id;
        bool screenshot;
        bool recording;
    };
    // Both checks run on every row, so an id of one kind must also be refused as the other.
    const Case cases[] = {
        {"sht_abcdefghijklmnop", true, false},
        {"rec_zzzzzzzzzzzzzzzz", false, true},
        {"sht_abcdefghijklmno", false, false},    // 15 letters
        {"sht_abcdefghijklmnopq", false, false},  // 17
        {"sht_abcdefghijklmnoP", false, false},   // upper case
        {"sht_abcdefghijklmn0p", false, false},   // digit
        {"SHT_abcdefghijklmnop", false, false},
        {"rec-abcdefghijklmnop", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids::is_screenshot_id(c.id), c.screenshot) << c.id;
        EXPECT_EQ(ids::is_recording_id(c.id), c.recording) << c.id;
    }
}

}  // namespace
