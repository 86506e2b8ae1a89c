/*
 * Keeps the shared state of the picker window consistent while shows, hides and selection finishes
 * overlap. A show stores its session with set_session, then begin_show turns that session into a
 * new generation, and later steps present that number to learn whether they are still current.
 * Transitions and finishes are counted in the selection part and released by guards when these are
 * dropped. Operations that touch several parts nest their locks, so what they check cannot change
 * before they act on it. The JSON functions at the top translate overrides and sessions for the
 * page.
 */
#include "windows/capture_picker_state.h"

namespace quillo::desktop::capture_picker {

namespace {

// Writes an absent flag as null instead of leaving it out or writing false, so the reader can
// still tell "not set" from "off".
nlohmann::ordered_json optional_json(const std::optional<bool>& b) {
    return b ? nlohmann::ordered_json(*b) : nlohmann::ordered_json(nullptr);
}

template <class T>
nlohmann::ordered_json optional_number(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// Each TRY returns at the first field that fails to decode, so a caller gets either a complete set
// of overrides or an error, never a half-filled one.
Result<ScreenshotActionOverrides> read_screenshot_action_overrides(const json::Value& v) {
    auto r = TRY(v.record("struct ScreenshotActionOverrides", {"copyImage", "saveOffline", "upload", "extractText"}));
    ScreenshotActionOverrides a;
    a.copy_image = TRY(r.optional<bool>("copyImage"));
    a.save_offline = TRY(r.optional<bool>("saveOffline"));
    a.upload = TRY(r.optional<bool>("upload"));
    a.extract_text = TRY(r.optional<bool>("extractText"));
    return a;
}

nlohmann::ordered_json action_overrides_json(const ScreenshotActionOverrides& a) {
    nlohmann::ordered_json j;
    j["copyImage"] = optional_json(a.copy_image);
    j["saveOffline"] = optional_json(a.save_offline);
    j["upload"] = optional_json(a.upload);
    j["extractText"] = optional_json(a.extract_text);
    return j;
}

nlohmann::ordered_json session_json(const CapturePickerSession& s) {
    nlohmann::ordered_json j;
    j["sessionId"] = s.session_id;
    j["purpose"] = s.purpose == CapturePurpose::recording ? "recording" : "screenshot";
    j["initialMode"] = s.initial_mode == CapturePickerInitialMode::region ? "region" : "window";
    j["showControls"] = s.show_controls;
    j["recordingFlowId"] = optional_number(s.recording_flow_id);
    j["screenshotRegionFlowId"] = optional_number(s.screenshot_region_flow_id);
    j["screenshotActionOverrides"] = s.screenshot_action_overrides
                                         ? action_overrides_json(*s.screenshot_action_overrides)
                                         : nlohmann::ordered_json(nullptr);
    j["hideObstructingWindows"] = s.hide_obstructing_windows;
    j["scrolling"] = s.scrolling;
    return j;
}

// A moved-from guard holds a null pointer and does nothing here, so one begin_transition is
// matched by one decrement however often the guard is moved.
CapturePickerTransitionGuard::~CapturePickerTransitionGuard() {
    if (!state_) return;
    (void)state_->selection.with([](SelectionFinishState& s) {
        // The counter is unsigned; without the test, a decrement at 0 would wrap to a huge value
        // and begin_recording_selection would refuse from then on.
        if (s.transitions > 0) --s.transitions;
    });
}

RecordingSelectionGuard::~RecordingSelectionGuard() {
    if (state_) state_->end_finish_selection(id_);
}

// All three locks are held together, so code holding the lifecycle lock cannot see a new session
// beside the old region flow. Any session_id the caller filled in is overwritten: after 4 comes 5,
// and after 4294967295 comes 1.
Status CapturePickerWindowState::set_session(CapturePickerSession session,
                                             std::optional<ScreenshotRegionFlowId> region_flow) {
    return lifecycle.with([&](CapturePickerWindowLifecycleState& life) -> Status {
        return session_part.with([&](CapturePickerSession& stored) -> Status {
            return screenshot_region_flow.with([&](std::optional<ScreenshotRegionFlowId>& flow) {
                life.last_session_id = next_id(life.last_session_id);
                session.session_id = life.last_session_id;
                stored = std::move(session);
                flow = region_flow;
            });
        });
    });
}

Result<std::uint64_t> CapturePickerWindowState::begin_show() {
    return lifecycle.with([&](CapturePickerWindowLifecycleState& life) -> Result<std::uint64_t> {
        // Read before anything is changed, so a failure leaves the generation, visibility and main
        // window record as they were.
        const CapturePickerSession s = TRY(session());
        return main_window.with([&](MainWindowRestoreState& main) -> std::uint64_t {
            // Raising the number makes earlier shows stale: if show 7 is still running and this
            // makes 8, show_is_current(7) turns false.
            life.generation += 1;
            life.visibility = PickerVisibility::showing;
            if (s.purpose == CapturePurpose::screenshot) {
                main.kind = MainWindowRestoreKind::nothing;
            } else if (main.kind != MainWindowRestoreKind::nothing) {
                // The debt of an earlier show moves to this one.
                main.generation = life.generation;
                // A restore requested for the earlier show must not carry over, or the main window
                // could come back while this picker is up.
                main.restore_requested = false;
            }
            // The number belonged to the earlier show; it stays empty until this one supplies its
            // own.
            life.window_number.reset();
            return life.generation;
        });
    });
}

// The generation alone is not enough: a show that was already committed or hidden can keep its
// number, but its visibility is no longer showing.
Result<bool> CapturePickerWindowState::show_is_current(std::uint64_t generation) const {
    return lifecycle.with([&](const CapturePickerWindowLifecycleState& life) {
        return life.generation == generation && life.visibility == PickerVisibility::showing;
    });
}

Result<CapturePickerTransitionGuard> CapturePickerWindowState::begin_transition() {
    TRY(selection.with([](SelectionFinishState& s) -> Status {
        // Only a recording finish blocks a transition. A finish begun through
        // try_begin_finish_selection sets finishing but not this flag, so shows and hides may
        // still start during it.
        if (s.recording_finishing) return fail(std::string(kRecordingSelectionFinishing));
        s.transitions += 1;
        return {};
    }));
    // shared_from_this needs the state to be owned by a shared_ptr and throws otherwise. The guard
    // keeps the state alive until the count is given back.
    return CapturePickerTransitionGuard(shared_from_this());
}

// Claims the single finish slot. With last_finish_id at 3 the first caller gets 4, and further
// callers get empty until end_finish_selection(4). Unavailable state also gives empty, so callers
// treat it like a busy slot.
std::optional<std::uint64_t> CapturePickerWindowState::try_begin_finish_selection() {
    auto r = selection.with([](SelectionFinishState& s) -> std::optional<std::uint64_t> {
        if (s.finishing) return std::nullopt;
        s.last_finish_id = next_id(s.last_finish_id);
        s.finishing = s.last_finish_id;
        return s.finishing;
    });
    return r ? *r : std::nullopt;
}

void CapturePickerWindowState::end_finish_selection(std::uint64_t id) {
    (void)selection.with([&](SelectionFinishState& s) {
        // A late end from an older finish must not free the slot of a newer one: ending 4 while 5
        // is finishing changes nothing.
        if (s.finishing != id) return;
        s.finishing.reset();
        s.recording_finishing = false;
    });
}

Result<RecordingSelectionGuard> CapturePickerWindowState::begin_recording_selection(std::uint32_t session_id) {
    const std::uint64_t id = TRY(selection.with([&](SelectionFinishState& sel) -> Result<std::uint64_t> {
        return lifecycle.with([&](CapturePickerWindowLifecycleState& life) -> Result<std::uint64_t> {
            const CapturePickerSession s = TRY(session());
            // Checked and claimed under the selection and lifecycle locks together, so no hide or
            // new show can slip in between. Any running finish, open transition, foreign session
            // id, picker not fully shown or screenshot session leads to the same refusal.
            if (sel.finishing || sel.transitions != 0 || s.session_id != session_id ||
                life.visibility != PickerVisibility::shown || s.purpose != CapturePurpose::recording) {
                return fail(std::string(kSelectionNoLongerActive));
            }
            sel.last_finish_id = next_id(sel.last_finish_id);
            sel.finishing = sel.last_finish_id;
            sel.recording_finishing = true;
            return sel.last_finish_id;
        });
    }));
    return RecordingSelectionGuard(shared_from_this(), id);
}

Result<std::optional<ScreenshotRegionFlowId>> CapturePickerWindowState::screenshot_region_flow_id() const {
    return screenshot_region_flow.snapshot();
}

void CapturePickerWindowState::clear_screenshot_region_flow_id_if_current(ScreenshotRegionFlowId id) {
    (void)screenshot_region_flow.with([&](std::optional<ScreenshotRegionFlowId>& flow) {
        // Compares first so that the end of an old flow does not wipe the id of a flow stored
        // since.
        if (flow == id) flow.reset();
    });
}

std::optional<RecordingPickerFlowId> CapturePickerWindowState::take_recording_picker_flow_id_if_current() {
    auto r = session_part.with([](CapturePickerSession& s) -> std::optional<RecordingPickerFlowId> {
        if (s.purpose != CapturePurpose::recording) return std::nullopt;
        // Reading and clearing in one step under the lock means only one caller receives the id; a
        // second gets empty. A screenshot session is left untouched.
        return std::exchange(s.recording_flow_id, std::nullopt);
    });
    return r ? *r : std::nullopt;
}

Result<bool> CapturePickerWindowState::commit_window_candidates_if_show_current(
    std::uint64_t generation, ScreenCaptureWindowCandidateStore& store,
    Result<std::vector<CaptureWindowCandidate>> refresh) {
    return lifecycle.with([&](CapturePickerWindowLifecycleState& life) -> Result<bool> {
        // The lifecycle lock stays held through the store's commit, so begin_show cannot make this
        // show stale halfway. False means the refresh was dropped as outdated, while an error
        // comes from the lock or the store.
        if (life.generation != generation || life.visibility != PickerVisibility::showing) return false;
        TRY(store.commit(std::move(refresh)));
        return true;
    });
}

Result<RecordingPickerFlowId> CapturePickerWindowState::next_recording_flow_id() {
    return lifecycle.with([](CapturePickerWindowLifecycleState& life) {
        // This counter is separate from the session counter, so a flow id and a session id may
        // have equal values without being related.
        life.last_recording_flow_id = next_id(life.last_recording_flow_id);
        return life.last_recording_flow_id;
    });
}

}  // namespace quillo::desktop::capture_picker
