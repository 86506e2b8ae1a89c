// The editor window's opens, the pending open request the page collects, and the take pin.
#include <gtest/gtest.h>

#include <cmath>

#include "support/temp_home.h"
#include "windows/tests/window_fixture.h"
#include "zoom/tests/zoom_take_fixture.h"
#include "zoom/zoom_editor_window.h"

namespace quillo::desktop::zoom {
namespace {

// Opens the editor through the headless backend and reads back what a page would receive. An open
// with a recording id leaves one pending request and runs an event script in the window;
// take_zoom_editor_open_request hands that request over and empties the slot. The slot lies
// outside the fixture, so a request one test leaves uncollected would reach the next, which is why
// SetUp drains it.
class ZoomEditorWindow : public window_management::testing::WindowTest {
protected:
    test::TempHome home;
    void SetUp() override {
        WindowTest::SetUp();
        (void)take_zoom_editor_open_request();  // nothing left over from another test
    }
    // Looked up afresh on each call, since tests destroy and reopen the window; null while no
    // editor window exists.
    const shell::HeadlessBackend::Window* editor() const { return backend.window(std::string(kEditorLabel)); }
    // The event reaches the page as a script, so counting the scripts that contain its name counts
    // the events. Without a window the count is 0.
    int open_events() const {
        int n = 0;
        if (auto* w = editor())
            for (const auto& s : w->scripts) n += s.find(kOpenRecordingEvent) != std::string::npos;
        return n;
    }
    // Success becomes a plain string too, so a table can compare good and bad results in the same
    // way.
    std::string error_of(const Status& s) { return s ? std::string("(ok)") : s.error().message; }
};

TEST_F(ZoomEditorWindow, OpensOnceAndHandsOverTheNewestRequest) {
    // No id, or an empty one: the window opens, nothing is pending, no event.
    ASSERT_TRUE(open_zoom_editor_window(*app, std::nullopt));
    ASSERT_NE(editor(), nullptr);
    EXPECT_EQ(editor()->config.url, "index.html?window=zoom-editor");
    EXPECT_EQ(editor()->config.title, "Quillo Editor");
    EXPECT_EQ(editor()->config.width, 1100);
    EXPECT_EQ(editor()->config.height, 900);
    ASSERT_TRUE(open_zoom_editor_window(*app, std::string()));
    // value() unwraps the result of the call; the optional inside it is what must be empty.
    EXPECT_FALSE(take_zoom_editor_open_request().value());
    EXPECT_EQ(open_events(), 0);

    // Two opens before the page collects: the second replaces the first, with the next number.
    ASSERT_TRUE(open_zoom_editor_window(*app, std::string("rec_one")));
    ASSERT_TRUE(open_zoom_editor_window(*app, std::string("rec_two")));
    // Each open raises its own event although only the later request is kept.
    EXPECT_EQ(open_events(), 2);
    auto request = take_zoom_editor_open_request().value();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->recording_id, "rec_two");
    // A request without a position is written with an explicit null timestamp. The doubled braces
    // are how fmt prints single ones.
    EXPECT_EQ(to_json(*request).dump(),
              fmt::format(R"({{"requestId":{},"recordingId":"rec_two","timestampSeconds":null}})", request->request_id));
    // Collecting empties the slot, so a second collect finds nothing.
    EXPECT_FALSE(take_zoom_editor_open_request().value());
    ASSERT_TRUE(open_zoom_editor_window(*app, std::string("rec_three")));
    // Compared with the earlier number, not a constant, because the counter may already have moved
    // when this test starts.
    EXPECT_EQ(take_zoom_editor_open_request().value()->request_id, request->request_id + 1);

    // A new window carries the id in its address, percent-encoded.
    ASSERT_TRUE(backend.destroy_window(std::string(kEditorLabel)));
    ASSERT_TRUE(open_zoom_editor_window(*app, std::string("a b/c")));
    // The space becomes %20 and the slash %2F, so the id stays one query value.
    EXPECT_EQ(editor()->config.url, "index.html?window=zoom-editor&recordingId=a%20b%2Fc");
}

TEST_F(ZoomEditorWindow, RefusesWhileAScreenshotWindowIsBusy) {
    {
        // Holds the window actions only until the inner block ends; the open has to be tried while
        // this object lives.
        window_management::testing::SerialHolder busy(*actions);
        EXPECT_EQ(error_of(open_zoom_editor_window(*app, std::string("rec_x"))),
                  "Cannot open the editor while a screenshot window is busy.");
    }
    // The refusal comes before any side effect: no window is made and no request is left for a
    // later one to collect.
    EXPECT_EQ(editor(), nullptr);
    EXPECT_FALSE(take_zoom_editor_open_request().value());
}

// The checks run in order: timestamp, then id, then the take on disk. The case with an empty id
// and -1 has two faults and reports the timestamp.
TEST_F(ZoomEditorWindow, OpensAtASecondOfAKeptTake) {
    const auto take = recording_storage::take_dir("rec_kept").value();
    // A video file alone does not make a kept take; the same id is refused until the manifest is
    // written further down.
    testing::write_file(take / "segments" / "video" / "init.mp4", "x");
    struct Case {
        std::string id;
        double at;
        std::string expected;
    } cases[] = {
        {"rec_kept", -1, "The video timestamp is invalid."},
        {"rec_kept", std::nan(""), "The video timestamp is invalid."},
        {"rec_kept", INFINITY, "The video timestamp is invalid."},
        {"", -1, "The video timestamp is invalid."},
        {"", 0, "Recording ID is required."},
        {"rec_kept", 0, "This recording is no longer on this computer."},
        {"rec_gone", -0.0, "This recording is no longer on this computer."},
    };
    // The row with -0.0 gets past the timestamp check, because negative zero is not less than
    // zero, and fails only on the absent take.
    for (const auto& c : cases) EXPECT_EQ(error_of(open_zoom_editor_at(*app, c.id, c.at)), c.expected) << c.id << " " << c.at;
    EXPECT_EQ(editor(), nullptr);
    testing::write_file(take / "manifest.json", "{}");
    // Blanks around the id are trimmed before the lookup, so the request carries the bare id.
    // 12.25 is exact in binary, which makes the equality check below sound.
    ASSERT_TRUE(open_zoom_editor_at(*app, "  rec_kept ", 12.25));
    auto request = take_zoom_editor_open_request().value();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->recording_id, "rec_kept");
    EXPECT_EQ(request->timestamp_seconds, 12.25);
}

// The epoch rule itself is the storage's (and tested there); here, what reaches it.
TEST_F(ZoomEditorWindow, PinRequestsAreCheckedFirst) {
    // Both ids are checked, whichever is given. A null id means a release and needs the second id;
    // in the third row the blank id is reported although the second one is well formed.
    struct Case {
        std::optional<std::string> id, only_if_current;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "Releasing the active take requires the id of the pin being released."},
        {"a/b", std::nullopt, "Invalid recording id for local storage: a/b"},
        {" ", "rec_fine", "Recording ID is required."},
        {std::nullopt, "..", "Recording ID cannot be a dot segment."},
        {std::nullopt, "rec with space", "Recording ID cannot contain whitespace or control characters."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(zoom_set_active_take(c.id, c.only_if_current, 0)), c.expected);
}

}  // namespace
}  // namespace quillo::desktop::zoom
