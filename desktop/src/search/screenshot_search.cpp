// Searching the screenshot library: the scoring rule, the query-vector cache and one page of
// matches, best first.
#include "search/screenshot_search.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "quillo/common/paths.h"

namespace quillo::desktop::screenshot_search {

using screenshot_search_store::ScreenshotLibrary;

namespace {

constexpr float kPhraseWeight = 2.0f;
constexpr float kWordsWeight = 1.0f;
constexpr float kSimilarityWeight = 0.25f;
constexpr float kSmallestNorm = 1.1920929e-7f;

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }

}  // namespace

// The words are views into q, so its storage must outlive them. For "red  car" the first space
// closes "red", the second finds no open word and adds nothing, and the end of the text closes
// "car".
std::vector<std::string_view> words_of(std::string_view q) {
    std::vector<std::string_view> out;
    const auto* s = reinterpret_cast<const std::uint8_t*>(q.data());
    const auto n = static_cast<std::int32_t>(q.size());
    std::int32_t i = 0, start = -1;
    while (i < n) {
        std::int32_t at = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        // Malformed UTF-8 gives a negative c, which counts as part of a word.
        bool space = c >= 0 && u_isUWhiteSpace(c);
        if (space) {
            if (start >= 0) out.push_back(q.substr(std::size_t(start), std::size_t(at - start)));
            start = -1;
        } else if (start < 0) {
            start = at;
        }
    }
    if (start >= 0) out.push_back(q.substr(std::size_t(start)));
    return out;
}

namespace {

// Squares of the query vector, summed in index order; none when a value is not finite.
std::optional<float> query_norm(const std::vector<float>& v) {
    float nb = 0.0f;
    for (float b : v) {
        if (!std::isfinite(b)) return std::nullopt;
        nb += b * b;
    }
    return nb;
}

// Text-only scoring is the fallback for each case that returns none here: a wrong size, a value
// that is not finite, or a norm too small to divide by.
std::optional<float> cosine(std::span<const std::uint8_t> blob, const std::vector<float>& query, float nb) {
    if (blob.size() != screenshot_search_store::kVectorBlobBytes || query.size() != screenshot_search_store::kVectorValues)
        return std::nullopt;
    float dot = 0.0f, na = 0.0f;
    for (std::size_t i = 0; i < screenshot_search_store::kVectorValues; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, blob.data() + i * 4, 4);
        if constexpr (std::endian::native == std::endian::big) bits = __builtin_bswap32(bits);
        float a = std::bit_cast<float>(bits);
        if (!std::isfinite(a)) return std::nullopt;
        float b = query[i];
        dot += a * b;
        na += a * a;
    }
    float m = std::sqrt(na * nb);
    // Written as a negated comparison so that a NaN norm is turned away as well.
    if (!(m > kSmallestNorm)) return std::nullopt;
    // Rounding can carry the quotient slightly past 1 or -1, which would break the limits of the
    // score bands.
    return std::clamp(dot / m, -1.0f, 1.0f);
}


enum class TextBand { phrase, words, none };

// Matching is by substring, so "car" is also found in "scarf". The query "red car" against "red
// sports car" fails as a phrase but passes as words. An empty query would be found everywhere as a
// phrase; the callers here deal with it before they get this far.
TextBand text_band(std::string_view item, const PreparedQuery& q) {
    if (item.find(q.text) != std::string_view::npos) return TextBand::phrase;
    bool all = std::all_of(q.words.begin(), q.words.end(),
                           [&](std::string_view w) { return item.find(w) != std::string_view::npos; });
    return all ? TextBand::words : TextBand::none;
}

std::optional<float> combine(TextBand band, std::optional<float> cos) {
    switch (band) {
        case TextBand::phrase: return cos ? kPhraseWeight + kSimilarityWeight * *cos : kPhraseWeight;
        case TextBand::words: return cos ? kWordsWeight + kSimilarityWeight * *cos : kWordsWeight;
        case TextBand::none: break;
    }
    if (cos && *cos >= kSimilarityThreshold) return kSimilarityWeight * *cos;
    return std::nullopt;
}

bool vector_usable(std::optional<std::span<const std::uint8_t>> blob, const PreparedQuery& q) {
    // The presence tests come first because the size tests, and cosine() after them, dereference
    // these values.
    return blob && q.vector && q.vector_norm && blob->size() == screenshot_search_store::kVectorBlobBytes &&
           q.vector->size() == screenshot_search_store::kVectorValues;
}

// Cosines of up to 8 rows at once, one lane per row: each row's sums run in index order exactly
// as cosine() runs them, so the scores are the same; only the rows share the instructions.
class CosineBatch {
public:
    static constexpr std::size_t kRows = 8;
    explicit CosineBatch(const PreparedQuery& q) : q_(q) {}

    bool full() const { return count_ == kRows; }
    std::size_t size() const { return count_; }
    // Row r of the batch: the vector's values stored by index, lane r.
    void add(std::span<const std::uint32_t> bits) {
        // Values with the same index lie side by side: value 2 of lane 3 goes to slot 2 * 8 + 3 =
        // 19. The batch must not be full and bits must hold kVectorValues entries, as neither is
        // checked here.
        for (std::size_t i = 0; i < screenshot_search_store::kVectorValues; ++i) values_[i * kRows + count_] = bits[i];
        ++count_;
    }
    // The cosines of the rows added, then empty again.
    std::array<std::optional<float>, kRows> take() {
        float dot[kRows] = {}, na[kRows] = {};
        std::uint32_t bad[kRows] = {};
        const float* query = q_.vector->data();
        for (std::size_t i = 0; i < screenshot_search_store::kVectorValues; ++i) {
            const float b = query[i];
            const std::uint32_t* lane = values_.data() + i * kRows;
            // Runs over all lanes even when fewer were filled, which keeps the loop a fixed width.
            // Unfilled lanes may hold values of an earlier batch; their sums are never read, since
            // the results stop at count_.
            for (std::size_t r = 0; r < kRows; ++r) {
                const std::uint32_t bits = lane[r];
                // An exponent of all ones means infinity or NaN. The flag sticks for the lane
                // instead of ending the loop, so one bad row does not affect the other seven.
                bad[r] |= static_cast<std::uint32_t>((bits & 0x7f800000u) == 0x7f800000u);
                const float a = std::bit_cast<float>(bits);
                dot[r] += a * b;
                na[r] += a * a;
            }
        }
        std::array<std::optional<float>, kRows> out{};
        for (std::size_t r = 0; r < count_; ++r) {
            if (bad[r]) continue;
            float m = std::sqrt(na[r] * *q_.vector_norm);
            if (!(m > kSmallestNorm)) continue;
            out[r] = std::clamp(dot[r] / m, -1.0f, 1.0f);
        }
        // Resetting the count is enough, as each add overwrites its whole lane.
        count_ = 0;
        return out;
    }

private:
    // Held by reference, so the prepared query must outlive the batch. take() dereferences its
    // vector and norm without a test; search() fills a batch only after checking both.
    const PreparedQuery& q_;
    std::array<std::uint32_t, screenshot_search_store::kVectorValues * kRows> values_{};
    std::size_t count_ = 0;
};


}  // namespace

PreparedQuery prepare_query(std::string_view query, const std::vector<float>* vector) {
    PreparedQuery q{query, words_of(query), vector, std::nullopt};
    // The norm stays empty for a vector with a value that is not finite, and scoring then goes by
    // text alone.
    if (vector) q.vector_norm = query_norm(*vector);
    return q;
}

std::optional<float> score_prepared(std::string_view item, std::optional<std::span<const std::uint8_t>> blob,
                                    const PreparedQuery& q) {
    // An empty query matches every item with the same score, so the caller's own tie-breaking
    // decides the order.
    if (q.text.empty()) return 0.0f;
    const TextBand band = text_band(item, q);
    std::optional<float> cos;
    if (vector_usable(blob, q)) cos = cosine(*blob, *q.vector, *q.vector_norm);
    return combine(band, cos);
}

std::optional<float> score_with_sums(std::string_view item, std::optional<std::pair<float, float>> sums, const PreparedQuery& q) {
    if (q.text.empty()) return 0.0f;
    std::optional<float> cos;
    if (sums && q.vector && q.vector_norm && q.vector->size() == screenshot_search_store::kVectorValues) {
        // The pair is the dot product, then the item's sum of squares. With sums 3 and 4 and a
        // query norm of 9, m is 6 and the cosine 0.5, so a phrase match scores 2.125.
        const float m = std::sqrt(sums->second * *q.vector_norm);
        if (m > kSmallestNorm) cos = std::clamp(sums->first / m, -1.0f, 1.0f);
    }
    return combine(text_band(item, q), cos);
}

std::optional<float> search_score(std::string_view item_text, std::optional<std::span<const std::uint8_t>> item_vector,
                                  std::string_view query, const std::vector<float>* query_vector) {
    // Splits the query and sums its vector again on each call; for many items, prepare once and
    // use score_prepared.
    return score_prepared(item_text, item_vector, prepare_query(query, query_vector));
}

nlohmann::ordered_json to_json(const LocalScreenshotSearchResult& r) {
    nlohmann::ordered_json j;
    j["enabled"] = r.enabled;
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : r.screenshots) list.push_back(screenshot_search_store::to_json(s));
    j["screenshots"] = std::move(list);
    j["total"] = r.total;
    j["indexed"] = r.indexed;
    j["pending"] = r.pending;
    // The key is written even without an error, as null.
    j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    j["model"] = screenshot_embeddings::to_json(r.model);
    return j;
}

// The cache remembers one query, the latest embedded. Its lock is held while embedding, so a
// second caller with the same text waits and then finds the result instead of computing it again.
Result<std::vector<float>> ScreenshotSearch::query_vector(const std::string& query, const std::atomic<bool>& stop) {
    if (stop.load()) return failure(kStopped);
    return query_cache_.with([&](std::optional<std::pair<std::string, std::vector<float>>>& cache)
                                 -> Result<std::vector<float>> {
        // Checked again because the wait for the lock may have been long.
        if (stop.load()) return failure(kStopped);
        if (cache && cache->first == query) return cache->second;
        auto vector = TRY(deps_.embeddings->embed_query(query, stop));
        // A vector finished after the stop is not cached. A failed embedding returns before this,
        // leaving the earlier entry in place.
        if (stop.load()) return failure(kStopped);
        cache.emplace(query, vector);
        return vector;
    });
}

// A null pointer means there is no library, which is not an error. The pointer leads into reader_,
// so it is good only until a later call drops or replaces that connection.
Result<ScreenshotLibrary*> ScreenshotSearch::search_reader(const fs::path& folder) {
    struct stat st {};
    if (::stat((folder / "search.sqlite3").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        reader_.reset();
        return nullptr;
    }
    // Device and inode tell a replaced database file from the one already open, even under the
    // same path.
    if (!reader_ || reader_file_ != std::pair(st.st_dev, st.st_ino) || reader_->folder() != folder) {
        // Dropped before opening, so a failure cannot leave the old connection in use.
        reader_.reset();
        auto opened = TRY(ScreenshotLibrary::open_existing(folder));
        if (!opened) return nullptr;
        reader_.emplace(std::move(*opened));
        reader_file_ = {st.st_dev, st.st_ino};
        // Tells the scan cache to load again: data versions are only comparable within one
        // connection, and a new one could show the same number by chance.
        ++reader_generation_;
    }
    return &*reader_;
}

// An answer without matches that still carries the current counts and model state; the message
// depends on whether search is switched on.
Result<LocalScreenshotSearchResult> ScreenshotSearch::unavailable_search() {
    ScreenshotSearchStatus status = TRY(search_status());
    LocalScreenshotSearchResult r;
    r.enabled = status.enabled;
    r.indexed = status.counts.indexed;
    r.pending = status.counts.pending;
    r.model = status.model;
    r.error = std::string(status.enabled ? kSearchStopped : kSearchOff);
    return r;
}

Result<LocalScreenshotSearchResult> ScreenshotSearch::search(const std::string& raw_query, std::uint32_t page_size,
                                                             std::uint32_t offset) {
    const std::string query = screenshot_search_store::lower_case(paths::trim_white_space(raw_query));
    // The limit applies to the bytes left after trimming and lower-casing, not to what was typed.
    if (query.size() > kMaxQueryBytes) return failure(kQueryTooLong);

    std::optional<Session> current = TRY(session());
    // Only a real query needs search to be on; an empty one goes on and lists the library.
    if (!current && !query.empty()) return unavailable_search();
    // Browsing needs no session: a flag that is never set stands in for it.
    const Session stop_flag = current ? *current : std::make_shared<std::atomic<bool>>(false);
    const std::atomic<bool>& stop = *stop_flag;

    LocalScreenshotSearchResult result;
    result.model = TRY(deps_.embeddings->model_status());
    const bool ready = result.model.ready;
    std::optional<std::string> notice = result.model.error;
    // The indexer's last error is shown only when the model has no error of its own and is neither
    // ready nor downloading.
    if (!notice && !ready && !result.model.downloading) {
        auto last = control_.with([](IndexControl& c) { return c.last_error; });
        if (last) notice = *last;
    }

    // Counts and whether any vector exists first; the query vector may take long and is made
    // without the library lock; then one scan scores every row in place.
    const fs::path folder = TRY(library_folder());
    const bool vectors_wanted = !query.empty() && ready;
    bool have_library = false, any_vector = false;
    TRY(library_lock_.with([&](std::monostate&) -> Status {
        auto library = TRY(ScreenshotLibrary::open_existing(folder));
        if (!library) return {};
        have_library = true;
        // Without a stored vector there is nothing to compare with, so the costly query embedding
        // is skipped.
        if (vectors_wanted) any_vector = TRY(library->has_vectors());
        return {};
    }));

    std::optional<std::vector<float>> qvec;
    if (any_vector) {
        auto v = query_vector(query, stop);
        if (v) qvec = std::move(*v);
        else notice = std::string(kImageSearchFailed);
    }
    if (!query.empty() && stop.load()) return unavailable_search();

    // Matches keep their id and time in one arena instead of two strings each.
    struct Match {
        float score;
        std::uint32_t at;  // created_at, then the 20-byte id, in the arena
        std::uint32_t created_len;
        std::int64_t bytes;
    };
    std::vector<Match> matches;
    std::string arena;
    screenshot_search_store::Counts counts;
    if (have_library) {
        // Holds a pointer to qvec and views into query, so both must stay unchanged until the last
        // flush.
        const PreparedQuery prepared = prepare_query(query, qvec ? &*qvec : nullptr);
        const bool vectors_usable = prepared.vector && prepared.vector_norm &&
                                    prepared.vector->size() == screenshot_search_store::kVectorValues;
        CosineBatch batch(prepared);
        struct Waiting {
            TextBand band;
            Match where;
        };
        // Entry r belongs to lane r of the batch, so the two are filled together and emptied
        // together.
        std::vector<Waiting> waiting;
        auto flush = [&] {
            if (batch.size() == 0) return;
            auto cos = batch.take();
            for (std::size_t r = 0; r < waiting.size(); ++r) {
                if (auto score = combine(waiting[r].band, cos[r])) {
                    matches.push_back(waiting[r].where);
                    matches.back().score = *score;
                }
            }
            waiting.clear();
        };
        TRY(library_lock_.with([&](std::monostate&) -> Status {
            auto* library = TRY(search_reader(folder));
            // The library can vanish between the two locked sections; the counts then stay zero
            // and the old rows are released.
            if (!library) {
                scan_cache_.clear();
                return {};
            }
            TRY(scan_cache_.refresh(*library, reader_generation_, folder / "images", vectors_wanted));
            // Takes ready and not vectors_wanted, so the counts do not depend on whether a query
            // was typed.
            counts = scan_cache_.counts(ready);
            for (const auto& row : scan_cache_.rows()) {
                // A row without its image file cannot be shown, though it is already part of the
                // counts.
                if (!row.has_file) continue;
                // Points at the arena's end, where this row's time and id go if it is kept.
                // Nothing else may be appended in between.
                const Match where{0.0f, static_cast<std::uint32_t>(arena.size()), row.created_len, row.bytes};
                bool kept = false;
                if (prepared.text.empty()) {
                    matches.push_back(where);
                    kept = true;
                } else if (vectors_usable && row.vector >= 0) {
                    // Kept in the arena now; dropped again by the flush when it does not match.
                    batch.add(scan_cache_.vector(row));
                    waiting.push_back({text_band(scan_cache_.text(row), prepared), where});
                    kept = true;
                    if (batch.full()) flush();
                } else if (auto score = combine(text_band(scan_cache_.text(row), prepared), std::nullopt)) {
                    matches.push_back(where);
                    matches.back().score = *score;
                    kept = true;
                }
                // Has to follow each branch that recorded where. The bytes of a row the flush
                // later rejects stay behind unused, as removing them would shift the offsets of
                // later rows.
                if (kept) {
                    arena += scan_cache_.created_at(row);
                    arena += scan_cache_.id(row);
                }
            }
            return {};
        }));
        // Scores the last, partly filled batch. It needs no lock because the batch holds copies of
        // the vectors and the text bands are already worked out.
        flush();
    }
    result.indexed = counts.indexed;
    result.pending = counts.pending;
    auto created = [&](const Match& m) { return std::string_view(arena).substr(m.at, m.created_len); };
    auto id_of = [&](const Match& m) { return std::string_view(arena).substr(m.at + m.created_len, 20); };
    // Higher score first, then later time, then greater id. The last two matter for paging:
    // partial_sort does not keep the order of equals, so ties left open could move an item between
    // pages.
    auto better = [&](const Match& a, const Match& b) {
        if (a.score != b.score) return a.score > b.score;
        if (created(a) != created(b)) return created(a) > created(b);
        return id_of(a) > id_of(b);
    };
    const std::uint32_t size = std::clamp<std::uint32_t>(page_size, 1, kMaxPageSize);
    // With 250 matches, offset 200 and size 100, end is 250 and the page has 50 items. An offset
    // of 300 skips both the sort and the loop, while total still says 250.
    const std::size_t end = std::min<std::size_t>(matches.size(), std::size_t(offset) + size);
    // Earlier pages are sorted too, since what belongs on this page depends on what ranks before
    // it.
    if (offset < matches.size()) std::partial_sort(matches.begin(), matches.begin() + end, matches.end(), better);
    result.total = static_cast<std::uint32_t>(std::min<std::size_t>(matches.size(), UINT32_MAX));
    for (std::size_t i = offset; i < end; ++i) {
        screenshot_search_store::DesktopScreenshot shot;
        shot.screenshot_id = std::string(id_of(matches[i]));
        shot.created_at = std::string(created(matches[i]));
        shot.updated_at = shot.created_at;
        shot.state = "local";
        shot.original_bytes = static_cast<double>(matches[i].bytes);
        shot.local_file_path = screenshot_search_store::image_path_text(folder, shot.screenshot_id);
        result.screenshots.push_back(std::move(shot));
    }

    // A stop during the scan discards the matches of a query; browsing is not affected.
    if (!query.empty() && stop.load()) return unavailable_search();
    // Asked again because browsing also runs without a session, and the switch may have changed
    // since the start.
    result.enabled = TRY(session()).has_value();
    result.error = notice;
    return result;
}

}  // namespace quillo::desktop::screenshot_search
