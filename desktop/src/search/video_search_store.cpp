/*
 * Keeps one SQLite database of recordings and their frames, with a folder of cached frame files
 * per recording. retain() enters a take, next_extraction() hands it out, store_frames() gives it a
 * generation and its frame rows, and next_frame() then offers frames whose results come back
 * through store_text() and store_vector(). Results are written only while the recording still has
 * the fingerprint and generation they were made from, so late work on a replaced take changes
 * nothing. Where rows and files both go, the rows are committed first and the files deleted after.
 * Job folders are deleted only when no other process holds their lock.
 */
#include "search/video_search_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillo/common/files.h"
#include "quillo/common/sha256.h"
#include "quillo/common/utf8.h"

namespace quillo::desktop::video_search_store {

namespace {

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }
std::unexpected<Error> system_error(int err) { return fail(std::string(std::strerror(err))); }

class Statement : public search_sql::Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : search_sql::Statement(db, sql, &db_error) {}
};

Status exec(sqlite3* db, const char* sql) { return search_sql::exec(db, sql, &db_error); }

// Runs on each open(), so every statement must be repeatable. foreign_keys lasts only for the
// connection, while WAL mode stays with the file. A recording with neither generation nor
// extraction_error waits for extraction; deleted = 1 marks a tombstone, which keeps the id from
// being indexed again.
constexpr const char* kSchema =
    "PRAGMA foreign_keys=ON;"
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS recordings ("
    " id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " created_at TEXT NOT NULL,"
    " duration REAL NOT NULL,"
    " fingerprint TEXT NOT NULL,"
    " generation TEXT,"
    " extraction_error TEXT,"
    " deferred_until INTEGER NOT NULL DEFAULT 0,"
    " deleted INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS frames ("
    " recording_id TEXT NOT NULL REFERENCES recordings(id) ON DELETE CASCADE,"
    " ordinal INTEGER NOT NULL,"
    " timestamp REAL NOT NULL,"
    " file_name TEXT NOT NULL,"
    " text TEXT,"
    " vector BLOB,"
    " model TEXT,"
    " text_error TEXT,"
    " vector_error TEXT,"
    " PRIMARY KEY (recording_id, ordinal));"
    "CREATE INDEX IF NOT EXISTS recordings_created ON recordings (created_at DESC, id);"
    "PRAGMA user_version=1;";

// ?1 is the current model name wherever these appear.
constexpr std::string_view kNeedsText = "(f.text IS NULL AND f.text_error IS NULL)";
// IS NOT also holds for a NULL model, where != would give NULL. A vector of another model
// therefore counts as missing, and a recorded error keeps the frame out until it is cleared.
constexpr std::string_view kNeedsVector = "((f.vector IS NULL OR f.model IS NOT ?1) AND f.vector_error IS NULL)";

// A clock before 1970 gives 0, which still lets recordings with the default deferred_until of 0
// through.
std::int64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : s;
}

// The first n characters (code points) of text.
std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < text.size() && count < n) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length: 0xC3 >> 5 is 0x6, so 2 bytes. A stray or invalid byte
        // counts as one character, so the loop always moves on, and the min below stops a
        // truncated last character from running past the end.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(text.size(), i + len);
        ++count;
    }
    return std::string(text.substr(0, i));
}

// At most n bytes, cut back to a character boundary.
std::string cut_bytes(std::string_view text, std::size_t n) {
    if (text.size() <= n) return std::string(text);
    // text[end] is the first byte dropped; while it is a continuation byte, the cut would split a
    // character. For the bytes 61 C3 A9 and n = 2, text[2] is A9, so end becomes 1 and only 61 is
    // kept.
    std::size_t end = n;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Reads columns by position, so a query must select them in the order of kRowColumns; next_frame()
// adds the ordinal behind them as column 5.
RecordingRow row_of(const Statement& q, bool cut_title) {
    RecordingRow r;
    r.id = q.column_text(0);
    r.title = cut_title ? first_chars(q.column_view(1), kMaxTitleChars) : q.column_text(1);
    r.duration = q.column_real(2);
    r.fingerprint = q.column_text(3);
    if (!q.is_null(4)) r.generation = q.column_text(4);
    return r;
}

constexpr std::string_view kRowColumns = "id, title, duration, fingerprint, generation";

bool is_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

// lstat looks at the entry itself, so a symbolic link with no target still exists here. Errors
// other than ENOENT are reported rather than read as absence.
Result<bool> entry_exists(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return system_error(errno);
}

std::string db_error(sqlite3* db) { return std::string(kDbErrorPrefix) + sqlite3_errmsg(db); }

// ---- opening ----

Result<VideoLibrary> VideoLibrary::open(const fs::path& root) {
    // Parents come first, so that each level is checked to be a real folder and closed to other
    // users before anything is made inside it.
    if (root.has_parent_path()) TRY(private_directory(root.parent_path()));
    TRY(private_directory(root));
    TRY(private_directory(root / "frames"));
    const fs::path file = root / "search.sqlite3";
    // An existing entry must be a regular file before SQLite gets the path; a symbolic link is
    // refused.
    if (TRY(entry_exists(file))) {
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return system_error(errno);
        if (!S_ISREG(st.st_mode)) return failure(kFileInvalid);
    }
    VideoLibrary library(root, TRY(search_sql::open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                                    screenshot_search_store::kBusyTimeoutMs, &db_error, kDbErrorPrefix)));
    if (::chmod(file.c_str(), 0600) != 0) return system_error(errno);
    sqlite3* db = library.connection();
    TRY(exec(db, kSchema));
    // Vector errors recorded under another model say nothing about the current one, so those
    // frames become due again. Errors of the current model stay until retry(), because
    // store_vector() writes the model name with a failure too.
    Statement clear(db, "UPDATE frames SET vector_error = NULL WHERE vector_error IS NOT NULL AND model IS NOT ?1");
    clear.text(1, kModelName);
    TRY(clear.run());
    return library;
}

// Opens without creating: a missing file, or a path component that is not a folder, gives none
// instead of an error. The schema is not run here, so the tables must come from an earlier open().
Result<std::optional<VideoLibrary>> VideoLibrary::open_existing(const fs::path& root) {
    const fs::path file = root / "search.sqlite3";
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return system_error(errno);
    }
    TRY(real_directory(root));
    if (!S_ISREG(st.st_mode)) return failure(kFileInvalid);
    return VideoLibrary(root, TRY(search_sql::open(file, SQLITE_OPEN_READWRITE, screenshot_search_store::kBusyTimeoutMs,
                                                   &db_error, kDbErrorPrefix)));
}

// Any error from the work or from COMMIT undoes the whole block, and that first error is what the
// caller gets. The work must not start a transaction itself, since SQLite refuses a BEGIN inside
// another.
Status VideoLibrary::in_transaction(const std::function<Status()>& work) {
    TRY(exec(connection(), "BEGIN"));
    Status s = work();
    if (s) s = exec(connection(), "COMMIT");
    // SQLite ends the transaction by itself on some errors; autocommit is then on again and a
    // ROLLBACK would only fail.
    if (!s && !sqlite3_get_autocommit(connection())) (void)sqlite3_exec(connection(), "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
}

fs::path VideoLibrary::frame_root(std::string_view id) const { return root_ / "frames" / id_directory(id); }

// ---- recordings ----

Status VideoLibrary::retain(const video_search::source::Source& source) {
    std::optional<std::pair<std::string, bool>> existing;
    {
        Statement q(connection(), "SELECT fingerprint, deleted FROM recordings WHERE id = ?1");
        q.text(1, source.id);
        if (TRY(q.step())) existing.emplace(q.column_text(0), q.column_int(1) != 0);
    }
    // A tombstone wins over a take still found on disk, and an unchanged fingerprint keeps the
    // frames already indexed. Only a new or changed take goes on.
    if (existing && (existing->second || existing->first == source.fingerprint)) return {};
    TRY(in_transaction([&]() -> Status {
        Statement drop(connection(), "DELETE FROM frames WHERE recording_id = ?1");
        drop.text(1, source.id);
        TRY(drop.run());
        // The upsert puts a changed take back to the unextracted state. Its WHERE tests the
        // tombstone again, in case another connection set one after the read above.
        Statement up(connection(),
                     "INSERT INTO recordings (id, title, created_at, duration, fingerprint) VALUES (?1, ?2, ?3, ?4, ?5) "
                     "ON CONFLICT(id) DO UPDATE SET title = excluded.title, created_at = excluded.created_at, "
                     "duration = excluded.duration, fingerprint = excluded.fingerprint, generation = NULL, "
                     "extraction_error = NULL, deferred_until = 0 WHERE recordings.deleted = 0");
        up.text(1, source.id).text(2, source.title).text(3, source.created_at).real(4, source.duration).text(5, source.fingerprint);
        return up.run();
    }));
    // Runs after the commit, so a failure here can leave files without rows, but not rows whose
    // files were deleted for a change that was rolled back.
    return remove_cached_files(root_, source.id);
}

// With a tombstone the row stays, emptied, and retain() ignores the id from then on. Without one
// the row goes, and a later retain() can index the take anew.
Status VideoLibrary::remove(std::string_view id, bool tombstone) {
    TRY(in_transaction([&]() -> Status {
        Statement drop(connection(), "DELETE FROM frames WHERE recording_id = ?1");
        drop.text(1, id);
        TRY(drop.run());
        if (tombstone) {
            // An insert rather than a plain update, so an id that was never indexed gets its
            // tombstone as well.
            Statement t(connection(),
                        "INSERT INTO recordings (id, title, created_at, duration, fingerprint, deleted) "
                        "VALUES (?1, '', '', 0, '', 1) ON CONFLICT(id) DO UPDATE SET deleted = 1, title = '', "
                        "created_at = '', fingerprint = '', duration = 0, generation = NULL, extraction_error = NULL, "
                        "deferred_until = 0");
            t.text(1, id);
            return t.run();
        }
        // The condition keeps a tombstone set earlier: a removal without tombstone must not make a
        // deleted id indexable again.
        Statement d(connection(), "DELETE FROM recordings WHERE id = ?1 AND deleted = 0");
        d.text(1, id);
        return d.run();
    }));
    return remove_cached_files(root_, id);
}

Result<std::optional<RecordingRow>> VideoLibrary::recording(std::string_view id) {
    Statement q(connection(), fmt::format("SELECT {} FROM recordings WHERE id = ?1 AND deleted = 0", kRowColumns));
    q.text(1, id);
    if (!TRY(q.step())) return std::nullopt;
    return row_of(q, true);
}

// Pages by key: the caller passes the last id it got, and fewer than kPageSize rows mean the end.
// Rows added or removed between calls do not shift the next page, as an OFFSET would.
Result<std::vector<RecordingRow>> VideoLibrary::recordings(std::string_view after) {
    Statement q(connection(), fmt::format("SELECT {} FROM recordings WHERE deleted = 0 AND id > ?1 ORDER BY id LIMIT {}",
                                          kRowColumns, kPageSize));
    q.text(1, after);
    std::vector<RecordingRow> out;
    while (TRY(q.step())) out.push_back(row_of(q, true));
    return out;
}

// Tells whether a row read earlier still describes the recording. Generation is compared with IS
// so that an unset one matches NULL; with = the test would never hold before extraction.
Result<bool> VideoLibrary::current(const RecordingRow& row) {
    Statement q(connection(),
                "SELECT 1 FROM recordings WHERE id = ?1 AND fingerprint = ?2 AND generation IS ?3 AND deleted = 0");
    q.text(1, row.id).text(2, row.fingerprint).opt_text(3, row.generation);
    return TRY(q.step());
}

Result<bool> VideoLibrary::deleted(std::string_view id) {
    Statement q(connection(), "SELECT 1 FROM recordings WHERE id = ?1 AND deleted = 1");
    q.text(1, id);
    return TRY(q.step());
}

// ---- extraction ----

Result<std::optional<RecordingRow>> VideoLibrary::next_extraction() {
    // Newest recording first, with the id settling equal times. A recording leaves this queue when
    // its frames are stored, its extraction fails or it is removed, and for a while when it is
    // deferred.
    Statement q(connection(), fmt::format("SELECT {} FROM recordings WHERE deleted = 0 AND generation IS NULL AND "
                                          "extraction_error IS NULL AND deferred_until <= ?1 "
                                          "ORDER BY created_at DESC, id LIMIT 1",
                                          kRowColumns));
    q.integer(1, now_seconds());
    if (!TRY(q.step())) return std::nullopt;
    return row_of(q, false);
}

// Does not look at the clock: a recording whose wait is over still counts until it is extracted,
// fails, or has its deferral set back to 0.
Result<bool> VideoLibrary::has_deferred() {
    Statement q(connection(), "SELECT 1 FROM recordings WHERE deleted = 0 AND generation IS NULL AND "
                              "extraction_error IS NULL AND deferred_until > 0 LIMIT 1");
    return TRY(q.step());
}

// SQLite's own clock gives the same Unix seconds that next_extraction() compares with. A take
// whose fingerprint changed meanwhile is left due at once.
Status VideoLibrary::defer(const RecordingRow& row) {
    Statement q(connection(), "UPDATE recordings SET deferred_until = CAST(strftime('%s', 'now') AS INTEGER) + ?3 "
                              "WHERE id = ?1 AND fingerprint = ?2 AND deleted = 0");
    q.text(1, row.id).text(2, row.fingerprint).integer(3, kDeferSeconds);
    return q.run();
}

// The generation test keeps a late failure from marking a recording that has been extracted since.
// The error holds until retry(), reset_extraction() or a changed take clears it.
Status VideoLibrary::extraction_failed(const RecordingRow& row) {
    Statement q(connection(), "UPDATE recordings SET extraction_error = ?3 "
                              "WHERE id = ?1 AND fingerprint = ?2 AND deleted = 0 AND generation IS NULL");
    q.text(1, row.id).text(2, row.fingerprint).text(3, kExtractionFailed);
    return q.run();
}

Status VideoLibrary::store_frames(const RecordingRow& row, std::string_view generation,
                                  const std::vector<ExtractedFrame>& frames, double duration) {
    return in_transaction([&]() -> Status {
        Statement up(connection(), "UPDATE recordings SET generation = ?3, duration = ?4, extraction_error = NULL, "
                                   "deferred_until = 0 WHERE id = ?1 AND fingerprint = ?2 AND deleted = 0 "
                                   "AND generation IS NULL");
        up.text(1, row.id).text(2, row.fingerprint).text(3, generation).real(4, duration);
        TRY(up.run());
        // The update doubles as the check: it matches only an unextracted recording with the same
        // fingerprint. With no row changed, the error rolls back and no frames are inserted.
        if (sqlite3_changes(connection()) != 1) return failure(kChangedBeforeSave);
        Statement ins(connection(), "INSERT INTO frames (recording_id, ordinal, timestamp, file_name) VALUES (?1, ?2, ?3, ?4)");
        // Reports a statement that failed to prepare even when frames is empty and the loop never
        // runs.
        TRY(ins.ok());
        // Ordinals are the positions in the vector, from 0 without gaps; frames() pages by them.
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ins.reset();
            ins.text(1, row.id).integer(2, static_cast<std::int64_t>(i)).real(3, frames[i].timestamp).text(4, frames[i].file_name);
            TRY(ins.run());
        }
        return {};
    });
}

// Sends an extracted recording back to next_extraction(). A row that is out of date does nothing,
// so frames made since by another run are not thrown away on old knowledge.
Status VideoLibrary::reset_extraction(const RecordingRow& row) {
    if (!TRY(current(row))) return {};
    TRY(in_transaction([&]() -> Status {
        Statement drop(connection(), "DELETE FROM frames WHERE recording_id = ?1");
        drop.text(1, row.id);
        TRY(drop.run());
        Statement up(connection(), "UPDATE recordings SET generation = NULL, extraction_error = NULL, deferred_until = 0 "
                                   "WHERE id = ?1 AND fingerprint = ?2 AND deleted = 0");
        up.text(1, row.id).text(2, row.fingerprint);
        return up.run();
    }));
    return remove_cached_files(root_, row.id);
}

// ---- frames ----

Result<std::optional<std::pair<RecordingRow, std::uint32_t>>> VideoLibrary::next_frame(bool vectors) {
    // Frames without text sort first over all recordings, since the first sort key is 0 for them
    // and 1 for the rest. An older take's frame without text thus comes before a newer take's
    // frame that lacks only its vector.
    const std::string need = vectors ? fmt::format("({} OR {})", kNeedsText, kNeedsVector) : std::string(kNeedsText);
    Statement q(connection(),
                fmt::format("SELECT r.id, r.title, r.duration, r.fingerprint, r.generation, f.ordinal "
                            "FROM frames f JOIN recordings r ON r.id = f.recording_id "
                            "WHERE r.deleted = 0 AND r.generation IS NOT NULL AND {} "
                            "ORDER BY (f.text IS NOT NULL), r.created_at DESC, r.id, f.ordinal LIMIT 1",
                            need));
    // The text-only query has no parameter, and binding one that does not exist is an error in
    // SQLite.
    if (vectors) q.text(1, kModelName);
    if (!TRY(q.step())) return std::nullopt;
    return std::pair(row_of(q, false), static_cast<std::uint32_t>(q.column_int(5)));
}

Result<std::vector<FrameRow>> VideoLibrary::frames(std::string_view id, std::int64_t after, bool vectors) {
    // One prepared statement is kept for each of the two forms, because a long recording is read
    // in many pages. The form without vectors skips the blobs but still tells in column 7 whether
    // a current one is stored. Pages start after the given ordinal, so -1 begins at frame 0.
    auto& kept = frame_pages_[vectors ? 1 : 0];
    if (!kept) {
        kept = std::make_unique<search_sql::Statement>(
            connection(),
            fmt::format("SELECT f.ordinal, f.timestamp, f.file_name, substr(f.text, 1, {}), {}, {}, {}, "
                        "f.model IS ?1 AND length(f.vector) = 4096 "
                        "FROM frames f WHERE f.recording_id = ?2 AND f.ordinal > ?3 ORDER BY f.ordinal LIMIT {}",
                        kMaxFrameText, kNeedsText, vectors ? kNeedsVector : std::string_view("0"),
                        vectors ? "CASE WHEN f.model IS ?1 AND length(f.vector) = 4096 THEN f.vector END" : "NULL",
                        kPageSize),
            &db_error);
        if (!kept->ok()) {
            // The error is copied out before the reset destroys the statement that holds it.
            auto error = kept->ok().error();
            kept.reset();
            return std::unexpected(error);
        }
    }
    search_sql::Statement& q = *kept;
    q.reset();
    q.text(1, kModelName).text(2, id).integer(3, after);
    std::vector<FrameRow> out;
    out.reserve(kPageSize);
    for (;;) {
        auto row = q.step();
        if (!row) {
            // A statement that failed is dropped, so the next call prepares a new one.
            kept.reset();
            return std::unexpected(row.error());
        }
        if (!*row) break;
        FrameRow f;
        f.ordinal = static_cast<std::uint32_t>(q.column_int(0));
        f.timestamp = q.column_real(1);
        f.file_name = q.column_text(2);
        f.text = q.column_text(3);
        f.needs_text = q.column_int(4) != 0;
        f.needs_vector = q.column_int(5) != 0;
        // NULL when vectors were not asked for, or when the stored one is from another model or is
        // not 4,096 bytes long (1,024 floats of 4 bytes).
        if (!q.is_null(6)) {
            auto b = q.column_blob(6);
            f.vector.emplace(b.begin(), b.end());
        }
        f.has_vector = q.column_int(7) != 0;
        out.push_back(std::move(f));
    }
    // Ends the read now; a kept statement left open would hold its snapshot of the database until
    // the next call.
    q.reset();
    return out;
}

namespace {
// Fixes parameters ?1 to ?4 as id, ordinal, fingerprint and generation, so the updates number
// their own from ?5. When the take was replaced or removed, no row matches and the update succeeds
// without effect.
constexpr std::string_view kFrameGuard =
    "recording_id = ?1 AND ordinal = ?2 AND EXISTS (SELECT 1 FROM recordings r WHERE r.id = ?1 AND "
    "r.fingerprint = ?3 AND r.generation = ?4 AND r.deleted = 0)";
}

Status VideoLibrary::store_text(const RecordingRow& row, std::uint32_t ordinal, const Result<std::string>& text) {
    if (!row.generation) return {};
    Statement q(connection(), fmt::format("UPDATE frames SET text = ?5, text_error = ?6 WHERE {}", kFrameGuard));
    q.text(1, row.id).integer(2, ordinal).text(3, row.fingerprint).text(4, *row.generation);
    // Each outcome clears the other column, so a frame has either text or an error and leaves the
    // text queue both ways. A failure stores one fixed message, not the recogniser's own.
    if (text) q.text(5, cut_bytes(*text, kMaxFrameText)).opt_text(6, std::nullopt);
    else q.opt_text(5, std::nullopt).text(6, screenshot_search_store::kTextFailed);
    return q.run();
}

Status VideoLibrary::store_vector(const RecordingRow& row, std::uint32_t ordinal, const VectorOutcome& vector) {
    if (!row.generation) return {};
    const auto blob = screenshot_search_store::vector_blob(vector);
    Statement q(connection(),
                fmt::format("UPDATE frames SET vector = ?5, vector_error = ?6, model = ?7 WHERE {}", kFrameGuard));
    q.text(1, row.id).integer(2, ordinal).text(3, row.fingerprint).text(4, *row.generation);
    // Vector, error and model change together. The model is written for a failure as well, which
    // is how open() tells current failures from those of another model.
    q.blob(5, blob.blob).opt_text(6, blob.error).text(7, kModelName);
    return q.run();
}

// ---- maintenance ----

Status VideoLibrary::retry() {
    // IMMEDIATE takes the write lock at the start, so a busy database shows up here and not
    // halfway through the updates.
    TRY(exec(connection(), "BEGIN IMMEDIATE"));
    // Only errors and waits are cleared; finished texts, vectors and generations stay, so just the
    // failed or deferred work becomes due. If a statement fails, the COMMIT at the end is not
    // reached and the rollback below applies.
    Status s = exec(connection(), "UPDATE recordings SET extraction_error = NULL, deferred_until = 0 WHERE deleted = 0;"
                                  "UPDATE frames SET text_error = NULL, vector_error = NULL;"
                                  "COMMIT");
    if (!s && !sqlite3_get_autocommit(connection())) (void)sqlite3_exec(connection(), "ROLLBACK", nullptr, nullptr, nullptr);
    return s;
}

Result<IndexCounts> VideoLibrary::counts(bool vectors) {
    IndexCounts c;
    {
        // An aggregate without GROUP BY always yields one row, so only errors of step() matter.
        // SUM over no rows is NULL, hence the COALESCE.
        Statement q(connection(),
                    "SELECT COUNT(*), COALESCE(SUM(extraction_error IS NOT NULL), 0), "
                    "COALESCE(SUM(generation IS NULL AND extraction_error IS NULL), 0) FROM recordings WHERE deleted = 0");
        TRY(q.step());
        c.recordings = static_cast<std::uint32_t>(q.column_int(0));
        c.failed_frames = static_cast<std::uint32_t>(q.column_int(1));
        c.pending_recordings = static_cast<std::uint32_t>(q.column_int(2));
    }
    // With vectors, a frame is indexed only when it has both text and a vector of the current
    // model. Failed and pending can overlap: a frame whose text failed but whose vector is still
    // due counts in both.
    Statement q(connection(),
                vectors ? fmt::format("SELECT COUNT(*), "
                                      "COALESCE(SUM(f.text IS NOT NULL AND f.vector IS NOT NULL AND f.model IS ?1), 0), "
                                      "COALESCE(SUM(f.text_error IS NOT NULL OR f.vector_error IS NOT NULL), 0), "
                                      "COALESCE(SUM({} OR {}), 0) "
                                      "FROM frames f JOIN recordings r ON r.id = f.recording_id WHERE r.deleted = 0",
                                      kNeedsText, kNeedsVector)
                        : fmt::format("SELECT COUNT(*), COALESCE(SUM(f.text IS NOT NULL), 0), "
                                      "COALESCE(SUM(f.text_error IS NOT NULL), 0), COALESCE(SUM({}), 0) "
                                      "FROM frames f JOIN recordings r ON r.id = f.recording_id "
                                      "WHERE r.deleted = 0",
                                      kNeedsText));
    if (vectors) q.text(1, kModelName);
    TRY(q.step());
    c.total_frames = static_cast<std::uint32_t>(q.column_int(0));
    c.indexed_frames = static_cast<std::uint32_t>(q.column_int(1));
    // Adds to the recordings whose extraction failed: 1 such recording and 2 frames with errors
    // give 3. A frame with both errors counts once.
    c.failed_frames += static_cast<std::uint32_t>(q.column_int(2));
    c.pending_frames = static_cast<std::uint32_t>(q.column_int(3));
    return c;
}

// The number changes when another connection commits, not for this connection's own writes, so
// compare only values read through the same connection.
Result<std::int64_t> VideoLibrary::data_version() {
    Statement q(connection(), "PRAGMA data_version");
    if (!TRY(q.step())) return fail(db_error(connection()));
    return q.column_int(0);
}

// ---- folders ----

std::string id_directory(std::string_view id) { return sha256::hex(id); }

// A symbolic link to a folder is refused as well, because lstat does not follow it; a missing path
// gives the same error.
Status real_directory(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return failure(kDirectoryInvalid);
    return {};
}

Status private_directory(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) return fail(ec.message());
    }
    // Needed after the stat above, which follows links. It must also come before chmod, which
    // would otherwise change the folder a link points to.
    TRY(real_directory(path));
    if (::chmod(path.c_str(), 0700) != 0) return system_error(errno);
    return {};
}

// False means someone else holds the lock. flock belongs to the open file, so a second open() in
// the same process is refused too, and closing the descriptor releases the lock.
Result<bool> try_job_lock(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    return system_error(errno);
}

std::optional<std::string> job_generation(std::string_view name) {
    constexpr std::string_view prefix = ".job-";
    if (!name.starts_with(prefix)) return std::nullopt;
    // A job has a folder ".job-" plus 32 hex digits (5 + 32 = 37 characters) and a lock file with
    // ".lock" behind it (42). Both names give the same 32 digits.
    if (name.size() == 42 && name.ends_with(".lock")) name.remove_suffix(5);
    if (name.size() != 37) return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    if (!is_hex(digits)) return std::nullopt;
    return std::string(digits);
}

// Removes a link itself, not its target. An entry that is already gone, or goes between the two
// calls, counts as removed.
Status remove_entry(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return system_error(errno);
    }
    if (S_ISDIR(st.st_mode)) return files::remove_tree_no_follow(path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return system_error(errno);
    return {};
}

// A folder that still has entries is left alone and is no error: a running job may be keeping its
// files there.
Status remove_empty_directory(const fs::path& path) {
    if (::rmdir(path.c_str()) == 0) return {};
    if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return {};
    return system_error(errno);
}

Status cleanup_job(const fs::path& frame_cache, std::string_view generation) {
    const fs::path lock_path = frame_cache / (".job-" + std::string(generation) + ".lock");
    const fs::path job_path = frame_cache / (".job-" + std::string(generation));
    // O_NOFOLLOW refuses a link in place of the lock file, and O_NONBLOCK keeps open() from
    // waiting on a special file. A missing lock file means that no owner can be holding it, so the
    // job is removed.
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() && errno != ENOENT) return system_error(errno);
    if (fd.valid()) {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return system_error(errno);
        if (!S_ISREG(st.st_mode)) return failure(kLockInvalid);
        // A held lock means the job is still running: both entries stay and the call succeeds.
        // Once taken, the lock is held until the function returns, so it covers the removals.
        if (!TRY(try_job_lock(fd.get()))) return {};
    }
    // The folder goes before its lock file. If the removal stops in between, the remaining lock
    // file still has a job name, and a later cleanup finds it.
    TRY(remove_entry(job_path));
    TRY(remove_entry(lock_path));
    return {};
}

namespace {

Result<bool> check_folder(const fs::path& p) {
    if (!TRY(entry_exists(p))) return false;
    TRY(real_directory(p));
    return true;
}

}  // namespace

Status remove_cached_files(const fs::path& root, std::string_view id) {
    if (!TRY(check_folder(root))) return {};
    if (!TRY(check_folder(root / "frames"))) return {};
    const fs::path cache = root / "frames" / id_directory(id);
    struct stat st {};
    if (::lstat(cache.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return system_error(errno);
    }
    // Something other than a folder under this name, such as a symbolic link, is unlinked itself
    // and its target left untouched.
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(cache.c_str()) != 0) return fail(std::string(kRemoveCachedFailed) + std::strerror(errno));
        return {};
    }
    auto names = TRY(files::entry_names(cache));
    for (const auto& name : names) {
        // A job can be listed twice, as folder and as lock file; the second call finds nothing and
        // succeeds. Going through cleanup_job() spares a running job, and the cache folder then
        // stays because it is not empty.
        if (auto generation = job_generation(name)) TRY(cleanup_job(cache, *generation));
        else TRY(remove_entry(cache / name));
    }
    return remove_empty_directory(cache);
}

// Sweeps all recordings for jobs left by a process that ended. Finished frames are not touched; a
// cache folder goes only when nothing remains in it.
Status cleanup_abandoned_jobs(const fs::path& root) {
    if (!TRY(check_folder(root))) return {};
    if (!TRY(check_folder(root / "frames"))) return {};
    auto caches = TRY(files::entry_names(root / "frames"));
    for (const auto& raw : caches) {
        const std::string name = utf8::is_valid(raw) ? raw : utf8::encode(utf8::decode_lossy(raw));
        // id_directory() gives 64 hex digits of SHA-256; other names are not ours and are skipped.
        // The check uses decoded text, while the path below keeps the raw bytes so that it names
        // the entry on disk.
        if (name.size() != 64 || !is_hex(name)) continue;
        const fs::path cache = root / "frames" / raw;
        TRY(real_directory(cache));
        auto entries = TRY(files::entry_names(cache));
        for (const auto& entry : entries)
            if (auto generation = job_generation(entry)) TRY(cleanup_job(cache, *generation));
        TRY(remove_empty_directory(cache));
    }
    return {};
}

}  // namespace quillo::desktop::video_search_store
