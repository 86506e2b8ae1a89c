/*
 * Holds a search-ready copy of the library's rows, with text, ids and vectors packed end to end in
 * shared arenas, beside a sorted listing of the image files. A refresh first settles the rows,
 * then the listing, and re-marks which rows have an image if either one changed. Rows carry
 * offsets instead of pointers, so the arenas may grow during a load; views handed out earlier do
 * not survive a reload or a clear.
 */
#include "search/screenshot_scan_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <ctime>
#include <limits>

namespace quillo::desktop::screenshot_search {

namespace store = screenshot_search_store;

namespace {

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A change of the folder within this much of the listing could share its clock tick.
constexpr long kRacyNanoseconds = 1'000'000'000;

long long as_ns(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; }

}  // namespace

void ScanCache::clear() {
    rows_.clear();
    text_.clear();
    meta_.clear();
    vectors_.clear();
    rows_valid_ = false;
    files_.clear();
    files_valid_ = false;
}

Status ScanCache::refresh(store::ScreenshotLibrary& reader, std::uint64_t generation, const std::filesystem::path& images,
                          bool vectors) {
    // Read before the rows: a commit landing between the two makes the next refresh see another
    // version and load again.
    const std::int64_t version = TRY(reader.data_version());
    const bool rows_current = rows_valid_ && generation_ == generation && data_version_ == version &&
                              (with_vectors_ || !vectors);
    if (!rows_current) {
        // Invalid until the load succeeds, so an error halfway leaves a partial copy that the next
        // refresh replaces.
        rows_valid_ = false;
        TRY(load_rows(reader, vectors));
        rows_valid_ = true;
        generation_ = generation;
        data_version_ = version;
        with_vectors_ = vectors;
    }
    const bool files_changed = refresh_files(images);
    if (!rows_current || files_changed) mark_files();
    return {};
}

Status ScanCache::load_rows(store::ScreenshotLibrary& reader, bool vectors) {
    rows_.clear();
    text_.clear();
    meta_.clear();
    vectors_.clear();
    ++loads_;
    std::string joined;
    return reader.scan(vectors, [&](const store::RowView& r) {
        Row row;
        joined.assign(r.name);
        // The newline keeps a query that has none itself from matching across the end of the name
        // into the text.
        joined += '\n';
        joined += r.text;
        row.text_at = static_cast<std::uint32_t>(text_.size());
        store::append_lower_case(joined, text_);
        row.text_len = static_cast<std::uint32_t>(text_.size() - row.text_at);
        row.meta_at = static_cast<std::uint32_t>(meta_.size());
        // The stored part is cut to the same length as the recorded one, because the id is found
        // at meta_at + created_len.
        row.created_len = static_cast<std::uint16_t>(std::min<std::size_t>(r.created_at.size(), UINT16_MAX));
        row.id_len = static_cast<std::uint16_t>(std::min<std::size_t>(r.id.size(), UINT16_MAX));
        meta_.append(r.created_at.substr(0, row.created_len));
        meta_.append(r.id.substr(0, row.id_len));
        row.bytes = r.bytes;
        row.has_text = r.has_text;
        row.text_failed = r.text_failed;
        row.vector_failed = r.vector_failed;
        row.current_vector = r.current_vector;
        // A blob of any other size leaves the index at -1, and the row is scored by text alone.
        // The index counts whole vectors: with two already stored, the next gets 2.
        if (r.vector && r.vector->size() == store::kVectorBlobBytes) {
            row.vector = static_cast<std::int32_t>(vectors_.size() / store::kVectorValues);
            const std::size_t at = vectors_.size();
            vectors_.resize(at + store::kVectorValues);
            std::memcpy(vectors_.data() + at, r.vector->data(), store::kVectorBlobBytes);
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = at; i < vectors_.size(); ++i) vectors_[i] = __builtin_bswap32(vectors_[i]);
            }
        }
        rows_.push_back(row);
    }, false);
}

bool ScanCache::refresh_files(const std::filesystem::path& images) {
    struct stat st {};
    const bool exists = ::stat(images.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (files_valid_ && exists && st.st_dev == files_dev_ && st.st_ino == files_ino_ && same_time(st.st_mtim, files_mtime_))
        return false;
    struct timespec listed {};
    ::clock_gettime(CLOCK_REALTIME, &listed);
    files_.clear();
    files_valid_ = false;
    if (!exists) return true;
    if (DIR* dir = ::opendir(images.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            bool regular = e->d_type == DT_REG;
            // Some file systems do not report the entry type. Links are not followed here, so they
            // are left out just as when the type is reported.
            if (e->d_type == DT_UNKNOWN) {
                struct stat fst {};
                regular = ::fstatat(::dirfd(dir), e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(fst.st_mode);
            }
            if (regular) files_.emplace_back(e->d_name);
        }
        ::closedir(dir);
    }
    std::sort(files_.begin(), files_.end());
    // Kept only when the folder's last change is clearly older than the listing.
    files_valid_ = as_ns(listed) - as_ns(st.st_mtim) > kRacyNanoseconds;
    files_dev_ = st.st_dev;
    files_ino_ = st.st_ino;
    files_mtime_ = st.st_mtim;
    return true;
}

void ScanCache::mark_files() {
    std::string name;
    for (auto& row : rows_) {
        name.assign(id(row));
        name += ".png";
        row.has_file = std::binary_search(files_.begin(), files_.end(), name);
    }
}

store::Counts ScanCache::counts(bool vectors) const {
    store::Counts c;
    store::RowView view;
    // Rows without an image file are counted too; has_file plays no part here.
    for (const auto& r : rows_) {
        view.has_text = r.has_text;
        view.text_failed = r.text_failed;
        view.vector_failed = r.vector_failed;
        view.current_vector = r.current_vector;
        store::add_to_counts(c, view, vectors);
    }
    return c;
}

}  // namespace quillo::desktop::screenshot_search
