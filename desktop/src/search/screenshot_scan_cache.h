// What a search needs of every row of the screenshot library, kept between searches: each
// keystroke of a query searches again over a library that has not changed, and reading 10,000
// rows with their 4 KiB vectors from SQLite costs more than scoring them. The copy is made again
// when another connection committed (SQLite's data_version) or the images folder changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/common/result.h"
#include "search/screenshot_search_store.h"

namespace quillo::desktop::screenshot_search {

class ScanCache {
public:
    struct Row {
        std::uint32_t text_at = 0, text_len = 0;  // lower-cased "name\ntext" in the text arena
        std::uint32_t meta_at = 0;                // created_at, then the id, in the meta arena
        std::uint16_t created_len = 0, id_len = 0;
        std::int64_t bytes = 0;
        std::int32_t vector = -1;  // index into the vectors, -1 without a usable one
        bool has_text = false, text_failed = false, vector_failed = false, current_vector = false;
        bool has_file = false;  // its image is in the images folder
    };

    // Brings the copy up to date with the library behind reader (opened as generation; a new
    // connection starts a new generation) and with the images folder. Vectors are kept only when
    // asked for; a copy without them is made again when they are wanted.
    Status refresh(screenshot_search_store::ScreenshotLibrary& reader, std::uint64_t generation,
                   const std::filesystem::path& images, bool vectors);
    // Forgets everything (the library went away).
    void clear();

    const std::vector<Row>& rows() const { return rows_; }
    std::string_view text(const Row& r) const { return std::string_view(text_).substr(r.text_at, r.text_len); }
    std::string_view created_at(const Row& r) const { return std::string_view(meta_).substr(r.meta_at, r.created_len); }
    std::string_view id(const Row& r) const {
        return std::string_view(meta_).substr(r.meta_at + r.created_len, r.id_len);
    }
    // The vector's values as the bits of little-endian floats, in index order.
    std::span<const std::uint32_t> vector(const Row& r) const {
        return {vectors_.data() + std::size_t(r.vector) * screenshot_search_store::kVectorValues,
                screenshot_search_store::kVectorValues};
    }
    // The counts of rows as the library's own count would give them.
    screenshot_search_store::Counts counts(bool vectors) const;

    // How many times the rows were read from the library (for tests).
    std::uint64_t loads() const { return loads_; }

private:
    Status load_rows(screenshot_search_store::ScreenshotLibrary& reader, bool vectors);
    bool refresh_files(const std::filesystem::path& images);
    void mark_files();

    std::vector<Row> rows_;
    std::string text_, meta_;
    std::vector<std::uint32_t> vectors_;

    bool rows_valid_ = false;
    bool with_vectors_ = false;
    std::uint64_t generation_ = 0;
    std::int64_t data_version_ = 0;
    std::uint64_t loads_ = 0;

    // The listing of the images folder, kept while the folder's change time stays and is older
    // than the listing (a change in the same clock tick would not move it).
    std::vector<std::string> files_;  // sorted
    bool files_valid_ = false;
    dev_t files_dev_ = 0;
    ino_t files_ino_ = 0;
    struct timespec files_mtime_ {};
};

}  // namespace quillo::desktop::screenshot_search
