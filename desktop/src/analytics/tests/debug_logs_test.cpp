/*
 * Tests the log on disk against a fixed clock in a temporary state folder. Tests drive append,
 * read and clear, then look at the files themselves, whose size and modification time helpers can
 * set directly. They cover batch limits, line layout, dropping after a clear, rotation, expiry and
 * the date parser. The values around the limits are exact to the byte, millisecond or second, so a
 * new limit or line layout needs new numbers here.
 */
#include "analytics/debug_logs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "quillo/common/files.h"
#include "support/temp_home.h"

namespace quillo::desktop::debug_logs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DebugLogsTest : public test::TempHomeTest {
protected:
    fs::path folder() const { return temp_home_.state_home() / "app.test" / "logs" / "diagnostics"; }
    fs::path current() const { return folder() / kCurrentName; }
    fs::path previous() const { return folder() / kPreviousName; }
    SystemTime now_ = *parse_rfc3339("2026-12-17T10:00:00.000Z");
    // The lambda reads now_ at each call, so assigning now_ moves the clock of an existing
    // instance.
    DebugLogs logs_{[this] { return now_; }};

    static std::string entry_at(std::string_view timestamp) {
        return fmt::format(R"({{"timestamp":"{}","message":"m"}})", timestamp);
    }
    // The content is filler and not JSON, since rotation looks at the size alone.
    void write_file(const fs::path& p, std::size_t size) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    }
    // Sets whole seconds and cuts off any fraction in t. Expiry goes by this time, not by the
    // timestamps inside the entries.
    void set_mtime(const fs::path& p, SystemTime t) {
        auto since = t.time_since_epoch();
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }
};

TEST_F(DebugLogsTest, FolderFollowsTheStateHome) {
    auto d = directory("app.test");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(*d, folder());
}

TEST_F(DebugLogsTest, BatchLimitsAndEntryChecks) {
    // 128 entries of 999 bytes plus their line ends are exactly 128,000 bytes.
    std::string big = "{\"m\":\"" + std::string(999 - 8, 'a') + "\"}";
    // The frame around the text takes 8 bytes, 6 before it and 2 after it, which leaves 991 for
    // the filler.
    ASSERT_EQ(big.size(), 999u);
    std::vector<std::string> exact(128, big);
    EXPECT_TRUE(logs_.append(folder(), exact));
    // Removed so that the check after the refused batches can show that they create no folder.
    fs::remove_all(folder());

    struct Case {
        std::vector<std::string> entries;
        std::string message;
    };
    std::vector<std::string> one_more_entry(129, "{}");
    std::vector<std::string> one_more_byte = exact;
    // One more filler byte makes this entry 1000 bytes long and the batch 128,001.
    one_more_byte.back() = "{\"m\":\"" + std::string(999 - 7, 'a') + "\"}";
    // A good {} ahead of a bad entry must not be saved on its own. The line break in the fourth
    // case is legal JSON white space and is refused all the same. The last three are valid JSON
    // but not objects.
    const std::vector<Case> cases = {
        {one_more_entry, std::string(kBatchTooLarge)},
        {one_more_byte, std::string(kBatchTooLarge)},
        {{"{}", "{\"m\":\"a\rb\"}"}, std::string(kInvalidEntry)},
        {{"{}", "{\"m\":\n1}"}, std::string(kInvalidEntry)},
        {{"[1]"}, std::string(kInvalidEntry)},
        {{"\"text\""}, std::string(kInvalidEntry)},
        {{"5"}, std::string(kInvalidEntry)},
    };
    for (const auto& c : cases) {
        auto r = logs_.append(folder(), c.entries);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
    // Text that is not complete JSON gives the parser's own message with its position instead of
    // kInvalidEntry.
    auto cut = logs_.append(folder(), {"{\"m\":"});
    ASSERT_FALSE(cut);
    EXPECT_NE(cut.error().message.find("line 1 column"), std::string::npos) << cut.error().message;
    EXPECT_FALSE(fs::exists(folder()));
    // An empty batch creates nothing either.
    EXPECT_TRUE(logs_.append(folder(), {}));
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(DebugLogsTest, AppendsReadBackInOrderAndSkipBadLines) {
    ASSERT_TRUE(logs_.append(folder(), {"{}", "{\"a\":1}"}));
    ASSERT_TRUE(logs_.append(folder(), {"{\"b\":2}"}));
    {
        // Written past the class: an empty line and then bytes that cannot be UTF-8. read must
        // skip both without an error.
        std::ofstream out(current(), std::ios::app | std::ios::binary);
        out << "\n\xff\xfe not text\n";
    }
    auto lines = logs_.read(folder());
    ASSERT_TRUE(lines) << lines.error().message;
    EXPECT_EQ(*lines, (std::vector<std::string>{"{}", "{\"a\":1}", "{\"b\":2}"}));
    // Every write starts on a line of its own.
    EXPECT_EQ(files::read_file(current(), 1 << 20)->substr(0, 21), "\n{}\n{\"a\":1}\n\n{\"b\":2}\n");
}

TEST_F(DebugLogsTest, ClearDropsWhatCameBeforeIt) {
    ASSERT_TRUE(logs_.append(folder(), {"{}"}));
    ASSERT_TRUE(logs_.clear(folder()));
    EXPECT_TRUE(logs_.read(folder())->empty());
    // All dropped: success, nothing on disk.
    ASSERT_TRUE(logs_.append(folder(), {entry_at("2026-12-17T10:00:00.000Z"), "{}", R"({"timestamp":5})",
                                        entry_at("not a time")}));
    EXPECT_FALSE(fs::exists(current()));
    // The first is 1 ms after the clear and stays. 11:00 at +01:00 is 10:00 UTC, equal to the
    // clear, and goes; 12:00:00.5 at +01:00 is 11:00:00.5 UTC and stays.
    ASSERT_TRUE(logs_.append(folder(), {entry_at("2026-12-17T10:00:00.001Z"), entry_at("2026-12-17T09:59:59.999Z"),
                                        entry_at("2026-12-17T11:00:00.000+01:00"),
                                        entry_at("2026-12-17T12:00:00.5+01:00")}));
    auto lines = *logs_.read(folder());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("10:00:00.001Z"), std::string::npos);
    EXPECT_NE(lines[1].find("12:00:00.5"), std::string::npos);
    // A new process forgets the clear.
    DebugLogs restarted([this] { return now_; });
    // This entry has no timestamp and is still taken, as the new instance knows of no clear; with
    // the two lines already there, that makes three.
    ASSERT_TRUE(restarted.append(folder(), {"{\"old\":true}"}));
    EXPECT_EQ(restarted.read(folder())->size(), 3u);
}

TEST_F(DebugLogsTest, RotationAtTheThreshold) {
    write_file(current(), 999'000);
    write_file(previous(), 10);
    // 998 bytes of entry plus its line end: 999 in all, just under the threshold.
    std::string e998 = "{\"m\":\"" + std::string(998 - 8, 'a') + "\"}";
    ASSERT_TRUE(logs_.append(folder(), {e998}));
    // The check sees 999,000 + 999 = 999,999. It does not count the line end in front of the
    // batch, so the file itself comes to 1,000,000.
    EXPECT_EQ(fs::file_size(current()), 999'000u + 1 + 999);
    EXPECT_EQ(fs::file_size(previous()), 10u);
    // The next batch reaches the threshold: the current file becomes the previous one.
    fs::resize_file(current(), 999'000);
    std::string e999 = "{\"m\":\"" + std::string(999 - 8, 'a') + "\"}";
    // 999,000 + 1000 is exactly 1,000,000, which already rotates; the 10-byte previous file is
    // replaced.
    ASSERT_TRUE(logs_.append(folder(), {e999}));
    EXPECT_EQ(fs::file_size(previous()), 999'000u);
    EXPECT_EQ(fs::file_size(current()), 1u + 1000);
}

TEST_F(DebugLogsTest, ExpiryAtSevenDays) {
    ASSERT_TRUE(logs_.append(folder(), {"{\"keep\":1}"}));
    // Exactly 604,800 seconds is still within the limit. One second more is not, and then read
    // itself deletes the file.
    set_mtime(current(), now_ - kExpiry);
    EXPECT_EQ(logs_.read(folder())->size(), 1u);
    set_mtime(current(), now_ - kExpiry - 1s);
    EXPECT_TRUE(logs_.read(folder())->empty());
    EXPECT_FALSE(fs::exists(current()));
    // A modification time in the future stays.
    ASSERT_TRUE(logs_.append(folder(), {"{}"}));
    set_mtime(current(), now_ + 48h);
    EXPECT_EQ(logs_.read(folder())->size(), 1u);
}

TEST_F(DebugLogsTest, PoisonedLockAndTimeTable) {
    logs_.poison_for_test();
    EXPECT_EQ(logs_.append(folder(), {"{}"}).error().message, kPoisoned);
    EXPECT_EQ(logs_.read(folder()).error().message, kPoisoned);
    EXPECT_EQ(logs_.clear(folder()).error().message, kPoisoned);
    // Validation runs before the lock.
    EXPECT_EQ(logs_.append(folder(), {"[]"}).error().message, kInvalidEntry);

    // Refused in turn are 29 February outside a leap year, a missing zone, hour 24, a dot without
    // digits, an offset without a colon, month 13 and a trailing space.
    const std::pair<const char*, bool> times[] = {
        {"2026-12-17T10:00:00Z", true},        {"2026-12-17t10:00:00z", true},
        {"2024-02-29T00:00:00.123456789Z", true}, {"2026-02-29T00:00:00Z", false},
        {"2026-12-17T10:00:00", false},        {"2026-12-17T24:00:00Z", false},
        {"2026-12-17T10:00:00.Z", false},      {"2026-12-17T10:00:00+0100", false},
        {"2026-13-01T00:00:00Z", false},       {"2026-12-17T10:00:00Z ", false},
    };
    for (const auto& [text, ok] : times) EXPECT_EQ(parse_rfc3339(text).has_value(), ok) << text;
    EXPECT_EQ(*parse_rfc3339("2026-12-17T11:30:00+01:30"), *parse_rfc3339("2026-12-17T10:00:00Z"));
}

}  // namespace
}  // namespace quillo::desktop::debug_logs
