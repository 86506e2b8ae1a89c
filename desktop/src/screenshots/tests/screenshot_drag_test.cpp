// Drag files and uploaded originals through the real command table on the headless shell: the
// copies of artifacts in the drag cache and every refused source, and the originals downloaded
// from a loopback fake of the web API into the drag cache or onto the clipboard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "account/tests/account_fixture.h"
#include "screenshots/screenshot_drag.h"
#include "screenshots/screenshot_files.h"
#include "screenshots/tests/road_test_app.h"
#include "support/text_png.h"

namespace quillo::desktop::screenshot_test {
namespace {

namespace artifacts = screenshot_artifacts;

// Runs the drag and clipboard commands for artifacts of the local store and for originals held by
// the web API. The fixture puts a RoadApp, a fake helper program and scripted downloads together,
// so a test can compare a command's answer with the files it left and the requests it sent. Local
// artifacts come from stored(), which inserts a store entry over a copy of one fixture PNG;
// uploaded ones exist only as an ID inside a request made by original().
constexpr const char* kId = "sht_kqzvtrmbaaxlpecy";

// A folder that was never created sets the error code and gives an empty list, so "no files" and
// "no folder" look the same to the tests. The order of directory iteration is unspecified, hence
// the sort.
std::vector<std::string> files_under(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

class DragFiles : public account_test::AccountTest {
protected:
    RoadApp road;
    // The base class is constructed first, so home_ is ready for this initializer; the image
    // itself is only written in SetUp.
    fs::path png = home_.home() / "fixture.png";

    void SetUp() override {
        AccountTest::SetUp();
        ASSERT_TRUE(test::write_text_png(png, {"Drag me"}, 300, 120));
        road.build();
        screenshot_helper::HelperProgram p;
        p.program = fake_helper();
        screenshot_helper::set_helper_program(p);
    }
    void TearDown() override {
        // An empty HelperProgram takes the fake out again. This setting and the environment
        // variables outlive the fixture, so what stays set would reach the next test in the
        // process.
        screenshot_helper::set_helper_program({});
        for (const char* v : {"QUILLO_FAKE_TEXT", "QUILLO_FAKE_CLIPBOARD_COPY"}) ::unsetenv(v);
        AccountTest::TearDown();
    }
    fs::path temporary() const { return screenshot::screenshot_temp_dir().value(); }
    fs::path drag_cache() const { return screenshot::screenshot_drag_cache_dir().value(); }

    // An artifact of the store whose temporary PNG is the fixture.
    artifacts::ScreenshotArtifact stored(const std::string& file_name) {
        // The ID comes first because the name of the temporary file follows from it, and the copy
        // must exist before its size is read below.
        const std::string id = screenshot::create_screenshot_id().value();
        const fs::path temp = screenshot::temp_screenshot_path(id).value();
        fs::copy_file(png, temp, fs::copy_options::overwrite_existing);
        artifacts::NewScreenshotArtifact n;
        n.artifact_id = id;
        n.file_name = file_name;
        n.temp_path = temp;
        n.byte_size = fs::file_size(temp);
        // Width and height repeat the size of the PNG drawn in SetUp.
        n.width = 300;
        n.height = 120;
        return road.store()->insert(std::move(n)).value();
    }
    json original(const std::string& id, std::optional<std::string> key = "key-123",
                  std::string base = account_test::product_origin()) {
        // A missing key is sent as an explicit JSON null, so the field is still present in the
        // request.
        return {{"accessKey", key ? json(*key) : json(nullptr)}, {"apiBaseUrl", base}, {"screenshotId", id}};
    }
    std::string original_path(const std::string& id) { return "/api/screenshots/" + id + "/original"; }
};

TEST_F(DragFiles, AnArtifactCopyLandsInItsFolderOfTheDragCacheUnderItsCleanName) {
    // The slash and the colon cannot stay in a file name: "Quillo a/b:c" becomes "Quillo a_b_c",
    // and the missing ".png" is added.
    auto a = stored("Quillo a/b:c");
    // The blanks and the line break around the ID are trimmed before the lookup; the folder
    // checked below carries the bare ID.
    auto r = road.call("prepare_screenshot_drag_file", {{"artifactId", "  " + a.artifact_id + "\n"}});
    ASSERT_TRUE(r) << error_of(r);
    const fs::path copy = r->get<std::string>();
    EXPECT_EQ(copy.parent_path(), drag_cache() / a.artifact_id);
    const std::string name = copy.filename().string();
    const auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos) << name;
    // The digits before the first dash are parsed as a number. A time in seconds has ten digits
    // today and would fall far below this bound.
    EXPECT_GT(std::stoll(name.substr(0, dash)), 1'700'000'000'000LL) << "the time in milliseconds";
    EXPECT_EQ(name.substr(dash), "-Quillo a_b_c.png");
    EXPECT_EQ(read_bytes(copy), read_bytes(png));
    EXPECT_TRUE(fs::exists(a.temp_path)) << "the artifact keeps its own file";

    // This ID has the right form but no entry in the store, so the lookup itself has to fail.
    EXPECT_EQ(error_of(road.call("prepare_screenshot_drag_file", {{"artifactId", "sht_aaaaaaaaaaaaaaaa"}})),
              "Screenshot artifact was not found.");
}

TEST_F(DragFiles, CopiesInOneMillisecondTakeTheNextNumbers) {
    auto a = stored("Same.png");
    // The manual clock is not advanced in the loop, so all three calls start from the same
    // millisecond and must step past the names already taken.
    ManualClock clock;
    const auto ms = unix_ms(clock.wall_now());
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        auto r = screenshot::prepare_screenshot_drag_file_process(a, clock);
        ASSERT_TRUE(r) << r.error().message;
        names.push_back(fs::path(*r).filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{std::to_string(ms) + "-Same.png", std::to_string(ms + 1) + "-Same.png",
                                               std::to_string(ms + 2) + "-Same.png"}));
}

TEST_F(DragFiles, OnlyTheArtifactsOwnFileMayBeDragged) {
    const std::string id = kId;
    const fs::path temp = temporary();
    fs::create_directories(temp);
    const fs::path elsewhere = home_.home() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(png, elsewhere / (id + ".png"));
    fs::copy_file(png, temp / "other.png");
    const fs::path own = temp / (id + ".png");
    // Calls the process function directly with a hand-made artifact, so temp_path can hold paths
    // that the store would not have produced. The "(ok) " prefix turns an unexpected success into
    // a readable mismatch.
    auto refusal = [&](const fs::path& path) {
        artifacts::ScreenshotArtifact a;
        a.artifact_id = id;
        a.file_name = "x.png";
        a.temp_path = path.string();
        auto r = screenshot::prepare_screenshot_drag_file_process(a);
        return r ? std::string("(ok) ") + *r : r.error().message;
    };
    EXPECT_EQ(refusal(fs::path("Temporary") / (id + ".png")), "Screenshot drag source path must be absolute.");
    EXPECT_EQ(refusal(temp / "other.png"), "Screenshot drag source path does not match the artifact.");
    // Nothing exists at this path yet. The name matches the artifact, so the check gets as far as
    // inspecting the file and passes on the system's error text.
    EXPECT_EQ(refusal(own), "Could not inspect screenshot drag source " + own.string() + ": No such file or directory");
    // The file exists, is a real PNG and has the right name; only its folder is wrong.
    EXPECT_EQ(refusal(elsewhere / (id + ".png")), "Screenshot drag source path is outside the temporary screenshot directory.");
    // Even a link that points into the folder.
    fs::create_symlink(temp / "other.png", own);
    EXPECT_EQ(refusal(own), "Screenshot drag source path must not be a symlink.");
    // The cases below reuse this one path, so each state has to be removed before the next can
    // take its place.
    fs::remove(own);
    fs::create_directory(own);
    EXPECT_EQ(refusal(own), "Screenshot drag source path is not a file.");
    fs::remove(own);
    // Opening and closing the stream leaves a file of zero bytes.
    std::ofstream{own}.close();
    EXPECT_EQ(refusal(own), "Screenshot drag source file is empty.");
    // The temporary stream is destroyed at the end of the statement, which writes the text out
    // before refusal() reads the file.
    std::ofstream{own} << "plain words, more than a header holds";
    EXPECT_EQ(refusal(own), "Screenshot output is not a PNG file.");
    // None of the eight refusals may leave a copy behind.
    EXPECT_TRUE(files_under(drag_cache()).empty());
}

TEST_F(DragFiles, AnUploadedOriginalIsDownloadedIntoTheDragCacheWithTheKeyInItsHeader) {
    api().script("GET", original_path(kId), {{200, read_bytes(png), "image/png"}});
    // A trailing slash on the base URL asks for the same address.
    auto r = road.call("prepare_uploaded_screenshot_drag_file", {{"request", original(kId, "key-123", account_test::product_origin() + "/")}});
    ASSERT_TRUE(r) << error_of(r);
    const fs::path copy = r->get<std::string>();
    EXPECT_EQ(copy.parent_path(), drag_cache() / kId);
    EXPECT_TRUE(copy.filename().string().ends_with(std::string("-") + kId + ".png")) << copy;
    EXPECT_EQ(read_bytes(copy), read_bytes(png));
    auto requests = api().requests("GET", original_path(kId));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("x-quillo-access-key"), "key-123");

    // The array form and no key: no header at all.
    auto keyless = road.call("prepare_uploaded_screenshot_drag_file",
                             {{"request", json::array({nullptr, account_test::product_origin(), kId})}});
    // Both requests are in the log by now, so back() picks the later one, sent without a key.
    ASSERT_TRUE(keyless) << error_of(keyless);
    EXPECT_FALSE(api().requests("GET", original_path(kId)).back().has_header("x-quillo-access-key"));
}

TEST_F(DragFiles, FailedDownloadsLeaveNothingInTheDragCache) {
    struct Case {
        const char* what;
        test::FakeAnswer answer;
        // Only the beginning is compared, which leaves room for details after it. curl exits with
        // 22 when it is told to fail on HTTP errors of 400 and above, as with the 404 here.
        std::string message_start;
    } cases[] = {
        {"missing", {404, R"({"error":{"message":"Not found"}})"}, "Screenshot download failed (curl exit 22)"},
        {"empty", {200, "", "image/png"}, "Downloaded screenshot image was empty."},
        {"a web page", {200, "<!doctype html><html><body>Sign in</body></html>", "text/html"},
         "Screenshot output is not a PNG file."},
    };
    for (const auto& c : cases) {
        api().script("GET", original_path(kId), {c.answer});
        auto r = road.call("prepare_uploaded_screenshot_drag_file", {{"request", original(kId)}});
        EXPECT_TRUE(error_of(r).starts_with(c.message_start)) << c.what << ": " << error_of(r);
        EXPECT_EQ(error_of(r).find("key-123"), std::string::npos) << "the key is never part of a message";
    }
    EXPECT_TRUE(files_under(drag_cache()).empty());
}

TEST_F(DragFiles, BadIdsAndOriginsAreRefusedBeforeAnythingIsAsked) {
    // The first ID has upper-case letters and the second has 15 characters after "sht_" where kId
    // has 16. The other two requests carry a valid ID with a bad key, and no ID at all.
    const std::pair<json, std::string> cases[] = {
        {original("sht_KQZVTRMBAAXLPECY"), "Screenshot ID must use the sht_ ID format."},
        {original("sht_kqzvtrmbaaxlpec"), "Screenshot ID must use the sht_ ID format."},
        {original(kId, "key 123"), "Access key cannot contain whitespace or control characters."},
        {json{{"apiBaseUrl", account_test::product_origin()}}, "missing field `screenshotId`"},
    };
    for (const auto& [request, message] : cases) {
        // The three commands must refuse each request alike, which makes twelve refusals in all.
        for (const char* command : {"prepare_uploaded_screenshot_drag_file", "copy_uploaded_screenshot_image_to_clipboard",
                                    "copy_uploaded_screenshot_text_to_clipboard"}) {
            auto r = road.call(command, {{"request", request}});
            EXPECT_NE(error_of(r).find(message), std::string::npos) << command << ": " << error_of(r);
        }
    }
    // A well-formed address and key are not enough: the origin has to be the product's own.
    auto elsewhere = road.call("prepare_uploaded_screenshot_drag_file", {{"request", original(kId, "k", "https://example.com")}});
    EXPECT_FALSE(elsewhere);
    // The log covers the whole test, so neither the twelve bad requests nor the foreign origin led
    // to a download.
    EXPECT_TRUE(api().requests("GET", original_path(kId)).empty());
}

TEST_F(DragFiles, AnUploadedOriginalGoesToTheClipboardAsImageOrTextAndItsFileGoes) {
    api().script("GET", original_path(kId), {{200, read_bytes(png), "image/png"}});
    const fs::path kept = home_.home() / "clipboard.png";
    ::setenv("QUILLO_FAKE_CLIPBOARD_COPY", kept.c_str(), 1);
    auto image = road.call("copy_uploaded_screenshot_image_to_clipboard", {{"request", original(kId)}});
    ASSERT_TRUE(image) << error_of(image);
    EXPECT_TRUE(image->is_null());
    // The fake helper leaves the image it was asked to copy at the path in the variable, so equal
    // bytes show that the download arrived unchanged.
    EXPECT_EQ(read_bytes(kept), read_bytes(png));

    ::setenv("QUILLO_FAKE_TEXT", "", 1);
    auto none = road.call("copy_uploaded_screenshot_text_to_clipboard", {{"request", original(kId)}});
    ASSERT_TRUE(none) << error_of(none);
    // Finding no text is a success with an empty answer, not an error.
    EXPECT_EQ(*none, "");
    EXPECT_TRUE(road.recorded->texts.empty()) << "no text leaves the clipboard alone";
    ::setenv("QUILLO_FAKE_TEXT", "Invoice 42", 1);
    EXPECT_EQ(*road.call("copy_uploaded_screenshot_text_to_clipboard", {{"request", original(kId)}}), "Invoice 42");
    // Exactly one entry: the copy with text was recorded, and the empty one before it added
    // nothing.
    EXPECT_EQ(road.recorded->texts, std::vector<std::string>{"Invoice 42"});
    // Each of the three commands needed the original for a moment; none may leave its file in the
    // clipboard folder.
    EXPECT_TRUE(files_under(screenshot::screenshot_clipboard_dir().value()).empty());
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
