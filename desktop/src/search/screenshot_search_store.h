// The screenshot library: one private PNG copy per kept screenshot under Screenshots/Library,
// and the SQLite index (search.sqlite3) of their names, times, fingerprints, recognised texts,
// image vectors and failures, with tombstones for deleted screenshots.
#pragma once

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "account/access_control_screenshots.h"
#include "quillo/common/result.h"
#include "search/sqlite_statement.h"

namespace quillo::desktop::screenshot_search_store {

namespace fs = std::filesystem;

inline constexpr std::string_view kModelName = "nembra-embed-v2-context-0.6b";
inline constexpr std::size_t kVectorValues = 1'024;
inline constexpr std::size_t kVectorBlobBytes = kVectorValues * 4;
inline constexpr std::uint64_t kMaxPngBytes = 104'857'600;
inline constexpr std::uint64_t kMaxPixels = 100'000'000;
inline constexpr int kBusyTimeoutMs = 5'000;

inline constexpr std::string_view kDbErrorPrefix = "Could not access the local screenshot index: ";
inline constexpr std::string_view kInvalidId = "The local screenshot ID is invalid.";
inline constexpr std::string_view kNotRegularPng = "The screenshot must be a PNG file smaller than 100 MB.";
inline constexpr std::string_view kNotPng = "The screenshot is not a supported PNG file.";
inline constexpr std::string_view kTooManyPixels = "The screenshot dimensions are too large.";
inline constexpr std::string_view kNotFound = "The local screenshot was not found.";
inline constexpr std::string_view kFileMissing = "The local screenshot file is missing.";
inline constexpr std::string_view kFileInvalid = "The local screenshot file is invalid.";
inline constexpr std::string_view kRemoveFailed = "Could not remove the local screenshot file: ";
inline constexpr std::string_view kTextFailed = "Text recognition failed.";
inline constexpr std::string_view kVectorFailed = "Image indexing failed.";

// The screenshot record the pages show; a row of the local library has state "local", is
// private, and was last changed when it was made.
using DesktopScreenshot = access_control::DesktopScreenshot;
using access_control::to_json;

struct NewCapture {
    std::string id;
    std::string name;
    std::string created_at;
    fs::path source;
};

struct PendingCapture {
    std::string id;
    std::string fingerprint;
    bool needs_text = false;
    bool needs_vector = false;
};

struct SearchRow {
    DesktopScreenshot screenshot;
    // Name, line feed and text, lower-cased.
    std::string search_text;
    // Offset of the row's vector blob in SearchRows::blobs, when it has one of the current model.
    std::optional<std::size_t> vector_offset;
    std::size_t vector_bytes = 0;
};

struct SearchRows {
    std::vector<SearchRow> rows;
    // Every row's vector blob back to back (one allocation instead of one per row).
    std::vector<std::uint8_t> blobs;
    std::optional<std::span<const std::uint8_t>> vector(const SearchRow& row) const;
};

struct Counts {
    std::uint32_t indexed = 0;
    std::uint32_t pending = 0;
    std::uint32_t failed = 0;
};
// One live row as a scan sees it; the views are valid during the callback only.
struct RowView {
    std::string_view id;
    std::string_view created_at;
    std::string_view name;
    std::string_view text;
    std::int64_t bytes = 0;
    std::optional<std::span<const std::uint8_t>> vector;
    // What counts() needs of the row.
    bool has_text = false;
    bool text_failed = false;
    bool vector_failed = false;
    bool current_vector = false;  // a vector of the current model
};

// counts() of the rows a scan saw.
void add_to_counts(Counts& counts, const RowView& row, bool vectors);

struct StatusCounts {
    std::uint32_t indexed = 0;
    std::uint32_t total = 0;
    std::uint32_t pending = 0;
    std::uint32_t failed = 0;
    bool operator==(const StatusCounts&) const = default;
};

// A vector or its failure, as the indexer hands it over.
using VectorOutcome = Result<std::vector<float>>;
struct VectorBlob {
    std::optional<std::string> blob;
    std::optional<std::string> error;
};
// 1,024 finite values -> 4,096 little-endian bytes; anything else -> "Image indexing failed.".
VectorBlob vector_blob(const VectorOutcome& outcome);

Status validate_id(std::string_view id);
std::string db_error(sqlite3* db);

using DbClose = search_sql::DbClose;

// One connection, used by one thread for one piece of work.
class ScreenshotLibrary {
public:
    static Result<ScreenshotLibrary> open(const fs::path& folder);
    // None when search.sqlite3 is not a regular file; creates nothing.
    static Result<std::optional<ScreenshotLibrary>> open_existing(const fs::path& folder);

    Status retain(const NewCapture& capture);
    Result<bool> contains(std::string_view id);
    Result<fs::path> path(std::string_view id);
    fs::path image_path(std::string_view id) const;
    Status remove(std::string_view id);
    Status retry();
    Result<std::optional<PendingCapture>> next_pending(bool vectors);
    Status store_text(const PendingCapture& capture, const Result<std::string>& text);
    Status store_vector(const PendingCapture& capture, const VectorOutcome& vector);
    Result<SearchRows> rows(bool vectors);
    // The rows of rows() without copying them: newest first, or in storage order (cheaper: no
    // sort of whole rows) for callers that order them themselves.
    Status scan(bool vectors, const std::function<void(const RowView&)>& fn, bool ordered = true);
    // Whether any live row has a vector of the current model.
    Result<bool> has_vectors();
    // Changes whenever another connection committed to the library since the last call.
    Result<std::int64_t> data_version();
    // The DesktopScreenshot of a row.
    DesktopScreenshot screenshot_of(std::string_view id, std::string_view created_at, std::int64_t bytes) const;
    Result<Counts> counts(bool vectors);
    // Without vectors (a build without the model) a screenshot counts as indexed once its text is
    // there, and only text failures count.
    Result<StatusCounts> status_counts(bool vectors = true);

    const fs::path& folder() const { return folder_; }
    sqlite3* connection() const { return db_.get(); }

private:
    ScreenshotLibrary(fs::path folder, sqlite3* db) : folder_(std::move(folder)), db_(db) {}
    fs::path folder_;
    std::unique_ptr<sqlite3, DbClose> db_;
};

// <folder>/images/<id>.png as text, bytes that are not UTF-8 replaced by U+FFFD.
std::string image_path_text(const fs::path& folder, std::string_view id);

// Lower case by the full Unicode mapping (final sigma included); ASCII without a detour.
std::string lower_case(std::string_view text);
void append_lower_case(std::string_view text, std::string& out);

}  // namespace quillo::desktop::screenshot_search_store
