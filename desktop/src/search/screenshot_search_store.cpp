/*
 * Keeps a folder of PNG copies and an SQLite table that holds one row per screenshot with its
 * recognised text, image vector and failures. A capture enters through retain(), which writes the
 * file and then its row. The row is then offered by next_pending() until store_text() and
 * store_vector() have recorded a result or an error for it. Readers go through scan(), directly or
 * through rows(), and see only rows that are not deleted. A vector counts only while its model
 * column equals kModelName, so changing that constant makes older vectors pending again. open()
 * has to have run once on a folder before open_existing() finds an index there.
 */
#include "search/screenshot_search_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <unicode/ucasemap.h>

#include <nlohmann/json.hpp>

#include "quillo/common/fd.h"
#include "quillo/common/ids.h"
#include "quillo/common/sha256.h"
#include "quillo/common/utf8.h"
#include "search/sqlite_statement.h"

namespace quillo::desktop::screenshot_search_store {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

std::unexpected<Error> system_error(int err) { return fail(std::string(std::strerror(err))); }
std::unexpected<Error> system_error(const std::error_code& ec) { return fail(ec.message()); }

class Statement : public search_sql::Statement {
public:
    // Passing db_error makes statement failures carry the same prefix as those from exec() and
    // open_db().
    Statement(sqlite3* db, std::string_view sql) : search_sql::Statement(db, sql, &db_error) {}
};

Status exec(sqlite3* db, const char* sql) { return search_sql::exec(db, sql, &db_error); }

Result<sqlite3*> open_db(const fs::path& file, int flags) {
    return search_sql::open(file, flags, kBusyTimeoutMs, &db_error, kDbErrorPrefix);
}

// Runs on every open(), so each statement must be harmless on an index that already holds data.
// WAL mode is stored in the database file, so connections from open_existing(), which skips the
// schema, use it too.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS screenshots ("
    " id TEXT PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " bytes INTEGER NOT NULL,"
    " fingerprint TEXT NOT NULL,"
    " text TEXT,"
    " model TEXT,"
    " text_error TEXT,"
    " vector_error TEXT,"
    " deleted INTEGER NOT NULL DEFAULT 0,"
    // Last, so that the 4 KiB blob's overflow pages are read only when the vector is.
    " vector BLOB);"
    "CREATE INDEX IF NOT EXISTS screenshots_created ON screenshots (created_at DESC, id);"
    "PRAGMA user_version=1;";

// Conditions shared by next_pending and counts; ?1 is the current model name.
constexpr std::string_view kNeedsText = "(text IS NULL AND text_error IS NULL)";
// IS NOT treats NULL as an ordinary value: a new row whose model is NULL compares as different
// from ?1, where != would give NULL and hide the row. A recorded vector_error takes the row out of
// the queue until retry() or a model change clears it.
constexpr std::string_view kNeedsVector = "((vector IS NULL OR model IS NOT ?1) AND vector_error IS NULL)";

// Valid UTF-8 passes through unchanged. Otherwise the result is for display or transport only,
// since a path with replaced bytes no longer names the same file.
std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    return utf8::is_valid(s) ? s : utf8::encode(utf8::decode_lossy(s));
}

// The empty locale selects ICU's root rules, so the result does not depend on the user's language
// settings. Any ICU failure returns the text with its case unchanged instead of an error.
std::string lower_with_icu(std::string_view text) {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) return std::string(text);
    // Lower-casing can lengthen UTF-8 text, so there are 16 spare bytes. If they are not enough,
    // ICU reports the needed length in n and the second attempt uses exactly that size. A missing
    // terminator in that full buffer is only a warning, which U_FAILURE ignores.
    std::string out(text.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        // ICU calls do nothing when entered with a failure code, so the overflow from the first
        // attempt has to be cleared.
        err = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        ucasemap_close(map);
        if (U_FAILURE(err)) return std::string(text);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    ucasemap_close(map);
    return std::string(text);
}

}  // namespace

// Assumes ASCII and writes straight into out, so 'A' (65) becomes 'a' (97) without a temporary
// string. text must not point into out, because the resize may move that storage.
void append_lower_case(std::string_view text, std::string& out) {
    const std::size_t start = out.size();
    out.resize(start + text.size());
    char* dst = out.data() + start;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto u = static_cast<unsigned char>(text[i]);
        if (u >= 0x80) {
            // Drops the part already converted and hands over the whole text, not just the rest,
            // because some mappings depend on neighbouring letters. What out held before the call
            // stays.
            out.resize(start);
            out += lower_with_icu(text);
            return;
        }
        dst[i] = static_cast<char>(u >= 'A' && u <= 'Z' ? u + 32 : u);
    }
}

std::string lower_case(std::string_view text) {
    std::string out;
    append_lower_case(text, out);
    return out;
}

// SQLite owns the message and a later call on the connection may overwrite it, so it is copied
// here at once.
std::string db_error(sqlite3* db) { return std::string(kDbErrorPrefix) + sqlite3_errmsg(db); }

// image_path() puts the ID into a file name without checking it, so retain(), path() and remove()
// call this first.
Status validate_id(std::string_view id) {
    if (!ids::is_screenshot_id(id)) return fail(std::string(kInvalidId));
    return {};
}

// Exactly one of the two members is set. One NaN or infinity rejects the whole vector, as does a
// wrong length.
VectorBlob vector_blob(const VectorOutcome& outcome) {
    if (!outcome || outcome->size() != kVectorValues) return {std::nullopt, std::string(kVectorFailed)};
    std::string blob(kVectorBlobBytes, '\0');
    for (std::size_t i = 0; i < kVectorValues; ++i) {
        float v = (*outcome)[i];
        if (!std::isfinite(v)) return {std::nullopt, std::string(kVectorFailed)};
        auto bits = std::bit_cast<std::uint32_t>(v);
        // Shifting fixes the byte order whatever the host uses: 1.0f has the bits 0x3F800000 and
        // is stored as 00 00 80 3F.
        for (int b = 0; b < 4; ++b) blob[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
    return {std::move(blob), std::nullopt};
}

// The row must come from this same SearchRows, as its offset means nothing in another one. The
// span points into blobs and ends with it or with its next reallocation.
std::optional<std::span<const std::uint8_t>> SearchRows::vector(const SearchRow& row) const {
    if (!row.vector_offset) return std::nullopt;
    return std::span<const std::uint8_t>(blobs.data() + *row.vector_offset, row.vector_bytes);
}

Result<ScreenshotLibrary> ScreenshotLibrary::open(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder / "images", ec);
    if (ec) return system_error(ec);
    // create_directories leaves the mode to the umask and keeps that of an existing folder, so it
    // is set explicitly. Closing the top folder to other users also closes images below it.
    if (::chmod(folder.c_str(), 0700) != 0) return system_error(errno);
    const fs::path file = folder / "search.sqlite3";
    // The library takes the handle before the remaining steps, so an early return from any of them
    // releases the connection.
    ScreenshotLibrary library(folder, TRY(open_db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)));
    if (::chmod(file.c_str(), 0600) != 0) return system_error(errno);
    sqlite3* db = library.connection();
    TRY(exec(db, kSchema));
    // Vectors that failed under another model get another chance with this one.
    Statement clear(db, "UPDATE screenshots SET vector_error = NULL WHERE vector_error IS NOT NULL AND model IS NOT ?1");
    TRY(clear.text(1, kModelName).run());
    return library;
}

// Any stat failure, not just a missing file, gives an empty optional. Without SQLITE_OPEN_CREATE,
// a file that disappears after the check leads to an error and not to a new, empty index.
Result<std::optional<ScreenshotLibrary>> ScreenshotLibrary::open_existing(const fs::path& folder) {
    const fs::path file = folder / "search.sqlite3";
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<ScreenshotLibrary>{};
    ScreenshotLibrary library(folder, TRY(open_db(file, SQLITE_OPEN_READWRITE)));
    return std::optional<ScreenshotLibrary>(std::move(library));
}

// Tombstones count as contained, so retain() does not bring back a screenshot that was deleted.
Result<bool> ScreenshotLibrary::contains(std::string_view id) {
    Statement q(connection(), "SELECT 1 FROM screenshots WHERE id = ?1");
    return q.text(1, id).step();
}

fs::path ScreenshotLibrary::image_path(std::string_view id) const {
    return folder_ / "images" / (std::string(id) + ".png");
}

// A known ID is a successful no-op, even if the source has changed. The file is put in place
// before the row is inserted, so a failure between them leaves a file without a row, which a
// repeated call replaces.
Status ScreenshotLibrary::retain(const NewCapture& capture) {
    TRY(validate_id(capture.id));
    if (TRY(contains(capture.id))) return {};

    struct stat st {};
    if (::lstat(capture.source.c_str(), &st) != 0) return system_error(errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxPngBytes)
        return fail(std::string(kNotRegularPng));
    // O_NOFOLLOW: the source must not turn into a link between the check and the read.
    UniqueFd fd(::open(capture.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return system_error(errno);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // The file may have grown since lstat, so the limit is enforced on the bytes actually read.
    // The loop reads at most one byte beyond kMaxPngBytes, which is enough for the check below to
    // tell too large from exactly full.
    while (bytes.size() <= kMaxPngBytes) {
        std::size_t want = std::min<std::size_t>(sizeof buf, kMaxPngBytes + 1 - bytes.size());
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return system_error(errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    // 24 bytes cover the 8-byte signature, the length and type of the first chunk, and the width
    // and height at offsets 16 and 20 that are read next.
    if (bytes.size() < 24 || bytes.size() > kMaxPngBytes || !bytes.starts_with(kPngSignature))
        return fail(std::string(kNotPng));
    // PNG stores integers with the high byte first: 00 00 07 80 gives 1920. The inner uint8_t
    // casts stop bytes from 0x80 up from being sign-extended.
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
               (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    // Held in 64 bits because the product of two 32-bit values can overflow 32 bits and slip under
    // kMaxPixels.
    std::uint64_t width = be32(16), height = be32(20);
    if (width == 0 || height == 0 || width * height > kMaxPixels) return fail(std::string(kTooManyPixels));
    const std::string fingerprint = sha256::hex(bytes);

    // Written under another name in the same directory, so that the rename replaces the target in
    // one step and the .png name never shows a half-written image.
    const fs::path partial = folder_ / "images" / (capture.id + ".partial");
    {
        UniqueFd out(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!out) return system_error(errno);
        // The mode given to open applies only to a newly created file; a .partial left by an
        // interrupted run would keep its old one.
        if (::fchmod(out.get(), 0600) != 0) return system_error(errno);
        if (auto w = write_all(out.get(), bytes); !w) return fail(w.error().message);
        // The data must reach the disk before the rename, or a crash could leave the final name on
        // an incomplete file.
        if (::fsync(out.get()) != 0) return system_error(errno);
    }
    if (::rename(partial.c_str(), image_path(capture.id).c_str()) != 0) return system_error(errno);

    // Text, vector and both error columns start as NULL, which is what makes next_pending() pick
    // the row up.
    Statement insert(connection(),
                     "INSERT INTO screenshots (id, name, created_at, bytes, fingerprint) VALUES (?1, ?2, ?3, ?4, ?5)");
    return insert.text(1, capture.id)
        .text(2, capture.name)
        .text(3, capture.created_at)
        .integer(4, static_cast<std::int64_t>(bytes.size()))
        .text(5, fingerprint)
        .run();
}

Result<fs::path> ScreenshotLibrary::path(std::string_view id) {
    TRY(validate_id(id));
    Statement q(connection(), "SELECT 1 FROM screenshots WHERE id = ?1 AND deleted = 0");
    if (!TRY(q.text(1, id).step())) return fail(std::string(kNotFound));
    const fs::path image = image_path(id);
    struct stat st {};
    // lstat does not follow a link at the image's own name, so such a link is reported as invalid.
    // Links in the parent folders are resolved by canonical below.
    if (::lstat(image.c_str(), &st) != 0) return fail(std::string(kFileMissing));
    if (!S_ISREG(st.st_mode)) return fail(std::string(kFileInvalid));
    std::error_code ec;
    fs::path canonical = fs::canonical(image, ec);
    if (ec) return system_error(ec);
    return canonical;
}

// The row is emptied but kept as a tombstone, with only its ID and creation time left. This comes
// before the unlink, so a screenshot whose file cannot be removed is already gone from searches,
// and calling again retries the file.
Status ScreenshotLibrary::remove(std::string_view id) {
    TRY(validate_id(id));
    Statement tomb(connection(),
                   "UPDATE screenshots SET deleted = 1, text = NULL, vector = NULL, model = NULL, text_error = NULL,"
                   " vector_error = NULL, name = '', fingerprint = '', bytes = 0 WHERE id = ?1");
    TRY(tomb.text(1, id).run());
    // A file that is already gone counts as removed, so repeated calls and unknown IDs succeed.
    if (::unlink(image_path(id).c_str()) != 0 && errno != ENOENT)
        return fail(std::string(kRemoveFailed) + std::strerror(errno));
    return {};
}

// Clearing the errors is enough to requeue the work, because a failed step left its text or vector
// NULL.
Status ScreenshotLibrary::retry() {
    return exec(connection(), "UPDATE screenshots SET text_error = NULL, vector_error = NULL WHERE deleted = 0");
}

// Returns one row at a time: those without text first, then the newest. A row whose text failed
// also has NULL text, so it sorts with the first group and may come back with only needs_vector
// set. Until a result is stored for it, the same row can be returned again.
Result<std::optional<PendingCapture>> ScreenshotLibrary::next_pending(bool vectors) {
    std::string sql = "SELECT id, fingerprint, " + std::string(kNeedsText) + ", " +
                      (vectors ? std::string(kNeedsVector) : std::string("0")) +
                      " FROM screenshots WHERE deleted = 0 AND (" + std::string(kNeedsText) +
                      (vectors ? " OR " + std::string(kNeedsVector) : std::string()) +
                      ") ORDER BY (text IS NULL) DESC, created_at DESC LIMIT 1";
    Statement q(connection(), sql);
    // Without vectors the SQL contains no ?1, and SQLite rejects binding a parameter that does not
    // exist.
    if (vectors) q.text(1, kModelName);
    if (!TRY(q.step())) return std::optional<PendingCapture>{};
    return PendingCapture{q.column_text(0), q.column_text(1), q.column_int(2) != 0, q.column_int(3) != 0};
}

// Matching fingerprint and deleted means that a result arriving after remove() changes nothing.
// Text and text_error are written together, so at most one of them is set. An empty recognised
// text is still a success.
Status ScreenshotLibrary::store_text(const PendingCapture& capture, const Result<std::string>& text) {
    Statement q(connection(),
                "UPDATE screenshots SET text = ?3, text_error = ?4 WHERE id = ?1 AND fingerprint = ?2 AND deleted = 0");
    q.text(1, capture.id).text(2, capture.fingerprint);
    if (text) q.text(3, *text).opt_text(4, std::nullopt);
    else q.opt_text(3, std::nullopt).text(4, kTextFailed);
    return q.run();
}

// The model is recorded for failures too. That lets open() tell a failure of the current model,
// which stays, from one of another model, which gets a new attempt.
Status ScreenshotLibrary::store_vector(const PendingCapture& capture, const VectorOutcome& vector) {
    VectorBlob blob = vector_blob(vector);
    Statement q(connection(),
                "UPDATE screenshots SET vector = ?3, vector_error = ?4, model = ?5"
                " WHERE id = ?1 AND fingerprint = ?2 AND deleted = 0");
    return q.text(1, capture.id).text(2, capture.fingerprint).blob(3, blob.blob).opt_text(4, blob.error)
        .text(5, kModelName).run();
}

// fn runs while the statement is still on its row, and the next step invalidates the views. An
// error midway is returned after fn has already seen the earlier rows.
Status ScreenshotLibrary::scan(bool vectors, const std::function<void(const RowView&)>& fn, bool ordered) {
    // Searches read every row: pages mapped into memory instead of read one by one.
    TRY(exec(connection(), "PRAGMA mmap_size=1073741824"));
    std::string sql = "SELECT id, created_at, bytes, text, name, text_error IS NOT NULL, vector_error IS NOT NULL,"
                      " (vector IS NOT NULL AND model IS ?1), ";
    // Vectors of another model come back as NULL, so callers never compare values from different
    // models.
    sql += vectors ? "CASE WHEN model IS ?1 THEN vector END" : "NULL";
    sql += " FROM screenshots WHERE deleted = 0";
    if (ordered) sql += " ORDER BY created_at DESC, id DESC";
    Statement q(connection(), sql);
    // Bound even without vectors, since the current_vector column uses ?1 in both cases.
    q.text(1, kModelName);
    // The length is asked for after the text pointer, so it is the size of the UTF-8 form. NULL
    // and empty text both give an empty view, which is why has_text is filled separately.
    auto view = [&](int i) {
        const auto* p = sqlite3_column_text(q.handle(), i);
        return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(q.handle(), i)))
                 : std::string_view();
    };
    while (TRY(q.step())) {
        RowView row;
        row.id = view(0);
        row.created_at = view(1);
        row.bytes = q.column_int(2);
        row.text = view(3);
        row.name = view(4);
        row.has_text = !q.is_null(3);
        row.text_failed = q.column_int(5) != 0;
        row.vector_failed = q.column_int(6) != 0;
        row.current_vector = q.column_int(7) != 0;
        if (!q.is_null(8)) row.vector = q.column_blob(8);
        fn(row);
    }
    return {};
}

// Must stay in step with the SQL in counts(). The groups can overlap: with vectors on, a row whose
// text failed and whose vector has not been tried adds one to both pending and failed.
void add_to_counts(Counts& c, const RowView& r, bool vectors) {
    const bool needs_text = !r.has_text && !r.text_failed;
    const bool needs_vector = vectors && !r.current_vector && !r.vector_failed;
    if (r.has_text && (!vectors || r.current_vector)) ++c.indexed;
    if (needs_text || needs_vector) ++c.pending;
    if (r.text_failed || (vectors && r.vector_failed)) ++c.failed;
}

Result<bool> ScreenshotLibrary::has_vectors() {
    Statement q(connection(), "SELECT 1 FROM screenshots WHERE deleted = 0 AND vector IS NOT NULL AND model IS ?1 LIMIT 1");
    return q.text(1, kModelName).step();
}

// Values are comparable only between calls on the same connection, and commits made through this
// one do not change it.
Result<std::int64_t> ScreenshotLibrary::data_version() {
    Statement q(connection(), "PRAGMA data_version");
    if (!TRY(q.step())) return fail("PRAGMA data_version gave no row");
    return q.column_int(0);
}

// Builds the path without looking at the disk, so the file may be missing; path() is the call that
// checks.
DesktopScreenshot ScreenshotLibrary::screenshot_of(std::string_view id, std::string_view created_at,
                                                   std::int64_t bytes) const {
    DesktopScreenshot s;
    s.screenshot_id = std::string(id);
    s.created_at = std::string(created_at);
    s.updated_at = s.created_at;
    s.state = "local";
    s.original_bytes = static_cast<double>(bytes);
    s.local_file_path = image_path_text(folder_, id);
    return s;
}

std::string image_path_text(const fs::path& folder, std::string_view id) {
    return path_text(folder / "images" / (std::string(id) + ".png"));
}

Result<SearchRows> ScreenshotLibrary::rows(bool vectors) {
    SearchRows out;
    TRY(scan(vectors, [&](const RowView& r) {
        SearchRow row;
        row.screenshot = screenshot_of(r.id, r.created_at, r.bytes);
        // The line feed keeps a one-line search term from matching across the end of the name and
        // the start of the text. Name "Login.png" with text "Sign In" becomes "login.png", a line
        // feed and "sign in".
        std::string text(r.name);
        text += '\n';
        text += r.text;
        row.search_text = lower_case(text);
        if (r.vector) {
            // An offset is stored and not a pointer, because blobs moves as it grows. With
            // 4,096-byte vectors the third row that has one starts at 8,192; rows without a vector
            // take no space.
            row.vector_offset = out.blobs.size();
            row.vector_bytes = r.vector->size();
            out.blobs.insert(out.blobs.end(), r.vector->begin(), r.vector->end());
        }
        out.rows.push_back(std::move(row));
    }));
    return out;
}

// SUM over no rows is NULL, so COALESCE turns an empty library into zeros.
Result<Counts> ScreenshotLibrary::counts(bool vectors) {
    std::string indexed = vectors ? "text IS NOT NULL AND vector IS NOT NULL AND model IS ?1" : "text IS NOT NULL";
    std::string pending = std::string(kNeedsText) + (vectors ? " OR " + std::string(kNeedsVector) : std::string());
    std::string failed = vectors ? "text_error IS NOT NULL OR vector_error IS NOT NULL" : "text_error IS NOT NULL";
    Statement q(connection(), "SELECT COALESCE(SUM(" + indexed + "), 0), COALESCE(SUM(" + pending +
                                  "), 0), COALESCE(SUM(" + failed + "), 0) FROM screenshots WHERE deleted = 0");
    if (vectors) q.text(1, kModelName);
    TRY(q.step());
    return Counts{static_cast<std::uint32_t>(q.column_int(0)), static_cast<std::uint32_t>(q.column_int(1)),
                  static_cast<std::uint32_t>(q.column_int(2))};
}

// Unlike in counts(), each row falls into one group, with pending as the remainder: 10 rows with 6
// indexed and 1 failed leave 3. A row with failed text and an untried vector is therefore only
// failed here.
Result<StatusCounts> ScreenshotLibrary::status_counts(bool vectors) {
    Statement q(connection(),
                vectors ? "SELECT COUNT(*), COALESCE(SUM(text IS NOT NULL AND vector IS NOT NULL AND model IS ?1), 0),"
                          " COALESCE(SUM(text_error IS NOT NULL OR vector_error IS NOT NULL), 0)"
                          " FROM screenshots WHERE deleted = 0"
                        : "SELECT COUNT(*), COALESCE(SUM(text IS NOT NULL), 0), COALESCE(SUM(text_error IS NOT NULL), 0)"
                          " FROM screenshots WHERE deleted = 0");
    if (vectors) q.text(1, kModelName);
    TRY(q.step());
    StatusCounts c;
    c.total = static_cast<std::uint32_t>(q.column_int(0));
    c.indexed = static_cast<std::uint32_t>(q.column_int(1));
    c.failed = static_cast<std::uint32_t>(q.column_int(2));
    // Computed in signed 64 bits so that a negative remainder is clamped to zero and does not wrap
    // to a huge unsigned count.
    std::int64_t pending = std::int64_t(c.total) - c.indexed - c.failed;
    c.pending = pending > 0 ? static_cast<std::uint32_t>(pending) : 0;
    return c;
}

}  // namespace quillo::desktop::screenshot_search_store
