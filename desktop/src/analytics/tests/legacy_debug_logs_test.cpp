/*
 * Exercises the removal of old debug-log keys from local-storage databases, using real SQLite
 * files under a temporary home. Most tests build files below the website data root, run the walk,
 * the cleaning of one database or the cleanup of a whole root, and then read the disk again
 * through a fresh connection. What counts is the state afterwards: which keys remain, whether the
 * write-ahead log is empty, how large the file is and what reached stderr. SQLite's journal state
 * matters throughout, so the order of writes, checkpoints and closes in the setup is part of each
 * test.
 */
#include "analytics/legacy_debug_logs.h"

#include <sqlite3.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace quillo::desktop::legacy_debug_logs {
namespace {

namespace fs = std::filesystem;

// A local-storage database as the web view keeps it, with the given keys.
void make_database(const fs::path& p, const std::vector<std::string>& keys, bool item_table = true) {
    // ASSERT macros return from this helper alone, which is why it is void; the calling test still
    // carries on after a failure here.
    fs::create_directories(p.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
    std::string sql = "PRAGMA journal_mode=WAL;";
    if (item_table) {
        sql += "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE PRIMARY KEY NOT NULL, value BLOB NOT NULL);";
        // Keys are pasted into the SQL unescaped, so they must not contain a single quote. The
        // 20000-byte values are larger than SQLite's default page of 4096 bytes, so each row
        // spills into further pages.
        for (const auto& k : keys) sql += "INSERT INTO ItemTable VALUES ('" + k + "', zeroblob(20000));";
    } else {
        sql += "CREATE TABLE Other (a);";
    }
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closing the last connection checkpoints the log into the main file, so the tests start with
    // all rows there while the database stays in WAL mode.
    sqlite3_close(db);
}

// Returns the keys in SQLite's default byte order, so expected lists must be sorted the same way.
// A file that cannot be opened and one without ItemTable both give an empty list, as an empty
// table does.
std::vector<std::string> keys_of(const fs::path& p) {
    sqlite3* db = nullptr;
    std::vector<std::string> out;
    if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_exec(
        db, "SELECT key FROM ItemTable ORDER BY key",
        [](void* o, int, char** v, char**) {
            static_cast<std::vector<std::string>*>(o)->push_back(v[0]);
            // Any value other than zero would make sqlite3_exec stop after this row.
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

class LegacyDebugLogsTest : public test::TempHomeTest {
protected:
    // The result is dereferenced unchecked, so a test needs a home for which website_data_root
    // gives a path.
    fs::path root() const { return *website_data_root(); }
};

TEST_F(LegacyDebugLogsTest, DeletesOnlyTheOldKeysAndEmptiesTheLog) {
    // The first three keys must go: the exact name, and the ".window." prefix both with and
    // without a window name after it. The others are near misses: another version, a missing dot
    // and a capital letter. The last one would be caught by SQLite's LIKE, which ignores ASCII
    // case by default.
    const std::vector<std::string> all = {
        "quillo.debug.logs.v1",          "quillo.debug.logs.v1.window.",     "quillo.debug.logs.v1.window.main",
        "quillo.debug.logs.v2",          "quillo.debug.logs.v1window.main", "Quillo.debug.logs.v1",
        "quillo.theme",
    };
    // Listed in the order keys_of returns: "Q" sorts before "q", and "v1window" before "v2".
    const std::vector<std::string> kept = {"Quillo.debug.logs.v1", "quillo.debug.logs.v1window.main",
                                           "quillo.debug.logs.v2", "quillo.theme"};
    auto db = root() / "storage" / "a1" / "b2" / "LocalStorage" / "localstorage.sqlite3";
    make_database(db, all);
    ASSERT_TRUE(clean_database(db));
    EXPECT_EQ(keys_of(db), kept);
    // The log may be deleted or cut to zero bytes; both mean that no deleted text remains in it.
    EXPECT_TRUE(!fs::exists(db.string() + "-wal") || fs::file_size(db.string() + "-wal") == 0);
}

TEST_F(LegacyDebugLogsTest, WalkFindsOnlyLocalStorageFilesWithinTheDepth) {
    const fs::path r = root();
    struct Case {
        fs::path path;
        bool found;
    };
    // "LocalStorage" accepts both "localstorage.sqlite3" and names ending in ".localstorage",
    // while lower-case "localstorage" accepts only the latter. The last two rows mark the depth
    // limit: four folders above "LocalStorage" are still walked, five are not. Some folders differ
    // only in letter case, so the table needs a case-sensitive file system.
    const Case cases[] = {
        {r / "LocalStorage" / "localstorage.sqlite3", true},
        {r / "x" / "LocalStorage" / "file__0.localstorage", true},
        {r / "localstorage" / "localstorage.sqlite3", false},
        {r / "localstorage" / "quillo_app_0.localstorage", true},
        {r / "localstorage" / "quillo_app_0.localstorage-wal", false},
        {r / "Localstorage" / "quillo_app_0.localstorage", false},
        {r / "LocalStorageOld" / "localstorage.sqlite3", false},
        {r / "LocalStorage" / "localstorage.sqlite3-wal", false},
        {r / "LocalStorage" / "other.sqlite3", false},
        {r / "1" / "2" / "3" / "4" / "LocalStorage" / "deep.localstorage", true},
        {r / "1" / "2" / "3" / "4" / "5" / "LocalStorage" / "deeper.localstorage", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.path.parent_path());
        std::ofstream(c.path) << "x";
    }
    // Links are never followed, neither to a folder nor to a file.
    fs::create_directories(temp_home_.home() / "elsewhere" / "LocalStorage");
    // Folder and file carry names that match in the table above, so only the links can be the
    // reason for leaving them out.
    std::ofstream(temp_home_.home() / "elsewhere" / "LocalStorage" / "localstorage.sqlite3") << "x";
    fs::create_directory_symlink(temp_home_.home() / "elsewhere", r / "linked");
    fs::create_directories(r / "y" / "LocalStorage");
    fs::create_symlink(temp_home_.home() / "elsewhere" / "LocalStorage" / "localstorage.sqlite3",
                       r / "y" / "LocalStorage" / "localstorage.sqlite3");

    std::vector<fs::path> found;
    visit_databases(r, kWalkDepth, [&](const fs::path& p) { found.push_back(p); });
    for (const auto& c : cases) {
        EXPECT_EQ(std::find(found.begin(), found.end(), c.path) != found.end(), c.found) << c.path;
    }
    // Four rows expect a match. The total also catches paths outside the table, such as those
    // reached through the links, and any file visited twice.
    EXPECT_EQ(found.size(), 4u);
}

// The database as WebKitGTK 2.50 leaves it for the desktop's page origin: the file
// "localstorage/quillo_app_0.localstorage" in the data folder, its ItemTable with values as
// UTF-16 blobs, and the last writes still in the write-ahead log when the program has ended.
TEST_F(LegacyDebugLogsTest, WebKitGtkDatabaseLosesTheOldKeysAndIsVacuumed) {
    const fs::path db_path = root() / "localstorage" / "quillo_app_0.localstorage";
    fs::create_directories(db_path.parent_path());
    const std::string marker = "log text of an older version ";
    // The marker has 29 characters, so the loop stops after 4138 copies, at 120,002 characters or
    // 240,004 bytes in UTF-16.
    std::string old_log;
    while (old_log.size() < 120'000) old_log += marker;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL;"
                           "CREATE TABLE ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, "
                           "value BLOB NOT NULL ON CONFLICT FAIL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Each character is widened on its own, which is right only for ASCII text. Every call commits
    // by itself, so its row is in the log as soon as it returns.
    auto put = [&](const std::string& key, const std::string& text) {
        std::u16string utf16(text.begin(), text.end());
        sqlite3_stmt* s = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &s, nullptr), SQLITE_OK);
        sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        // The length is in bytes, two for each UTF-16 unit: "dark" is bound as 8 bytes.
        sqlite3_bind_blob(s, 2, utf16.data(), static_cast<int>(utf16.size() * 2), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
    };
    put("quillo.debug.logs.v1", old_log);
    put("quillo.theme", "dark");
    // Moves the first log text into the main file and empties the write-ahead log. The text put
    // next then exists only in the log, so the cleanup meets old data in both places.
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    put("quillo.debug.logs.v1.window.main", old_log);
    // Without this, the close would checkpoint and delete the log, and the state to be tested
    // would be lost.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db);
    // Counts the first log text but not the second, which is still in the write-ahead log.
    const auto size_before = fs::file_size(db_path);
    ASSERT_GT(fs::file_size(db_path.string() + "-wal"), 0u);

    testing::internal::CaptureStderr();
    cleanup_root(root());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(keys_of(db_path), std::vector<std::string>{"quillo.theme"});
    // Deleting rows only marks their pages as free and leaves the file as long as before; a drop
    // below a quarter shows that the file was rebuilt.
    EXPECT_LT(fs::file_size(db_path), size_before / 4);
    EXPECT_TRUE(!fs::exists(db_path.string() + "-wal") || fs::file_size(db_path.string() + "-wal") == 0);
    // No copy of the text is left in the file's free pages.
    std::ifstream in(db_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Spells the marker as little-endian UTF-16, each character followed by a zero byte, to match
    // the blobs that put() stored.
    const std::string m16 = [&] {
        std::string out;
        for (char c : marker) out += std::string{c, '\0'};
        return out;
    }();
    EXPECT_EQ(bytes.find(m16), std::string::npos);
}

// One root holds a locked database, a normal one and one without ItemTable, to show that trouble
// with one does not keep the next from being cleaned.
TEST_F(LegacyDebugLogsTest, BusyAndForeignDatabasesAreDeferredAndOthersStillCleaned) {
    auto busy = root() / "a" / "LocalStorage" / "localstorage.sqlite3";
    auto other = root() / "b" / "LocalStorage" / "localstorage.sqlite3";
    auto no_table = root() / "c" / "LocalStorage" / "localstorage.sqlite3";
    make_database(busy, {"quillo.debug.logs.v1"});
    make_database(other, {"quillo.debug.logs.v1"});
    make_database(no_table, {}, false);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(busy.c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once and the open transaction keeps it, so the
    // cleanup cannot write here. Readers are not blocked in WAL mode.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE; INSERT INTO ItemTable VALUES ('k', x'00');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);

    testing::internal::CaptureStderr();
    cleanup_root(root());
    std::string err = testing::internal::GetCapturedStderr();
    // Drops the uncommitted 'k' row and the lock, so the last check sees just the key the cleanup
    // had to leave.
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    // The text after the colon is SQLite's or the cleanup's own reason and is left open.
    EXPECT_NE(err.find("Old debug log cleanup deferred for " + busy.string() + ": "), std::string::npos) << err;
    EXPECT_EQ(err.find(other.string()), std::string::npos);
    // A database without ItemTable is passed over without a message, unlike a busy one.
    EXPECT_EQ(err.find(no_table.string()), std::string::npos);
    EXPECT_TRUE(keys_of(other).empty());
    EXPECT_EQ(keys_of(busy), std::vector<std::string>{"quillo.debug.logs.v1"});
}

// Nothing here creates the data folder, so a root that does not exist must count as nothing to do.
TEST_F(LegacyDebugLogsTest, MissingRootIsSilent) {
    testing::internal::CaptureStderr();
    cleanup_root(root());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace quillo::desktop::legacy_debug_logs
