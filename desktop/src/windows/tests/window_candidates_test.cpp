// The capture program's window list as candidates: the strict reader, the filters, the run of the
// program (its failures, a hang, an oversized answer) and the window under a point.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_home.h"
#include "windows/window_candidates.h"

namespace quillo::desktop::capture_picker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks the steps from the capture program's JSON to the window under the pointer. The reader is
// fed text directly and then through shell scripts that play the program; hand-made candidates are
// matched against a front-to-back list of live windows. The last test covers the check of the
// picker's own window, which comes before the point lookup. kSelf is the identity the filters
// treat as this program, so windows of process 4242 are left out.
const OwnIdentity kSelf{4242, "app.quillo.desktop"};

// The error columns in the cases count on this exact text. With granted, 92 characters come before
// the first window entry, so in the row with windowID -1 the number ends at 92 + 14 = 106. extra
// lands after the windows array and has to bring its own leading comma.
std::string list(const std::string& windows, const std::string& permission = "granted",
                 const std::string& extra = "") {
    return R"({"generatedAt":"2026-12-17T10:00:00Z","permission":{"screenRecording":")" + permission +
           R"("},"windows":[)" + windows + "]" + extra + "}";
}
// more goes inside the entry after the frame and must start with a comma, as the text from owner()
// does.
std::string entry(std::uint32_t id, double w = 400, double h = 300, const std::string& more = "") {
    return fmt::format(R"({{"windowID":{},"frame":{{"x":10,"y":20,"width":{},"height":{}}}{}}})", id, w, h, more);
}
std::string owner(const std::string& name, std::int32_t pid, const std::string& bundle = "org.example") {
    return fmt::format(R"(,"owningApplication":{{"name":"{}","bundleID":"{}","pid":{}}})", name, bundle, pid);
}

std::vector<std::uint32_t> ids(const std::vector<CaptureWindowCandidate>& cs) {
    std::vector<std::uint32_t> out;
    for (const auto& c : cs) out.push_back(c.window_id);
    return out;
}

// Each row must fail with its exact text, position included. The first row is 57 characters long
// and the missing field shows up at its closing brace, hence column 57. The row with the unknown
// permission lists a usable window, yet the program's own error wins over it.
TEST(WindowListReader, RefusesAListItCannotTrust) {
    struct Case {
        std::string output;
        std::string error;
    } cases[] = {
        {R"({"permission":{"screenRecording":"granted"},"windows":[]})",
         "ScreenCaptureKit window list JSON was invalid: missing field `generatedAt` at line 1 column 57"},
        {list(entry(1)) + " trailing", "ScreenCaptureKit window list JSON was invalid: trailing characters at line 1 column "
                                       "159"},
        {list(R"({"windowID":1,"windowID":2,"frame":[0,0,50,50]})"),
         "ScreenCaptureKit window list JSON was invalid: duplicate field `windowID` at line 1 column 116"},
        {list(R"({"windowID":-1,"frame":[0,0,50,50]})"),
         "ScreenCaptureKit window list JSON was invalid: invalid value: integer `-1`, expected u32 at line 1 column 106"},
        {list(entry(1, 400, 300, R"(,"owningApplication":{"name":"a","pid":1})")),
         "ScreenCaptureKit window list JSON was invalid: missing field `bundleID` at line 1 column 195"},
        // A denied permission wins over the program's own error.
        {list("", "denied", R"(,"error":{"message":"enumeration failed"})"),
         "Screen Recording permission is required to select a window."},
        {list(entry(1), "unknown", R"(,"error":{"message":"enumeration failed"})"), "enumeration failed"},
        {"", "ScreenCaptureKit window list JSON was invalid: EOF while parsing a value at line 1 column 0"},
        // A frame beyond a double's range cannot be read, so no non-finite frame reaches the filter.
        {list(R"({"windowID":1,"frame":{"x":10,"y":20,"width":1e999,"height":300}})"),
         "ScreenCaptureKit window list JSON was invalid: number out of range at line 1 column 142"},
    };
    for (const auto& c : cases) {
        auto r = read_window_list(c.output, kSelf);
        ASSERT_FALSE(r) << c.output;
        EXPECT_EQ(r.error().message, c.error) << c.output;
    }
}

// A window needs a non-zero id and at least 40 by 40: 39.99 wide and 39.5 high are dropped, 40 by
// 40 stays. Own names match as a whole after trimming, so quillo goes while Quillo Desktop 2
// stays. The 9, 8, 7 row shows that ids are not sorted.
TEST(WindowListReader, KeepsTheUsableForeignWindowsInTheirOrder) {
    struct Case {
        std::string windows;
        std::vector<std::uint32_t> kept;
    } cases[] = {
        {"", {}},
        {entry(0) + "," + entry(5), {5}},
        {entry(1, 39.99, 300) + "," + entry(2, 40, 40) + "," + entry(3, 300, 39.5), {2}},
        // This program's windows: by process, by bundle id, by name in any case with blanks around.
        {entry(1, 400, 300, owner("Editor", 4242)) + "," + entry(2, 400, 300, owner("Other", 7, " app.quillo.desktop ")) +
             "," + entry(3, 400, 300, owner("  QuILLo Desktop ", 8)) + "," + entry(4, 400, 300, owner("quillo", 9)) + "," +
             entry(5, 400, 300, owner("Quillo Desktop 2", 10)),
         {5}},
        {entry(9) + "," + entry(8) + "," + entry(7), {9, 8, 7}},
    };
    for (const auto& c : cases) {
        auto r = read_window_list(list(c.windows), kSelf);
        ASSERT_TRUE(r) << c.windows << ": " << r.error().message;
        EXPECT_EQ(ids(*r), c.kept) << c.windows;
    }
}

// A blank title becomes null, an absent owner gets the name window, and the blanks around Notes
// go. The candidate's timestamp is the list's generatedAt, and both frames start out equal. The
// unknown extra key does not fail the read.
TEST(WindowListReader, BuildsTheCandidateTheWayThePageReadsIt) {
    auto r = read_window_list(
        list(entry(11, 400, 300, R"(,"title":"   ")") + "," +
             entry(12, 500, 400, R"(,"title":"  Notes  ","owningApplication":["  Text ","  ",77],"extra":[1,2])")),
        kSelf);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(candidate_json((*r)[0]).dump(),
              R"({"bounds":{"x":10.0,"y":20.0,"width":400.0,"height":300.0},"candidateSource":"ScreenCaptureKit",)"
              R"("candidateTimestamp":"2026-12-17T10:00:00Z","frameAtSelection":{"x":10.0,"y":20.0,"width":400.0,)"
              R"("height":300.0},"ownerName":"window","title":null,"windowId":11})");
    // Here the owner came as an array, read by position as name, bundle id and process id; its
    // blank bundle id becomes none.
    const auto& b = (*r)[1];
    EXPECT_EQ(b.owner_name, "Text");
    EXPECT_FALSE(b.owner_bundle_id);
    EXPECT_EQ(b.owner_pid, 77);
    EXPECT_EQ(b.title, "Notes");
}

// Runs the loader against a shell script in place of the capture program and counts how often the
// loader calls its claim callback.
class WindowListProgram : public ::testing::Test {
protected:
    test::TempHome home;
    // Writes the script over the previous one. The temporary stream closes at the end of its
    // statement, which must happen before the run, as Linux refuses to execute a file still open
    // for writing. The mode is set because a new file has no execute bit.
    fs::path program(const std::string& body) {
        const fs::path p = home.home() / "quillo-screenshot";
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    // Overrides whatever program the settings name and sets the count back to 0, so claims tells
    // about the latest load alone.
    Result<std::vector<CaptureWindowCandidate>> load(const std::string& body, WindowListSettings s = {}) {
        s.program = program(body);
        claims = 0;
        return load_screen_capture_window_candidates(s, [this] { ++claims; }, kSelf);
    }
    int claims = 0;
};

// Neither the exit code nor the signal shows in the message. Text on standard error is trimmed and
// added behind the fixed sentence, with the invalid byte 0377 turned into the replacement
// character. The last script exits with 9 unless its first argument is windows-json, so its
// success also proves the argument.
TEST_F(WindowListProgram, ReportsHowTheProgramEnded) {
    struct Case {
        std::string body;
        std::string error;
    } cases[] = {
        {"exit 1", "ScreenCaptureKit window list failed."},
        {"printf '  no display \\377 here \\n' >&2; exit 3", "ScreenCaptureKit window list failed. no display \xEF\xBF\xBD here"},
        {"kill -9 $$", "ScreenCaptureKit window list failed."},
        {"test \"$1\" = windows-json || exit 9; echo '" + list(entry(3)) + "  '", ""},
    };
    for (const auto& c : cases) {
        auto r = load(c.body);
        EXPECT_EQ(claims, 1);
        EXPECT_EQ(r ? std::string() : r.error().message, c.error) << c.body;
    }
    WindowListSettings missing;
    missing.program = home.home() / "nowhere";
    auto r = load_screen_capture_window_candidates(missing, {}, kSelf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.rfind("Could not list ScreenCaptureKit windows using " + missing.program->string() + ": ", 0),
              0u)
        << r.error().message;
}

TEST_F(WindowListProgram, AHangingProgramIsEndedAtItsLimitAndAFloodIsCut) {
    WindowListSettings s;
    s.time_limit = 300ms;
    // exec puts sleep in the shell's place, so ending the process ends the sleep and leaves no
    // child holding the output open.
    auto hung = load("exec sleep 30", s);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message, "ScreenCaptureKit window list did not finish within 300 ms.");
    WindowListSettings small;
    small.output_cap = 1000;
    // 5000 blanks come before a valid list. Blanks are legal before JSON, so it is the cap of 1000
    // that refuses this output and not its content.
    auto flood = load("head -c 5000 /dev/zero | tr '\\0' ' '; echo '" + list(entry(3)) + "'", small);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error().message, "ScreenCaptureKit window list was longer than 1000 bytes.");
}

CaptureWindowCandidate candidate(std::uint32_t id, std::int32_t pid, CaptureBounds b) {
    CaptureWindowCandidate c;
    c.window_id = id;
    c.owner_pid = pid;
    c.owner_name = "app";
    c.bounds = b;
    c.frame_at_selection = b;
    return c;
}

RankedWindowAtPoint ranked(std::int32_t number, std::int32_t pid, CaptureBounds b, double alpha = 1.0,
                           std::int32_t layer = 0) {
    return {b.x, b.y, b.width, b.height, alpha, layer, pid, 1, number, true};
}

// The lists run from front to back and the point is 150, 150, inside both candidates. Own and
// fully transparent windows are passed over, while a raised layer ends the search with nothing. A
// window with an unknown number is matched by process and frame: edges 0.5 off still count as
// candidate 20, while 101.5 against 100 does not.
TEST(WindowUnderPoint, TakesTheTopmostForeignWindowAndItsLiveFrame) {
    const CaptureBounds big{0, 0, 800, 600};
    const std::vector<CaptureWindowCandidate> candidates = {candidate(10, 100, big), candidate(20, 200, {100, 100, 300, 200})};
    struct Case {
        const char* name;
        std::vector<RankedWindowAtPoint> below;
        std::optional<std::uint32_t> found;
    } cases[] = {
        {"plain", {ranked(10, 100, big)}, 10},
        {"own windows above are looked through", {ranked(99, kSelf.pid, big), ranked(10, 100, big)}, 10},
        {"a transparent window is looked through", {ranked(30, 300, big, 0.0), ranked(10, 100, big)}, 10},
        {"a raised layer in front gives none", {ranked(30, 300, big, 1.0, 25), ranked(10, 100, big)}, std::nullopt},
        {"only our own windows", {ranked(99, kSelf.pid, big)}, std::nullopt},
        {"a window not containing the point", {ranked(20, 200, {500, 500, 10, 10}), ranked(10, 100, big)}, 10},
        {"matched by process and a frame 0.5 off", {ranked(77, 200, {100.5, 99.5, 300.5, 200})}, 20},
        {"1.5 off is not matched", {ranked(77, 200, {101.5, 100, 300, 200})}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto found = candidate_at_point(candidates, c.below, kSelf.pid, 150, 150);
        ASSERT_EQ(found.has_value(), c.found.has_value()) << c.name;
        if (!found) continue;
        EXPECT_EQ(found->window_id, *c.found) << c.name;
        // In the rows that find something the match is the last window of the list, so its frame
        // is the one expected. The row with 0.5 thus yields x 100.5, not the candidate's stored
        // 100.
        const auto& live = c.below.back();
        EXPECT_EQ(found->bounds, (CaptureBounds{live.x, live.y, live.width, live.height})) << c.name;
        EXPECT_EQ(found->frame_at_selection, found->bounds) << c.name;
    }
}

// No value means the server gave no answer, which is a different outcome from an empty list.
struct ScriptedWindows final : WindowSystem {
    std::optional<std::vector<RankedWindowAtPoint>> below;
    std::optional<std::vector<PickerWindowInfo>> info;
    std::optional<std::vector<RankedWindowAtPoint>> windows_below(std::int32_t) override { return below; }
    std::optional<std::vector<PickerWindowInfo>> window_info(std::int32_t) override { return info; }
};

// Another try is offered where time may change the outcome: no answer, not found, not visible yet.
// An id of 0 and a window of another process are final. An unknown visibility counts as not
// visible.
TEST(PickerWindowValidation, NamesTheReasonAndWhetherAnotherAttemptHelps) {
    ScriptedWindows system;
    struct Case {
        std::int32_t window;
        std::optional<std::vector<PickerWindowInfo>> info;
        std::string error;
        bool retried;
    } cases[] = {
        {0, std::vector<PickerWindowInfo>{}, "Picker native window id was invalid.", false},
        {5, std::nullopt, "The X server did not return picker window info.", true},
        {5, std::vector<PickerWindowInfo>{}, "Picker native window was not found in the current process.", true},
        {5, std::vector<PickerWindowInfo>{{5, 31337, true}}, "Picker native window belonged to process 31337, expected 4242.",
         false},
        {5, std::vector<PickerWindowInfo>{{5, 4242, false}}, "Picker native window was not yet visible in the current process.",
         true},
        {5, std::vector<PickerWindowInfo>{{5, 4242, std::nullopt}},
         "Picker native window was not yet visible in the current process.", true},
    };
    for (const auto& c : cases) {
        system.info = c.info;
        auto r = validate_picker_window_id(system, c.window, kSelf.pid);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_EQ(r.error().retried(), c.retried) << c.error;
    }
    system.info = std::vector<PickerWindowInfo>{{5, 4242, true}};
    EXPECT_EQ(validate_picker_window_id(system, 5, kSelf.pid), 5);
    // Window 5 still passes its own check, so the failure that surfaces is the lost list. Id 0 is
    // turned down before that, with another text than the validator's.
    system.below.reset();
    auto none = window_at_point(system, {}, 5, 1, 1);
    EXPECT_EQ(none.error().message, "The X server did not return a below-picker window list.");
    EXPECT_EQ(window_at_point(system, {}, 0, 1, 1).error().message, "Capture picker native window id is unavailable.");
}

}  // namespace
}  // namespace quillo::desktop::capture_picker
