/*
 * Finds and fills the SQLite databases that hold web pages' stored keys and values. Both public
 * functions go through open and prepare, which turn a SQLite error into a failed Result with its
 * message and otherwise hand over an owning pointer. The search only reads, asking one database
 * after another for the key, while the store reuses one prepared insert for its items. Statements
 * are declared after their database and so are finalized first; sqlite3_close refuses a connection
 * that still has statements.
 */
#include "support/web_storage.h"

#include <sqlite3.h>

#include <memory>

#include "quillo/common/utf8.h"

namespace quillo::test {

namespace fs = std::filesystem;

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

Result<Db> open(const fs::path& file, int flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    // Takes the handle before rc is looked at: SQLite usually returns one even when opening fails,
    // and that one must be closed too.
    Db db(raw);
    if (rc != SQLITE_OK) return fail("could not open {}: {}", file.string(), raw ? sqlite3_errmsg(raw) : "no memory");
    sqlite3_busy_timeout(db.get(), 5'000);
    return db;
}

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
        return fail("could not prepare {}: {}", sql, sqlite3_errmsg(db));
    return Statement(raw);
}

// Any failure counts as not holding the key, so a file that is no database or has no ItemTable is
// passed over.
bool holds(const fs::path& file, std::string_view key) {
    auto db = open(file, SQLITE_OPEN_READONLY);
    if (!db) return false;
    auto select = prepare(db->get(), "SELECT 1 FROM ItemTable WHERE key = ?1");
    if (!select) return false;
    sqlite3_bind_text(select->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    return sqlite3_step(select->get()) == SQLITE_ROW;
}

// UTF-8 to the little-endian UTF-16 bytes that WebKit stores values as.
std::string utf16le(std::string_view text) {
    std::string out;
    auto unit = [&](char32_t u) {
        out.push_back(static_cast<char>(u & 0xff));
        out.push_back(static_cast<char>((u >> 8) & 0xff));
    };
    for (char32_t c : utf8::decode_lossy(text)) {
        if (c < 0x10000) {
            unit(c);
        } else {
            // Above U+FFFF a character takes a surrogate pair: U+1F600 leaves 0xf600, giving
            // 0xd83d and 0xde00, stored as bytes 3d d8 00 de.
            c -= 0x10000;
            unit(0xd800 + (c >> 10));
            unit(0xdc00 + (c & 0x3ff));
        }
    }
    return out;
}

}  // namespace

Result<fs::path> local_storage_holding(const fs::path& home, std::string_view key) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const fs::path& p = it->path();
        if (it->is_regular_file(ec) && p.extension() == ".localstorage" && holds(p, key)) return p;
    }
    return fail("no local storage under {} holds {}", home.string(), key);
}

Status write_local_storage(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& items) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
    auto db = TRY(open(file, SQLITE_OPEN_READWRITE));
    auto insert = TRY(prepare(db.get(), "INSERT OR REPLACE INTO ItemTable (key, value) VALUES (?1, ?2)"));
    for (const auto& [key, value] : items) {
        const std::string bytes = utf16le(value);
        // A statement that has been stepped takes no new bindings until it is reset.
        sqlite3_reset(insert.get());
        sqlite3_bind_text(insert.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(insert.get(), 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return fail("could not store {} in {}: {}", key, file.string(), sqlite3_errmsg(db.get()));
    }
    return {};
}

}  // namespace quillo::test
