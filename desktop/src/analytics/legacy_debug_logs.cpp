/*
 * Removes stale keys from the SQLite files found under a data folder. The entry point resolves the
 * root, the walk hands matching files to the cleaner, and a failure there becomes a diagnostic
 * line while the walk goes on. Within one database the order matters: take the exclusive lock,
 * empty the write-ahead log, delete the keys, rebuild the file, empty the log again. unique_ptr
 * owns handles and statements, so early returns release them.
 */
#include "analytics/legacy_debug_logs.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "quillo/common/diagnostic.h"
#include "quillo/common/paths.h"

namespace quillo::desktop::legacy_debug_logs {

namespace fs = std::filesystem;

namespace {

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

Result<Stmt> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::unexpected(db_error(db));
    return Stmt(s);
}

// Steps a statement that answers one row and gives its first column.
Result<sqlite3_int64> single_integer(sqlite3* db, const char* sql) {
    auto s = TRY(prepare(db, sql));
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db));
    return sqlite3_column_int64(s.get(), 0);
}

// Runs the statements in sql in turn and stops at the first that fails. SQLite allocates message,
// so its text is copied before sqlite3_free releases it.
Status exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return fail("{}", text);
    }
    return {};
}

Status truncate_wal(sqlite3* db) {
    auto busy = TRY(single_integer(db, "PRAGMA wal_checkpoint(TRUNCATE)"));
    if (static_cast<std::int32_t>(busy) != 0) return fail("WebKit storage is still in use");
    return {};
}

// WebKitGTK keeps one "<origin>.localstorage" file per origin in the data folder's
// "localstorage"; the "LocalStorage" folders with "localstorage.sqlite3" are the per-origin
// layout of WebKit's newer storage.
bool is_local_storage_file(const fs::path& folder, const fs::path& file) {
    // SQLite's side files do not match: the extension of x.localstorage-wal is .localstorage-wal.
    if (folder.filename() == "localstorage") return file.extension() == ".localstorage";
    if (folder.filename() != "LocalStorage") return false;
    return file.filename() == "localstorage.sqlite3" || file.extension() == ".localstorage";
}

}  // namespace

Result<fs::path> website_data_root() { return TRY(paths::app_support_dir()) / "WebKit" / "WebsiteData"; }

void visit_databases(const fs::path& folder, int budget, const std::function<void(const fs::path&)>& action) {
    // The budget counts folder levels, the first included: 6 reaches files up to five folders
    // below the root.
    if (budget <= 0) return;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        std::error_code type_ec;
        auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        if (fs::is_regular_file(status)) {
            if (is_local_storage_file(folder, it->path())) action(it->path());
        } else if (fs::is_directory(status)) {
            visit_databases(it->path(), budget - 1, action);
        }
    }
}

Status clean_database(const fs::path& database) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // SQLite can hand back a handle even when opening fails, so it is owned before rc is looked at
    // and closed either way.
    Db db(raw);
    if (rc != SQLITE_OK) return fail("{}", raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    auto has_table = TRY(single_integer(
        db.get(), "SELECT EXISTS(SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'ItemTable')"));
    if (!has_table) return {};
    // In exclusive locking mode the lock taken here outlives the COMMIT and keeps other
    // connections out until this one closes. If the database is in use, this fails after the busy
    // timeout, before anything is deleted.
    TRY(exec(db.get(), "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; COMMIT;"));
    TRY(truncate_wal(db.get()));
    {
        // The block finalizes the DELETE before VACUUM, which refuses to run while a statement is
        // in progress.
        auto del = TRY(prepare(db.get(), "DELETE FROM ItemTable WHERE key = ?1 OR key GLOB ?2"));
        sqlite3_bind_text(del.get(), 1, kLegacyKey.data(), static_cast<int>(kLegacyKey.size()), SQLITE_STATIC);
        sqlite3_bind_text(del.get(), 2, kLegacyWindowPattern.data(), static_cast<int>(kLegacyWindowPattern.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(del.get()) != SQLITE_DONE) return std::unexpected(db_error(db.get()));
    }
    auto free_pages = TRY(single_integer(db.get(), "PRAGMA freelist_count"));
    // Freed pages can still hold the deleted text until VACUUM rebuilds the file. The count
    // includes pages left by an earlier run that stopped before this step; at 0 the rewrite is
    // spared.
    if (static_cast<std::uint64_t>(free_pages) > 0) TRY(exec(db.get(), "VACUUM"));
    TRY(truncate_wal(db.get()));
    return {};
}

void cleanup_root(const fs::path& root) {
    visit_databases(root, kWalkDepth, [](const fs::path& database) {
        if (auto s = clean_database(database); !s) {
            native_diagnostic::write_line("Old debug log cleanup deferred for {}: {}", database.string(),
                                          s.error().message);
        }
    });
}

void cleanup(shell::Application&) {
    auto root = website_data_root();
    if (!root) return;
    cleanup_root(*root);
}

}  // namespace quillo::desktop::legacy_debug_logs
