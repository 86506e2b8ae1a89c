// The status model: which reports move a recording on, what the capture program's output lines
// report, the ended recordings kept and the early controls remembered for starts not yet made.
#include <gtest/gtest.h>

#include <algorithm>

#include "recording/recording_actor.h"
#include "recording/recording_pipe_reader.h"
#include "recording/recording_process_store.h"

namespace quillo::desktop::recording_process {
namespace {

using S = RecordingLifecycleStatus;
using namespace std::chrono_literals;

// The return value tells whether a report changed anything, so the flags matter as much as the
// final status. Later stages win: after "finalized" an "uploading" is ignored, and upload pending
// is not undone by processing. A failure still replaces "finalized" but not "canceled". After a
// pause, a report of "recording" changes nothing, because only the resume control may end a pause.
TEST(RecordingStatusModel, ReportsOnlyMoveForwardAndCanceledIsFinal) {
    struct Row {
        const char* what;
        std::vector<S> reports;
        S final;
        std::vector<bool> changed;
    } rows[] = {
        {"the upload road", {S::stopped, S::uploading, S::processing, S::finalized, S::uploading}, S::finalized,
         {true, true, true, true, false}},
        {"upload pending after processing", {S::processing, S::uploadpending}, S::uploadpending, {true, true}},
        {"processing after upload pending", {S::uploadpending, S::processing}, S::uploadpending, {true, false}},
        {"failed after canceled", {S::canceled, S::failed}, S::canceled, {true, false}},
        {"failed after finalized", {S::finalized, S::failed}, S::failed, {true, true}},
        {"the same report twice", {S::recording, S::recording, S::failed, S::failed}, S::failed,
         {true, false, true, false}},
        {"recording after paused", {S::recording, S::paused, S::recording}, S::paused, {true, true, false}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RecordingStatusSnapshot snap;
        std::vector<bool> changed;
        std::uint64_t now = 1000;
        // Each report gets a time 10 ms after the one before: 1010, 1020 and so on.
        for (S s : r.reports) changed.push_back(apply_lifecycle_status(snap, s, now += 10));
        EXPECT_EQ(snap.status, r.final);
        EXPECT_EQ(changed, r.changed);
    }
}

// The stretches are 1,000 to 11,000 and 20,000 to 25,000, so 10,000 and 5,000 ms add up to 15,000.
// The start at 500 and the pause between the stretches do not count.
TEST(RecordingStatusModel, CaptureTimeCountsTheRecordingStretchesOnly) {
    RecordingStatusSnapshot snap;
    snap.started_at_unix_ms = 500;
    apply_lifecycle_status(snap, S::recording, 1'000);
    EXPECT_EQ(snap.capture_started_at_unix_ms, 1'000u);
    // Pause and resume set their statuses themselves, around the pause writer's times.
    close_capture_interval(snap, 11'000);
    // A report cannot lead from paused back to recording, so the status and the start of the new
    // stretch are set directly, as a resume does.
    snap.status = S::paused;
    snap.capture_started_at_unix_ms = 20'000;
    snap.status = S::recording;
    // The report closes the open stretch by itself, clears its start and marks the stop as
    // requested.
    apply_lifecycle_status(snap, S::stopped, 25'000);
    EXPECT_EQ(snap.capture_elapsed_ms, 15'000u);
    EXPECT_EQ(snap.capture_started_at_unix_ms, std::nullopt);
    EXPECT_TRUE(snap.stop_requested);
    // A clock before the stretch began adds nothing.
    apply_lifecycle_status(snap, S::recording, 0);
    snap.status = S::starting;
    snap.capture_started_at_unix_ms = 30'000;
    // The clock reads 1 s before the stretch began. Subtracting unsigned times would wrap to a
    // huge number; the stretch has to count as 0 instead.
    close_capture_interval(snap, 29'000);
    EXPECT_EQ(snap.capture_elapsed_ms, 15'000u);
}

// Two kinds of line are understood: a fixed prefix with a word or an address after it, and a JSON
// object of type recording_lifecycle. Anything else, malformed or ambiguous input included, must
// give no status, since the same streams also carry ordinary log text.
TEST(RecordingStatusModel, OutputLinesAndWhatTheyReport) {
    const std::string id = "rec_reader";
    // Builds the expected status. The default id is the one handed to the reader, which applies
    // when a line names no recording; a line that does name one keeps that id.
    auto status = [&](S s, std::optional<std::string> error = std::nullopt, std::string rid = "rec_reader") {
        RecordingStatus r = recording_status_for_lifecycle(rid, s);
        r.error = std::move(error);
        return std::optional<RecordingStatus>(r);
    };
    auto page = [&](std::string url) { return std::optional<RecordingStatus>(page_url_status(id, url)); };
    // The expected result for lines that report nothing; they are passed over, not treated as
    // failures.
    const std::optional<RecordingStatus> nothing;
    const auto out = RecordingLogStream::out, err = RecordingLogStream::err;
    struct Row {
        const char* what;
        std::string line;
        // The stream matters for the status word, which counts on standard output only. Page lines
        // and lifecycle objects are accepted on either stream.
        RecordingLogStream stream;
        std::optional<RecordingStatus> want;
    } rows[] = {
        {"status word", "QUILLO_RECORDING_STATUS=recording", out, status(S::recording)},
        {"status word on stderr", "QUILLO_RECORDING_STATUS=recording", err, nothing},
        {"status word with blanks", "QUILLO_RECORDING_STATUS=  stopped \t", out, status(S::stopped)},
        {"upload_pending", "QUILLO_RECORDING_STATUS=upload_pending", out, status(S::uploadpending)},
        {"cancelled", "QUILLO_RECORDING_STATUS=cancelled", out, status(S::canceled)},
        {"failed without error", "QUILLO_RECORDING_STATUS=failed", out, status(S::failed)},
        {"paused is the controls' word", "QUILLO_RECORDING_STATUS=paused", out, nothing},
        {"the store's word is no status word", "QUILLO_RECORDING_STATUS=uploadpending", out, nothing},
        {"a prefix after blanks", " QUILLO_RECORDING_STATUS=recording", out, nothing},
        {"page line on stderr", "QUILLO_RECORDING_PAGE= https://quillo.app/r/1 ", err, page("https://quillo.app/r/1")},
        {"empty page line", "QUILLO_RECORDING_PAGE=", out, page("")},
        {"lifecycle kind", R"({"type":"recording_lifecycle","kind":" stop_seen ","schemaVersion":1})", out,
         status(S::finishing)},
        {"lifecycle on stderr", R"({"type":"recording_lifecycle","kind":"uploaded"})", err, status(S::processing)},
        {"another recording", R"({"type":"recording_lifecycle","kind":"recording","recordingId":" rec_other "})", out,
         status(S::recording, std::nullopt, "rec_other")},
        {"coded failure", R"({"type":"recording_lifecycle","kind":"failed","error":{"code":"capture_busy","message":"  busy ","domain":"x","nsCode":3}})",
         out, status(S::failed, "capture_busy: busy")},
        {"code only", R"({"type":"recording_lifecycle","kind":"failed","error":{"code":"window_not_found"}})", out,
         status(S::failed, "window_not_found")},
        {"blank message only", R"({"type":"recording_lifecycle","kind":"failed","error":{"message":"  "}})", out,
         status(S::failed)},
        {"page_url kind", R"({"type":"recording_lifecycle","kind":"page_url","pageUrl":" https://quillo.app/p "})", out,
         page("https://quillo.app/p")},
        {"blank page_url", R"({"type":"recording_lifecycle","kind":"page_url","pageUrl":"  "})", out, nothing},
        {"unknown kind with state", R"({"type":"recording_lifecycle","kind":"upload_finished","state":"finalization_failed"})",
         out, status(S::failed)},
        {"unknown kind, unknown state", R"({"type":"recording_lifecycle","kind":"x","state":"busy"})", out, nothing},
        {"unknown kind without state", R"({"type":"recording_lifecycle","kind":"x"})", out, nothing},
        {"no kind", R"({"type":"recording_lifecycle","state":"finalized"})", out, nothing},
        {"another type", R"({"type":"recording_progress","kind":"recording"})", out, nothing},
        {"null fields count as missing", R"({"type":"recording_lifecycle","kind":"recording","recordingId":null,"error":null})",
         out, status(S::recording)},
        {"a key twice", R"({"type":"recording_lifecycle","kind":"recording","kind":"failed"})", out, nothing},
        {"kind of another type", R"({"type":"recording_lifecycle","kind":3})", out, nothing},
        {"error of another type", R"({"type":"recording_lifecycle","kind":"failed","error":"busy"})", out, nothing},
        {"code of another type", R"({"type":"recording_lifecycle","kind":"failed","error":{"code":7}})", out, nothing},
        {"text after the object", R"({"type":"recording_lifecycle","kind":"recording"} x)", out, nothing},
        {"blanks after the object", "{\"type\":\"recording_lifecycle\",\"kind\":\"recording\"}  \t", out,
         status(S::recording)},
        {"malformed", R"({"type":"recording_lifecycle","kind":"recording")", out, nothing},
        {"an array", R"([{"type":"recording_lifecycle","kind":"recording"}])", out, nothing},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Whole statuses are compared, error text included. A code and a message are joined as
        // "capture_busy: busy", a code alone stands by itself, and a blank message gives no error
        // text. An unknown kind falls back on the state field, so finalization_failed still ends
        // as a failure.
        EXPECT_EQ(status_for_output_line(r.line, r.stream, id), r.want);
    }
}

// Lines end at a line feed, and a carriage return before it is dropped, but the line's own blanks
// are kept. A carriage return in the middle does not split a line. Text with nothing but blanks
// gives the fixed replacement text, so callers have something to show.
TEST(RecordingStatusModel, LastNonEmptyLine) {
    EXPECT_EQ(last_non_empty_line("one\n  two  \r\n \t\n"), "  two  ");
    EXPECT_EQ(last_non_empty_line(" \n\r\n"), std::string(kNoErrorDetails));
    EXPECT_EQ(last_non_empty_line(""), std::string(kNoErrorDetails));
    EXPECT_EQ(last_non_empty_line("a\rb"), "a\rb");
}

// The key is trimmed before the search, because that is the form in which it is used. Matches are
// replaced from left to right without overlap, so "aa" in "aaa" leaves one "a". A blank key must
// switch redaction off: trimmed to nothing, it would match at every position.
TEST(RecordingStatusModel, RedactionHidesTheTrimmedKeyOnly) {
    struct Row {
        std::optional<std::string_view> key;
        std::string line, want;
    } rows[] = {
        {"  qk_1  ", "key=qk_1 again qk_1qk_1", "key=[redacted-access-key] again [redacted-access-key][redacted-access-key]"},
        {"aa", "aaa", "[redacted-access-key]a"},
        {"   ", "   x   ", "   x   "},
        {std::nullopt, "qk_1", "qk_1"},
    };
    for (const auto& r : rows) EXPECT_EQ(SecretRedactor(r.key).redact(r.line), r.want) << r.line;
}

// Two bounded memories are tested: ended recordings, limited by number, and early controls,
// limited by age and number.
TEST(RecordingStatusModel, EndedRecordingsAndEarlyControls) {
    RecordingProcessState state;
    // Nine recordings go in. With rec_1 at the front afterwards, only rec_0 has been dropped, so
    // eight are kept.
    for (int i = 0; i < 9; ++i) {
        RecordingStatusSnapshot snap;
        snap.recording_id = fmt::format("rec_{}", i);
        if (i == 8) snap.client_request_id = "page-8";
        remember_terminal_snapshot_locked(state, snap);
    }
    ASSERT_EQ(state.ended.size(), kEndedKept);
    EXPECT_EQ(state.ended.front().recording_id, "rec_1") << "the ninth drops the oldest";
    RecordingStatusSnapshot again;
    again.recording_id = "rec_3";
    again.status = S::canceled;
    // Remembering a known id replaces its entry and moves it to the back. The list neither grows
    // nor holds two versions of rec_3.
    remember_terminal_snapshot_locked(state, again);
    EXPECT_EQ(state.ended.size(), kEndedKept);
    EXPECT_EQ(state.ended.back().status, S::canceled);
    EXPECT_EQ(std::count_if(state.ended.begin(), state.ended.end(), [](auto& e) { return e.recording_id == "rec_3"; }), 1);
    // An ended recording is found by its client id as well as by its own id; one that was dropped
    // is no longer found.
    ASSERT_TRUE(find_terminal_snapshot(state, "page-8"));
    EXPECT_EQ(find_terminal_snapshot(state, "page-8")->recording_id, "rec_8");
    EXPECT_FALSE(find_terminal_snapshot(state, "rec_0"));

    // Starts 1000 s after the clock's zero so that the entry 60 s older still has a positive time.
    const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    record_early_control(state, "old", ProcessControl::stop, t0 - 60s);
    record_early_control(state, "a", ProcessControl::cancel, t0);
    // The later stop does not replace the cancel but does renew the entry's time to t0 + 1 s,
    // which decides below which entry is the oldest.
    record_early_control(state, "a", ProcessControl::stop, t0 + 1s);
    EXPECT_FALSE(state.early_controls.contains("old")) << "60 s old entries go first";
    EXPECT_EQ(state.early_controls.at("a").control, ProcessControl::cancel) << "a cancel wins over a later stop";
    // These 15 entries, from t0 + 2 s to t0 + 16 s, fill the memory to 16 together with "a".
    for (int i = 0; i < 15; ++i) record_early_control(state, fmt::format("p{}", i), ProcessControl::stop, t0 + 2s + 1s * i);
    ASSERT_EQ(state.early_controls.size(), kEarlyControlsKept);
    // At t0 + 30 s the oldest entry is 29 s old, well under the 60 s limit, so the one that goes
    // is dropped for lack of room and not for its age.
    record_early_control(state, "newest", ProcessControl::stop, t0 + 30s);
    EXPECT_EQ(state.early_controls.size(), kEarlyControlsKept);
    EXPECT_FALSE(state.early_controls.contains("a")) << "the 17th drops the oldest (a, last recorded at t0 + 1 s)";
    // p0, recorded at t0 + 2 s, is the next oldest and has to stay: one new entry costs one old
    // one.
    EXPECT_TRUE(state.early_controls.contains("p0"));
}

// A control that arrives while the start is still reserved has to show in the status at once. It
// is added to the copy that is handed out; the stored snapshot stays at "starting".
TEST(RecordingStatusModel, StatusOfTheReservationCarriesItsControl) {
    RecordingProcessStore store;
    ASSERT_TRUE(store.state().with([](RecordingProcessState& s) {
        PendingRecordingStart p;
        p.recording_id = "rec_pending";
        p.client_request_id = "page-1";
        p.snapshot.recording_id = "rec_pending";
        p.snapshot.client_request_id = "page-1";
        p.early = EarlyControl::cancel;
        s.reservation = p;
    }));
    // The lookup goes by client id, the only id a page knows before its start is answered. The
    // outer result tells whether the state could be read, the inner one whether a recording was
    // found.
    auto snap = get_recording_status(store, std::string("page-1"));
    ASSERT_TRUE(snap && *snap);
    EXPECT_EQ((*snap)->status, S::canceled);
    EXPECT_TRUE((*snap)->stop_requested);
    EXPECT_TRUE(store.recording_capture_is_active());
    auto stored = store.state().with([](RecordingProcessState& s) { return s.reservation->snapshot.status; });
    EXPECT_EQ(*stored, S::starting) << "the stored reservation is not changed";
}

// Only a recording that records or is paused brings the overlay back after a screenshot; the
// capture query beside it also holds the screen for a start and a finish.
TEST(RecordingStatusModel, RecordingOrPausedIsTheHeldRecordingInOneOfThoseTwo) {
    struct Case {
        const char* held;
        std::optional<S> active;
        // A reserved start has no active recording yet. It holds the screen for the capture, but
        // there is nothing recording or paused that could bring the overlay back.
        bool reserved;
        bool recording_or_paused;
        bool capture_active;
    } cases[] = {
        {"nothing", std::nullopt, false, false, false},
        {"a reserved start", std::nullopt, true, false, true},
        {"starting", S::starting, false, false, true},
        {"recording", S::recording, false, true, true},
        {"paused", S::paused, false, true, true},
        {"finishing", S::finishing, false, false, true},
        {"stopped", S::stopped, false, false, false},
        {"failed", S::failed, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        RecordingProcessStore store;
        ASSERT_TRUE(store.state().with([&](RecordingProcessState& s) {
            if (c.reserved) s.reservation = PendingRecordingStart{};
            if (c.active) {
                ActiveRecording a;
                a.snapshot.status = *c.active;
                s.active = std::move(a);
            }
        }));
        // The two answers part for a reserved start, "starting" and "finishing": there the screen
        // is held although nothing is being recorded.
        EXPECT_EQ(store.active_recording_is_recording_or_paused(), c.recording_or_paused);
        EXPECT_EQ(store.recording_capture_is_active(), c.capture_active);
    }
    // An unreadable state holds the screen but brings nothing back.
    RecordingProcessStore broken;
    // With the state poisoned, both queries have to answer without reading it, and each falls to
    // its own cautious side.
    broken.state().poison_for_test();
    EXPECT_FALSE(broken.active_recording_is_recording_or_paused());
    EXPECT_TRUE(broken.recording_capture_is_active());
}

}  // namespace
}  // namespace quillo::desktop::recording_process
