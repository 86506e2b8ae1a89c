/*
 * Pins down how one JSON request line is turned into a ScreenshotCaptureRequest, or into an error
 * with exact wording. The first test runs a table of bad lines through the parser and compares
 * messages; the second parses good lines and checks defaults, key precedence and number handling.
 * Both call the parser directly on strings, so no reader, screen or file is involved.
 */
#include <gtest/gtest.h>

#include "still/ScreenshotCaptureRequest.h"

namespace quillo::capture {
namespace {

// Opens the messages for lines that fail to decode: bad syntax, missing fields, wrong types,
// numbers out of range. Values that decode but break a rule of the request get a sentence of their
// own without this prefix.
const std::string kPrefix = "Invalid screenshot capture request: ";

TEST(ScreenshotCaptureRequestLine, Failures) {
    // An empty message means that the exact text is not fixed, and only its general shape is
    // checked in the loop below.
    struct Case {
        std::string line;
        std::string message;
    };
    // The valid remainder of a request, without braces. A case puts its own target or option in
    // front and closes the object, so that the part in front is what causes the error.
    const std::string ok = R"("output":"/tmp/a.png","includedQuilloWindowIDs":[],"applyWatermark":true)";
    // Some cases also fix the order of checks. A line with only an output is reported for its
    // missing target, and mode "Scrolling" is reported before the relative path beside it. Column
    // 65 is the closing quote of the second "output" key, counted from 1. Window ID 4294967296 is
    // one past the largest UInt32 and fails in decoding, whereas 0 fits the type and fails the
    // later rule that IDs be positive. The index of displayUnderCursor is still checked for its
    // type.
    const std::vector<Case> cases = {
        {"not json", ""},  // decoder text, checked below
        {"[1,2]", kPrefix + "wrong type for the request."},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","output":"/b.png","includedQuilloWindowIDs":[],"applyWatermark":true})",
         kPrefix + "duplicate field `output` at line 1 column 65."},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","includedQuilloWindowIDs":[],"applyWatermark":true} x)",
         ""},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","includedQuilloWindowIDs":[]})",
         kPrefix + "missing applyWatermark."},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","includedQuilloWindowIDs":[],"applyWatermark":"yes"})",
         kPrefix + "wrong type for applyWatermark."},
        {R"({"target":{"index":0},)" + ok + "}", kPrefix + "missing target.kind."},
        {R"({"target":{"kind":"region","x":"1"},)" + ok + "}", kPrefix + "wrong type for target.x."},
        {R"({"target":{"kind":"displayUnderCursor","index":true},)" + ok + "}", kPrefix + "wrong type for target.index."},
        {R"({"output":"/a.png"})", kPrefix + "missing target."},
        {R"({"target":{"kind":"display","index":0},"output":null,"includedQuilloWindowIDs":[],"applyWatermark":true})",
         kPrefix + "wrong type for output."},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","includedQuilloWindowIDs":[-1],"applyWatermark":true})",
         kPrefix + "invalid value for includedQuilloWindowIDs.Index 0."},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","includedQuilloWindowIDs":[1,"2"],"applyWatermark":true})",
         kPrefix + "wrong type for includedQuilloWindowIDs.Index 1."},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","includedQuilloWindowIDs":[4294967296],"applyWatermark":true})",
         kPrefix + "invalid value for includedQuilloWindowIDs.Index 0."},
        {R"({"target":{"kind":"display","index":0},"output":"/a.png","includedQuilloWindowIDs":[0],"applyWatermark":true})",
         "Screenshot capture request includedQuilloWindowIDs must be positive UInt32 window IDs."},
        {R"({"target":{"kind":"window"},)" + ok + "}",
         "Screenshot capture request target kind must be 'region', 'display', or 'displayUnderCursor'."},
        {R"({"target":{"kind":"Region","x":0,"y":0,"width":5,"height":5},)" + ok + "}",
         "Screenshot capture request target kind must be 'region', 'display', or 'displayUnderCursor'."},
        {R"({"target":{"kind":"region","x":0,"y":0,"width":5},)" + ok + "}",
         "Screenshot capture request target region requires x, y, width, and height."},
        {R"({"target":{"kind":"region","x":0,"y":0,"width":0.5,"height":5},)" + ok + "}",
         "Screenshot capture request target region width and height must be at least 1."},
        {R"({"target":{"kind":"display","index":-1},)" + ok + "}",
         "Screenshot capture request target display requires index 0 or greater."},
        {R"({"target":{"kind":"displayUnderCursor"},"mode":"scrolling",)" + ok + "}",
         "Screenshot capture request scrolling mode requires a region target."},
        {R"({"target":{"kind":"display","index":1},"mode":"scrolling",)" + ok + "}",
         "Screenshot capture request scrolling mode requires a region target."},
        {R"({"target":{"kind":"displayUnderCursor"},"mode":"Scrolling","output":"rel.png","includedQuilloWindowIDs":[],"applyWatermark":true})",
         "Screenshot capture request mode must be 'single' or 'scrolling'."},
        {R"({"target":{"kind":"displayUnderCursor"},"output":"shots/a.png","includedQuilloWindowIDs":[],"applyWatermark":true})",
         "Screenshot capture request output must be an absolute .png path."},
        {R"({"target":{"kind":"displayUnderCursor"},"output":"/shots/a.jpg","includedQuilloWindowIDs":[],"applyWatermark":true})",
         "Screenshot capture request output must be an absolute .png path."},
        {R"({"target":{"kind":"displayUnderCursor"},"copyToClipboard":1,)" + ok + "}",
         kPrefix + "wrong type for copyToClipboard."},
    };
    for (const auto& c : cases) {
        auto r = CLI::parseScreenshotCaptureRequest(c.line);
        // Must be an ASSERT: the checks below call error(), which is valid only when the result
        // holds no value.
        ASSERT_FALSE(r.has_value()) << c.line;
        if (c.message.empty()) {
            EXPECT_TRUE(r.error().message.starts_with(kPrefix)) << r.error().message;
            EXPECT_TRUE(r.error().message.ends_with(".")) << r.error().message;
            // Asks for at least six characters after the prefix, so that a bare prefix with a full
            // stop does not pass.
            EXPECT_GT(r.error().message.size(), kPrefix.size() + 5);
        } else {
            EXPECT_EQ(r.error().message, c.message) << c.line;
        }
    }
}

TEST(ScreenshotCaptureRequestLine, ValidRequests) {
    // Covers several allowances in one line: the older-style key display_index alone, an
    // upper-case .PNG extension, a path with ".." that comes back as /tmp/a.PNG, and a trailing
    // line break. Mode and copyToClipboard are absent and take their defaults.
    auto display = CLI::parseScreenshotCaptureRequest(
        R"({"target":{"kind":"display","display_index":0},"output":"/tmp/x/../a.PNG","includedQuilloWindowIDs":[],"applyWatermark":false})"
        "\n");
    ASSERT_TRUE(display.has_value()) << display.error().message;
    EXPECT_EQ(display->target, ScreenshotTarget(DisplayTarget{0}));
    EXPECT_EQ(display->outputURL, std::filesystem::path("/tmp/a.PNG"));
    EXPECT_EQ(display->mode, ScreenshotCaptureMode::single);
    EXPECT_FALSE(display->applyWatermark);
    EXPECT_FALSE(display->copyToClipboard) << "no copy unless asked";

    // An explicit null counts as absent, so it gives false, whereas the number 1 is refused in the
    // failure table.
    for (auto [value, copy] : {std::pair{"true", true}, std::pair{"false", false}, std::pair{"null", false}}) {
        auto asked = CLI::parseScreenshotCaptureRequest(
            std::string(R"({"target":{"kind":"displayUnderCursor"},"output":"/a.png","includedQuilloWindowIDs":[],"applyWatermark":true,"copyToClipboard":)") +
            value + "}");
        ASSERT_TRUE(asked.has_value()) << asked.error().message;
        EXPECT_EQ(asked->copyToClipboard, copy) << value;
    }

    // With both keys present, index wins over display_index. Window IDs keep their order and
    // duplicates, and 2.0 is accepted as the whole number 2. A null mode and the unknown field
    // "extra" do not make the request fail.
    auto preferred = CLI::parseScreenshotCaptureRequest(
        R"({"target":{"kind":"display","index":1,"display_index":2},"output":"/a.png","includedQuilloWindowIDs":[5,5,2.0],"applyWatermark":true,"mode":null,"extra":1})");
    ASSERT_TRUE(preferred.has_value()) << preferred.error().message;
    EXPECT_EQ(preferred->target, ScreenshotTarget(DisplayTarget{1}));
    EXPECT_EQ(preferred->includedQuilloWindowIDs, (std::vector<std::uint32_t>{5, 5, 2}));

    // A null index gives way to the next key, and a later key is then not even looked at.
    auto fallback = CLI::parseScreenshotCaptureRequest(
        R"({"target":{"kind":"display","index":null,"displayIndex":3,"display_index":"x"},"output":"/a.png","includedQuilloWindowIDs":[],"applyWatermark":true})");
    ASSERT_TRUE(fallback.has_value()) << fallback.error().message;
    EXPECT_EQ(fallback->target, ScreenshotTarget(DisplayTarget{3}));

    // The pointer's display is expressed as an empty target, not as a target type of its own.
    auto cursor = CLI::parseScreenshotCaptureRequest(
        R"({"target":{"kind":"displayUnderCursor"},"output":"/a.png","includedQuilloWindowIDs":[],"applyWatermark":true})");
    ASSERT_TRUE(cursor.has_value());
    EXPECT_FALSE(cursor->target.has_value());

    // Scrolling is accepted here because the target is a region; the failure table shows both
    // display kinds refused. The fractional x of 1.5 must come through unrounded.
    auto scrolling = CLI::parseScreenshotCaptureRequest(
        R"({"target":{"kind":"region","x":1.5,"y":2,"width":3,"height":4},"mode":"scrolling","output":"/a.png","includedQuilloWindowIDs":[],"applyWatermark":true})");
    ASSERT_TRUE(scrolling.has_value());
    EXPECT_EQ(scrolling->mode, ScreenshotCaptureMode::scrolling);
    EXPECT_EQ(scrolling->target, ScreenshotTarget(CaptureRegion{1.5, 2, 3, 4}));
}

}  // namespace
}  // namespace quillo::capture
