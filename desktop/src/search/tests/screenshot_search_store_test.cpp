// The screenshot library on disk: what retain admits and refuses, tombstones, the order of
// pending work, stored failures, counts and rows.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "quillo/common/sha256.h"
#include "search/screenshot_search_store.h"
#include "search/tests/support/search_fixtures.h"
#include "support/temp_home.h"

namespace quillo::desktop::screenshot_search_store {
namespace {

using testing::png_header;
using testing::write_bytes;

// Each library test runs the store on real files in a temporary home: a source PNG is retained,
// text and vector outcomes are stored against its fingerprint, and counts, rows or pending work
// are read back. What the interface does not return is read by SQL on the library's own
// connection. The captures made through the fixture share one source file and so one fingerprint,
// which lets a test reuse the fingerprint of one row for another. The last two tests check ids and
// vector blobs without a library.
constexpr const char* kId1 = "sht_aaaaaaaaaaaaaaaa";
constexpr const char* kId2 = "sht_bbbbbbbbbbbbbbbb";
constexpr const char* kId3 = "sht_cccccccccccccccc";

// The length is 1 only with the default argument; another value just lands in the first component,
// where the blob test reads its bytes back.
std::vector<float> unit_vector(float first = 1.0f) {
    std::vector<float> v(kVectorValues, 0.0f);
    v[0] = first;
    return v;
}

// The base class is built before these members, so temp_home_ can be used in their initialisers.
// They are initialised in declaration order, so folder has to stay above library.
class Library : public test::TempHomeTest {
protected:
    fs::path folder = temp_home_.home() / "Library";
    fs::path png = temp_home_.home() / "in" / "shot.png";
    ScreenshotLibrary library = ScreenshotLibrary::open(folder).value();

    void SetUp() override { write_bytes(png, png_header(800, 600)); }

    // A failed ASSERT leaves only this helper, not the test that called it, so the id in the
    // message tells which capture was refused.
    void add(const char* id, const char* created, const char* name = "shot.png") {
        ASSERT_TRUE(library.retain({id, name, created, png})) << id;
    }
    // Gives the first column of the last row, since each row overwrites the one before. SQL NULL
    // becomes the text "NULL", while no rows and a failed statement both give an empty string.
    std::string sql_text(const char* sql) {
        std::string out;
        sqlite3_exec(library.connection(), sql, [](void* o, int, char** v, char**) {
            *static_cast<std::string*>(o) = v[0] ? v[0] : "NULL";
            // Any value other than 0 would make sqlite3_exec abort the statement.
            return 0;
        }, &out, nullptr);
        return out;
    }
};

TEST_F(Library, OpenCreatesAPrivateWalDatabaseAndOpenExistingCreatesNothing) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits that stat puts in the same field, leaving the permissions
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((folder / "search.sqlite3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::is_directory(folder / "images"));
    EXPECT_EQ(sql_text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql_text("PRAGMA user_version"), "1");

    const fs::path elsewhere = temp_home_.home() / "none";
    // Two layers are checked: the call succeeds, and the optional inside it is empty. A library
    // that is not there is an answer, not an error.
    auto none = ScreenshotLibrary::open_existing(elsewhere);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(Library, RetainCopiesTheBytesPrivatelyWithTheirFingerprint) {
    add(kId1, "2026-01-01T00:00:00.000Z");
    const fs::path copy = folder / "images" / (std::string(kId1) + ".png");
    std::ifstream in(copy, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes, png_header(800, 600));
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(sql_text("SELECT fingerprint FROM screenshots"), sha256::hex(bytes));
    // path returns the canonical form, so the expected path is resolved as well; otherwise a
    // symbolic link above the temporary home would make the two differ.
    EXPECT_EQ(library.path(kId1).value(), fs::canonical(copy));
}

TEST_F(Library, RetainRefusesWhatIsNotASmallEnoughPng) {
    const fs::path dir = temp_home_.home() / "bad";
    write_bytes(dir / "jpeg.png", std::string("\xFF\xD8\xFF\xE0") + std::string(60, 'j'));
    // A PNG's width and height end at byte 24 (8 of signature, 8 of chunk length and type, 4 for
    // each side), so 23 bytes cut off the last byte of the height.
    write_bytes(dir / "short.png", png_header(10, 10).substr(0, 23));
    // 10,001 x 10,000 is 100,010,000 pixels and is refused, while the square of 10,000 below,
    // exactly 100,000,000, is admitted. A side of zero gets the same message as too many pixels.
    write_bytes(dir / "wide.png", png_header(10'001, 10'000));
    write_bytes(dir / "zero.png", png_header(0, 10));
    write_bytes(dir / "square.png", png_header(10'000, 10'000));
    // The link leads to a valid PNG, so being a link is the only reason left to refuse it.
    fs::create_symlink(png, dir / "link.png");
    fs::create_directories(dir / "folder.png");
    struct Case {
        const char* file;
        std::string error;  // empty: admitted
    } cases[] = {
        {"jpeg.png", std::string(kNotPng)},          {"short.png", std::string(kNotPng)},
        {"wide.png", std::string(kTooManyPixels)},   {"zero.png", std::string(kTooManyPixels)},
        {"link.png", std::string(kNotRegularPng)},   {"folder.png", std::string(kNotRegularPng)},
        {"square.png", ""},                          {"missing.png", "No such file or directory"},
    };
    char letter = 'a';
    for (const auto& c : cases) {
        // Fifteen letters and a running one make a valid 16-letter id, new for each case, so the
        // admitted file cannot affect the check that a refused one left no row.
        std::string id = "sht_" + std::string(15, 'q') + letter++;
        auto r = library.retain({id, c.file, "2026-01-01T00:00:00.000Z", dir / c.file});
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.file << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.file;
            EXPECT_EQ(r.error().message, c.error) << c.file;
            EXPECT_FALSE(library.contains(id).value()) << c.file;
        }
    }
    EXPECT_EQ(library.retain({"sht_Aaaaaaaaaaaaaaaa", "x", "t", png}).error().message, kInvalidId);
}

TEST_F(Library, ATombstoneKeepsTheIdOutForGood) {
    add(kId1, "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(library.remove(kId1));
    EXPECT_FALSE(fs::exists(folder / "images" / (std::string(kId1) + ".png")));
    // contains also answers true for a deleted id, whereas path reports it as not found.
    EXPECT_TRUE(library.contains(kId1).value());
    EXPECT_EQ(library.path(kId1).error().message, kNotFound);
    add(kId1, "2026-02-01T00:00:00.000Z");  // a re-import succeeds and changes nothing
    // The joined text is deleted = 1, an empty name and bytes = 0, hence "10". The name has to be
    // empty and not NULL, because joining with NULL would make the whole result NULL.
    EXPECT_EQ(sql_text("SELECT deleted || name || bytes FROM screenshots"), "10");
    EXPECT_FALSE(fs::exists(folder / "images" / (std::string(kId1) + ".png")));
    EXPECT_TRUE(library.rows(true)->rows.empty());
    EXPECT_TRUE(library.remove(kId1));  // a second delete is harmless
    EXPECT_EQ(library.status_counts().value(), StatusCounts{});
}

TEST_F(Library, TextComesFirstThenTheNewest) {
    add(kId1, "2026-01-01T00:00:00.000Z");
    add(kId2, "2026-01-03T00:00:00.000Z");
    add(kId3, "2026-01-02T00:00:00.000Z");
    auto first = library.next_pending(true).value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, kId2);
    EXPECT_TRUE(first->needs_text && first->needs_vector);
    ASSERT_TRUE(library.store_text(*first, std::string("hello")));
    // The newest now only needs a vector: the older rows without text come before it.
    EXPECT_EQ(library.next_pending(true).value()->id, kId3);
    ASSERT_TRUE(library.store_text(*library.next_pending(true).value(), fail("boom")));
    auto failed_text = library.next_pending(true).value();
    // A failed text leaves the text column empty, so this row of 2 January stays in the group
    // without text and comes again before the row of 1 January, whose text has not been tried.
    EXPECT_EQ(failed_text->id, kId3);  // its text failed but it still needs a vector
    EXPECT_FALSE(failed_text->needs_text);
    EXPECT_TRUE(failed_text->needs_vector);
    EXPECT_EQ(sql_text("SELECT text_error FROM screenshots WHERE id = 'sht_cccccccccccccccc'"), kTextFailed);
    // Without vectors a row that only needs one is never handed out.
    ASSERT_TRUE(library.store_text(*library.next_pending(false).value(), std::string("")));
    EXPECT_FALSE(library.next_pending(false).value());
}

TEST_F(Library, StoredOutcomesCountsAndRetry) {
    add(kId1, "2026-01-01T00:00:00.000Z");
    add(kId2, "2026-01-02T00:00:00.000Z");
    add(kId3, "2026-01-03T00:00:00.000Z");
    PendingCapture c1{kId1, sql_text("SELECT fingerprint FROM screenshots WHERE id = 'sht_aaaaaaaaaaaaaaaa'"), true, true};
    PendingCapture c2{kId2, c1.fingerprint, true, true};
    ASSERT_TRUE(library.store_text(c1, std::string("one")));
    ASSERT_TRUE(library.store_vector(c1, unit_vector()));
    ASSERT_TRUE(library.store_text(c2, std::string("two")));
    // One value short of the right size. The store call succeeds all the same: the bad vector is
    // recorded as this row's failure, together with the model's name.
    ASSERT_TRUE(library.store_vector(c2, std::vector<float>(1'023, 0.5f)));
    EXPECT_EQ(sql_text("SELECT vector_error || '|' || model FROM screenshots WHERE id = 'sht_bbbbbbbbbbbbbbbb'"),
              std::string(kVectorFailed) + "|" + std::string(kModelName));
    // The first capture is finished, three exist, the third still waits and the second failed.
    // After retry below, the failed one waits again, giving two waiting and none failed.
    EXPECT_EQ(library.status_counts().value(), (StatusCounts{1, 3, 1, 1}));
    // A stale fingerprint changes nothing and is not an error.
    ASSERT_TRUE(library.store_text({kId3, "0000", true, true}, std::string("stale")));
    EXPECT_EQ(sql_text("SELECT text FROM screenshots WHERE id = 'sht_cccccccccccccccc'"), "NULL");

    ASSERT_TRUE(library.retry());
    EXPECT_EQ(library.status_counts().value(), (StatusCounts{1, 3, 2, 0}));
    // A vector failure recorded under another model is cleared when the library opens.
    sqlite3_exec(library.connection(), "UPDATE screenshots SET vector_error = 'x', model = 'old' WHERE id = 'sht_bbbbbbbbbbbbbbbb'",
                 nullptr, nullptr, nullptr);
    // Opening does the clearing, so a second library is opened on the same folder while the first
    // is still in use.
    auto reopened = ScreenshotLibrary::open(folder).value();
    EXPECT_EQ(reopened.status_counts()->failed, 0u);
}

TEST_F(Library, RowsNewestFirstWithVectorsOnlyOfTheCurrentModel) {
    add(kId1, "2026-01-01T00:00:00.000Z", "ALPHA.png");
    add(kId2, "2026-01-01T00:00:00.000Z", "beta.png");
    add(kId3, "2026-01-02T00:00:00.000Z", "ΣΟΦΟΣ 1.png");
    // No order is needed for LIMIT 1, as the three rows have the same fingerprint.
    PendingCapture c{kId1, sql_text("SELECT fingerprint FROM screenshots LIMIT 1"), true, true};
    ASSERT_TRUE(library.store_text(c, std::string("Hello World")));
    ASSERT_TRUE(library.store_vector(c, unit_vector()));
    ASSERT_TRUE(library.store_vector({kId2, c.fingerprint, true, true}, unit_vector()));
    sqlite3_exec(library.connection(), "UPDATE screenshots SET model = 'old' WHERE id = 'sht_bbbbbbbbbbbbbbbb'", nullptr,
                 nullptr, nullptr);

    auto with = library.rows(true).value();
    ASSERT_EQ(with.rows.size(), 3u);
    EXPECT_EQ(with.rows[0].screenshot.screenshot_id, kId3);
    EXPECT_EQ(with.rows[1].screenshot.screenshot_id, kId2);  // equal times: the larger id first
    EXPECT_EQ(with.rows[2].screenshot.screenshot_id, kId1);
    // The search text is the name, a line break and the recognised text, in lower case. This row
    // has no text yet, so it ends at the break.
    EXPECT_EQ(with.rows[0].search_text, "σοφος 1.png\n");  // full lower case, final sigma
    EXPECT_EQ(with.rows[2].search_text, "alpha.png\nhello world");
    EXPECT_FALSE(with.vector(with.rows[1]));
    ASSERT_TRUE(with.vector(with.rows[2]));
    EXPECT_EQ(with.vector(with.rows[2])->size(), kVectorBlobBytes);
    auto without = library.rows(false).value();
    EXPECT_FALSE(without.vector(without.rows[2]));
    // dump writes the keys in alphabetical order and the size as a floating-point number, so the
    // expected string has to follow both.
    EXPECT_EQ(to_json(with.rows[2].screenshot).dump(),
              "{\"createdAt\":\"2026-01-01T00:00:00.000Z\",\"isPublic\":false,\"localArtifactId\":null,"
              "\"localFilePath\":\"" + (folder / "images" / (std::string(kId1) + ".png")).string() +
                  "\",\"originalBytes\":64.0,\"previewUrl\":null,\"screenshotId\":\"sht_aaaaaaaaaaaaaaaa\","
                  "\"state\":\"local\",\"updatedAt\":\"2026-01-01T00:00:00.000Z\",\"uploadedAt\":null}");
}

TEST(ScreenshotIds, OnlyTheExactFormPasses) {
    // One letter too few, one too many, a digit, capitals and a wrong prefix are all refused. The
    // id becomes a file name under images, so path characters must not pass either.
    for (const char* id : {"sht_ABCDEFGHIJKLMNOP", "sht_abcdefghijklmno", "sht_abcdefghijklmnopq", "rec_abcdefghijklmnop",
                           "", "sht_abcdefghijklmn0p", "../../etc/passwd"}) {
        EXPECT_EQ(validate_id(id).error().message, kInvalidId) << id;
    }
    EXPECT_TRUE(validate_id("sht_abcdefghijklmnop"));
}

TEST(VectorBlobs, OnlyFiniteVectorsOfTheRightSizeBecomeBlobs) {
    auto nan = unit_vector();
    // The bad value sits past the start, so checking only the first component would miss it.
    nan[5] = std::nanf("");
    for (const auto& bad : {VectorOutcome(std::vector<float>(1'023, 1.0f)), VectorOutcome(std::vector<float>{}),
                            VectorOutcome(nan), VectorOutcome(fail("worker died"))}) {
        auto b = vector_blob(bad);
        EXPECT_FALSE(b.blob);
        EXPECT_EQ(b.error, std::string(kVectorFailed));
    }
    auto v = unit_vector(-2.5f);
    auto good = vector_blob(v);
    ASSERT_TRUE(good.blob);
    EXPECT_EQ(good.blob->size(), kVectorBlobBytes);
    // The length is given because the bytes begin with zeros, at which a plain literal would end.
    // -2.5f is 0xC0200000, stored lowest byte first.
    EXPECT_EQ(good.blob->substr(0, 4), std::string("\x00\x00\x20\xc0", 4));  // -2.5f little-endian
}

}  // namespace
}  // namespace quillo::desktop::screenshot_search_store
