#include "recording/recording_process_store.h"

#include <array>

namespace quillo::desktop::recording_process {

namespace {
using S = RecordingLifecycleStatus;
constexpr std::array<std::string_view, 11> kWords = {"starting",  "recording",     "paused",     "finishing",
                                                     "stopped",   "uploading",     "uploadpending", "processing",
                                                     "finalized", "failed",        "canceled"};
// Event kinds differ from the status words only in upload pending.
constexpr std::array<std::string_view, 11> kKinds = {"starting",  "recording",     "paused",     "finishing",
                                                     "stopped",   "uploading",     "uploadPending", "processing",
                                                     "finalized", "failed",        "canceled"};
constexpr std::array<int, 11> kRanks = {0, 1, 2, 3, 4, 5, 7, 6, 8, 9, 10};

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string_view status_word(S status) { return kWords[static_cast<std::size_t>(status)]; }
std::optional<S> status_from_word(std::string_view word) {
    for (std::size_t i = 0; i < kWords.size(); ++i) {
        if (kWords[i] == word) return static_cast<S>(i);
    }
    return std::nullopt;
}
int status_rank(S status) { return kRanks[static_cast<std::size_t>(status)]; }
bool is_final(S status) { return status == S::finalized || status == S::failed || status == S::canceled; }

std::string_view stream_word(RecordingLogStream stream) { return stream == RecordingLogStream::out ? "stdout" : "stderr"; }

void CappedLogLines::push(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    while (lines_.size() > kCap) lines_.pop_front();
}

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

void apply_lifecycle_status(RecordingStatusSnapshot& s, S status, std::uint64_t now_ms) {
    if (s.status == S::canceled) return;
    if (status != S::failed && status_rank(status) <= status_rank(s.status)) return;
    if (s.capture_started_at_unix_ms) {
        if (now_ms > *s.capture_started_at_unix_ms) s.capture_elapsed_ms += now_ms - *s.capture_started_at_unix_ms;
        s.capture_started_at_unix_ms.reset();
    }
    s.status = status;
    if (status == S::recording) s.capture_started_at_unix_ms = now_ms;
    if (status == S::finishing || status == S::stopped || status == S::canceled) s.stop_requested = true;
}

nlohmann::ordered_json status_event(S status, std::string_view recording_id, const std::optional<std::string>& error) {
    nlohmann::ordered_json o;
    o["kind"] = kKinds[static_cast<std::size_t>(status)];
    o["recording_id"] = recording_id;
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

bool RecordingProcessStore::recording_capture_is_active() const {
    auto r = state_.with([](const RecordingProcessState& s) {
        return s.reservation.has_value() || (s.active && !is_final(s.active->snapshot.status));
    });
    return r && *r;
}

bool RecordingProcessStore::recording_capture_owns_camera() const {
    auto r = state_.with([](const RecordingProcessState& s) {
        return (s.reservation && s.reservation->snapshot.camera) ||
               (s.active && !is_final(s.active->snapshot.status) && s.active->snapshot.camera);
    });
    return r && *r;
}

Result<std::optional<RecordingStatusSnapshot>> get_recording_status(const RecordingProcessStore& store,
                                                                    const std::optional<std::string>& id) {
    return store.state().with([&](const RecordingProcessState& s) -> std::optional<RecordingStatusSnapshot> {
        auto matches = [&](const RecordingStatusSnapshot& snap) {
            return !id || snap.recording_id == *id || (snap.client_request_id && *snap.client_request_id == *id);
        };
        if (s.active && matches(s.active->snapshot)) {
            RecordingStatusSnapshot snap = s.active->snapshot;
            if (s.active->stdout_tail) snap.stdout_tail = s.active->stdout_tail->lines();
            if (s.active->stderr_tail) snap.stderr_tail = s.active->stderr_tail->lines();
            return snap;
        }
        for (auto it = s.ended.rbegin(); it != s.ended.rend(); ++it) {
            if (matches(*it)) return *it;
        }
        return std::nullopt;
    });
}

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
