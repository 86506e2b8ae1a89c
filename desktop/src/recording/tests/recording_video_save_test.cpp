// Cloud recording video download against a loopback fake of the web API and its
// storage: the API is asked with the key, a redirect reaches the storage without it, redirects to
// plain http, with white space or without a target are refused, every status has its text, and
// neither the hidden partial file nor a file under the chosen name is left after a failure.
#include "recording/recording_video_save.h"

#include <sys/stat.h>

#include <fstream>

#include "account/tests/account_fixture.h"

namespace quillo::desktop::recording_video_save {
namespace {

namespace fs = std::filesystem;
using account_test::product_host;
using account_test::product_origin;
using nlohmann::json;
using test::FakeAnswer;

const std::string kKey = "qk_live_save_2Lp5";
// The text starts with zero bytes, so its length must always be given: as a C string it would be
// empty. The literal is split after `\x18` because the "f" that follows would be read as another
// hex digit.
constexpr const char* kVideo = "\0\0\0\x18" "ftypisom fake video bytes";

// Sorted, because a directory iterator has no fixed order. Names with a leading dot are listed
// too, which is how a leftover partial file would show.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One loopback server plays both the API and the storage, so its request log shows the two steps
// in order, with the headers each one received. The panel is replaced by a function that notes
// what it was asked and answers with `destination_`.
class RecordingVideoSaveTest : public account_test::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        folder_ = home_.home() / "Videos";
        fs::create_directories(folder_);
        // Checks the key it is given and looks nowhere else, so no key stored on the machine can
        // reach a test.
        settings_.resolve_key = [](std::optional<std::string_view> k) -> Result<std::optional<std::string>> {
            return api_transport::validate_raw_access_key(k);
        };
        // Part of the partial file's name. A fixed number keeps that name the same in every run.
        settings_.process_id = 4242;
        // Captures the fixture, so a test can change `destination_` between two saves with the
        // same settings.
        settings_.choose_destination = [this](std::string_view prompt, std::string_view name) -> Result<std::optional<std::string>> {
            panels_.emplace_back(std::string(prompt) + " | " + std::string(name));
            return destination_;
        };
    }

    std::string media_url(const std::string& path) { return product_origin() + path; }
    std::string asset_path(const std::string& id) { return "/api/recordings/" + id + "/assets/result.mp4"; }
    // The API answers the asset request with a redirect to target.
    void redirect(const std::string& id, int status, const std::string& target) {
        // Set up by hand because the answer needs a `Location` header. The body is there to show
        // that a redirect's own text does not end up as the video.
        api().server().on_get(asset_path(id), [status, target](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", target);
            res.set_content("see the storage", "text/plain");
        });
    }
    // Serves the file on a path outside the API's asset route, which is what a redirect leads to.
    void storage(const std::string& path, int status, std::string body) {
        api().script("GET", path, {FakeAnswer{status, std::move(body), "video/mp4"}});
    }
    Result<RecordingVideoSaveResult> save(const std::string& id) {
        return save_recording_video_process({kKey, product_origin(), id}, settings_);
    }
    // Nothing but what the test put there: no partial file, no file under the chosen name.
    void expect_nothing_left() { EXPECT_EQ(names_in(folder_), std::vector<std::string>{}); }

    fs::path folder_;
    // What the panel answers: a path, or nothing for a panel that was closed.
    std::optional<std::string> destination_;
    // One entry for each time the panel opened, as "prompt | suggested name". An empty list shows
    // that a check failed before the user was asked.
    std::vector<std::string> panels_;
    VideoSaveSettings settings_;
};

// Follows a save from the API's redirect through the storage to the finished file. The key is
// meant for the API alone, so each request's headers are looked at separately.
TEST_F(RecordingVideoSaveTest, ARedirectReachesTheStorageWithoutTheKeyAndTheVideoIsMovedIntoPlace) {
    // Given by length, 4 + 25 = 29 bytes, to carry the leading zero bytes. A download handled as a
    // C string would come out empty and fail the comparison.
    const std::string video(kVideo, 29);
    for (int status : {302, 307, 308}) {
        SCOPED_TRACE(status);
        // An id for each status gives each round its own routes, so an earlier answer cannot serve
        // a later one.
        const std::string id = "rec_" + std::to_string(status);
        const std::string path = "/media/videos/" + id + ".mp4";
        redirect(id, status, media_url(path));
        storage(path, 200, video);
        destination_ = (folder_ / ("Saved " + id + ".mp4")).string();
        // A file already there is replaced.
        std::ofstream(*destination_) << "old";
        // Empties the log, so that index 0 is this round's API request and index 1 the storage
        // request.
        api().server().clear_requests();
        auto r = save(id);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, (RecordingVideoSaveResult{RecordingVideoSaveResult::Kind::saved, *destination_}));
        // Compares the JSON as text, as the page receives exactly these two keys.
        EXPECT_EQ(to_json(*r).dump(), json({{"kind", "saved"}, {"path", *destination_}}).dump());
        EXPECT_EQ(read_text(*destination_), video);
        struct stat st {};
        ASSERT_EQ(::stat(destination_->c_str(), &st), 0);
        // The old file was made with the default mode, so 0600 shows that it was replaced by the
        // private partial file and not written over in place.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "written through a private file";
        EXPECT_EQ(names_in(folder_), std::vector<std::string>{"Saved " + id + ".mp4"});

        auto requests = api().server().requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].path, asset_path(id));
        EXPECT_EQ(requests[0].header("x-quillo-access-key"), kKey);
        EXPECT_EQ(requests[1].path, path);
        EXPECT_FALSE(requests[1].has_header("x-quillo-access-key")) << "the storage never receives the key";
        // Leaves the folder empty for the next round, whose listing must show its own file only.
        fs::remove(*destination_);
    }
    // Only the first round's panel is checked; the suggested name is built from the recording id.
    EXPECT_EQ(panels_.front(), "Save recording video | quillo-rec_302.mp4");
}

// A 200 from the API already carries the video. The count of one request shows that the answer is
// not fetched again.
TEST_F(RecordingVideoSaveTest, AVideoSentByTheApiItselfNeedsNoSecondRequest) {
    api().script("GET", asset_path("rec_direct"), {FakeAnswer{200, "direct video", "video/mp4"}});
    destination_ = (folder_ / "direct.mp4").string();
    auto r = save("rec_direct");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_text(*destination_), "direct video");
    EXPECT_EQ(api().server().request_count(), 1u);
}

// Each row prepares one bad answer and gives the text and the number of requests it must lead to.
// The count tells where the save stopped: 1 means the storage was never asked, 2 means the
// redirect was followed and the download itself failed.
TEST_F(RecordingVideoSaveTest, UnsupportedRedirectsStatusesAndEmptyDownloadsGiveTheirTextsAndLeaveNothing) {
    destination_ = (folder_ / "video.mp4").string();
    struct Row {
        std::string what;
        // Takes the id because the routes depend on it, and each row's id is made only inside the
        // loop.
        std::function<void(const std::string&)> arrange;
        std::string error;
        std::size_t requests;
    } rows[] = {
        {"to plain http", [&](const std::string& id) { redirect(id, 302, "http://" + product_host() + "/media/v.mp4"); },
         std::string(kUnsupportedRedirect), 1},
        {"with white space", [&](const std::string& id) { redirect(id, 302, media_url("/media/a b.mp4")); },
         std::string(kUnsupportedRedirect), 1},
        {"with a tab", [&](const std::string& id) { redirect(id, 303, media_url("/media/a\tb.mp4")); },
         std::string(kUnsupportedRedirect), 1},
        {"empty", [&](const std::string& id) { redirect(id, 302, ""); }, std::string(kNoStorageUrl), 1},
        {"not ready", [&](const std::string& id) { api().script("GET", asset_path(id), {FakeAnswer{409, "{}"}}); },
         std::string(kNotReady), 1},
        {"not there", [&](const std::string& id) { api().script("GET", asset_path(id), {FakeAnswer{404, ""}}); },
         std::string(kNotAvailable), 1},
        {"server error", [&](const std::string& id) { api().script("GET", asset_path(id), {FakeAnswer{500, "oops"}}); },
         "Recording video download failed with HTTP 500.", 1},
        {"an empty video", [&](const std::string& id) { api().script("GET", asset_path(id), {FakeAnswer{200, ""}}); },
         std::string(kEmptyDownload), 1},
        {"an empty storage download",
         [&](const std::string& id) {
             redirect(id, 302, media_url("/media/empty.mp4"));
             storage("/media/empty.mp4", 200, "");
         },
         std::string(kEmptyDownload), 2},
        {"the storage refuses",
         [&](const std::string& id) {
             redirect(id, 307, media_url("/media/expired.mp4"));
             storage("/media/expired.mp4", 403, "expired");
         },
         "Video download failed (curl exit 22): curl: (22) The requested URL returned error: 403", 2},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // rec_case1, rec_case2 and so on, so each row's route is its own.
        const std::string id = "rec_case" + std::to_string(++n);
        row.arrange(id);
        // After `arrange` and just before the save, so only the save's requests are counted.
        api().server().clear_requests();
        auto r = save(id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, row.error);
        EXPECT_EQ(api().server().request_count(), row.requests);
        expect_nothing_left();
    }
}

TEST_F(RecordingVideoSaveTest, AnUntrustedCertificateGivesTheCertificateText) {
    auto other = test::HttpsTestServer::start();
    ASSERT_TRUE(other);
    // Trusts the authority of a second server while still connecting to the first. The connection
    // therefore works and only the check of the certificate fails.
    api_transport::set_test_route(api_transport::TestRoute{(*other)->ca_file().string(), {api().connect_to()}});
    destination_ = (folder_ / "video.mp4").string();
    auto r = save("rec_cert");
    ASSERT_FALSE(r);
    // The API is asked first, so the text names its origin and tells the user which host was not
    // trusted.
    EXPECT_EQ(r.error().message, certificate_failure(product_origin()));
    EXPECT_NE(r.error().message.find("Could not trust the HTTPS certificate for " + product_origin() + "."),
              std::string::npos);
    EXPECT_NE(r.error().message.find(".localhost"), std::string::npos);
    EXPECT_EQ(certificate_failure("https://quillo.localhost"), api_transport::certificate_message("https://quillo.localhost"));
    expect_nothing_left();
}

// The order is the id and the origin, then the panel, then the chosen path, and only then the
// network. A bad id should not cost the user a choice of file, and a closed panel must not cause a
// request.
TEST_F(RecordingVideoSaveTest, ChecksComeBeforeThePanelAndAClosedPanelSendsNothing) {
    // Trimmed to a single dot, which as a path segment would change where the asset address leads.
    EXPECT_EQ(save(" . ").error().message, "Recording ID cannot be a dot segment.");
    EXPECT_FALSE(save_recording_video_process({kKey, "ftp://quillo.app", "rec_x"}, settings_));
    EXPECT_TRUE(panels_.empty());
    destination_ = std::nullopt;
    auto closed = save("rec_closed");
    ASSERT_TRUE(closed) << closed.error().message;
    // Closing the panel is a success with the default result, "cancelled", and not an error.
    EXPECT_EQ(*closed, RecordingVideoSaveResult{});
    EXPECT_EQ(to_json(*closed).dump(), R"({"kind":"cancelled"})");
    // A relative path would depend on the program's working folder, and "/" below names no file.
    // Both are refused after the panel and before any request.
    destination_ = "relative.mp4";
    EXPECT_EQ(save("rec_relative").error().message, kNotAFilePath);
    destination_ = "/";
    EXPECT_EQ(save("rec_root").error().message, kNotAFilePath);
    EXPECT_EQ(api().server().request_count(), 0u);
}

// The asset answer is text: the status on the first line, the redirect's target on the second.
// These cases test the parser and the two name builders without a server.
TEST(RecordingVideoSaveParts, AssetAnswersUrlAndTemporaryName) {
    // No address means that the video has already come with this answer.
    EXPECT_EQ(read_asset_answer("200\n").value(), std::nullopt);
    EXPECT_EQ(read_asset_answer(" 302 \n https://quillo.app/media/x?sig=1 \n").value(), "https://quillo.app/media/x?sig=1");
    // Without a line end the answer is incomplete and counts as unreadable. With one, as in the
    // next case, the status is known and only the address is missing.
    EXPECT_EQ(read_asset_answer("302").error().message, kUnreadableResponse);
    EXPECT_EQ(read_asset_answer("301\n").error().message, kNoStorageUrl);
    // A control character in the address is refused like white space. The literal is split because
    // "b" would otherwise be read as part of the hex escape.
    EXPECT_EQ(read_asset_answer("308\nhttps://quillo.app/a\x01" "b").error().message, kUnsupportedRedirect);
    // The scheme is compared exactly, so upper case does not pass as https.
    EXPECT_EQ(read_asset_answer("302\nHTTPS://quillo.app/a").error().message, kUnsupportedRedirect);
    // The status is compared as a whole: "3020" begins like 302 but is not a redirect, although an
    // address follows.
    EXPECT_EQ(read_asset_answer("3020\nhttps://quillo.app/a").error().message,
              "Recording video download failed with HTTP 3020.");
    EXPECT_EQ(read_asset_answer("000\n").error().message, "Recording video download failed with HTTP 000.");
    // Space and slash are escaped, so an id stays one path segment and cannot lead to another
    // route.
    EXPECT_EQ(asset_url("https://quillo.app", "rec a/b"), "https://quillo.app/api/recordings/rec%20a%2Fb/assets/result.mp4");
    // In the same folder as the target, so the finished file can be renamed into place within one
    // file system. The leading dot hides it, and the process id keeps two running programs from
    // sharing one partial file.
    EXPECT_EQ(temporary_path("/home/u/Videos/My take.mp4", 77), fs::path("/home/u/Videos/.My take.mp4.77.download"));
}

}  // namespace
}  // namespace quillo::desktop::recording_video_save
