/*
 * Keeps a local index of recordings' video frames and searches it. discover brings the index in
 * line with the recordings folder, index_next does one unit of work per call (one extraction, or
 * the text and vector of one frame), and search_videos ranks recordings by their best frames; an
 * empty query goes to browse, which lists takes by date. The lock in state_ guards the set of
 * removed ids as well as memory_ and vectors_. Extraction and recognition run outside that lock,
 * so their results are stored after the session, the removed ids and the row have been checked
 * again.
 */
#include "search/video_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <span>

#include "quillo/common/files.h"
#include "quillo/common/paths.h"
#include "quillo/common/utf8.h"
#include "recording/recording_storage.h"
#include "recording/recording_upload_job.h"
#include "search/capture_program.h"
#include "search/embedding_client.h"
#include "search/screenshot_search.h"
#include "search/screenshot_search_store.h"

namespace quillo::desktop::video_search {

namespace store = video_search_store;
using source::Source;

namespace {

std::unexpected<Error> failure(std::string_view text) { return fail(std::string(text)); }

// File names on Linux can hold arbitrary bytes, while JSON text has to be valid UTF-8, so a path
// that isn't valid is re-encoded with its bad bytes replaced. Such a text may no longer name the
// file.
std::string path_text(const fs::path& p) {
    const std::string& s = p.native();
    return utf8::is_valid(s) ? s : utf8::encode(utf8::decode_lossy(s));
}

bool hex32(std::string_view s) {
    if (s.size() != 32) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The names of a folder that can be recording ids.
Result<std::vector<std::string>> take_names(const fs::path& folder) {
    auto names = TRY(files::entry_names(folder));
    std::vector<std::string> out;
    for (auto& n : names)
        if (utf8::is_valid(n) && source::validate_id(n)) out.push_back(std::move(n));
    return out;
}

// For source reads that take a stop flag where no session is involved, as in browse. The flag is
// static because callers receive a reference to it.
const std::atomic<bool>& never_stopped() {
    static const std::atomic<bool> flag{false};
    return flag;
}

// Inserts item into list (kept sorted by before) when its place is under bound; cuts to bound.
template <class T, class Less>
void insert_bounded(std::vector<T>& list, T item, std::size_t bound, Less before) {
    // upper_bound places an item after its equals, so the earlier one wins a tie at the cut. With
    // bound 2 and scores 9, 5 in descending order, 7 lands at place 1 and the list is cut to 9, 7;
    // a following 3 would land at place 2 and is dropped without an insert.
    auto at = std::upper_bound(list.begin(), list.end(), item, before);
    if (static_cast<std::size_t>(at - list.begin()) >= bound) return;
    list.insert(at, std::move(item));
    if (list.size() > bound) list.resize(bound);
}

}  // namespace

// ordered_json keeps the keys in the order they are written here. Missing thumbnails and errors
// are written as null, so the keys are present in each object.
nlohmann::ordered_json to_json(const LocalVideoSearchResult& r) {
    nlohmann::ordered_json j;
    j["enabled"] = r.enabled;
    auto videos = nlohmann::ordered_json::array();
    for (const auto& v : r.videos) {
        nlohmann::ordered_json item;
        item["recordingId"] = v.recording_id;
        item["title"] = v.title;
        item["createdAt"] = v.created_at;
        item["durationSeconds"] = v.duration_seconds;
        item["thumbnailPath"] = v.thumbnail_path ? nlohmann::ordered_json(*v.thumbnail_path) : nlohmann::ordered_json(nullptr);
        auto matches = nlohmann::ordered_json::array();
        for (const auto& m : v.matches)
            matches.push_back(nlohmann::ordered_json{{"timestampSeconds", m.timestamp_seconds}, {"thumbnailPath", m.thumbnail_path}});
        item["matches"] = std::move(matches);
        videos.push_back(std::move(item));
    }
    j["videos"] = std::move(videos);
    j["total"] = r.total;
    j["error"] = r.error ? nlohmann::ordered_json(*r.error) : nlohmann::ordered_json(nullptr);
    return j;
}

VideoIndex::VideoIndex(VideoIndexOptions options) : options_(std::move(options)) {
    if (!options_.data_folder) options_.data_folder = [] { return paths::app_support_dir(); };
}

// Takes no lock, while the other methods read attachment_ without one too. It has to be called
// before other threads use this object.
void VideoIndex::attach(Attachment attachment) { attachment_ = std::move(attachment); }

Result<fs::path> VideoIndex::root() { return TRY(options_.data_folder()) / "VideoSearch"; }

// ---- guards ----

Status VideoIndex::check_active(const std::atomic<bool>& stop) const {
    if (stop.load()) return failure(kStopped);
    return {};
}

// Compares the address of the session's flag with the caller's, not just its value. Work begun
// under an earlier session holds a different flag and is refused even if that flag was never set.
// The flag is read again at the end because it may have been set while session() ran.
Status VideoIndex::require_active(const std::atomic<bool>& stop) {
    TRY(check_active(stop));
    if (!attachment_.session) return failure(kSearchOff);
    auto session = TRY(attachment_.session());
    if (!session) return failure(kSearchOff);
    if (session->get() != &stop || stop.load()) return failure(kStopped);
    return {};
}

// The guard that extract asks while the capture program runs. It looks at the flag and the removed
// ids alone, without opening the index, so it stays cheap enough for each poll.
Status VideoIndex::check_job(std::string_view id, const std::atomic<bool>& stop) {
    TRY(check_active(stop));
    const bool removed = TRY(state_.with([&](std::set<std::string, std::less<>>& s) { return s.contains(id); }));
    if (removed) return failure(kRemoved);
    return {};
}

// Runs work on the index under the lock, for an active session. The session is asked before the
// lock is taken, so attached code doesn't run while it is held. The flag is then read again after
// the wait for the lock and again after the index was opened, since both can take time. work must
// not enter another method that takes the same lock.
template <class F>
Status VideoIndex::with_active(const std::atomic<bool>& stop, F&& work) {
    TRY(require_active(stop));
    const fs::path at = TRY(root());
    return state_.with([&](std::set<std::string, std::less<>>& removed) -> Status {
        TRY(check_active(stop));
        VideoLibrary library = TRY(VideoLibrary::open(at));
        TRY(check_active(stop));
        return work(library, removed);
    });
}

// Like with_active, but without a session check and without an index being required. When there is
// none, the result is a default T: an empty page, no next row, zero counts. Callers thus read a
// missing index as nothing to do.
template <class T, class F>
Result<T> VideoIndex::with_existing(F&& work) {
    const fs::path at = TRY(root());
    return state_.with([&](std::set<std::string, std::less<>>& removed) -> Result<T> {
        auto library = TRY(VideoLibrary::open_existing(at));
        if (!library) return T{};
        if constexpr (std::is_void_v<T>) {
            return work(*library, removed);
        } else {
            return work(*library, removed);
        }
    });
}

// ---- reconciling ----

Result<std::optional<Source>> VideoIndex::current_source(const RecordingRow& recording, const std::atomic<bool>& stop) {
    // Returns the take when it still matches the row's fingerprint. Otherwise it brings the index
    // up to date and returns none, which callers treat as a finished step: a changed take is
    // retained in its new form, and one that can't be read loses its row.
    TRY(check_active(stop));
    auto read = source::read_source(recording.id, stop);
    // Must come before the result is judged. A read that was cut short by the stop flag would
    // otherwise look like a take that is gone, and its row would be removed.
    TRY(check_active(stop));
    if (read && *read && (*read)->fingerprint == recording.fingerprint) return std::move(**read);
    if (read && *read) {
        const Source& changed = **read;
        TRY(with_active(stop, [&](VideoLibrary& library, auto& removed) -> Status {
            // The user may have removed the recording while it was being read. Retaining it here
            // would bring it back.
            if (removed.contains(recording.id)) return {};
            return library.retain(changed);
        }));
        return std::nullopt;
    }
    TRY(with_active(stop, [&](VideoLibrary& library, auto&) { return library.remove(recording.id, false); }));
    return std::nullopt;
}

Result<RecordingState> VideoIndex::recording_state(std::string_view id) {
    const fs::path at = TRY(root());
    return state_.with([&](std::set<std::string, std::less<>>& removed) -> Result<RecordingState> {
        // The removed ids in memory are asked first. They hold even when no index exists or when
        // the index could not record the removal.
        if (removed.contains(id)) return RecordingState{true, std::nullopt};
        auto library = TRY(VideoLibrary::open_existing(at));
        if (!library) return RecordingState{};
        if (TRY(library->deleted(id))) return RecordingState{true, std::nullopt};
        return RecordingState{false, TRY(library->recording(id))};
    });
}

Result<fs::path> VideoIndex::frame_path(const RecordingRow& recording, const FrameRow& frame) {
    if (!recording.generation) return failure(kFramesNotReady);
    const std::string& name = frame.file_name;
    // Generation and file name come from the database and become parts of a path, so their form is
    // checked before anything on disk is touched. A name holding a slash could lead out of the
    // generation's folder.
    if (!hex32(*recording.generation) || name.size() < 4 || name.size() > 128 || !name.ends_with(".jpg") ||
        name.find('/') != std::string::npos || name == "." || name == "..")
        return failure(kFramePathInvalid);
    const fs::path at = TRY(root());
    TRY(source::real_directory(at));
    return source::contained_file(
        at, fmt::format("frames/{}/{}/{}", store::id_directory(recording.id), *recording.generation, name));
}

namespace {

// frame_path for the many frames one search looks at, with the same checks: the index folder
// checked and resolved once, each recording's frame folder once, then one lstat per frame.
class FramePaths {
public:
    explicit FramePaths(fs::path root) : root_(std::move(root)) {}

    Result<fs::path> of(const RecordingRow& recording, std::string_view name) {
        if (!recording.generation) return failure(kFramesNotReady);
        if (!hex32(*recording.generation) || name.size() < 4 || name.size() > 128 || !name.ends_with(".jpg") ||
            name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos)
            return failure(kFramePathInvalid);
        // The first outcome is kept, good or bad. If the index folder fails its check, the other
        // frames of this search get the same error without another look at the disk.
        if (!resolved_) {
            resolved_ = [&]() -> Result<fs::path> {
                TRY(source::real_directory(root_));
                std::error_code ec;
                fs::path real = fs::canonical(root_, ec);
                if (ec) return fail(ec.message());
                return real;
            }();
        }
        if (!*resolved_) return std::unexpected(resolved_->error());
        // One folder is remembered, not a table of them. That suits a search, which finishes one
        // recording before it turns to the next; a change of id or generation replaces the entry.
        if (!folder_ || folder_id_ != recording.id || folder_generation_ != *recording.generation) {
            folder_id_ = recording.id;
            folder_generation_ = *recording.generation;
            folder_ = [&]() -> Result<fs::path> {
                fs::path at = **resolved_;
                // Each level is looked at on its own with lstat, which reports a link itself and
                // not its target. A link at the frames folder, the recording or the generation is
                // therefore refused.
                for (const std::string& part : {std::string("frames"), store::id_directory(recording.id), *recording.generation}) {
                    at /= part;
                    struct stat st {};
                    if (::lstat(at.c_str(), &st) != 0) return fail(std::string(std::strerror(errno)));
                    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return failure(source::kPathLink);
                }
                return at;
            }();
        }
        if (!*folder_) return std::unexpected(folder_->error());
        fs::path file = **folder_ / std::string(name);
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0) return fail(std::string(std::strerror(errno)));
        if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return failure(source::kPathLink);
        return file;
    }

private:
    fs::path root_;
    std::optional<Result<fs::path>> resolved_;
    std::string folder_id_, folder_generation_;
    std::optional<Result<fs::path>> folder_;
};

}  // namespace

// ---- discovery, steps, retry, removal ----

Status VideoIndex::walk_recordings(const std::atomic<bool>& stop, const std::function<Status(const RecordingRow&)>& each) {
    // The next page starts after the last id seen, not at a row count, so rows that each removes
    // don't shift it. A page is read under the lock but each runs outside it, which lets each call
    // with_active itself.
    std::string after;
    for (;;) {
        auto page = TRY(with_existing<std::vector<RecordingRow>>(
            [&](VideoLibrary& library, auto&) { return library.recordings(after); }));
        if (page.empty()) return {};
        for (const auto& row : page) TRY(each(row));
        after = page.back().id;
        TRY(check_active(stop));
    }
}

// Under the lock, on the existing index: the flag checked, abandoned jobs removed, then more.
template <class F>
Status VideoIndex::clean_up_jobs(const std::atomic<bool>& stop, F&& then) {
    TRY(require_active(stop));
    const fs::path at = TRY(root());
    return state_.with([&](auto&) -> Status {
        auto library = TRY(VideoLibrary::open_existing(at));
        // With no index there are no rows to work on: neither the cleanup nor then runs, and the
        // call succeeds.
        if (!library) return {};
        TRY(check_active(stop));
        TRY(store::cleanup_abandoned_jobs(at));
        return then(*library);
    });
}

// Works in two directions. The first pass goes from the folder to the index and retains the takes
// it can read; the second goes from the index to the folder and removes rows whose take can't be
// read. If the recordings folder doesn't exist, the first pass is skipped and the second still
// runs.
Status VideoIndex::discover(const std::atomic<bool>& stop) {
    TRY(clean_up_jobs(stop, [](VideoLibrary&) -> Status { return {}; }));

    const fs::path takes = TRY(options_.data_folder()) / recording_storage::kRecordingsFolder;
    if (TRY(store::entry_exists(takes))) {
        TRY(source::real_directory(takes));
        for (const auto& name : TRY(take_names(takes))) {
            TRY(check_active(stop));
            auto read = source::read_source(name, stop);
            if (read && *read) {
                const Source& take = **read;
                TRY(with_active(stop, [&](VideoLibrary& library, auto& removed) -> Status {
                    if (removed.contains(take.id)) return {};
                    return library.retain(take);
                }));
            } else {
                // One unreadable take doesn't end discovery; it is passed over. A read that failed
                // because of the stop flag does end it.
                TRY(check_active(stop));
            }
        }
    }

    return walk_recordings(stop, [&](const RecordingRow& row) -> Status {
        auto read = source::read_source(row.id, stop);
        // As in current_source, a stopped read must not be taken for a missing recording, since
        // the next step removes the row.
        TRY(check_active(stop));
        if (read && *read) return {};
        return with_active(stop, [&](VideoLibrary& library, auto&) { return library.remove(row.id, false); });
    });
}

// Does one step and returns true when the caller should call again, or false when no extraction
// and no frame is waiting. Extractions go first; index_frame gets its turn when none is due or
// when too many takes were busy.
Result<bool> VideoIndex::index_next(const std::atomic<bool>& stop, bool vectors) {
    TRY(require_active(stop));
    // deferred grows only when a take is busy, and the other paths return or leave the loop. After
    // kMaxDeferralsPerStep busy takes the step turns to a frame, so recordings still being written
    // can't hold up the indexing of finished ones.
    for (int deferred = 0; deferred < kMaxDeferralsPerStep;) {
        auto next = TRY(with_existing<std::optional<RecordingRow>>(
            [&](VideoLibrary& library, auto&) { return library.next_extraction(); }));
        if (!next) break;
        auto take = TRY(current_source(*next, stop));
        if (!take) return true;
        // There are three outcomes: an error, an empty result when someone else holds the lock,
        // and the lock itself. Only the error is recorded as a failed extraction; a busy take is
        // put off.
        auto lock = recording_upload_job::try_lock(take->directory);
        if (!lock) {
            // The lock may have failed because the take itself changed or vanished. current_source
            // handles that case, and the row is marked as failed just when the take is still the
            // same.
            if (!TRY(current_source(*next, stop))) return true;
            TRY(with_existing<std::monostate>([&](VideoLibrary& library, auto&) -> Result<std::monostate> {
                TRY(library.extraction_failed(*next));
                return std::monostate{};
            }));
            return true;
        }
        if (!*lock) {
            // The capture program is still writing the take.
            TRY(with_existing<std::monostate>([&](VideoLibrary& library, auto&) -> Result<std::monostate> {
                TRY(library.defer(*next));
                return std::monostate{};
            }));
            ++deferred;
            continue;
        }
        // Kept without TRY so that the take's lock is released on failure as well, right after the
        // extraction ends.
        auto done = extract_recording(*next, stop);
        lock->reset();
        return done;
    }
    return index_frame(stop, vectors);
}

// Runs in three phases: a job folder is made under the lock, the frames are extracted without it,
// and the result is published under it again. The long middle phase leaves searches and removals
// free to run, which is why the last phase repeats the checks.
Result<bool> VideoIndex::extract_recording(const RecordingRow& row, const std::atomic<bool>& stop) {
    auto take = TRY(current_source(row, stop));
    if (!take) return true;
    // Lives outside the lambdas until the method returns, so its destructor tidies up on each
    // early return below.
    std::optional<JobDirectory> job;
    fs::path cache;
    TRY(with_active(stop, [&](VideoLibrary& library, auto&) -> Status {
        cache = library.frame_root(row.id);
        TRY(store::private_directory(cache));
        job.emplace(TRY(JobDirectory::create(cache)));
        return {};
    }));
    // The result is not unwrapped here. A failure has to reach the last phase, where it is
    // recorded on the row, but the stop check comes first so that a stopped run isn't recorded as
    // a failed one.
    auto extraction = extract::extract(*take, *job, stop, [&] { return check_job(row.id, stop); }, options_.extraction);
    TRY(check_active(stop));
    if (!TRY(current_source(row, stop))) return true;
    TRY(with_active(stop, [&](VideoLibrary& library, auto& removed) -> Status {
        if (removed.contains(row.id)) return {};
        if (!TRY(library.current(row))) return {};
        TRY(check_active(stop));
        if (!extraction) return library.extraction_failed(row);
        // Reads the take once more while the lock is held, as the last check before the frames are
        // published. Frames of a take that changed during the extraction are dropped here, and the
        // call still counts as a finished step.
        auto again = TRY(source::read_source(row.id, stop));
        if (!again || again->fingerprint != row.fingerprint) return {};
        TRY(store::remove_cached_files(library.root(), row.id));
        TRY(store::private_directory(cache));
        // The job folder ".job-<generation>" becomes "<generation>" in the same parent folder. A
        // rename within one folder is a single step, so readers find all the frames under the
        // final name or none.
        const fs::path target = cache / job->generation();
        if (::rename(job->path().c_str(), target.c_str()) != 0) return fail(std::string(std::strerror(errno)));
        // From here on TRY would leave files behind: after the rename the job's destructor no
        // longer knows the folder's name. The status is therefore carried along, and the target is
        // removed by hand if the frames could not be stored.
        Status stored = check_active(stop);
        if (stored) stored = library.store_frames(row, job->generation(), extraction->frames, extraction->duration_seconds);
        if (!stored) (void)store::remove_entry(target);
        return stored;
    }));
    return true;
}

// Handles one frame: its text, its vector or both, whichever the frame still needs. Recognition
// runs outside the lock, and the results are stored together at the end.
Result<bool> VideoIndex::index_frame(const std::atomic<bool>& stop, bool vectors) {
    auto next = TRY(with_existing<std::optional<std::pair<RecordingRow, std::uint32_t>>>(
        [&](VideoLibrary& library, auto&) { return library.next_frame(vectors); }));
    if (!next) return false;
    const RecordingRow& row = next->first;
    const std::uint32_t ordinal = next->second;
    if (!TRY(current_source(row, stop))) return true;
    auto page = TRY(with_existing<std::vector<FrameRow>>([&](VideoLibrary& library, auto&) {
        // frames takes the ordinal to start after, hence the minus one: for ordinal 0 it is asked
        // for what follows -1. The value is widened to a signed type first, since 0 - 1 would wrap
        // in an unsigned one.
        return library.frames(row.id, static_cast<std::int64_t>(ordinal) - 1, vectors);
    }));
    auto frame = std::find_if(page.begin(), page.end(), [&](const FrameRow& f) { return f.ordinal == ordinal; });
    if (frame == page.end()) return failure(kFrameMissing);
    TRY(check_job(row.id, stop));
    // Not unwrapped on purpose. A frame whose file can't be used is stored with that error as its
    // text or vector result, instead of ending the whole indexing step.
    auto path = frame_path(row, *frame);
    // An empty optional means that the frame didn't need this result, and nothing is stored for
    // it. An optional holding an error means that it was needed and failed, and the error is
    // stored.
    std::optional<Result<std::string>> text;
    std::optional<screenshot_search_store::VectorOutcome> vector;
    if (frame->needs_text) {
        if (!path) text.emplace(std::unexpected(path.error()));
        else if (attachment_.text) text.emplace(attachment_.text->extract_text(*path, stop));
        else text.emplace(failure("Text recognition is unavailable."));
        // Checked before anything is stored, so that a recognition ended by the stop flag isn't
        // recorded as this frame's failure.
        TRY(check_active(stop));
    }
    if (frame->needs_vector) {
        if (!path) vector.emplace(std::unexpected(path.error()));
        else if (attachment_.embeddings) vector.emplace(attachment_.embeddings->embed_image(path->string(), stop));
        else vector.emplace(failure("Image indexing is unavailable."));
        TRY(check_active(stop));
    }
    if (!TRY(current_source(row, stop))) return true;
    TRY(with_active(stop, [&](VideoLibrary& library, auto& removed) -> Status {
        if (removed.contains(row.id)) return {};
        if (!TRY(library.current(row))) return {};
        TRY(check_active(stop));
        if (text) TRY(library.store_text(row, ordinal, *text));
        TRY(check_active(stop));
        if (vector) TRY(library.store_vector(row, ordinal, *vector));
        return {};
    }));
    return true;
}

// Gives failed work another chance, then looks at the frame files on disk. A recording that has a
// generation but an unusable frame file has its extraction reset as a whole, since one missing
// frame can't be made alone.
Status VideoIndex::retry(const std::atomic<bool>& stop) {
    TRY(clean_up_jobs(stop, [](VideoLibrary& library) { return library.retry(); }));
    const fs::path at = TRY(root());
    TRY(check_active(stop));
    return walk_recordings(stop, [&](const RecordingRow& row) -> Status {
        if (!row.generation) return {};
        for (std::int64_t after = -1;;) {
            auto page = TRY(with_existing<std::vector<FrameRow>>(
                [&](VideoLibrary& library, auto&) { return library.frames(row.id, after, false); }));
            TRY(check_active(stop));
            if (page.empty()) return {};
            for (const auto& frame : page) {
                // The first frame with a bad path settles the matter for this recording, so its
                // remaining pages are not read.
                if (frame_path(row, frame)) continue;
                return state_.with([&](auto&) -> Status {
                    auto library = TRY(VideoLibrary::open_existing(at));
                    if (!library) return {};
                    TRY(check_active(stop));
                    return library->reset_extraction(row);
                });
            }
            after = page.back().ordinal;
        }
    });
}

// The id goes into the removed set under the same lock as the removal itself, so work that takes
// the lock later finds it there before it stores anything. The id stays in the set even when the
// removal fails.
Status VideoIndex::remove_recording(std::string_view id) {
    TRY(source::validate_id(id));
    const fs::path at = TRY(root());
    return state_.with([&](std::set<std::string, std::less<>>& removed) -> Status {
        removed.emplace(id);
        // After the tombstone, so the index reads the take as removed.
        auto forget = [&](Status s) {
            if (vectors_) vectors_->refresh({std::string(id)});
            return s;
        };
        auto library = TRY(VideoLibrary::open_existing(at));
        if (library) return forget(library->remove(id, true));
        // Without an index there is no row to remove, but frame files may still lie in the cache.
        return forget(store::remove_cached_files(at, id));
    });
}

Result<VideoSearchCounts> VideoIndex::counts(bool vectors) {
    auto c = TRY(with_existing<store::IndexCounts>([&](VideoLibrary& library, auto&) { return library.counts(vectors); }));
    // The values are passed by position, so their order has to follow the declaration of
    // VideoSearchCounts.
    return VideoSearchCounts{c.recordings,     c.indexed_frames, c.total_frames,
                             c.failed_frames,  c.pending_frames, c.pending_recordings};
}

Result<bool> VideoIndex::has_deferred() {
    return with_existing<bool>([](VideoLibrary& library, auto&) { return library.has_deferred(); });
}

// ---- search ----

namespace {

struct Ranked {
    float score = 0;
    VideoSearchMatch match;
};

// row is the index row as the scan saw it. search_videos compares it with the index once more
// before the item goes into the answer.
struct Candidate {
    RecordingRow row;
    LocalVideoSearchItem item;
    float score = 0;
};

}  // namespace

// Builds the word index of one recording, from token to the frames that hold it. Tokens are
// numbered across all recordings in m. The lists lie end to end in postings, and starts says where
// each begins. If token 0 is in frames 0 and 2 and token 3 in frame 2, the pairs (0,0), (0,2),
// (3,2) give token_ids 0, 3, starts 0, 2, 3 and postings 0, 2, 2.
void VideoIndex::index_tokens(KeptFrames& kept, SearchMemory& m) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;  // (token, frame)
    // Each frame's lowered text is the title, a line break and the frame's own text, so the own
    // text starts one past the title's length. This depends on how search_videos puts the text
    // together.
    const std::size_t body = kept.title_lowered.size() + 1;
    for (std::uint32_t f = 0; f < kept.frames.size(); ++f) {
        const std::string& lowered = kept.frames[f].lowered;
        if (!utf8::is_valid(lowered)) {
            // Invalid UTF-8 isn't split into words. text_candidates adds these frames to each
            // answer, so they are scored directly.
            kept.loose.push_back(f);
            continue;
        }
        // The title's tokens are in every frame; a word of the title is checked on the title.
        for (std::string_view token : screenshot_search::words_of(std::string_view(lowered).substr(body))) {
            auto [it, fresh] = m.token_numbers.try_emplace(std::string(token), static_cast<std::uint32_t>(m.tokens.size()));
            if (fresh) m.tokens.emplace_back(token);
            pairs.emplace_back(it->second, f);
        }
    }
    // Sorting brings each token's frames together in ascending order, and unique drops the repeats
    // of a token within one frame. Both token_ids and each list in postings come out sorted, which
    // text_candidates relies on.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i == 0 || pairs[i].first != pairs[i - 1].first) {
            kept.token_ids.push_back(pairs[i].first);
            kept.starts.push_back(static_cast<std::uint32_t>(i));
        }
        kept.postings.push_back(pairs[i].second);
    }
    // The closing entry gives the last token an end, so starts[at + 1] exists for each token.
    kept.starts.push_back(static_cast<std::uint32_t>(pairs.size()));
}

// Finds the known tokens that contain each query word, so that the word "cat" also finds
// "catalog". It is called once per recording within a search, and scanned remembers how far it
// got, so later calls look just at tokens added since. Tokens are scanned in number order, which
// keeps each list in word_tokens sorted.
void VideoIndex::match_tokens(SearchMemory& m, std::string_view query, const std::vector<std::string_view>& words) {
    if (m.query != query || m.word_tokens.size() != words.size()) {
        m.query.assign(query);
        m.word_tokens.assign(words.size(), {});
        m.scanned = 0;
    }
    for (; m.scanned < m.tokens.size(); ++m.scanned)
        for (std::size_t w = 0; w < words.size(); ++w)
            if (m.tokens[m.scanned].find(words[w]) != std::string::npos)
                m.word_tokens[w].push_back(static_cast<std::uint32_t>(m.scanned));
}

// Returns the positions of frames that may hold all the query words, in ascending order. The
// caller still scores them. match_tokens must have run for the same words after this recording was
// indexed, or its newest tokens would be overlooked.
std::vector<std::uint32_t> VideoIndex::text_candidates(const KeptFrames& kept, const SearchMemory& m,
                                                       const std::vector<std::string_view>& words) {
    // No value means that no word has narrowed the choice yet; an empty list means that no frame
    // can match. The loop stops early on the second, as more words can't add frames.
    std::optional<std::vector<std::uint32_t>> held;  // none: every frame so far
    std::vector<std::uint32_t> found;
    for (std::size_t w = 0; w < words.size() && !(held && held->empty()); ++w) {
        // A word in the title is in each frame's lowered text, so it rules out none of them.
        if (kept.title_lowered.find(words[w]) != std::string::npos) continue;
        found.clear();
        const auto& mine = kept.token_ids;
        const auto& theirs = m.word_tokens[w];
        auto take = [&](std::size_t at) {
            found.insert(found.end(), kept.postings.begin() + kept.starts[at], kept.postings.begin() + kept.starts[at + 1]);
        };
        // Picks the cheaper way to find common tokens. With 3 matching tokens against 100 of this
        // recording, 48 is below 100 and each is looked up by binary search. With 10 it is 160,
        // and both sorted lists are walked side by side.
        if (theirs.size() * 16 < mine.size()) {
            for (std::uint32_t t : theirs) {
                auto it = std::lower_bound(mine.begin(), mine.end(), t);
                if (it != mine.end() && *it == t) take(static_cast<std::size_t>(it - mine.begin()));
            }
        } else {
            for (std::size_t i = 0, j = 0; i < mine.size() && j < theirs.size();) {
                if (mine[i] < theirs[j]) ++i;
                else if (theirs[j] < mine[i]) ++j;
                else take(i++), ++j;
            }
        }
        // One word can match several tokens of the same frame, and their lists are joined one
        // after another. The intersection below needs the frames sorted and without repeats.
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        if (!held) {
            held = found;
        } else {
            std::vector<std::uint32_t> both;
            std::set_intersection(held->begin(), held->end(), found.begin(), found.end(), std::back_inserter(both));
            *held = std::move(both);
        }
    }
    std::vector<std::uint32_t> out;
    // No word narrowed the choice, so the title holds them all and each frame is a candidate.
    if (!held) {
        out.resize(kept.frames.size());
        for (std::uint32_t f = 0; f < out.size(); ++f) out[f] = f;
        return out;
    }
    std::set_union(held->begin(), held->end(), kept.loose.begin(), kept.loose.end(), std::back_inserter(out));
    return out;
}

// Like with_existing, but keeps the index open in memory_ between calls along with what earlier
// searches read from it. The lock is held while work runs, so a search calls it per page and per
// recording and lets other threads in between.
template <class T, class F>
Result<T> VideoIndex::with_reader(const fs::path& at, F&& work) {
    return state_.with([&](std::set<std::string, std::less<>>& removed) -> Result<T> {
        SearchMemory& m = memory_;
        struct stat st {};
        const fs::path file = at / "search.sqlite3";
        if (::lstat(file.c_str(), &st) != 0) {
            const int err = errno;
            m = SearchMemory{};
            if (err == ENOENT || err == ENOTDIR) return T{};
            return fail(std::string(std::strerror(err)));
        }
        if (!S_ISREG(st.st_mode)) {
            m = SearchMemory{};
            return failure(store::kFileInvalid);
        }
        // Device and inode tell whether the path still names the file that is open. If the index
        // was deleted and made anew, the old reader would go on reading the deleted file, so
        // everything kept is dropped and the new file is opened.
        if (!m.reader || m.file != std::pair(st.st_dev, st.st_ino)) {
            m = SearchMemory{};
            auto opened = TRY(VideoLibrary::open_existing(at));
            if (!opened) return T{};
            m.reader.emplace(std::move(*opened));
            m.file = {st.st_dev, st.st_ino};
        }
        // Another connection committed since the frames were kept: read them again.
        const std::int64_t version = TRY(m.reader->data_version());
        // Postings refer to tokens by number, so frames, tokens, numbers and the word matches have
        // to be cleared together. The reader stays open, as the file is still the same one.
        if (version != m.data_version) {
            m.frames.clear();
            m.tokens.clear();
            m.token_numbers.clear();
            m.vector_bytes = 0;
            m.query.clear();
            m.word_tokens.clear();
            m.scanned = 0;
            m.data_version = version;
        }
        return work(*m.reader, removed, m);
    });
}

// Hands out a shared pointer copied under the lock, so the caller's index stays alive even if a
// search replaces vectors_ meanwhile.
std::shared_ptr<VectorIndex> VideoIndex::vector_index() {
    auto kept = state_.with([&](auto&) -> Result<std::shared_ptr<VectorIndex>> { return vectors_; });
    return kept ? *kept : nullptr;
}

// A search that is switched off or stopped still succeeds: it gives an empty list with the reason
// in error, and enabled tells the two cases apart.
Result<LocalVideoSearchResult> VideoIndex::unavailable(bool enabled) {
    LocalVideoSearchResult r;
    r.enabled = enabled;
    r.error = std::string(enabled ? kStopped : kSearchOff);
    return r;
}

Result<nlohmann::ordered_json> VideoIndex::search(const std::string& query, std::uint32_t limit, std::uint32_t offset) {
    return to_json(TRY(search_videos(query, limit, offset)));
}

// Scans the index recording by recording, scores frames by text and, when there is one, by query
// vector, and keeps up to 3 frames for each recording. The best offset + limit recordings are held
// in order during the scan, and those of the wanted page are checked against index and disk again
// before they are returned.
Result<LocalVideoSearchResult> VideoIndex::search_videos(const std::string& raw, std::uint32_t limit, std::uint32_t offset) {
    if (raw.size() > kMaxQueryBytes) return failure(kQueryTooLong);
    if (limit > kMaxLimit) return failure(kLimitTooLarge);
    const std::string query = screenshot_search_store::lower_case(utf8::trim_white_space(raw));
    // Lower-casing can change the number of bytes in UTF-8, so the limit is tested again on the
    // result.
    if (query.size() > kMaxQueryBytes) return failure(kQueryTooLong);
    if (query.empty()) return browse(limit, offset);

    if (!attachment_.session) return unavailable(false);
    auto session = TRY(attachment_.session());
    if (!session) return unavailable(false);
    const std::atomic<bool>& stop = **session;
    if (stop.load()) return unavailable(true);

    // Without a vector the search goes on by text alone, and notice tells the user why in the
    // result's error field. A failing model therefore doesn't cost the text matches.
    std::optional<std::vector<float>> qvec;
    std::optional<std::string> notice;
    auto model = attachment_.embeddings ? attachment_.embeddings->model_status()
                                        : Result<screenshot_embeddings::EmbeddingModelStatus>(failure(kImageSearchUnavailable));
    if (!model) {
        notice = std::string(kImageSearchUnavailable);
    } else if (model->ready && attachment_.query_vector) {
        auto v = attachment_.query_vector(query, stop);
        if (v) qvec = std::move(*v);
        else notice = std::string(kImageSearchFailed);
    } else {
        notice = model->error;
    }
    if (stop.load()) return unavailable(true);

    const fs::path at = TRY(root());
    // For offset 20 and limit 10 the best 30 are kept, as the page can't be cut out before the
    // scan ends. The sum is made in size_t, so that two large 32-bit values don't wrap.
    const std::size_t bound = std::size_t(offset) + limit;
    auto before = [](const Candidate& a, const Candidate& b) {
        // Ties fall to the newer recording and then to the greater id. Since ids differ, the order
        // is the same in each search, and pages of equal scores don't overlap by chance.
        if (a.score != b.score) return a.score > b.score;
        if (a.item.created_at != b.item.created_at) return a.item.created_at > b.item.created_at;
        return a.item.recording_id > b.item.recording_id;
    };
    std::vector<Candidate> candidates;
    std::uint32_t total = 0;
    FramePaths frame_paths(at);
    std::string text;
    const screenshot_search::PreparedQuery scoring = screenshot_search::prepare_query(query, qvec ? &*qvec : nullptr);
    // A word found in a valid UTF-8 text lies inside one of its tokens; other queries scan.
    const bool words_valid = utf8::is_valid(query) && !scoring.words.empty();

    // Many frames: the nearest-neighbour index proposes every frame whose cosine can reach the
    // threshold, and only those (with the text matches) are scored, from the stored vectors.
    // Until it is built, or when it cannot bound the candidates, every frame is scored.
    std::shared_ptr<VectorIndex> ann;
    std::optional<Proposals> proposals;
    if (options_.vector_index && qvec && qvec->size() == screenshot_search_store::kVectorValues) {
        TRY(with_reader<std::monostate>(at, [&](VideoLibrary&, auto&, SearchMemory& m) -> Result<std::monostate> {
            // The index belongs to one database file, so a replaced file needs a new one, and so
            // does an index that failed. ann keeps its own reference for the rest of this search.
            if (!vectors_ || vectors_->file() != m.file || vectors_->failed())
                vectors_ = std::make_shared<VectorIndex>(at, m.file, options_.vector_index_options);
            ann = vectors_;
            return std::monostate{};
        }));
        // Candidates are asked for at 0.001 below the similarity threshold, so that rounding in
        // the index doesn't lose a frame just at the limit. The score worked out later makes the
        // final decision.
        if (ann && ann->usable())
            proposals = ann->propose(*qvec, screenshot_search::kSimilarityThreshold - 1e-3f);
    }
    const bool use_index = proposals.has_value();
    std::vector<std::string> stale;
    std::set<std::string, std::less<>> proposed_seen;

    for (std::string after;;) {
        if (stop.load()) return unavailable(true);
        auto page = TRY(with_reader<std::vector<RecordingRow>>(
            at, [&](VideoLibrary& library, auto&, auto&) { return library.recordings(after); }));
        if (page.empty()) break;
        after = page.back().id;
        for (const auto& row : page) {
            auto take = sources_.read(row.id, stop);
            if (!take || !*take) {
                if (stop.load()) return unavailable(true);
                continue;
            }
            // The stored frames belong to an older form of the take. They are left out until
            // indexing has caught up.
            if ((*take)->fingerprint != row.fingerprint) continue;

            // The best frames of this recording, up to 3, checked on disk only when they enter.
            std::vector<Ranked> kept;
            auto keep = [&](double timestamp, const std::string& file_name, std::optional<float> score) {
                if (!std::isfinite(timestamp) || timestamp < 0 || !(timestamp < row.duration)) return;
                if (!score || !std::isfinite(*score)) return;
                // Times less than 0.001 s apart count as the same moment, and the frame kept first
                // stays.
                if (std::any_of(kept.begin(), kept.end(),
                                [&](const Ranked& r) { return std::abs(r.match.timestamp_seconds - timestamp) < 0.001; }))
                    return;
                // Frames come in time order: a later frame enters a full list only with a
                // higher score than its last, else it would be cut again at once.
                if (kept.size() == kMaxMatches && !(*score > kept.back().score)) return;
                // The file check costs a look at the disk, so it comes after the tests that need
                // memory alone. With scores 0.9, 0.8, 0.7 kept, a frame at 0.7 has been turned
                // away by now, while one at 0.75 is looked up and then pushes out the 0.7.
                auto path = frame_paths.of(row, file_name);
                if (!path) return;
                kept.push_back({*score, {timestamp, path_text(*path)}});
                std::stable_sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& b) {
                    if (a.score != b.score) return a.score > b.score;
                    return a.match.timestamp_seconds < b.match.timestamp_seconds;
                });
                if (kept.size() > kMaxMatches) kept.resize(kMaxMatches);
            };
            auto consider = [&](double timestamp, const std::string& file_name, std::string_view lowered,
                                std::optional<std::span<const std::uint8_t>> blob) {
                // keep tests the time again, but here the test spares the cost of scoring a frame
                // that can't be shown.
                if (!std::isfinite(timestamp) || timestamp < 0 || !(timestamp < row.duration)) return;
                keep(timestamp, file_name, screenshot_search::score_prepared(lowered, blob, scoring));
            };
            // The frames' lower-cased texts (and, for a query with a vector, their vectors) are
            // kept between searches while no other connection commits, so a search reads no
            // frame rows again; a text search then scores only the frames holding its words.
            bool paged = false;
            TRY(with_reader<std::monostate>(at, [&](VideoLibrary& library, auto&, SearchMemory& m) -> Result<std::monostate> {
                const bool want_vectors = qvec.has_value();
                // With the nearest-neighbour index in use, dot products come from it, and the
                // vectors need not be loaded into memory here.
                const bool lanes_wanted = want_vectors && !use_index;
                auto it = m.frames.find(row.id);
                // The kept frames are reused until the take, its generation or its title changes,
                // or vectors are wanted that were not loaded. vectors_refused stops a recording
                // that didn't fit the memory budget from being read again in each search just to
                // be refused again.
                if (it == m.frames.end() || it->second.fingerprint != row.fingerprint ||
                    it->second.generation != row.generation || it->second.title != row.title ||
                    (lanes_wanted && !it->second.vectors && !it->second.vectors_refused)) {
                    // The old entry is about to be replaced, so its share of the budget is given
                    // back before the new one is measured.
                    if (it != m.frames.end()) m.vector_bytes -= it->second.vector_bytes;
                    KeptFrames fresh;
                    fresh.fingerprint = row.fingerprint;
                    fresh.generation = row.generation;
                    fresh.title = row.title;
                    fresh.title_lowered = screenshot_search_store::lower_case(row.title);
                    fresh.vectors = lanes_wanted;
                    const std::string& title = fresh.title_lowered;
                    for (std::int64_t from = -1;;) {
                        if (stop.load()) return failure(kStopped);
                        auto frames = TRY(library.frames(row.id, from, lanes_wanted));
                        if (frames.empty()) break;
                        from = frames.back().ordinal;
                        for (auto& f : frames) {
                            std::string lowered = title;
                            lowered += '\n';
                            screenshot_search_store::append_lower_case(f.text, lowered);
                            KeptFrame kept_frame{f.timestamp,  std::move(f.file_name), std::move(lowered), false, 0.0f,
                                                 f.ordinal, f.has_vector};
                            fresh.stored += f.has_vector ? 1 : 0;
                            const std::size_t n = fresh.frames.size();
                            constexpr std::size_t kValues = screenshot_search_store::kVectorValues;
                            // Vectors lie in blocks of eight frames, with the eight values of one
                            // index side by side so they can be multiplied together. Value v of
                            // frame n is at (n / 8) * kValues * 8 + v * 8 + n % 8; frame 10 is
                            // lane 2 of block 1. Each eighth frame adds a zero-filled block, so
                            // frames without a vector leave zeros.
                            if (lanes_wanted && n % 8 == 0) fresh.lanes.resize((n / 8 + 1) * kValues * 8, 0.0f);
                            if (f.vector && f.vector->size() == screenshot_search_store::kVectorBlobBytes) {
                                bool finite = true;
                                float squares = 0.0f;
                                // Taken after the resize above, which may move the whole array.
                                float* lane = fresh.lanes.data() + (n / 8) * kValues * 8 + n % 8;
                                for (std::size_t v = 0; v < kValues; ++v) {
                                    const std::uint8_t* b = f.vector->data() + v * 4;
                                    // The blob holds each float as four bytes, lowest first, and
                                    // this reads it the same way on any machine. The bytes 00 00
                                    // 80 3F become 0x3F800000, which is 1.0.
                                    const float a = std::bit_cast<float>(std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 |
                                                                         std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24);
                                    finite = finite && std::isfinite(a);
                                    squares += a * a;
                                    lane[v * 8] = a;
                                }
                                // A vector with an infinite or NaN value stays in its lane but
                                // isn't marked as present, so its dot product is left unused and
                                // the frame scores by text alone.
                                if (finite) {
                                    kept_frame.vector = true;
                                    kept_frame.squares = squares;
                                }
                                fresh.vector_bytes += f.vector->size();
                            }
                            fresh.frames.push_back(std::move(kept_frame));
                        }
                    }
                    // Over the budget, the texts stay and the vectors go. The search then reads
                    // this recording's vectors from the database page by page.
                    if (fresh.vectors && m.vector_bytes + fresh.vector_bytes > kVectorBudget) {
                        // Swapping with an empty vector gives the memory back at once; clear would
                        // keep the capacity.
                        std::vector<float>().swap(fresh.lanes);
                        for (auto& f : fresh.frames) f.vector = false;
                        fresh.vectors = false;
                        fresh.vectors_refused = true;
                        fresh.vector_bytes = 0;
                    }
                    m.vector_bytes += fresh.vector_bytes;
                    // Done before the frames are moved into the map, and after the title and all
                    // texts are in place, since the tokens are cut from them.
                    index_tokens(fresh, m);
                    it = m.frames.insert_or_assign(row.id, std::move(fresh)).first;
                }
                const KeptFrames& k = it->second;
                // A built index that is not used yet still learns of new vectors, so it
                // becomes usable once the takes have enough.
                if (!use_index && ann && ann->ready() && !ann->covers(row, k.stored)) stale.push_back(row.id);
                if (use_index) {
                    auto mine = proposals->find(row.id);
                    // Noted even when the index turns out not to cover the recording. What is
                    // missing from this set after the scan is taken for a recording that is no
                    // longer listed.
                    if (mine != proposals->end()) proposed_seen.insert(row.id);
                    if (!ann->covers(row, k.stored)) {
                        // Changed since the index read it: scored the exact way, and read again.
                        stale.push_back(row.id);
                    } else {
                        static const std::vector<std::uint32_t> none;
                        const std::vector<std::uint32_t>& near = mine != proposals->end() ? mine->second : none;
                        std::vector<std::uint32_t> picks;
                        // The frames to score are the union of the text matches and the index's
                        // proposals. If the query has no usable words, each frame has to be looked
                        // at for its text.
                        if (words_valid) {
                            match_tokens(m, query, scoring.words);
                            picks = text_candidates(k, m, scoring.words);
                        } else {
                            picks.resize(k.frames.size());
                            for (std::uint32_t n = 0; n < picks.size(); ++n) picks[n] = n;
                        }
                        // The index speaks of ordinals, while picks holds positions in k.frames.
                        // An ordinal that isn't found there is passed over.
                        for (std::uint32_t ordinal : near) {
                            auto at_frame = std::lower_bound(k.frames.begin(), k.frames.end(), ordinal,
                                                             [](const KeptFrame& f, std::uint32_t o) { return f.ordinal < o; });
                            if (at_frame != k.frames.end() && at_frame->ordinal == ordinal)
                                picks.push_back(static_cast<std::uint32_t>(at_frame - k.frames.begin()));
                        }
                        // A frame can be both a text match and a proposal. Without this it would
                        // be scored twice.
                        std::sort(picks.begin(), picks.end());
                        picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
                        // In time order, as keep() expects.
                        for (std::uint32_t n : picks) {
                            const KeptFrame& f = k.frames[n];
                            if (!std::isfinite(f.timestamp) || f.timestamp < 0 || !(f.timestamp < row.duration)) continue;
                            // A frame the index did not propose scores only through its text.
                            if (!std::binary_search(near.begin(), near.end(), f.ordinal) &&
                                !screenshot_search::score_with_sums(f.lowered, std::nullopt, scoring))
                                continue;
                            // A stored vector left out of the index cannot score (not finite, or zero).
                            std::optional<std::pair<float, float>> sums;
                            if (f.stored) sums = ann->sums(row, f.ordinal, *qvec);
                            keep(f.timestamp, f.file_name, screenshot_search::score_with_sums(f.lowered, sums, scoring));
                        }
                        return std::monostate{};
                    }
                }
                if (want_vectors) {
                    // The vectors are not in memory, either because they went over the budget or
                    // because the index was to be used but doesn't cover this recording. paged
                    // sends both cases to the loop after this call, which lets go of the lock
                    // between pages.
                    if (!k.vectors) {
                        paged = true;
                        return std::monostate{};
                    }
                    constexpr std::size_t kValues = screenshot_search_store::kVectorValues;
                    const bool usable = qvec->size() == kValues;
                    for (std::size_t block = 0; block * 8 < k.frames.size(); ++block) {
                        // Each frame's dot product still adds its products in index order.
                        float dot[8] = {};
                        if (usable) {
                            const float* lane = k.lanes.data() + block * kValues * 8;
                            const float* q = qvec->data();
                            // Goes through the values once and adds to eight sums side by side,
                            // one for each frame of the block.
                            for (std::size_t v = 0; v < kValues; ++v, lane += 8)
                                for (std::size_t r = 0; r < 8; ++r) dot[r] += lane[r] * q[v];
                        }
                        // The last block may be partly filled: with 10 frames, block 1 has real
                        // frames in lanes 0 and 1, and the second condition ends the loop there.
                        for (std::size_t r = 0; r < 8 && block * 8 + r < k.frames.size(); ++r) {
                            const KeptFrame& f = k.frames[block * 8 + r];
                            std::optional<std::pair<float, float>> sums;
                            if (usable && f.vector) sums.emplace(dot[r], f.squares);
                            keep(f.timestamp, f.file_name, screenshot_search::score_with_sums(f.lowered, sums, scoring));
                        }
                    }
                    return std::monostate{};
                }
                // The tokens can't narrow down such a query, so each frame's text is scored.
                if (!words_valid) {
                    for (const auto& f : k.frames) consider(f.timestamp, f.file_name, f.lowered, std::nullopt);
                    return std::monostate{};
                }
                match_tokens(m, query, scoring.words);
                for (std::uint32_t n : text_candidates(k, m, scoring.words)) {
                    const KeptFrame& f = k.frames[n];
                    consider(f.timestamp, f.file_name, f.lowered, std::nullopt);
                }
                return std::monostate{};
            }));
            if (stop.load()) return failure(kStopped);
            if (paged) {
                // Past the memory budget: this recording's vectors are read page by page.
                const std::string title = screenshot_search_store::lower_case(row.title);
                for (std::int64_t from = -1;;) {
                    if (stop.load()) return failure(kStopped);
                    auto frames = TRY(with_reader<std::vector<FrameRow>>(
                        at, [&](VideoLibrary& library, auto&, auto&) { return library.frames(row.id, from, true); }));
                    if (stop.load()) return failure(kStopped);
                    if (frames.empty()) break;
                    from = frames.back().ordinal;
                    for (const auto& frame : frames) {
                        // Built in the same form as the kept texts, with title, line break and
                        // frame text, so a recording scores alike whether its vectors fit in
                        // memory or not. text is reused so that its memory serves the next frame
                        // too.
                        text.assign(title);
                        text += '\n';
                        screenshot_search_store::append_lower_case(frame.text, text);
                        std::optional<std::span<const std::uint8_t>> blob;
                        if (frame.vector) blob = std::span<const std::uint8_t>(*frame.vector);
                        consider(frame.timestamp, frame.file_name, text, blob);
                    }
                }
            }
            if (kept.empty()) continue;
            // Counts the matching recordings beyond the wanted page as well, and stops at the
            // largest 32-bit value instead of wrapping to 0.
            if (total < UINT32_MAX) ++total;
            // With limit and offset both 0 the caller gets just the total, so no item is built.
            if (bound == 0) continue;
            Candidate c;
            c.row = row;
            c.item.recording_id = row.id;
            c.item.title = (*take)->title;
            c.item.created_at = (*take)->created_at;
            c.item.duration_seconds = row.generation ? row.duration : (*take)->duration;
            // kept is sorted, so its first frame is the best one and stands for the recording. The
            // path is copied here, before the next line moves the matches out.
            c.item.thumbnail_path = kept.front().match.thumbnail_path;
            for (auto& r : kept) c.item.matches.push_back(std::move(r.match));
            c.score = kept.front().score;
            insert_bounded(candidates, std::move(c), bound, before);
        }
    }
    if (ann) {
        // Proposed frames of takes no longer listed: removed, so their vectors go too.
        if (proposals)
            for (const auto& [id, ordinals] : *proposals)
                if (!proposed_seen.contains(id)) stale.push_back(id);
        // Asked for after the scan, with the recordings found to be out of date on the way. This
        // search has already scored them without the index.
        ann->refresh(stale);
    }
    if (!require_active(stop)) return unavailable(true);

    LocalVideoSearchResult result;
    for (std::size_t i = offset; i < candidates.size() && result.videos.size() < limit; ++i) {
        Candidate& c = candidates[i];
        // The scan took a while, and a recording may have been removed or indexed anew since it
        // was scored. Row and take are compared once more, and a candidate that no longer matches
        // is left out, while total keeps the number found by the scan.
        const bool live = TRY(with_reader<bool>(at, [&](VideoLibrary& library, auto& removed, auto&) -> Result<bool> {
            if (removed.contains(c.row.id)) return false;
            return library.current(c.row);
        }));
        if (!live) continue;
        auto again = sources_.read(c.row.id, stop);
        if (!again || !*again || (*again)->fingerprint != c.row.fingerprint) continue;
        result.videos.push_back(std::move(c.item));
    }
    // The session may have ended during the final checks; its results are then withheld.
    if (!require_active(stop)) return unavailable(true);
    result.enabled = TRY(attachment_.session()).has_value();
    result.total = total;
    result.error = notice;
    return result;
}

// Lists the takes in the recordings folder, newest first. It needs no session and no index: a take
// that isn't indexed yet appears with its own title, duration and thumbnail, and index data is
// used where it fits.
Result<LocalVideoSearchResult> VideoIndex::browse(std::uint32_t limit, std::uint32_t offset) {
    LocalVideoSearchResult result;
    const fs::path takes = TRY(options_.data_folder()) / recording_storage::kRecordingsFolder;
    const fs::path at = TRY(root());
    if (TRY(store::entry_exists(takes))) {
        TRY(source::real_directory(takes));
        auto state_of = [&](const std::string& id) {
            return with_reader<RecordingState>(at, [&](VideoLibrary& library, auto& removed, auto&) -> Result<RecordingState> {
                if (removed.contains(id) || TRY(library.deleted(id))) return RecordingState{true, std::nullopt};
                return RecordingState{false, TRY(library.recording(id))};
            });
        };
        // Asked apart from state_of, because with_reader returns a default state without running
        // its work when there is no index file. A removal known only in memory would be missed
        // then.
        auto removed_now = [&](const std::string& id) {
            return state_.with([&](std::set<std::string, std::less<>>& removed) { return removed.contains(id); });
        };
        const std::size_t bound = std::size_t(offset) + limit;
        struct Listed {
            LocalVideoSearchItem item;
            std::string fingerprint;
        };
        auto before = [](const Listed& a, const Listed& b) {
            if (a.item.created_at != b.item.created_at) return a.item.created_at > b.item.created_at;
            return a.item.recording_id > b.item.recording_id;
        };
        std::vector<Listed> listed;
        for (const auto& id : TRY(take_names(takes))) {
            RecordingState state = TRY(state_of(id));
            if (!state.deleted && TRY(removed_now(id))) state.deleted = true;
            if (state.deleted) continue;
            auto take = sources_.read(id, never_stopped());
            if (!take || !*take) continue;
            if (result.total < UINT32_MAX) ++result.total;
            if (bound == 0) continue;
            const Source& s = **take;
            Listed l;
            l.fingerprint = s.fingerprint;
            l.item.recording_id = id;
            l.item.title = s.title;
            l.item.created_at = s.created_at;
            // The row's duration and frames are used just when they were made from the take as it
            // is now. Otherwise the values of the take itself are shown.
            const bool matching = state.row && state.row->fingerprint == s.fingerprint;
            l.item.duration_seconds = matching && state.row->generation ? state.row->duration : s.duration;
            if (matching) {
                // Not unwrapped: if the frames can't be read or the first one's file is unusable,
                // the take is still listed, with the thumbnail it brought along.
                auto first = with_reader<std::vector<FrameRow>>(
                    at, [&](VideoLibrary& library, auto&, auto&) { return library.frames(id, -1, false); });
                if (first && !first->empty())
                    if (auto path = frame_path(*state.row, first->front())) l.item.thumbnail_path = path_text(*path);
            }
            if (!l.item.thumbnail_path) l.item.thumbnail_path = s.thumbnail;
            insert_bounded(listed, std::move(l), bound, before);
        }
        // The same second look as in search_videos: takes removed or changed while the list was
        // being built are left out.
        for (std::size_t i = offset; i < listed.size() && result.videos.size() < limit; ++i) {
            const std::string& id = listed[i].item.recording_id;
            RecordingState state = TRY(state_of(id));
            if (state.deleted || TRY(removed_now(id))) continue;
            auto again = sources_.read(id, never_stopped());
            if (!again || !*again || (*again)->fingerprint != listed[i].fingerprint) continue;
            result.videos.push_back(std::move(listed[i].item));
        }
    }
    result.enabled = attachment_.session ? TRY(attachment_.session()).has_value() : false;
    return result;
}

}  // namespace quillo::desktop::video_search
