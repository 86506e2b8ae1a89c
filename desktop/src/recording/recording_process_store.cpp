/*
 * Keeps the state of a recording consistent and turns it into what the pages see. A recording
 * passes from a reservation to the active slot and then to a short list of ended snapshots, and
 * the queries look through these three. Status changes go through one ranked rule, so a late or
 * repeated report cannot move a snapshot back. The status query hands out copies. Functions that
 * take a RecordingProcessState do no locking themselves, so they belong inside the store's with().
 */
#include "recording/recording_process_store.h"

#include <array>

namespace quillo::desktop::recording_process {

namespace {
using S = RecordingLifecycleStatus;
// Indexed by the enum's value, like the two tables below, so all three must keep the order of
// RecordingLifecycleStatus. A status added in the middle of the enum needs an entry at the same
// place in each.
constexpr std::array<std::string_view, 11> kWords = {"starting",  "recording",     "paused",     "finishing",
                                                     "stopped",   "uploading",     "uploadpending", "processing",
                                                     "finalized", "failed",        "canceled"};
// Event kinds differ from the status words only in upload pending.
constexpr std::array<std::string_view, 11> kKinds = {"starting",  "recording",     "paused",     "finishing",
                                                     "stopped",   "uploading",     "uploadPending", "processing",
                                                     "finalized", "failed",        "canceled"};
// Enum order except for one swap: uploadpending (value 6) ranks 7 and processing (value 7) ranks
// 6. So a processing recording can still move to uploadpending, while a processing report that
// comes after uploadpending is dropped by apply_lifecycle_status.
constexpr std::array<int, 11> kRanks = {0, 1, 2, 3, 4, 5, 7, 6, 8, 9, 10};

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string_view status_word(S status) { return kWords[static_cast<std::size_t>(status)]; }
int status_rank(S status) { return kRanks[static_cast<std::size_t>(status)]; }

std::string_view stream_word(RecordingLogStream stream) { return stream == RecordingLogStream::out ? "stdout" : "stderr"; }

// Adds before trimming, so a full buffer holds 201 lines for a moment, under the lock, before the
// oldest goes.
void CappedLogLines::push(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kCap) lines_.pop_front();
}

// Copies under the lock, so the caller can walk the result while new lines are being pushed.
std::vector<std::string> CappedLogLines::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

std::shared_ptr<CappedLogLines> new_shared_capped_log_lines() { return std::make_shared<CappedLogLines>(); }

nlohmann::ordered_json to_json(const RecordingStatusSnapshot& s) {
    nlohmann::ordered_json o;
    o["clientRequestId"] = opt(s.client_request_id);
    o["recordingId"] = s.recording_id;
    o["pid"] = opt(s.pid);
    o["status"] = status_word(s.status);
    o["recordingPageUrl"] = s.recording_page_url;
    o["exitCode"] = opt(s.exit_code);
    o["error"] = opt(s.error);
    o["stdoutTail"] = s.stdout_tail;
    o["stderrTail"] = s.stderr_tail;
    o["startedAtUnixMs"] = s.started_at_unix_ms;
    o["finishedAtUnixMs"] = opt(s.finished_at_unix_ms);
    o["stopRequested"] = s.stop_requested;
    o["captureElapsedMs"] = s.capture_elapsed_ms;
    o["captureStartedAtUnixMs"] = opt(s.capture_started_at_unix_ms);
    o["camera"] = s.camera;
    o["cameraDeviceId"] = opt(s.camera_device_id);
    o["zoomMode"] = s.zoom_mode;
    return o;
}

// Does nothing when no stretch is open, so closing twice counts the time once. A stretch opened at
// 1000 and closed at 4500 adds 3500. When the clock has gone back nothing is added, as the
// unsigned difference would wrap to a huge number, but the stretch still ends.
void close_capture_interval(RecordingStatusSnapshot& s, std::uint64_t now_ms) {
    if (!s.capture_started_at_unix_ms) return;
    if (now_ms > *s.capture_started_at_unix_ms) s.capture_elapsed_ms += now_ms - *s.capture_started_at_unix_ms;
    s.capture_started_at_unix_ms.reset();
}

std::uint64_t snapshot_now_ms(const RecordingStatusSnapshot& s, const Clock& clock) {
    const std::int64_t ms = clock.unix_ms_now();
    return ms < 0 ? s.started_at_unix_ms : static_cast<std::uint64_t>(ms);
}

// Both checks come before any change, so a refused report leaves the snapshot untouched. Uploading
// (5) refuses a late finishing (3) but accepts failed, and from failed (9) only canceled (10) goes
// through.
bool apply_lifecycle_status(RecordingStatusSnapshot& s, S status, std::uint64_t now_ms) {
    if (s.status == status || s.status == S::canceled) return false;
    if (status != S::failed && status_rank(status) < status_rank(s.status)) return false;
    // Must come before the new start time is set below, or the stretch still open would be lost.
    close_capture_interval(s, now_ms);
    s.status = status;
    if (status == S::recording) s.capture_started_at_unix_ms = now_ms;
    if (status == S::finishing || status == S::stopped || status == S::canceled) s.stop_requested = true;
    return true;
}

RecordingStatus recording_status_for_lifecycle(std::string_view recording_id, S status) {
    return RecordingStatus{status, std::string(recording_id), std::nullopt, {}};
}

RecordingStatus recording_status_for_snapshot(const RecordingStatusSnapshot& s) {
    RecordingStatus r = recording_status_for_lifecycle(s.recording_id, s.status);
    if (s.status == S::failed) r.error = s.error;
    return r;
}

RecordingStatus page_url_status(std::string_view recording_id, std::string_view url) {
    return RecordingStatus{std::nullopt, std::string(recording_id), std::nullopt, std::string(url)};
}

nlohmann::ordered_json to_json(const RecordingStatus& r) {
    if (!r.status) return page_url_event(r.recording_id, r.url);
    return status_event(*r.status, r.recording_id, r.error);
}

nlohmann::ordered_json status_event(S status, std::string_view recording_id, const std::optional<std::string>& error) {
    nlohmann::ordered_json o;
    o["kind"] = kKinds[static_cast<std::size_t>(status)];
    o["recording_id"] = recording_id;
    // A failed status carries the error key even without a text, as null; for other statuses an
    // error passed in is dropped.
    if (status == S::failed) o["error"] = opt(error);
    return o;
}

nlohmann::ordered_json page_url_event(std::string_view recording_id, std::string_view url) {
    nlohmann::ordered_json o;
    o["kind"] = "pageUrl";
    o["recording_id"] = recording_id;
    o["url"] = url;
    return o;
}

nlohmann::ordered_json log_event(RecordingLogStream stream, std::string_view line) {
    nlohmann::ordered_json o;
    o["stream"] = stream_word(stream);
    o["line"] = line;
    return o;
}

namespace {
// Up to finishing the capture still has the screen (and the camera bubble).
bool capturing(S s) { return s == S::starting || s == S::recording || s == S::paused || s == S::finishing; }
}  // namespace

// The caller holds the state's lock. Erasing first and appending after makes a repeated id the
// newest entry instead of a duplicate; a ninth id pushes out the oldest.
void remember_terminal_snapshot_locked(RecordingProcessState& state, RecordingStatusSnapshot snapshot) {
    std::erase_if(state.ended, [&](const RecordingStatusSnapshot& e) { return e.recording_id == snapshot.recording_id; });
    state.ended.push_back(std::move(snapshot));
    while (state.ended.size() > kEndedKept) state.ended.pop_front();
}

// Walks from the back, so when one client request id was used for several recordings the latest
// wins. The pointer leads into state.ended: copy the snapshot before the lock is released.
const RecordingStatusSnapshot* find_terminal_snapshot(const RecordingProcessState& state, std::string_view id) {
    for (auto it = state.ended.rbegin(); it != state.ended.rend(); ++it) {
        if (it->recording_id == id || (it->client_request_id && *it->client_request_id == id)) return &*it;
    }
    return nullptr;
}

// Taking an id's old entry out and adding it again renews its 60 seconds. A cancel already stored
// turns a later stop into a cancel.
void record_early_control(RecordingProcessState& state, std::string id, ProcessControl control,
                          std::chrono::steady_clock::time_point now) {
    auto& m = state.early_controls;
    std::erase_if(m, [&](const auto& e) { return now - e.second.recorded_at >= kEarlyControlLife; });
    if (auto it = m.find(id); it != m.end()) {
        if (it->second.control == ProcessControl::cancel) control = ProcessControl::cancel;
        m.erase(it);
    }
    // Runs after the id's own entry is out, so repeating a known id at the limit evicts no other.
    // With 16 other entries one goes, and the insert brings the count back to 16.
    while (m.size() >= kEarlyControlsKept) {
        auto oldest = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
            return a.second.recorded_at < b.second.recorded_at;
        });
        m.erase(oldest);
    }
    m.emplace(std::move(id), EarlyRequestedControl{control, now});
}

// A reservation counts even before the program exists. An active recording past finishing, for
// example while uploading, no longer does.
bool RecordingProcessStore::recording_capture_is_active() const {
    auto r = state_.with([](const RecordingProcessState& s) {
        return s.reservation.has_value() || (s.active && capturing(s.active->snapshot.status));
    });
    // An unreadable state counts as busy: nothing may take the screen from a recording.
    return !r || *r;
}

// Unlike the two above, an unreadable state answers no: it only decides whether the overlay comes
// back after a screenshot.
bool RecordingProcessStore::active_recording_is_recording_or_paused() const {
    auto r = state_.with([](const RecordingProcessState& s) {
        return s.active && (s.active->snapshot.status == S::recording || s.active->snapshot.status == S::paused);
    });
    return r && *r;
}

// A reservation without a camera does not settle the question; the active recording is still
// asked.
bool RecordingProcessStore::recording_capture_owns_camera() const {
    auto r = state_.with([](const RecordingProcessState& s) {
        if (s.reservation && s.reservation->snapshot.camera) return true;
        return s.active && capturing(s.active->snapshot.status) && s.active->snapshot.camera;
    });
    return !r || *r;
}

Result<std::optional<RecordingStatusSnapshot>> get_recording_status(const RecordingProcessStore& store,
                                                                    const std::optional<std::string>& id) {
    return store.state().with([&](const RecordingProcessState& s) -> std::optional<RecordingStatusSnapshot> {
        auto matches = [&](const RecordingStatusSnapshot& snap) {
            return !id || snap.recording_id == *id || (snap.client_request_id && *snap.client_request_id == *id);
        };
        if (s.active && matches(s.active->snapshot)) {
            RecordingStatusSnapshot snap = s.active->snapshot;
            // The live buffers replace the tails in the copy. This takes a buffer's lock inside
            // the state's lock, so code holding a buffer's lock must not ask for the state.
            if (s.active->stdout_tail) snap.stdout_tail = s.active->stdout_tail->lines();
            if (s.active->stderr_tail) snap.stderr_tail = s.active->stderr_tail->lines();
            return snap;
        }
        if (s.reservation && matches(s.reservation->snapshot)) {
            RecordingStatusSnapshot snap = s.reservation->snapshot;
            // The control is applied to the copy only. The reservation keeps its own status until
            // install_active_recording applies the control to the active recording.
            if (s.reservation->early != EarlyControl::none)
                apply_lifecycle_status(snap, s.reservation->early == EarlyControl::stop ? S::finishing : S::canceled,
                                       snapshot_now_ms(snap, system_clock()));
            return snap;
        }
        if (!id) {
            if (s.ended.empty()) return std::nullopt;
            return s.ended.back();
        }
        if (const auto* e = find_terminal_snapshot(s, *id)) return *e;
        return std::nullopt;
    });
}

// None means the state could not be read, an empty list that no folder is reserved. Callers need
// to keep the two apart.
std::optional<std::vector<std::filesystem::path>> reserved_take_dirs(const RecordingProcessStore& store) {
    auto r = store.state().with([](const RecordingProcessState& s) {
        std::vector<std::filesystem::path> dirs;
        if (s.active) dirs.push_back(s.active->take_dir);
        if (s.reservation) dirs.push_back(s.reservation->take_dir);
        return dirs;
    });
    if (!r) return std::nullopt;
    return *r;
}

}  // namespace quillo::desktop::recording_process
