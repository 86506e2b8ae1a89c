// Local video upload against a loopback fake of the web API and its storage: a real
// take uploaded in three parts through the command with strictly rising percentages to the page
// event, the file checks (a 2 GiB + 1 sparse file among them), plans that do not fit the file,
// untrusted part URLs, error answers and curl's certificate failure, each with its text, and the
// created recording removed through the injected deletion whenever its parts did not all arrive.
#include "recording/video_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include "account/system_proxy.h"
#include "account/tests/account_fixture.h"
#include "recording/tests/recording_commands_fixture.h"
#include "support/virtual_display.h"

namespace quillo::desktop::video_upload {
namespace {

using namespace recording_process::test_fixture;
using account_test::product_host;
using account_test::product_origin;
using test::FakeAnswer;

const std::string kKey = "qk_live_video_4Jt8";

// Writes the letters a to z over and over, so each byte depends on its offset, and a size of 0
// gives an empty file. It returns the path so that a call can sit inside another one. The stream
// closes on return, so the bytes are on disk before the caller opens the file.
fs::path make_file(const fs::path& p, std::uint64_t size) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < size; ++i) out.put(static_cast<char>('a' + i % 26));
    return p;
}

// A sparse file of that size (no blocks written).
fs::path make_sparse(const fs::path& p, std::uint64_t size) {
    // The checks here are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value. ftruncate sets the length alone, which keeps a file of 2 GiB cheap to
    // create.
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    EXPECT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);
    return p;
}

// A part URL on the product's own origin, which the plan check accepts; the test of an untrusted
// URL spells out another host instead.
std::string media(std::string_view path) { return product_origin() + std::string(path); }

// Builds the creation answer, numbering the parts from 1 in list order. The total is passed
// separately and not summed from the parts, so a test can state a total that does not fit its
// file, such as 301 for a file of 300 bytes.
json plan_answer(const std::string& id, std::uint64_t total, const std::vector<std::pair<std::string, std::uint64_t>>& parts) {
    json list = json::array();
    std::uint32_t n = 0;
    for (const auto& [url, bytes] : parts) list.push_back({{"number", ++n}, {"url", url}, {"bytes", bytes}});
    return {{"recordingId", id}, {"upload", {{"bytes", total}, {"parts", list}}}, {"status", "created"}};
}

// The account tests' world (private HOME, no proxy, the product host routed to the fake) without
// an application: the job is called directly with its chooser, progress and deletion faked.
class VideoUploadTest : public account_test::AccountTest {
protected:
    // The base set-up comes first, then the callbacks are replaced one by one. They capture this,
    // so settings_ must not be used after the fixture is gone.
    void SetUp() override {
        AccountTest::SetUp();
        // The key is only checked for its form and handed back, so no stored key is looked up.
        settings_.resolve_key = [](std::optional<std::string_view> k) -> Result<std::optional<std::string>> {
            return api_transport::validate_raw_access_key(k);
        };
        // Two waits mean two retries after the first try, so a part that keeps answering 500 is
        // sent three times. Waits of zero keep the tests fast.
        settings_.part_retry_waits = std::vector<std::chrono::milliseconds>{0ms, 0ms};
        // Progress and deletions are written under the same lock that the readers below take, so a
        // callback may come from a thread other than the test's.
        settings_.progress = [this](const VideoUploadProgress& p) {
            std::lock_guard lock(m_);
            progress_.push_back(p);
        };
        // Nothing is deleted. The call is noted as one line of base, key and id, with a dash for a
        // missing key, and delete_answer_ decides what the job is told.
        settings_.delete_remote = [this](std::string_view base, std::optional<std::string_view> key,
                                         std::string_view id) -> Status {
            std::lock_guard lock(m_);
            deleted_.push_back(fmt::format("{} {} {}", base, key.value_or("-"), id));
            return delete_answer_;
        };
    }

    // Runs the whole job once. A chosen value of nullopt stands for a closed chooser, and an id
    // asks only for the finishing step of that recording. The chooser is replaced on each call, so
    // a test that needs a different one must set it and call upload_video_process itself.
    Result<VideoUploadResult> upload(const std::optional<std::string>& chosen, std::optional<std::string> id = std::nullopt) {
        settings_.choose_file = [chosen, this]() -> Result<std::optional<std::string>> {
            ++chooser_opened_;
            return chosen;
        };
        return upload_video_process({product_origin(), kKey, std::move(id)}, settings_);
    }
    // Returns a copy made under the lock, so the caller can compare it without holding anything.
    std::vector<VideoUploadProgress> progress() {
        std::lock_guard lock(m_);
        return progress_;
    }
    std::vector<std::string> deleted() {
        std::lock_guard lock(m_);
        return deleted_;
    }
    // The line that the faked deletion writes for this id when it gets the product's origin and
    // the test key; the format must match the one in SetUp.
    std::string deleted_line(const std::string& id) { return fmt::format("{} {} {}", product_origin(), kKey, id); }
    // Replaces the creation answer for the uploads that follow. The tests rely on the last
    // scripted answer being repeated: one script can serve several uploads in a row.
    void script_create(int status, std::string body) {
        api().script("POST", std::string(kCreatePath), {FakeAnswer{status, std::move(body)}});
    }

    VideoUploadSettings settings_;
    std::mutex m_;
    std::vector<VideoUploadProgress> progress_;
    std::vector<std::string> deleted_;
    // What the faked deletion returns; a test sets it to an error to see how the job copes when
    // the clean-up fails.
    Status delete_answer_;
    // Counts the openings of the chooser installed by upload(), which is how a retry by id is
    // shown not to open it.
    int chooser_opened_ = 0;
};

using P = VideoUploadPhase;

TEST_F(VideoUploadTest, FileChecksNamesAndTypes) {
    const fs::path dir = home_.home();
    EXPECT_EQ(content_type_for("clip.MOV"), "video/quicktime");
    EXPECT_EQ(content_type_for("clip.m4v"), "video/mp4");
    EXPECT_EQ(content_type_for("clip.webm"), "video/webm");
    EXPECT_EQ(content_type_for("clip.mkv"), "video/x-matroska");
    EXPECT_EQ(content_type_for("clip.AVI"), "video/x-msvideo");
    EXPECT_EQ(content_type_for("clip.mpeg"), std::nullopt);
    EXPECT_EQ(content_type_for("clip"), std::nullopt);

    auto checked = check_video_file(make_file(dir / "Screen Take.MOV", 10));
    ASSERT_TRUE(checked) << checked.error().message;
    EXPECT_EQ(checked->content_type, "video/quicktime");
    EXPECT_EQ(checked->file_name, "Screen Take.MOV");
    // The body is compared as text, so the key order and the absence of spaces count as well as
    // the values.
    EXPECT_EQ(create_request_body(*checked),
              R"({"bytes":10,"contentType":"video/quicktime","fileName":"Screen Take.MOV","uploadContract":2})");
    EXPECT_EQ(check_video_file(make_file(dir / "clip.mpeg", 10)).error().message, kUnsupportedType);
    EXPECT_EQ(check_video_file(make_file(dir / "clip", 10)).error().message, kUnsupportedType);
    EXPECT_EQ(check_video_file(make_file(dir / "empty.mp4", 0)).error().message, kEmptyVideo);
    fs::create_directories(dir / "folder.mp4");
    // The folder carries a valid video extension, so it is refused for not being a regular file
    // and not for its type.
    EXPECT_EQ(check_video_file(dir / "folder.mp4").error().message, kChooseVideoFile);
    EXPECT_EQ(check_video_file(dir / "missing.mp4").error().message,
              "Could not read the selected video: No such file or directory");
    // Exactly 2 GiB passes; one byte more does not.
    EXPECT_TRUE(check_video_file(make_sparse(dir / "limit.mp4", kMaxVideoBytes)));
    EXPECT_EQ(check_video_file(make_sparse(dir / "over.mp4", kMaxVideoBytes + 1)).error().message, kTooLarge);
    // The longest name a file can have here passes (a longer one cannot exist on disk).
    const std::string longest = std::string(251, 'n') + ".mp4";
    EXPECT_TRUE(check_video_file(make_file(dir / longest, 3)));
    // A link to a video is followed.
    fs::create_symlink(dir / "Screen Take.MOV", dir / "linked.mov");
    EXPECT_TRUE(check_video_file(dir / "linked.mov"));
}

TEST_F(VideoUploadTest, OverallPercentIsTheFileWideFloorAndNeverPastOneHundred) {
    // Two parts of 50 bytes (total 100).
    EXPECT_EQ(overall_percent(50, 50, 50, 100), 75);
    EXPECT_EQ(overall_percent(0, 50, 100, 100), 50);
    EXPECT_EQ(overall_percent(0, 50, 40, 100), 20);
    // The part's bytes are rounded down before the division by the total: 33 percent of 3 bytes is
    // 0.99, which becomes 0, so the result is 0 and not 33.
    EXPECT_EQ(overall_percent(0, 3, 33, 3), 0);
    EXPECT_EQ(overall_percent(2, 1, 100, 3), 100);
    // At the size limit the bytes times 100 no longer fit in 32 bits, so this case fails if the
    // sum is done in a narrow type.
    EXPECT_EQ(overall_percent(kMaxVideoBytes - 1, 1, 100, kMaxVideoBytes), 100);
    // 2000 bytes out of a total of 10 would be 20000 percent, so the value must be capped before
    // it is narrowed to a byte.
    EXPECT_EQ(overall_percent(1000, 1000, 100, 10), 100) << "past a byte's range";
}

TEST_F(VideoUploadTest, ATwoGibPlusOneSparseFileIsRefusedBeforeAnyRequest) {
    const fs::path over = make_sparse(home_.home() / "huge.mp4", kMaxVideoBytes + 1);
    auto r = upload(over.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kTooLarge);
    // A count of zero shows that the size check runs before the creation request, so no recording
    // exists that would have to be removed.
    EXPECT_EQ(api().server().request_count(), 0u);
    EXPECT_TRUE(progress().empty());
    // Exactly 2 GiB goes on to the creation (refused here by the API, so nothing is uploaded).
    const fs::path limit = make_sparse(home_.home() / "limit.mp4", kMaxVideoBytes);
    script_create(413, R"({"error":{"message":"This video is too large for your plan."}})");
    auto at_limit = upload(limit.string());
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().message, "This video is too large for your plan.");
    auto created = api().requests("POST", std::string(kCreatePath));
    ASSERT_EQ(created.size(), 1u);
    // 2147483648 is 2 times 1024 cubed, the limit itself. The number has to reach the API whole,
    // which a signed 32-bit integer could not hold.
    EXPECT_EQ(created[0].body, R"({"bytes":2147483648,"contentType":"video/mp4","fileName":"limit.mp4","uploadContract":2})");
    EXPECT_EQ(created[0].header("x-quillo-access-key"), kKey);
    EXPECT_TRUE(deleted().empty()) << "nothing was created";
}

TEST_F(VideoUploadTest, APlanWhoseTotalDiffersAndAnUntrustedPartUrlRemoveTheCreatedRecording) {
    const fs::path file = make_file(home_.home() / "clip.mp4", 300);
    // The single part adds up to the stated 301, so the plan agrees with itself and differs only
    // from the file's 300 bytes.
    script_create(200, plan_answer("rec_total", 301, {{media("/media/a"), 301}}).dump());
    auto r = upload(file.string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, media_upload::kInvalidPartPlan);
    EXPECT_EQ(deleted(), std::vector<std::string>{deleted_line("rec_total")});

    // The sizes fit this time, 100 and 200 for 300 bytes, so the host of the second URL is the
    // only reason to refuse.
    script_create(200, plan_answer("rec_untrusted", 300, {{media("/media/a"), 100}, {"https://storage.example/media/b", 200}}).dump());
    // A failed deletion is only written down; the answer stays the plan's error.
    delete_answer_ = fail("Recording delete request failed with HTTP 503: No response body.");
    testing::internal::CaptureStderr();
    auto untrusted = upload(file.string());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().message, media_upload::kUntrustedUrl);
    // The list still holds the deletion of rec_total from the first half, so only its last entry
    // is compared.
    EXPECT_EQ(deleted().back(), deleted_line("rec_untrusted"));
    EXPECT_NE(log.find("Could not remove failed video upload rec_untrusted: Recording delete request failed with HTTP 503"),
              std::string::npos)
        << log;
    // The first part's URL was acceptable, yet it was not sent either: the whole plan is checked
    // before the first byte goes out.
    for (const auto& q : api().server().requests()) EXPECT_NE(q.method, "PUT") << "no part was sent";
    EXPECT_TRUE(progress().empty());
}

TEST_F(VideoUploadTest, ErrorAnswersAndCurlExit60GiveTheirTexts) {
    const fs::path file = make_file(home_.home() / "clip.webm", 300);
    // The creation's own answers.
    script_create(409, R"({"error":{"message":"A video with this name is still uploading."}})");
    EXPECT_EQ(upload(file.string()).error().message, "A video with this name is still uploading.");
    script_create(404, "");
    EXPECT_EQ(upload(file.string()).error().message, "Video upload creation failed with HTTP 404: No response body.");
    script_create(500, "upstream timeout");
    EXPECT_EQ(upload(file.string()).error().message, "Video upload creation failed with HTTP 500: upstream timeout");
    // The body is valid JSON but has no upload plan, and that is reported as invalid JSON too.
    script_create(200, R"({"recordingId": "rec_x"})");
    EXPECT_TRUE(upload(file.string()).error().message.starts_with("Video upload creation returned invalid JSON: "))
        << upload(file.string()).error().message;
    // The id becomes a segment of paths such as /api/recordings/rec_parts/video-complete, where
    // two dots would climb one level and address something else.
    script_create(200, plan_answer("..", 300, {{media("/media/a"), 300}}).dump());
    EXPECT_EQ(upload(file.string()).error().message, "Recording ID cannot be a dot segment.");
    EXPECT_TRUE(deleted().empty()) << "no recording to remove yet";

    // A part answered 500 three times: the third part is never sent, the recording goes.
    script_create(200, plan_answer("rec_parts", 300, {{media("/media/p1"), 100}, {media("/media/p2"), 100},
                                                      {media("/media/p3"), 100}})
                           .dump());
    api().script("PUT", "/media/p1", {FakeAnswer{200, ""}});
    api().script("PUT", "/media/p2", {FakeAnswer{500, ""}});
    api().script("PUT", "/media/p3", {FakeAnswer{200, ""}});
    auto failed_part = upload(file.string());
    ASSERT_FALSE(failed_part);
    EXPECT_EQ(failed_part.error().message, "Video upload failed with HTTP 500: No response body.");
    // The first try and one retry for each of the two waits set in SetUp.
    EXPECT_EQ(api().requests("PUT", "/media/p2").size(), 3u);
    EXPECT_EQ(api().requests("PUT", "/media/p3").size(), 0u);
    EXPECT_EQ(deleted(), std::vector<std::string>{deleted_line("rec_parts")});
    // A part answered 409 or 404 is not retried and gives the storage's text.
    api().script("PUT", "/media/p2", {FakeAnswer{409, R"({"error":{"message":"Part already uploaded."}})"}});
    // This upload starts from the creation again, whose script still answers rec_parts, and sends
    // the first part once more before it meets the 409.
    EXPECT_EQ(upload(file.string()).error().message, "Part already uploaded.");
    api().script("PUT", "/media/p2", {FakeAnswer{404, ""}});
    EXPECT_EQ(upload(file.string()).error().message, "Video upload failed with HTTP 404: No response body.");
    EXPECT_EQ(api().requests("PUT", "/media/p3").size(), 0u);

    // A finishing call answered 500 leaves the recording pending with its text; asking again
    // with the id sends only the finishing step.
    api().script("PUT", "/media/p2", {FakeAnswer{200, ""}});
    // The two answers are used in turn. The first upload ends as pending with the text of the 500,
    // so the finishing call is not repeated within one upload; otherwise it would have taken the
    // 200 meant for the retry.
    api().script("POST", "/api/recordings/rec_parts/video-complete",
                 {FakeAnswer{500, R"({"error":{"message":"Processing is unavailable."}})"}, FakeAnswer{200, "{}"}});
    // The failed uploads above have already filled the list, so the check is that it does not
    // grow.
    const std::size_t deletions = deleted().size();
    auto pending = upload(file.string());
    ASSERT_TRUE(pending) << pending.error().message;
    EXPECT_EQ(*pending, (VideoUploadResult{VideoUploadResult::Kind::pending, "rec_parts", "Processing is unavailable."}));
    EXPECT_EQ(deleted().size(), deletions) << "a pending recording stays";
    progress_.clear();
    const int opened = chooser_opened_;
    // The id comes with spaces around it and is trimmed. With nullopt as the choice, an opened
    // chooser would have ended this call as cancelled.
    auto retried = upload(std::nullopt, " rec_parts ");
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(*retried, (VideoUploadResult{VideoUploadResult::Kind::uploaded, "rec_parts", ""}));
    EXPECT_EQ(progress(), (std::vector<VideoUploadProgress>{{P::processing, 0}}));
    EXPECT_EQ(chooser_opened_, opened) << "no file is chosen for a retry";
    EXPECT_EQ(to_json(*retried).dump(), R"({"kind":"uploaded","recordingId":"rec_parts"})");
    // Only a pending result carries a message; the uploaded one above leaves the key out.
    EXPECT_EQ(to_json(*pending).dump(),
              R"({"kind":"pending","recordingId":"rec_parts","message":"Processing is unavailable."})");
    // Trimming takes care of the ends only, so a space inside the id is still refused.
    EXPECT_EQ(upload(std::nullopt, "bad id").error().message,
              "Recording ID cannot contain whitespace or control characters.");

    // The server's certificate is not trusted (curl exit 60).
    auto other = test::HttpsTestServer::start();
    ASSERT_TRUE(other);
    // The route still leads to the first fake but trusts the second server's authority, so the TLS
    // handshake fails on the certificate.
    api_transport::set_test_route(api_transport::TestRoute{(*other)->ca_file().string(), {api().connect_to()}});
    EXPECT_EQ(upload(file.string()).error().message, api_transport::certificate_message(product_origin()));
    auto untrusted_finish = upload(std::nullopt, "rec_parts");
    // The same failure counts differently here. A creation that fails is an error, but at the
    // finishing step the parts have already arrived, so the result is pending with the text and
    // can be asked for again.
    ASSERT_TRUE(untrusted_finish) << untrusted_finish.error().message;
    EXPECT_EQ(*untrusted_finish, (VideoUploadResult{VideoUploadResult::Kind::pending, "rec_parts",
                                                    api_transport::certificate_message(product_origin())}));
}

TEST_F(VideoUploadTest, TheChoosersAnswers) {
    // The default result is the cancelled one, so closing the chooser counts as a success with no
    // recording and not as an error.
    EXPECT_EQ(*upload(std::nullopt), (VideoUploadResult{}));
    EXPECT_EQ(to_json(VideoUploadResult{}).dump(), R"({"kind":"cancelled"})");
    EXPECT_TRUE(progress().empty()) << "closing the chooser sends no event";
    // The error code selects the text: this one means that no chooser could be opened. The error
    // without that code below is reported as a picker failure, with its message trimmed.
    settings_.choose_file = [] { return Result<std::optional<std::string>>(fail_code("file_chooser_unavailable", "no display")); };
    EXPECT_EQ(upload_video_process({product_origin(), kKey, std::nullopt}, settings_).error().message,
              "Could not open the video picker: no display");
    settings_.choose_file = [] { return Result<std::optional<std::string>>(fail("  the portal went away \n")); };
    EXPECT_EQ(upload_video_process({product_origin(), kKey, std::nullopt}, settings_).error().message,
              "Video picker failed: the portal went away");
    // A line end alone is trimmed to nothing and refused as an empty path. The byte 0xff in the
    // next case cannot occur in UTF-8, so that path is refused as invalid.
    EXPECT_EQ(upload(std::string("\r\n")).error().message, kPickerEmptyPath);
    EXPECT_EQ(upload(std::string("/tmp/\xff.mp4")).error().message, kPickerInvalidPath);
    // The base URL is checked before anything else.
    EXPECT_FALSE(upload_video_process({"ftp://quillo.app", kKey, std::nullopt}, settings_));
    EXPECT_EQ(api().server().request_count(), 0u);
}

TEST_F(VideoUploadTest, HeartbeatsRunBesideSlowPartsAndAFailedOneOnlyWritesALine) {
    const fs::path file = make_file(home_.home() / "clip.mkv", 200);
    settings_.heartbeat_every = 250ms;
    script_create(200, plan_answer("rec_beat", 200, {{media("/media/h1"), 100}, {media("/media/h2"), 100}}).dump());
    // The first part is held for 1200 ms while a beat is due every 250 ms, so about four fit in.
    // The test asks for just two, which leaves room for a slow machine.
    api().script("PUT", "/media/h1", {FakeAnswer{200, "", "text/plain", 1200ms}});
    api().script("PUT", "/media/h2", {FakeAnswer{200, ""}});
    // The first beat fails and the later ones succeed. At least two must be seen, so a failed beat
    // stops neither the upload nor the beats after it.
    api().script("POST", "/api/recordings/rec_beat/video-upload", {FakeAnswer{500, ""}, FakeAnswer{200, "{}"}});
    api().script("POST", "/api/recordings/rec_beat/video-complete", {FakeAnswer{200, "{}"}});
    testing::internal::CaptureStderr();
    auto r = upload(file.string());
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->kind, VideoUploadResult::Kind::uploaded);
    const auto beats = api().requests("POST", "/api/recordings/rec_beat/video-upload");
    EXPECT_GE(beats.size(), 2u);
    for (const auto& b : beats) {
        EXPECT_EQ(b.body, "{}");
        EXPECT_EQ(b.header("x-quillo-access-key"), kKey);
    }
    EXPECT_NE(log.find("Video upload heartbeat failed for rec_beat: Video upload heartbeat failed with HTTP 500: No "
                       "response body."),
              std::string::npos)
        << log;
    // None once the parts are done: the count stays.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(api().requests("POST", "/api/recordings/rec_beat/video-upload").size(), beats.size());
    // And no storage request carries the key.
    for (const char* p : {"/media/h1", "/media/h2"})
        for (const auto& q : api().requests("PUT", p)) EXPECT_FALSE(q.has_header("x-quillo-access-key"));
}

// ---- through the command, with a real take ----

class VideoUploadCommandTest : public RecordingCommandsTest {
protected:
    // The proxy variables, settings, fake API and route are put in place before the base set-up
    // runs. The page events are registered last, because that needs app_.
    void SetUp() override {
        if (!install_capture_program()) GTEST_SKIP() << "the capture program's tests are not built";
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            temp_home_.set_env(name, std::nullopt);
        account_test::use_memory_settings();
        // Proxy answers kept from an earlier test may not match the environment just changed, so
        // they are dropped.
        system_proxy::forget_cached_answers();
        system_proxy::set_pac_program(test::app_program(system_proxy::kPacProgramName));
        auto api = test::FakeWebApi::start(product_host());
        ASSERT_TRUE(api) << api.error().message;
        api_ = std::move(*api);
        api_transport::set_test_route(api_transport::TestRoute{api_->ca_file().string(), {api_->connect_to()}});
        RecordingCommandsTest::SetUp();
        table_.register_typed_events(*app_);
    }
    // gtest runs this after a skipped SetUp as well, so it must not rely on api_ being set. The
    // route is cleared because it outlives the fixture while the fake server does not.
    void TearDown() override {
        api_transport::set_test_route(std::nullopt);
        system_proxy::forget_cached_answers();
    }

    // Records a short real take and writes it out as one MP4 file.
    fs::path record_real_take() {
        auto display = test::VirtualDisplay::start({.width = 320, .height = 240, .window_manager = false});
        EXPECT_TRUE(display) << display.error().message;
        if (!display) return {};
        target_->target = {Kind::display, 0, {}, 0};
        auto started = answer("start_recording", {{"request", {{"zoomMode", true}}}});
        EXPECT_TRUE(started) << error_of(started);
        if (!started) return {};
        const std::string id = (*started)["recordingId"];
        EXPECT_EQ(wait_status([](const json& s) { return s["status"] != "starting"; })["status"], "recording");
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(answer("stop_recording", {{"recordingId", id}}));
        // The process id turns null once the capture program has ended. Waiting for that, and not
        // just for the stop command, means the playlist is complete before ffmpeg reads it.
        EXPECT_EQ(wait_status([](const json& s) { return s["pid"].is_null(); }, 90s)["status"], "finalized");
        const fs::path out = temp_home_.home() / "Real Take.mp4";
        // The segments are copied into the MP4 without encoding them again.
        auto remux = test::run_program("/usr/bin/ffmpeg", {.args = {"-v", "error", "-i", (recordings() / id / "segments/playlist.m3u8").string(),
                                                                    "-c", "copy", "-y", out.string()},
                                                           .time_limit = 60s});
        EXPECT_TRUE(remux && remux->exit_code() == 0) << (remux ? remux->err : remux.error().message);
        return out;
    }

    // Keeps the order in which the events were heard, which the rising-percentage check depends
    // on.
    std::vector<json> upload_events() {
        std::vector<json> out;
        for (const auto& [event, payload] : events_heard())
            if (event == kProgressEvent) out.push_back(payload);
        return out;
    }

    std::unique_ptr<test::FakeWebApi> api_;
};

TEST_F(VideoUploadCommandTest, ARealTakeGoesUpInThreePartsWithStrictlyRisingPercentagesToThePageEvent) {
    const fs::path video = record_real_take();
    ASSERT_FALSE(video.empty());
    const auto size = fs::file_size(video);
    // A still screen compresses well: a couple of kilobytes, enough for three parts.
    ASSERT_GT(size, 300u);
    // The last part takes the remainder so that the three add up to the file: 1000 bytes give 333,
    // 333 and 334.
    const std::uint64_t a = size / 3, b = size / 3, c = size - a - b;
    // The part URLs carry a query, while the scripts and lookups below name the path alone.
    api_->script("POST", std::string(kCreatePath),
                 {FakeAnswer{200, plan_answer("rec_real", size, {{media("/media/r1?sig=1"), a}, {media("/media/r2?sig=2"), b},
                                                                 {media("/media/r3?sig=3"), c}})
                                      .dump()}});
    for (const char* p : {"/media/r1", "/media/r2", "/media/r3"}) api_->script("PUT", p, {FakeAnswer{200, ""}});
    api_->script("POST", "/api/recordings/rec_real/video-complete", {FakeAnswer{200, "{}"}});
    // One answer is queued for the chooser, so the second upload_video call finds none left and is
    // treated as closed.
    backend_.file_answers.push_back(video.string());

    auto r = answer("upload_video", {{"request", {{"apiBaseUrl", product_origin()}, {"accessKey", kKey}, {"recordingId", nullptr}}}});
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, json({{"kind", "uploaded"}, {"recordingId", "rec_real"}}));
    EXPECT_EQ(backend_.file_titles, std::vector<std::string>{std::string(kPickerPrompt)});

    // The storage got the take's bytes, part by part, in order, without the key.
    std::ifstream in(video, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string received;
    for (const char* p : {"/media/r1", "/media/r2", "/media/r3"}) {
        auto puts = api_->requests("PUT", p);
        // Exactly one request for each part also shows that nothing was sent twice, which joining
        // the bodies relies on.
        ASSERT_EQ(puts.size(), 1u) << p;
        EXPECT_FALSE(puts[0].has_header("x-quillo-access-key"));
        received += puts[0].body;
    }
    EXPECT_EQ(received, bytes);
    auto created = api_->requests("POST", std::string(kCreatePath));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].body, fmt::format(R"({{"bytes":{},"contentType":"video/mp4","fileName":"Real Take.mp4","uploadContract":2}})", size));

    // What the pages heard: uploading 0, strictly rising values up to 100, then processing 0.
    const auto events = upload_events();
    // ASSERT, because the checks below index from the end and would read outside a shorter list.
    ASSERT_GE(events.size(), 4u) << testing::PrintToString(events);
    EXPECT_EQ(events.front(), json({{"phase", "uploading"}, {"percent", 0}}));
    EXPECT_EQ(events.back(), json({{"phase", "processing"}, {"percent", 0}}));
    EXPECT_EQ(events[events.size() - 2], json({{"phase", "uploading"}, {"percent", 100}}));
    // Starts at 1 to compare with the event before and stops ahead of the last one, since the
    // processing event falls back to 0.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i]["phase"], "uploading");
        EXPECT_GT(events[i]["percent"].get<int>(), events[i - 1]["percent"].get<int>()) << testing::PrintToString(events);
    }
    // Each part's end was heard on its way: a third and two thirds of the file (floored).
    std::vector<int> percents;
    for (const auto& e : events) percents.push_back(e["percent"]);
    // With 1000 bytes the first part ends at 333, which gives 33, and the second at 666, which
    // gives 66.
    EXPECT_NE(std::find(percents.begin(), percents.end(), static_cast<int>(a * 100 / size)), percents.end());
    EXPECT_NE(std::find(percents.begin(), percents.end(), static_cast<int>((a + b) * 100 / size)), percents.end());

    // Closing the chooser: cancelled, and no event.
    const std::size_t heard = upload_events().size();
    // The recording id is left out here and was null in the first call; both mean a new upload
    // that opens the chooser.
    auto cancelled = answer("upload_video", {{"request", {{"apiBaseUrl", product_origin()}, {"accessKey", kKey}}}});
    ASSERT_TRUE(cancelled) << error_of(cancelled);
    EXPECT_EQ(*cancelled, json({{"kind", "cancelled"}}));
    EXPECT_EQ(upload_events().size(), heard);
    // A request without its base URL is refused by the table's decoding.
    EXPECT_NE(error_of(answer("upload_video", {{"request", {{"accessKey", kKey}}}})).find("apiBaseUrl"), std::string::npos);
}

}  // namespace
}  // namespace quillo::desktop::video_upload
