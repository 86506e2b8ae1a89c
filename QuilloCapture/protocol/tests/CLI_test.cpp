/*
 * Pins down how command-line words become a typed Command, which message a bad line gives, and the
 * exact help text. Argument lists go through parseArgs, which supplies a fixed working directory
 * and home, so path results can be compared literally. Successful results are opened with std::get
 * on the expected options type, and failures are compared by their whole message. No command is
 * run, and the tests share no state, so they can run in any order.
 */
#include "protocol/CLI.h"

#include <gtest/gtest.h>

#include <cmath>

#include <string>
#include <vector>

namespace quillo::capture {
namespace {

// Fixed folders keep relative and ~ paths independent of the machine that runs the tests: "a.png"
// becomes /work/dir/a.png and "~/x.png" becomes /home/tester/x.png. Only now is real time, so a
// test that depends on it can compare the shape of a value but not its exact text.
ParseEnvironment testEnv() {
    ParseEnvironment env;
    env.currentDirectory = "/work/dir";
    env.home = "/home/tester";
    env.now = std::chrono::system_clock::now();
    return env;
}

// The list starts at the command word, without the program name that argv would hold first.
Result<Command> parseArgs(std::vector<std::string> args) { return CLI::parse(args, testEnv()); }

struct ErrorCase {
    std::vector<std::string> args;
    std::string message;
};

// The rows fix the order of checks as well as the texts. A second --recording-dir without a value
// reports the repetition, not the missing value. In a number, bad syntax and bad range give
// different messages: -d five is an invalid number, while -d 0 is a number that is not greater
// than 0. nan falls in the second group because it parses, yet it does not compare greater than 0.
// Messages quote the form that was typed, so -d and --duration have separate rows.
TEST(CLIParse, FailuresGiveTheirExactMessages) {
    const std::vector<ErrorCase> cases = {
        {{"frobnicate"}, "Unknown command 'frobnicate'. Run `quillo-capture help`."},
        {{"Screenshot"}, "Unknown command 'Screenshot'. Run `quillo-capture help`."},
        {{"windows-json", "--bogus"}, "Unknown windows option '--bogus'. Run `quillo-capture help`."},
        {{"recover", "--dir"}, "recover requires --dir <dir>."},
        {{"recover", "--dir", "/a", "/b"}, "recover requires --dir <dir>."},
        {{"recover", "--path", "/a"}, "recover requires --dir <dir>."},
        {{"screenshot"}, "screenshot requires --output <png>."},
        {{"screenshot", "--bogus"}, "Unknown screenshot option '--bogus'. Run `quillo-capture help`."},
        {{"screenshot", "-o"}, "Missing value for -o."},
        {{"screenshot", "-o", "/x.png", "--format", "PNG"}, "--format currently supports only 'png'."},
        {{"screenshot", "-o", "/x.png", "--display-strategy", "mouse"},
         "--display-strategy currently supports only 'cursor'."},
        {{"screenshot", "-o", "/x.png", "--display-strategy", "cursor", "--display", "0"},
         "Use only one screenshot target: --display-strategy, --display, or --target-json."},
        {{"screenshot", "-o", "/x.png", "--display", "-1"}, "--display must be 0 or greater."},
        {{"screenshot", "-o", "/x.png", "--display", "0x10"}, "Invalid integer '0x10' for --display."},
        {{"screenshot", "-o", "/x.png", "--display", "1.0"}, "Invalid integer '1.0' for --display."},
        {{"screenshot", "-o", "/x.png", "--display", "99999999999999999999"},
         "Invalid integer '99999999999999999999' for --display."},
        {{"screenshot", "--await-capture-request", "--display-strategy", "cursor"},
         "--await-capture-request reads the output, target, window IDs, and watermark from the stdin request; "
         "remove the other screenshot options."},
        {{"screenshot", "--no-watermark", "--await-capture-request"},
         "--await-capture-request reads the output, target, window IDs, and watermark from the stdin request; "
         "remove the other screenshot options."},
        {{"screenshot", "-o", "/x.png", "--include-quillo-window-ids", "[0]"},
         "--include-quillo-window-ids requires a JSON array of positive UInt32 window IDs."},
        {{"screenshot", "-o", "/x.png", "--include-quillo-window-ids", "[-3]"},
         "--include-quillo-window-ids requires a JSON array of positive UInt32 window IDs."},
        {{"screenshot", "-o", "/x.png", "--include-quillo-window-ids", "[4294967296]"},
         "--include-quillo-window-ids requires a JSON array of positive UInt32 window IDs."},
        {{"screenshot", "-o", "/x.png", "--include-quillo-window-ids", "{}"},
         "--include-quillo-window-ids requires a JSON array of positive UInt32 window IDs."},
        {{"screenshot", "-o", "/x.png", "--target-json", R"({"kind":"displayUnderCursor"})"},
         "--target-json kind must be 'region' or 'display'."},
        {{"screenshot", "-o", "/x.png", "--target-json", R"({"kind":"region","x":0,"y":0,"width":0.5,"height":9})"},
         "--target-json region width and height must be at least 1."},
        {{"screenshot", "-o", "/x.png", "--target-json", R"({"kind":"region","x":0,"y":0,"width":5})"},
         "--target-json region requires x, y, width, and height."},
        {{"screenshot", "-o", "/x.png", "--target-json", R"({"kind":"display"})"},
         "--target-json display requires index 0 or greater."},
        {{"screenshot", "-o", "/x.png", "--target-json", R"({"kind":"display","index":"1"})"},
         "Invalid JSON for --target-json: wrong type for index."},
        {{"screenshot", "-o", "/x.png", "--target-json", R"({"x":1})"},
         "Invalid JSON for --target-json: missing kind."},
        {{"clipboard-image"}, "clipboard-image requires --path <png>."},
        {{"clipboard-image", "--file", "a"}, "Unknown clipboard-image option '--file'. Run `quillo-capture help`."},
        {{"recognize-text", "--path"}, "Missing value for --path."},
        {{"recognize-text", "--x"}, "Unknown recognize-text option '--x'. Run `quillo-capture help`."},
        {{"extract-video-frames", "--recording-dir", "/a", "--recording-dir", "/a"}, "--recording-dir must appear once."},
        {{"extract-video-frames", "--recording-dir", "/a", "--recording-dir"}, "--recording-dir must appear once."},
        {{"extract-video-frames", "--output-dir", "/a", "--output-dir", "/b"}, "--output-dir must appear once."},
        {{"extract-video-frames", "--recording-dir", "/a"}, "extract-video-frames requires --recording-dir and --output-dir."},
        {{"extract-video-frames", "--bogus"}, "Unknown extract-video-frames option '--bogus'."},
        {{"upload", "--bogus", "x"}, "Unknown upload option '--bogus'. Run `quillo-capture help`."},
        {{"upload", "--dir"}, "Missing value for --dir."},
        {{"upload", "--api-base-url", "https://a.example", "--recording-id", "r"}, "upload requires --dir <dir>."},
        {{"upload", "--dir", "/t", "--recording-id", "r"}, "upload requires --api-base-url <url>."},
        {{"upload", "--dir", "/t", "--api-base-url", "https://a.example"}, "upload requires --recording-id <id>."},
        {{"upload", "--dir", "/t", "--api-base-url", "https://a.example", "--recording-id", "  \n"},
         "upload requires --recording-id <id>."},
        {{"upload", "--dir", "/t", "--api-base-url", "ftp://a.example"}, "--api-base-url must be an http or https URL."},
        {{"upload", "--dir", "/t", "--api-base-url", "not a url"}, "--api-base-url must be an http or https URL."},
        {{"upload", "--dir", "/t", "--api-base-url", "HTTPS://a.example"}, "--api-base-url must be an http or https URL."},
        {{"upload", "--dir", "/t", "--api-base-url", "http://api.example.com"},
         "--api-base-url must use https unless its host is a loopback address."},
        {{"record", "--api-base-url", "http://10.0.0.1:3000"},
         "--api-base-url must use https unless its host is a loopback address."},
        {{"record", "--api-base-url", "http://localhost.attacker.example"},
         "--api-base-url must use https unless its host is a loopback address."},
        {{"record", "--api-base-url", "http://"}, "--api-base-url must be an http or https URL."},
        {{"record", "--bogus"}, "Unknown record option '--bogus'. Run `quillo-capture help`."},
        {{"record", "-d", "0"}, "-d must be greater than 0."},
        {{"record", "--duration", "-1"}, "--duration must be greater than 0."},
        {{"record", "-d", "nan"}, "-d must be greater than 0."},
        {{"record", "-d", "five"}, "Invalid number 'five' for -d."},
        {{"record", "--display", "inf"}, "Invalid integer 'inf' for --display."},
        {{"record", "-r", "+5x"}, "Invalid integer '+5x' for -r."},
        {{"record", "-d", " 5"}, "Invalid number ' 5' for -d."},
        {{"record", "-d", "5s"}, "Invalid number '5s' for -d."},
        {{"record", "-d"}, "Missing value for -d."},
        {{"record", "-r", "0"}, "-r must be between 1 and 120."},
        {{"record", "--framerate", "121"}, "--framerate must be between 1 and 120."},
        {{"record", "--display", "-2"}, "--display must be 0 or greater."},
        {{"record", "--segment-duration", "0"}, "--segment-duration must be greater than 0."},
        {{"record", "--microphone", "   "}, "--microphone requires a device id."},
        {{"record", "--region", "0,0,24"}, "--region must be four finite numbers: x,y,width,height."},
        {{"record", "--region", "0,0,24,inf"}, "--region must be four finite numbers: x,y,width,height."},
        {{"record", "--region", "0,0,24,24,1"}, "--region must be four finite numbers: x,y,width,height."},
        {{"record", "--region", "0,0,23.9,100"}, "--region width and height must be at least 24."},
        {{"record", "--window-id", "0"}, "--window-id must be an integer between 1 and 4294967295."},
        {{"record", "--window-id", "01"}, "--window-id must be an integer between 1 and 4294967295."},
        {{"record", "--window-id", "+5"}, "--window-id must be an integer between 1 and 4294967295."},
        {{"record", "--window-id", "4294967296"}, "--window-id must be an integer between 1 and 4294967295."},
        {{"record", "--except-window-id", " 7"}, "--except-window-id must be an integer between 1 and 4294967295."},
        {{"record", "--background-upload-threshold", "-0.5"}, "--background-upload-threshold must be 0 or greater."},
        {{"record", "--background-upload-threshold", "nan"}, "--background-upload-threshold must be 0 or greater."},
        {{"record", "--until-stopped"}, "--until-stopped requires --stop-file."},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += "[" + a + "]";
        auto r = parseArgs(c.args);
        // ASSERT leaves the test here if parsing succeeded, because a successful result has no
        // error to read. The message check below is an EXPECT, so one wrong text does not hide the
        // rows after it.
        ASSERT_FALSE(r.has_value()) << joined;
        EXPECT_EQ(r.error().message, c.message) << joined;
    }
}

// Help must win over errors elsewhere in the line: record -d 0 -h gives help although 0 alone is
// refused, and -h after -o is taken as help rather than as the option's value. An empty command
// line also means help.
TEST(CLIParse, HelpWinsEverywhere) {
    const std::vector<std::vector<std::string>> cases = {
        {}, {"help"}, {"--help"}, {"-h"}, {"help", "whatever", "--bogus"},
        {"record", "--output", "--help"}, {"screenshot", "-o", "-h"}, {"upload", "--bogus", "-h"},
        {"recover", "--dir", "-h"}, {"record", "-d", "0", "-h"}};
    for (const auto& args : cases) {
        auto r = parseArgs(args);
        ASSERT_TRUE(r.has_value()) << (args.empty() ? "" : args[0]) << ": " << r.error().message;
        EXPECT_TRUE(std::holds_alternative<HelpCommand>(*r));
    }
    // sources and the permission commands ignore what follows them, so --bogus is no error here,
    // unlike for windows-json. The temporary result lives until the end of the full expression,
    // long enough for the check.
    EXPECT_TRUE(std::holds_alternative<SourcesCommand>(*parseArgs({"sources", "--bogus"})));
    for (const char* w : {"permission-json", "permissions-json", "preflight-json"})
        EXPECT_TRUE(std::holds_alternative<PermissionJSONCommand>(*parseArgs({w, "x"})));
}

// Two things are read from the line. The command word decides includeEnumeration, true for the
// plain names and false for the JSON names, and the options decide the scope. visible is the
// default, --recording-candidates gives the same scope as --all, and the last scope option wins,
// so --all --visible ends as visible.
TEST(CLIParse, WindowListScopes) {
    struct Case {
        std::vector<std::string> args;
        ScreenCaptureWindowListScope scope;
        bool enumeration;
    };
    const std::vector<Case> cases = {
        {{"windows"}, ScreenCaptureWindowListScope::visible, true},
        {{"list-windows", "--all"}, ScreenCaptureWindowListScope::all, true},
        {{"windows-json", "--all"}, ScreenCaptureWindowListScope::all, false},
        {{"--list-windows-json", "--recording-candidates"}, ScreenCaptureWindowListScope::all, false},
        {{"windows-json", "--all", "--visible"}, ScreenCaptureWindowListScope::visible, false},
    };
    for (const auto& c : cases) {
        auto r = parseArgs(c.args);
        ASSERT_TRUE(r.has_value()) << c.args[0];
        // A reference into r, so the result has to be a named variable that outlives it.
        auto& o = std::get<WindowListOptions>(*r);
        EXPECT_EQ(o.scope, c.scope);
        EXPECT_EQ(o.includeEnumeration, c.enumeration);
    }
}

TEST(CLIParse, ScreenshotOptions) {
    // The relative path is joined to /work/dir and then normalised, so shots/.. cancels out. With
    // no target option, the cursor strategy is filled in and target stays empty.
    auto plain = parseArgs({"screenshot", "-o", "shots/../a.png"});
    ASSERT_TRUE(plain.has_value());
    auto& o = std::get<ScreenshotOptions>(*plain);
    EXPECT_EQ(o.outputURL, std::filesystem::path("/work/dir/a.png"));
    EXPECT_EQ(o.displayStrategy, ScreenshotDisplayStrategy::cursor);
    EXPECT_FALSE(o.target.has_value());
    EXPECT_TRUE(o.applyWatermark);
    EXPECT_FALSE(o.stdoutJSON);

    // Two explicit targets are allowed and the later one wins, so display 1 gives way to the
    // region and no strategy is set. Combining --display-strategy with --display is refused
    // instead, as the failure table shows.
    auto later = parseArgs({"screenshot", "-o", "~/x.png", "--display", "1", "--target-json",
                            R"({"kind":"region","x":1,"y":2,"width":3,"height":4})"});
    ASSERT_TRUE(later.has_value()) << later.error().message;
    auto& l = std::get<ScreenshotOptions>(*later);
    EXPECT_EQ(l.outputURL, std::filesystem::path("/home/tester/x.png"));
    EXPECT_EQ(l.target, ScreenshotTarget(CaptureRegion{1, 2, 3, 4}));
    EXPECT_FALSE(l.displayStrategy.has_value());

    // display_index is accepted in place of index. The value has to be a JSON number; the text "1"
    // is refused in the failure table.
    auto display = parseArgs({"screenshot", "-o", "/x.png", "--target-json", R"({"kind":"display","display_index":2})"});
    EXPECT_EQ(std::get<ScreenshotOptions>(*display).target, ScreenshotTarget(DisplayTarget{2}));
    auto plus = parseArgs({"screenshot", "-o", "/x.png", "--display", "+5"});
    EXPECT_EQ(std::get<ScreenshotOptions>(*plus).target, ScreenshotTarget(DisplayTarget{5}));

    auto ids = parseArgs({"screenshot", "-o", "/x.png", "--include-quillo-window-ids", "[]"});
    EXPECT_EQ(std::get<ScreenshotOptions>(*ids).includedQuilloWindowIDs, std::vector<std::uint32_t>{});
    // 4294967295 is the largest 32-bit unsigned value. Order and duplicates are kept, so 7 appears
    // twice in the result.
    auto ids2 = parseArgs({"screenshot", "-o", "/x.png", "--include-quillo-window-ids", "[4294967295, 7, 7]"});
    EXPECT_EQ(std::get<ScreenshotOptions>(*ids2).includedQuilloWindowIDs,
              (std::vector<std::uint32_t>{4294967295u, 7, 7}));

    // In this mode the output path and target come from the request on standard input, so a
    // missing -o is no error and no default strategy is filled in. JSON output is on even without
    // --stdout-json, as the first row shows. The second row has two options that may still
    // accompany the flag.
    for (auto args : std::vector<std::vector<std::string>>{
             {"screenshot", "--await-capture-request"},
             {"screenshot", "--await-capture-request", "--format", "png", "--stdout-json"}}) {
        auto r = parseArgs(args);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        auto& a = std::get<ScreenshotOptions>(*r);
        EXPECT_TRUE(a.awaitCaptureRequest);
        EXPECT_TRUE(a.stdoutJSON);
        EXPECT_FALSE(a.displayStrategy.has_value());
        EXPECT_FALSE(a.outputURL.has_value());
    }
}

TEST(CLIParse, RecordOptions) {
    auto d = parseArgs({"record"});
    ASSERT_TRUE(d.has_value());
    auto& def = std::get<RecordOptions>(*d);
    // The default folder stays relative, and its name carries the current time. Only the prefix
    // and the length are compared: 8 characters of "capture-" plus 15 of date and time make 23.
    EXPECT_EQ(def.outputDirectory.parent_path(), std::filesystem::path(".quillo-runs"));
    EXPECT_TRUE(def.outputDirectory.filename().string().starts_with("capture-"));
    EXPECT_EQ(def.outputDirectory.filename().string().size(), std::string("capture-20260101-120000").size());
    // An empty optional is how a recording without upload is represented.
    EXPECT_FALSE(def.upload.has_value());
    EXPECT_EQ(def.framesPerSecond, 30);
    EXPECT_EQ(def.durationSeconds, 5.0);

    // +2.5e0 reads as 2.5. The region text has empty pieces and spaces; dropping the empty ones
    // and trimming the rest leaves 0, 0, 24 and 24, which is four numbers and just large enough.
    // This line only shows that the region is accepted, since the later --display replaces it.
    auto r = parseArgs({"record", "-d", "+2.5e0", "--framerate", "120", "-o", "runs/./take", "--stop-file", "~/stop",
                        "--until-stopped", "--microphone", " mic ", "--record-events", "--region", ",0,,0, 24 ,24,",
                        "--display", "1", "--except-window-id", "4294967295", "-w"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto& o = std::get<RecordOptions>(*r);
    EXPECT_EQ(o.durationSeconds, 2.5);
    EXPECT_EQ(o.framesPerSecond, 120);
    EXPECT_EQ(o.outputDirectory, std::filesystem::path("runs/./take"));  // rule B: not standardized
    EXPECT_EQ(o.stopFileURL, std::filesystem::path("/home/tester/stop"));
    EXPECT_EQ(o.microphoneDeviceID, " mic ");
    // Follows from --record-events, which hides the cursor without --no-cursor being given.
    EXPECT_FALSE(o.includeCursor);
    EXPECT_FALSE(o.captureRegion.has_value());  // --display came last
    EXPECT_EQ(o.displayIndex, 1);
    EXPECT_EQ(o.exceptWindowId, 4294967295u);
    EXPECT_TRUE(o.overwrite);

    // The later target wins here too, so window 77 is cleared and the region kept. 24 by 24 is the
    // smallest region accepted.
    auto region = parseArgs({"record", "--window-id", "77", "--region", "0,0,24,24"});
    auto& ro = std::get<RecordOptions>(*region);
    EXPECT_EQ(ro.captureRegion, (CaptureRegion{0, 0, 24, 24}));
    EXPECT_FALSE(ro.captureWindowId.has_value());
    // Window ids take decimal digits only: 0x10 is refused here but gives 16 seconds as a duration
    // below. The valid region before it does not rescue the line.
    auto window = parseArgs({"record", "--region", "0,0,24,24", "--window-id", "0x10"});
    EXPECT_EQ(window.error().message, "--window-id must be an integer between 1 and 4294967295.");
    // The C conversion reads hexadecimal and infinity; the range checks decide.
    auto hex = parseArgs({"record", "-d", "0x10", "-r", "+5"});
    EXPECT_EQ(std::get<RecordOptions>(*hex).durationSeconds, 16.0);
    EXPECT_EQ(std::get<RecordOptions>(*hex).framesPerSecond, 5);
    auto inf = parseArgs({"record", "-d", "inf"});
    EXPECT_TRUE(std::isinf(std::get<RecordOptions>(*inf).durationSeconds));

    // --recording-id alone is enough to create the upload options, and the other fields take their
    // defaults. Parsing leaves the key empty; HelperCredential::applyKey fills it in later.
    auto id = parseArgs({"record", "--recording-id", "rec-1"});
    auto& up = *std::get<RecordOptions>(*id).upload;
    // This build names a real product origin: uploads go there, not to a development server.
    ASSERT_TRUE(productWebOrigin().starts_with("https://"));
    EXPECT_EQ(up.apiBaseURL, productWebOrigin());
    EXPECT_EQ(up.backgroundUploadThresholdSeconds, 3.0);
    EXPECT_EQ(up.recordingId, "rec-1");
    EXPECT_FALSE(up.accessKey.has_value());
    // This flag also creates upload options by itself, and its effect is stored as a threshold of
    // 0 in place of the default 3.
    auto noBg = parseArgs({"record", "--no-background-upload"});
    EXPECT_EQ(std::get<RecordOptions>(*noBg).upload->backgroundUploadThresholdSeconds, 0.0);
    auto zero = parseArgs({"record", "--background-upload-threshold", "0", "--api-base-url", "http://127.0.0.1:8123/api"});
    EXPECT_EQ(std::get<RecordOptions>(*zero).upload->apiBaseURL, "http://127.0.0.1:8123/api");
    // A name under localhost counts as loopback, in contrast to one that only starts with that
    // word. --duration and --until-stopped may be combined as long as a stop file is named.
    auto localhost = parseArgs({"record", "--api-base-url", "http://dev.localhost:3000", "--duration", "1",
                                "--until-stopped", "--stop-file", "s"});
    ASSERT_TRUE(localhost.has_value()) << localhost.error().message;
    for (const char* origin : {"http://localhost:3000", "http://[::1]:8080", "http://127.8.0.1", "https://api.example.com/v1"})
        EXPECT_TRUE(CLI::checkAPIBaseURL(origin).has_value()) << origin;
    EXPECT_TRUE(std::get<RecordOptions>(*localhost).recordUntilStopped);
}

TEST(CLIParse, UploadRecoverAndPaths) {
    // take//a/ loses its doubled and trailing slashes on the way to /work/dir/take/a, whereas
    // record keeps its output folder as typed. The recording id keeps its outer spaces, although
    // an id of white space alone is refused.
    auto r = parseArgs({"upload", "--dir", "take//a/", "--api-base-url", "https://api.example/x", "--recording-id",
                        " r1 "});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    auto& u = std::get<UploadRecordingOptions>(*r);
    EXPECT_EQ(u.outputDirectory, std::filesystem::path("/work/dir/take/a"));
    EXPECT_EQ(u.upload.apiBaseURL, "https://api.example/x");
    EXPECT_EQ(u.upload.recordingId, " r1 ");
    EXPECT_EQ(u.upload.backgroundUploadThresholdSeconds, 3.0);

    auto rec = parseArgs({"recover", "--dir", "/a/b/../c"});
    EXPECT_EQ(std::get<RecoverCommand>(*rec).directory, std::filesystem::path("/a/c"));
    // A repeated --path is allowed and the last one counts, so a.png is dropped. A bare ~ is the
    // home folder itself.
    auto clip = parseArgs({"clipboard-image", "--path", "a.png", "--path", "~"});
    EXPECT_EQ(std::get<ClipboardImageOptions>(*clip).pathURL, std::filesystem::path("/home/tester"));
    // The two options may come in either order. Unlike --path above, repeating one of them is an
    // error in the failure table.
    auto frames = parseArgs({"extract-video-frames", "--output-dir", "/o", "--recording-dir", "t"});
    EXPECT_EQ(std::get<VideoFrameExtractionOptions>(*frames),
              (VideoFrameExtractionOptions{"/work/dir/t", "/o"}));
}

TEST(CLIParse, TrimmedHandlesUnicodeSpace) {
    EXPECT_EQ(CLI::trimmed(" \t\n a b \r\n"), "a b");
    // Each space is several bytes long, C2 A0 and E3 80 80, and has to be removed whole, or stray
    // bytes would remain. The letter x is not a hex digit, so it ends the \xA0 escape before it.
    EXPECT_EQ(CLI::trimmed("\xC2\xA0x\xE3\x80\x80"), "x");  // no-break space, ideographic space
    EXPECT_EQ(CLI::trimmed(" \n "), "");
}

// Compares the help text as one string, so spacing and line order count too. A change to the usage
// text has to be repeated here at the same place.
TEST(CLIUsage, TextIsExact) {
    // The watermark line shows the origin without its scheme: find gives the position of "://",
    // and adding 3 skips those three characters.
    const std::string web = std::string(productWebOrigin()).substr(std::string(productWebOrigin()).find("://") + 3);
    // The origin appears twice, without its scheme in the watermark line and in full as the
    // default of --api-base-url. Both come from productWebOrigin(), so the test follows the value
    // of the build. The last line ends without a line feed.
    const std::string expected =
        "quillo-capture - Quillo's capture program, started by quillo-desktop\n"
        "\n"
        "USAGE\n"
        "  quillo-capture permission-json\n"
        "  quillo-capture sources\n"
        "  quillo-capture windows-json [options]\n"
        "  quillo-capture screenshot [options]\n"
        "  quillo-capture clipboard-image --path <png>\n"
        "  quillo-capture recognize-text --path <png>\n"
        "  quillo-capture extract-video-frames --recording-dir <take> --output-dir <private-empty-dir>\n"
        "  quillo-capture record [options]\n"
        "  quillo-capture recover --dir <dir>\n"
        "  quillo-capture upload --dir <dir> --api-base-url <url> --recording-id <id>\n"
        "\n"
        "WINDOW OPTIONS\n"
        "  --visible                     List visible picker candidates. Default\n"
        "  --all                         List the broader recording/screenshot candidate set\n"
        "\n"
        "SCREENSHOT OPTIONS\n"
        "  -o, --output <png>             Output PNG path. Required\n"
        "  --stdout-json                  Print screenshot metadata as JSON\n"
        "  --format png                   Output format. Only png is supported\n"
        "  --display-strategy cursor      Capture the display containing the cursor. Default\n"
        "  --display <index>              Capture display index from `sources`\n"
        "  --target-json <json>           Capture target JSON. Supports "
        "{\"kind\":\"region\",\"x\":0,\"y\":0,\"width\":100,\"height\":100}\n"
        "  --copy-image                   Copy the captured PNG to the clipboard\n"
        "  --no-watermark                 Skip the " + web + " watermark\n"
        "  --open                         Open the captured PNG after writing it\n"
        "  --reveal                       Reveal the captured PNG in the file manager after writing it\n"
        "\n"
        "CLIPBOARD OPTIONS\n"
        "  --path <png>                   Put the PNG image data at this path onto the clipboard\n"
        "\n"
        "RECOGNIZE-TEXT OPTIONS\n"
        "  --path <png>                   Recognize text in this PNG and print it as JSON\n"
        "\n"
        "RECORD OPTIONS\n"
        "  -d, --duration <seconds>       Capture duration. Default: 5\n"
        "  --until-stopped                Capture until --stop-file appears\n"
        "  -o, --output <dir>             Output directory. Default: .quillo-runs/capture-<timestamp>\n"
        "  --display <index>              Display index from `sources`. Default: 0\n"
        "  -r, --framerate <fps>          Capture framerate. Default: 30\n"
        "  --segment-duration <seconds>   Preferred fMP4 segment duration. Default: 4\n"
        "  --system-audio                 Capture system audio and encode AAC into the fMP4 segments\n"
        "  --microphone <device-id>       Mix this PulseAudio microphone into the audio track\n"
        "  --no-cursor                    Hide the cursor in capture\n"
        "  --record-events                Record a listen-only input-event track (zoom mode); implies --no-cursor\n"
        "  --region <x,y,width,height>    Capture a screen region in global display points\n"
        "  --window-id <id>               Capture a window by its X11 window id\n"
        "  --except-window-id <id>        Keep this Quillo window (the camera preview bubble) in\n"
        "                                 the recording, including single-window captures\n"
        "  -w, --overwrite                Replace the files of an earlier take in the output directory\n"
        "  --stop-file <path>             Finish capture early when this file appears\n"
        "  --upload                       Upload the completed recording to the API/R2 pipeline\n"
        "  --api-base-url <url>           API origin for --upload. Default: " + std::string(productWebOrigin()) + "\n"
        "  --recording-id <id>            Optional recording id override for --upload\n"
        "  --background-upload-threshold <seconds>\n"
        "                                 Start uploading completed segments after this long. Default: 3\n"
        "  --no-background-upload         Disable in-recording background upload\n"
        "  --stdout-json                  Print local recording artifact metadata as JSON\n"
        "  --reveal                       Reveal the output directory in the file manager after finalization\n"
        "\n"
        "UPLOAD OPTIONS\n"
        "  --dir <dir>                    Completed take directory to upload. Required\n"
        "  --api-base-url <url>           API origin. Required\n"
        "  --recording-id <id>            Recording id to upload the take as. Required\n"
        "  The desktop access key comes from the native application's stdin pipe.";
    EXPECT_EQ(CLI::usageText(), expected);
}

}  // namespace
}  // namespace quillo::capture
