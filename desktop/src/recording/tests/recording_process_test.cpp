// Where the capture program is looked for, and the exact "record" argument lists the start
// builds for each target and option.
#include "recording/recording_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.h"
#include "windows/capture_services.h"

namespace quillo::desktop::recording_process {
namespace {

namespace fs = std::filesystem;
using window_management::RecordingCaptureTarget;
using Kind = RecordingCaptureTarget::Kind;

class CaptureHelperLocation : public test::TempHomeTest {
protected:
    fs::path file(const fs::path& p, fs::perms mode) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        fs::permissions(p, mode);
        return p;
    }
};

// None of the quillo-desktop paths is created, so the lookup has to work from the text of the
// executable's path and touch the disk only for the helper. X.app/Contents/MacOS leads to the
// neighbouring Resources folder, while opt/bin and lower/macos lead to the executable's own
// folder. A bare "quillo-desktop" has an empty parent_path and fails before the disk matters.
TEST_F(CaptureHelperLocation, BundleOrBesideAndTheThreeChecks) {
    const fs::path root = temp_home_.home() / "apps";
    const auto exec = fs::perms::owner_all;
    file(root / "X.app/Contents/Resources/quillo-capture", exec);
    file(root / "opt/bin/quillo-capture", exec);
    file(root / "lower/macos/quillo-capture", exec);
    // Mode 0644 has no execute bit for anyone, so this helper exists and is a regular file but
    // fails the last of the three checks.
    file(root / "mode0644/quillo-capture", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                             fs::perms::others_read);
    // Mode 0100 is the counterpart: the owner's execute bit alone is enough, and a helper that
    // cannot be read is still accepted.
    file(root / "mode0100/quillo-capture", fs::perms::owner_exec);
    file(root / "linked/real-capture", exec);
    fs::create_directories(root / "linked");
    // A link to a working program is accepted, and the expected result is the link's own path, not
    // the path of real-capture: the lookup must not resolve it.
    fs::create_symlink(root / "linked/real-capture", root / "linked/quillo-capture");
    fs::create_directories(root / "dangling");
    // The link itself exists but its target does not. The row expects "missing", so the existence
    // check has to follow links.
    fs::create_symlink(root / "dangling/nothing", root / "dangling/quillo-capture");
    // A directory usually carries execute bits, so without a separate file check this one could
    // pass for a program. Its row expects the "not a file" text.
    fs::create_directories(root / "folder/quillo-capture");
    fs::create_directories(root / "missing");

    struct Row {
        fs::path executable;
        std::string expected;  // a path, or the error
    } rows[] = {
        {root / "X.app/Contents/MacOS/quillo-desktop", (root / "X.app/Contents/Resources/quillo-capture").string()},
        {root / "opt/bin/quillo-desktop", (root / "opt/bin/quillo-capture").string()},
        {root / "lower/macos/quillo-desktop", (root / "lower/macos/quillo-capture").string()},
        {root / "linked/quillo-desktop", (root / "linked/quillo-capture").string()},
        {root / "mode0100/quillo-desktop", (root / "mode0100/quillo-capture").string()},
        {root / "mode0644/quillo-desktop",
         "Embedded recorder is not executable at " + (root / "mode0644/quillo-capture").string() + "."},
        {root / "dangling/quillo-desktop",
         "Embedded recorder is missing at " + (root / "dangling/quillo-capture").string() + "."},
        {root / "missing/quillo-desktop",
         "Embedded recorder is missing at " + (root / "missing/quillo-capture").string() + "."},
        {root / "folder/quillo-desktop",
         "Embedded recorder path is not a file at " + (root / "folder/quillo-capture").string() + "."},
        {"quillo-desktop", "Quillo executable has no parent directory."},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.executable.string());
        auto found = bundled_capture_helper_path(kCaptureProgramName, r.executable);
        // Path and error text share one expected string, so a lookup that succeeds where it should
        // fail shows up as a mismatch, and the other way round.
        EXPECT_EQ(found ? found->string() : found.error().message, r.expected);
    }
}

TEST(CaptureNumbers, RoundedWholeOrThreeDecimals) {
    struct Row {
        double value;
        const char* text;
    } rows[] = {{100, "100"},    {100.0004, "100"}, {99.9996, "100"}, {12.5, "12.5"},   {0.125, "0.125"},
                {0.1234, "0.123"}, {-3.5, "-3.5"},  {-0.0004, "0"},   {2.5005, "2.501"}, {-1920, "-1920"},
                {1e6 + 0.25, "1000000.25"}};
    for (const auto& r : rows) EXPECT_EQ(window_management::region_option_number(r.value), r.text) << r.value;
}

RecordingCaptureTarget display(std::uint32_t index) { return {Kind::display, index, {}, 0}; }
RecordingCaptureTarget region(double x, double y, double w, double h) { return {Kind::region, 0, {x, y, w, h}, 0}; }
// The bounds given here must not reach the command line: the window row expects the id alone, in
// decimal, so 0x2a00007 becomes 44040199.
RecordingCaptureTarget window(std::uint32_t id) { return {Kind::window, 0, {10, 10, 300, 200}, id}; }

// Whole vectors are compared, so a flag in the wrong place fails just as a missing one does. The
// order is head, upload group, target, audio, kept camera window, then the two zoom flags.
TEST(RecordArguments, EveryTargetAndOptionInItsPlace) {
    // Only the stop file and the take folder come from the command set up below. The rows set no
    // frame rate, segment length or overwrite option, so those values are the builder's own.
    const std::vector<std::string> head = {"record",     "--until-stopped", "--stop-file", "/c/stop-1-2.signal",
                                           "--output",   "/r/rec_a",        "--framerate", "30",
                                           "--segment-duration", "2",       "--overwrite"};
    const std::vector<std::string> upload = {"--upload", "--api-base-url", "https://web.example", "--recording-id",
                                             "rec_a", "--background-upload-threshold", "30"};
    auto cat = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::string mic513(513, 'm');
    struct Row {
        const char* what;
        RecordingCaptureTarget target;
        // Zoom both leaves the upload address unset in the loop below and puts --no-cursor and
        // --record-events at the end of the list.
        bool zoom;
        bool system_audio;
        std::optional<std::string> microphone;
        std::optional<std::uint32_t> camera_window;
        std::vector<std::string> tail;  // after the head
    } rows[] = {
        {"display, upload", display(1), false, false, {}, {}, cat({upload, {"--display", "1"}})},
        {"display, system audio", display(0), false, true, {}, {}, cat({upload, {"--display", "0", "--system-audio"}})},
        {"region with rounding", region(0, 25.5, 1280, 719.9999), false, false, {}, {},
         cat({upload, {"--region", "0,25.5,1280,720"}})},
        {"window", window(0x2a00007), false, false, {}, {}, cat({upload, {"--window-id", "44040199"}})},
        {"zoom mode has no upload", display(0), true, false, {}, {}, {"--display", "0", "--no-cursor", "--record-events"}},
        {"microphone exactly as given, camera bubble kept", display(0), true, true, std::string(" USB mic "), 77,
         {"--display", "0", "--system-audio", "--microphone", " USB mic ", "--except-window-id", "77", "--no-cursor",
          "--record-events"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        RecordCommand c;
        c.stop_file = "/c/stop-1-2.signal";
        c.take_dir = "/r/rec_a";
        // The recording id is set for zoom rows too, yet their expected lists do not hold
        // --recording-id: it belongs to the upload group and disappears with it.
        if (!r.zoom) c.upload_base_url = "https://web.example";
        c.recording_id = "rec_a";
        c.target = r.target;
        c.system_audio = r.system_audio;
        c.microphone = r.microphone;
        c.except_window_id = r.camera_window;
        c.zoom_mode = r.zoom;
        // The region row also passes through the number rounding: a height of 719.9999 is written
        // as 720 and 25.5 stays as it is.
        EXPECT_EQ(record_arguments(c), cat({head, r.tail}));
    }
}

// The limit is 512 bytes, blanks included: one blank and 511 letters still pass, 513 letters do
// not. Empty and all-blank ids are refused, as are control characters: tab, DEL and the range
// around U+0085 and U+009F, which take two bytes in UTF-8. An accented letter, also two bytes,
// passes, so the check cannot simply refuse bytes above 0x7f.
TEST(RecordArguments, MicrophoneIdsThatAreRefused) {
    struct Row {
        std::string id;
        bool ok;
    } rows[] = {
        {std::string(512, 'm'), true},
        {" " + std::string(511, 'm'), true},
        {"Built-in \xc3\xa9", true},
        {std::string(513, 'm'), false},
        {"", false},
        {"   ", false},
        {"mic\tone", false},
        {"mic\x7f", false},
        {"mic\xc2\x85one", false},  // U+0085
        {"mic\xc2\x9f", false},     // U+009F
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.id.size());
        auto s = validate_microphone(r.id);
        EXPECT_EQ(s.has_value(), r.ok);
        // The error may be read only when there is no value, hence the guard. Every refusal gives
        // the same text, whatever its reason.
        if (!s) {
            EXPECT_EQ(s.error().message, kInvalidMicrophone);
        }
    }
}

TEST(RecordArguments, IdsNamesAndTheControlId) {
    auto id = new_recording_id();
    ASSERT_TRUE(id);
    // Four characters of prefix and sixteen letters make 20; the search below starts at index 4 to
    // skip the prefix, whose underscore is not a letter.
    ASSERT_EQ(id->size(), 20u);
    EXPECT_TRUE(id->starts_with("rec_"));
    EXPECT_EQ(id->find_first_not_of("abcdefghijklmnopqrstuvwxyz", 4), std::string::npos);
    // The second number needs 64 bits, so a narrower parameter would change the name.
    EXPECT_EQ(stop_file_name(4242, 1765900000123456789), "stop-4242-1765900000123456789.signal");
    // Surrounding blanks are cut off, and a blank id counts as no id at all. The commands rely on
    // this when they are given an id of blanks.
    EXPECT_EQ(normalize_recording_id_arg(std::string("  rec_a ")), "rec_a");
    EXPECT_EQ(normalize_recording_id_arg(std::string("   ")), std::nullopt);
    EXPECT_EQ(normalize_recording_id_arg(std::nullopt), std::nullopt);
    // The address is read back from the context itself, so the test holds for any configured
    // address but still demands the same one in both fields. The dump also fixes the field names
    // and their order.
    auto ctx = to_json(get_desktop_context());
    EXPECT_EQ(ctx.dump(), fmt::format(R"({{"recordingCommand":"quillo-capture record --until-stopped --upload --api-base-url {0}","webUrl":"{0}"}})",
                                      ctx["webUrl"].get<std::string>()));
}

}  // namespace
}  // namespace quillo::desktop::recording_process
