// The SQLite pieces both local search indexes share: one prepared statement with bound
// parameters (never text pasted into SQL), a batch run, and the opening of a connection. Each
// index names its own error text through its error function.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillo/common/result.h"

namespace quillo::desktop::search_sql {

// "Could not access the local … index: {sqlite's message}".
using ErrorText = std::string (*)(sqlite3* db);

// Errors latch here: a failed prepare or bind stores its text and leaves no handle, so further
// binds in a chain do nothing and the first error comes out of ok(), step() or run(). The column
// readers touch the handle directly and need a step() that returned true.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql, ErrorText error_text) : db_(db), error_text_(error_text) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
            // The text is taken at once, because a later call on the same connection replaces
            // SQLite's message.
            error_ = error_text_(db);
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Status ok() const {
        if (!stmt_) return fail(error_);
        return {};
    }
    Statement& text(int i, std::string_view v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so v may die
        // before step(). Parameter numbers start at 1, while column numbers start at 0.
        if (stmt_ && sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) != SQLITE_OK)
            bind_failed();
        return *this;
    }
    Statement& blob(int i, const std::optional<std::string>& v) {
        if (!stmt_) return *this;
        // nullopt is stored as NULL, but an empty string has a non-null data pointer and so
        // becomes a zero-length blob.
        int rc = v ? sqlite3_bind_blob(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT)
                   : sqlite3_bind_null(stmt_, i);
        if (rc != SQLITE_OK) bind_failed();
        return *this;
    }
    Statement& opt_text(int i, const std::optional<std::string>& v) {
        if (v) return text(i, *v);
        if (stmt_ && sqlite3_bind_null(stmt_, i) != SQLITE_OK) bind_failed();
        return *this;
    }
    Statement& integer(int i, std::int64_t v) {
        if (stmt_ && sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) bind_failed();
        return *this;
    }
    Statement& real(int i, double v) {
        if (stmt_ && sqlite3_bind_double(stmt_, i, v) != SQLITE_OK) bind_failed();
        return *this;
    }
    // True while a row is there.
    Result<bool> step() {
        TRY(ok());
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return fail(error_text_(db_));
    }
    Status run() {
        // One step only, with its row flag dropped, so a query run this way stops at its first
        // row.
        TRY(step());
        return {};
    }
    // Ready for new parameters and another run.
    void reset() {
        if (!stmt_) return;
        // SQLite refuses to bind to a statement that has been stepped and not reset, and
        // bind_failed() would then drop it for good.
        sqlite3_reset(stmt_);
        // A reset alone keeps the old parameters, so one left unbound next time would silently
        // reuse the last value instead of NULL.
        sqlite3_clear_bindings(stmt_);
    }
    std::string column_text(int i) const {
        // The text is fetched before its byte count, since fetching may convert the value. NULL
        // reads as an empty string, and is_null() tells the two apart.
        const auto* p = sqlite3_column_text(stmt_, i);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                 : std::string();
    }
    // The view points into SQLite's own memory and ends with the next step, reset or finalize, so
    // copy what must last.
    std::string_view column_view(int i) const {
        const auto* p = sqlite3_column_text(stmt_, i);
        return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
                 : std::string_view();
    }
    sqlite3_stmt* handle() const { return stmt_; }
    bool is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
    std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
    double column_real(int i) const { return sqlite3_column_double(stmt_, i); }
    std::span<const std::uint8_t> column_blob(int i) const {
        const void* p = sqlite3_column_blob(stmt_, i);
        auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i));
        return p ? std::span(static_cast<const std::uint8_t*>(p), n) : std::span<const std::uint8_t>();
    }

private:
    void bind_failed() {
        error_ = error_text_(db_);
        sqlite3_finalize(stmt_);
        // The destructor finalizes again, which does nothing on null.
        stmt_ = nullptr;
    }
    sqlite3* db_;
    ErrorText error_text_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

inline Status exec(sqlite3* db, const char* sql, ErrorText error_text) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(error_text(db));
    return {};
}

// A connection without a per-connection mutex, URI names allowed, waiting busy_ms for locks.
// prefix: the error text's start, for failures before a connection exists.
inline Result<sqlite3*> open(const std::filesystem::path& file, int flags, int busy_ms, ErrorText error_text,
                             std::string_view prefix) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(file.c_str(), &db, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, so it carries the
        // message and still has to be closed.
        std::string message = db ? error_text(db) : std::string(prefix) + sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return fail(message);
    }
    if (sqlite3_busy_timeout(db, busy_ms) != SQLITE_OK) {
        std::string message = error_text(db);
        sqlite3_close_v2(db);
        return fail(message);
    }
    return db;
}

// Deleter for a smart pointer that takes over the raw handle from open(). sqlite3_close_v2 puts
// off the real close until the last statement is finalized.
struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

}  // namespace quillo::desktop::search_sql
