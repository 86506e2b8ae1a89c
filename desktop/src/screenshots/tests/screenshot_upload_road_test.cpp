// Uploads from the actions panel's command and the post-capture action, against the fake web API
// and storage: the artifact's states as the pages see them.
#include <fstream>

#include "account/screenshot_upload.h"
#include "account/screenshot_upload_job.h"
#include "account/tests/account_fixture.h"
#include "screenshots/screenshot_uploads.h"
#include "screenshots/tests/road_test_app.h"

namespace quillo::desktop::screenshot_test {
namespace {

using account_test::product_origin;
using test::FakeAnswer;

using account_test::png_bytes;

// Runs screenshot uploads through the pages' command and through the resume pass, with scripted
// answers standing for the web API and storage. A test inserts an artifact, scripts the create,
// PUT and complete requests for its id, and calls the command on the road application. It then
// compares the command's result, the states sent to the pages, the stored artifact, the job file
// and the requests received. The base fixture supplies the fake API and must be set up before the
// application is built.
class ScreenshotUploadRoadTest : public account_test::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        road_.build();
        // A fatal failure inside build() returns only from build(), so SetUp has to stop here
        // itself.
        if (HasFatalFailure()) return;
        // The current services are copied and only uploads is replaced; the others stay as they
        // stand after build().
        auto services = std::make_shared<screenshot::RoadServices>(*screenshot::road_services());
        services->uploads = std::make_shared<screenshot::AccountScreenshotUploads>();
        screenshot::set_road_services(services);
    }

    std::string add_artifact(const std::string& id) {
        const fs::path temp = home_.home() / (id + ".png");
        // The unnamed stream is closed at the end of this statement, so the file is complete
        // before the artifact is inserted.
        std::ofstream(temp, std::ios::binary) << png_bytes(500);
        screenshot_artifacts::NewScreenshotArtifact n;
        n.artifact_id = id;
        n.file_name = "Screenshot.png";
        n.temp_path = temp;
        n.byte_size = 500;
        n.width = 7;
        n.height = 5;
        // An ASSERT cannot be used in a function that returns a value, so a failed insert is
        // recorded and the test goes on.
        EXPECT_TRUE(road_.store()->insert(n));
        return id;
    }
    void script_api(const std::string& id, std::vector<FakeAnswer> session = {}) {
        const json upload{{"url", product_origin() + "/media/s/" + id + "?sig=1"}, {"method", "PUT"},
                          {"headers", json::object()}, {"key", "s/" + id}};
        // An empty list means the create request succeeds; a test passes its own answers to make
        // that first step fail.
        if (session.empty())
            session = {FakeAnswer{200, json{{"screenshot", {{"screenshotId", id}, {"state", "pending"}}}, {"upload", upload}}.dump()}};
        api().script("POST", "/api/screenshots", std::move(session));
        // Scripted by path alone, while the upload URL handed out above also carries a query.
        api().script("PUT", "/media/s/" + id, {FakeAnswer{200, ""}});
        api().script("POST", "/api/screenshots/" + id + "/complete",
                     {FakeAnswer{200, json{{"screenshot", {{"screenshotId", id}, {"state", "uploaded"}}}}.dump()}});
    }
    // The upload states the pages were sent for an artifact, in order.
    std::vector<json> states(const std::string& id) {
        std::vector<json> out;
        // Repeated states are kept, so a test can compare the whole sequence and notice an extra
        // event.
        for (const auto& e : road_.events())
            if (e["event"] == "screenshot-artifact" && e["payload"]["artifactId"] == id) out.push_back(e["payload"]["uploadState"]);
        return out;
    }

    // Being a member of the derived class, it is destroyed before the base fixture's own members.
    RoadApp road_;
};

// The panel's upload carries the page's own key and origin; nothing is stored in the auth context
// yet, and the attempts still run for that account instead of waiting for "its original account".
TEST_F(ScreenshotUploadRoadTest, ThePanelsUploadGoesIdleUploadingUploadedWithTheShareLink) {
    const std::string id = add_artifact("sht_uploadroadaaaaaa");
    script_api(id);
    auto result = road_.call("upload_screenshot_artifact",
                             {{"artifactId", id}, {"accessKey", "key-1"}, {"apiBaseUrl", product_origin()}});
    ASSERT_TRUE(result) << error_of(result);
    const std::string share = product_origin() + "/share/" + id;
    EXPECT_EQ((*result)["uploadState"], (json{{"state", "uploaded"}, {"screenshotId", id}, {"shareUrl", share}}));
    EXPECT_EQ((*result)["shareUrl"], share);
    EXPECT_TRUE((*result)["actions"]["uploaded"].get<bool>());
    // Exactly two events are expected: uploading, then the same state that the command returned.
    // The idle state is not sent.
    EXPECT_EQ(states(id), (std::vector<json>{{{"state", "uploading"}}, (*result)["uploadState"]}));
    // at(0) throws when no PUT arrived, which fails the test instead of reading past the end.
    EXPECT_EQ(api().requests("PUT", "/media/s/" + id).at(0).body, png_bytes(500));

    // Once uploaded, another upload returns the artifact without a request.
    api().server().clear_requests();
    auto again = road_.call("upload_screenshot_artifact", {{"artifactId", id}, {"accessKey", "key-1"}});
    ASSERT_TRUE(again) << error_of(again);
    EXPECT_EQ((*again)["uploadState"]["state"], "uploaded");
    // The requests of the first upload were cleared above, so zero means that the repeat sent
    // nothing.
    EXPECT_EQ(api().server().request_count(), 0u);
}

TEST_F(ScreenshotUploadRoadTest, AFailureIsSavedForRetryAndTheResumePassFinishesIt) {
    const std::string id = add_artifact("sht_uploadroadbbbbbb");
    // The create request is refused with 400, so the PUT and complete answers are not reached in
    // this round.
    script_api(id, {FakeAnswer{400, R"({"error":{"message":"Try later."}})"}});
    auto auth = road_.app->state<screenshot::ScreenshotAuthStore>();
    // The command below carries no key or origin, so both have to come from this context.
    ASSERT_TRUE(screenshot::set_screenshot_auth_context(*auth, {std::string("key-1"), product_origin()}));
    auto result = road_.call("upload_screenshot_artifact", {{"artifactId", id}});
    ASSERT_TRUE(result) << error_of(result);
    // The text is the server's message followed by the note about the retry.
    EXPECT_EQ((*result)["uploadState"], (json{{"state", "failed"}, {"error", "Try later. Saved for automatic retry."}}));
    ASSERT_TRUE(fs::exists(*screenshot_upload_job::root() / id / "upload-job.json"));

    script_api(id);
    // The results are read straight afterwards, so the pass has to finish its upload before it
    // returns.
    screenshot_upload::resume_pending(screenshot::resume_host(*road_.app), true);
    auto now = road_.store()->get(id);
    ASSERT_TRUE(now);
    ASSERT_TRUE(std::holds_alternative<screenshot_artifacts::UploadUploaded>(now->upload_state));
    EXPECT_EQ(states(id).back()["shareUrl"], product_origin() + "/share/" + id);
    // Success removes the job file that the failure had left behind.
    EXPECT_FALSE(fs::exists(*screenshot_upload_job::root() / id / "upload-job.json"));
}

TEST_F(ScreenshotUploadRoadTest, RefusalsBeforeTheJobLeaveTheStateAlone) {
    const std::string id = add_artifact("sht_uploadroadcccccc");
    // The origin is given but no key, and no auth context has been set.
    EXPECT_EQ(error_of(road_.call("upload_screenshot_artifact", {{"artifactId", id}, {"apiBaseUrl", product_origin()}})),
              "Sign in before uploading screenshots.");
    // This call has no key either, yet the answer is about the artifact: the lookup comes before
    // the sign-in check.
    EXPECT_EQ(error_of(road_.call("upload_screenshot_artifact", {{"artifactId", "sht_zzzzzzzzzzzzzzzz"}})),
              "Screenshot artifact was not found.");
    // Index 0 is the first alternative of the state's variant, the one a newly inserted artifact
    // holds.
    EXPECT_EQ(road_.store()->get(id)->upload_state.index(), 0u);
    EXPECT_TRUE(states(id).empty());
    EXPECT_EQ(api().server().request_count(), 0u);
}

}  // namespace
}  // namespace quillo::desktop::screenshot_test
