// Publishing a render through a loopback fake of the product web API: the three API calls, the
// thumbnail and part uploads, and what is refused before anything is sent.
#include <gtest/gtest.h>

#include "account/tests/account_fixture.h"
#include "quillo/common/paths.h"
#include "zoom/tests/zoom_take_fixture.h"
#include "zoom/zoom_publish.h"

namespace quillo::desktop::zoom {
namespace {

using account_test::product_origin;
using test::FakeAnswer;
using testing::write_file;
namespace fs = std::filesystem;

// Runs the publishing calls against scripted answers and then reads back the requests that
// arrived. The order is create a recording, ask for an upload plan with the exact file sizes, put
// the thumbnail and each part to the planned URLs, then report completion; the id and the plan
// from one step feed the next. The two files lie in the exports folder because the uploads refuse
// paths outside the bridge's roots.
class ZoomPublish : public account_test::AccountTest {
protected:
    fs::path exports;
    std::string mp4, thumb;
    void SetUp() override {
        AccountTest::SetUp();
        exports = paths::app_support_dir().value() / "Exports";
        mp4.resize(1000);
        // The bytes repeat every 253, so a slice from a wrong offset differs: byte 600 holds 94,
        // not the 0 the file starts with.
        for (std::size_t i = 0; i < mp4.size(); ++i) mp4[i] = static_cast<char>(i % 253);
        // The marker bytes that open and close a JPEG around plain text. They are not valid UTF-8,
        // so the upload must treat the body as raw bytes.
        thumb = "\xff\xd8 thumbnail \xff\xd9";
        write_file(exports / "render.mp4", mp4);
        write_file(exports / "render.jpg", thumb);
    }
    std::string media(std::string_view path) { return product_origin() + std::string(path); }
    // Builds the answer to a plan request. The total is passed apart from the parts so that a test
    // can make them disagree, and the field named extra shows that unknown fields are tolerated.
    std::string plan_body(std::string_view method, std::uint64_t thumb_bytes, std::string parts, std::uint64_t total,
                          std::string thumb_url = "") {
        if (thumb_url.empty()) thumb_url = media("/media/thumb?sig=t");
        return fmt::format(R"({{"thumbnail":{{"url":"{}","bytes":{},"method":"{}"}},"resultMp4":{{"bytes":{},"parts":[{}]}},"extra":1}})",
                           thumb_url, thumb_bytes, method, total, parts);
    }
    // One entry of the parts list. It has no offset, as the client works that out from the sizes.
    std::string part(int n, std::string_view path, std::uint64_t bytes) {
        return fmt::format(R"({{"number":{},"url":"{}","bytes":{}}})", n, media(path), bytes);
    }
    std::string error_of(const auto& r) { return r ? std::string("(ok)") : r.error().message; }
};

TEST_F(ZoomPublish, PublishesARenderStepByStep) {
    // The id is sent as an escaped path segment; the fake server matches the decoded path.
    api().script("POST", "/api/recordings", {{200, "\n  {\"recording\":{\"recordingId\":\"cloud:1\"}}  \n"}});
    api().script("POST", "/api/recordings/cloud:1/rendered-upload-urls",
                 {{200, plan_body("PUT", thumb.size(), part(1, "/media/p1?sig=1", 600) + "," + part(2, "/media/p2?sig=2", 400), 1000)}});
    // The upload paths are scripted without the query strings that the planned URLs carry.
    api().script("PUT", "/media/thumb", {{200, ""}});
    api().script("PUT", "/media/p1", {{200, ""}});
    api().script("PUT", "/media/p2", {{200, ""}});
    api().script("POST", "/api/recordings/cloud:1/rendered-complete", {{200, R"({"recording":{"state":"processing"}})"}});

    // The slash at the end of the origin must not be doubled: the request still arrives at
    // /api/recordings.
    auto id = zoom_create_recording(product_origin() + "/", std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    EXPECT_EQ(*id, "cloud:1");
    auto plan = zoom_rendered_upload_plan(product_origin(), std::nullopt, *id, mp4.size(), thumb.size());
    ASSERT_TRUE(plan) << plan.error().message;
    // The offsets are running sums of the part sizes: the first part starts at 0, the second at
    // 600, and together they reach the 1000 bytes of the render.
    EXPECT_EQ(to_json(*plan).dump(),
              fmt::format(R"({{"thumbnailUrl":"{}","resultParts":[{{"number":1,"offset":0,"bytes":600,"url":"{}"}},{{"number":2,"offset":600,"bytes":400,"url":"{}"}}]}})",
                          media("/media/thumb?sig=t"), media("/media/p1?sig=1"), media("/media/p2?sig=2")));
    ASSERT_TRUE(zoom_put_object((exports / "render.jpg").string(), plan->thumbnail_url));
    // Each part reads its own slice of the same file, so the offset and length from the plan must
    // be passed on unchanged.
    for (const auto& p : plan->result_parts) {
        auto put = zoom_put_part((exports / "render.mp4").string(), p.url, p.offset, p.bytes);
        ASSERT_TRUE(put) << put.error().message;
    }
    // The last argument is the audio codec; leaving it out stands for a render without sound and
    // is sent as null.
    auto state = zoom_rendered_complete(product_origin(), std::nullopt, *id, mp4.size(), thumb.size(), 12.5, std::nullopt);
    ASSERT_TRUE(state) << state.error().message;
    EXPECT_EQ(*state, "processing");

    auto created = api().requests("POST", "/api/recordings");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].body, "{}");
    // No key was given, so none is sent.
    EXPECT_FALSE(created[0].has_header("x-quillo-access-key"));
    // The sizes sent here are those the plan is checked against when the answer comes back.
    EXPECT_EQ(api().requests("POST", "/api/recordings/cloud:1/rendered-upload-urls").at(0).body,
              R"({"finalMp4Bytes":1000,"thumbnailBytes":)" + std::to_string(thumb.size()) + R"(,"uploadContract":2})");
    EXPECT_EQ(api().requests("PUT", "/media/thumb").at(0).body, thumb);
    EXPECT_EQ(api().requests("PUT", "/media/p1").at(0).body, mp4.substr(0, 600));
    // From byte 600 to the end, which is the 400 bytes of the second part.
    EXPECT_EQ(api().requests("PUT", "/media/p2").at(0).body, mp4.substr(600));
    // The caller passes no video codec; the call fills in h264 itself.
    EXPECT_EQ(api().requests("POST", "/api/recordings/cloud:1/rendered-complete").at(0).body,
              R"({"audioCodec":null,"durationSeconds":12.5,"finalMp4Bytes":1000,"thumbnailBytes":)" +
                  std::to_string(thumb.size()) + R"(,"videoCodec":"h264"})");
}

TEST_F(ZoomPublish, ApiFailuresAndUnreadableAnswers) {
    // Only the start of each message is compared, because the JSON parser's own wording follows
    // it. A readable error message from the server is shown as it is; any other body is quoted
    // after the HTTP status, with a fixed text when it is empty.
    struct Case {
        FakeAnswer answer;
        std::string expected_prefix;
    } cases[] = {
        {{409, R"({"error":{"message":"This recording already exists."}})"}, "This recording already exists."},
        {{500, "upstream down"}, "Create recording failed with HTTP 500: upstream down"},
        {{500, ""}, "Create recording failed with HTTP 500: No response body."},
        {{200, "{"}, "Create recording returned invalid JSON: "},
        {{200, R"({"recording":{}})"}, "Create recording returned invalid JSON: missing field `recordingId`"},
        {{200, R"({"recording":{"recordingId":"a","recordingId":"b"}})"}, "Create recording returned invalid JSON: duplicate field"},
        {{200, R"({"recording":{"recordingId":"a"}} x)"}, "Create recording returned invalid JSON: "},
    };
    // Each round scripts one answer and makes one call to use it up.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.body);
        api().script("POST", "/api/recordings", {c.answer});
        const std::string got = error_of(zoom_create_recording(product_origin(), std::nullopt));
        EXPECT_TRUE(got.starts_with(c.expected_prefix)) << got;
    }
    // The answer is valid JSON with a field called status; the client insists on state and does
    // not guess.
    api().script("POST", "/api/recordings/r1/rendered-complete", {{200, R"({"recording":{"status":"x"}})"}});
    EXPECT_TRUE(error_of(zoom_rendered_complete(product_origin(), std::nullopt, "r1", 1, 1, 1, "aac"))
                    .starts_with("Rendered complete returned invalid JSON: missing field `state`"));
    // Refusals before any network use.
    EXPECT_EQ(error_of(zoom_rendered_upload_plan(product_origin(), std::nullopt, " ", 1, 1)), "Recording ID is required.");
    EXPECT_TRUE(error_of(zoom_create_recording("http://elsewhere.example", std::nullopt)).starts_with("Quillo can only send"));
}

TEST_F(ZoomPublish, RefusesBadUploadPlansBeforeUploading) {
    const std::uint64_t tb = thumb.size();
    // A correct pair: 600 plus 400 is the 1000 bytes asked for. The cases below spoil one thing at
    // a time, so each failure has a single cause.
    const std::string p1 = part(1, "/media/p1", 600), p2 = part(2, "/media/p2", 400);
    const std::string invalid_thumb = "Upload API returned an invalid thumbnail upload.";
    const std::string invalid_plan = "Upload API returned an invalid part plan.";
    const std::string untrusted = "Upload API returned an untrusted storage URL.";
    const std::string host = account_test::product_host();
    // The zero-byte case still adds up to 1000, so only the empty part is wrong. In the case with
    // total 1001 the plan agrees with itself and fails because the render has 1000 bytes; in the
    // short one 600 plus 399 gives 999. The URL cases vary scheme, host, port and path one by one,
    // for the thumbnail and once for a part.
    struct Case {
        std::string why;
        std::string body;
        std::string expected;
    } cases[] = {
        {"method in lower case", plan_body("put", tb, p1 + "," + p2, 1000), invalid_thumb},
        {"method POST", plan_body("POST", tb, p1 + "," + p2, 1000), invalid_thumb},
        {"thumbnail one byte larger", plan_body("PUT", tb + 1, p1 + "," + p2, 1000), invalid_thumb},
        {"parts numbered 1, 3", plan_body("PUT", tb, p1 + "," + part(3, "/media/p2", 400), 1000), invalid_plan},
        {"a zero-byte part", plan_body("PUT", tb, p1 + "," + part(2, "/media/p2", 0) + "," + part(3, "/media/p3", 400), 1000),
         invalid_plan},
        {"parts one byte short", plan_body("PUT", tb, p1 + "," + part(2, "/media/p2", 399), 1000), invalid_plan},
        {"a total other than the render", plan_body("PUT", tb, p1 + "," + p2 + "," + part(3, "/media/p3", 1), 1001), invalid_plan},
        {"no parts", plan_body("PUT", tb, "", 1000), invalid_plan},
        {"a port other than 443", plan_body("PUT", tb, p1 + "," + p2, 1000, "https://" + host + ":8443/media/t"), untrusted},
        {"plain http", plan_body("PUT", tb, p1 + "," + p2, 1000, "http://" + host + "/media/t"), untrusted},
        {"another host", plan_body("PUT", tb, p1 + "," + p2, 1000, "https://storage.example/media/t"), untrusted},
        {"outside /media/", plan_body("PUT", tb, p1 + "," + p2, 1000, "https://" + host + "/api/t"), untrusted},
        {"an untrusted part", plan_body("PUT", tb, p1 + "," + R"({"number":2,"url":"https://storage.example/media/p2","bytes":400})", 1000),
         untrusted},
        {"a part without its url", plan_body("PUT", tb, p1 + "," + R"({"number":2,"bytes":400})", 1000),
         "Rendered upload URLs returned invalid JSON: missing field `url`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        api().script("POST", "/api/recordings/r1/rendered-upload-urls", {{200, c.body}});
        // The sizes 1000 and tb are the truth that each scripted plan is measured against; a
        // refused plan gives the caller no URLs to upload to.
        const std::string got = error_of(zoom_rendered_upload_plan(product_origin(), std::nullopt, "r1", 1000, tb));
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
    }
}

TEST_F(ZoomPublish, UploadsAnswerOnlyForWhatTheyAskedFor) {
    // 412 means "already there" only for a create-if-absent request.
    struct Rule {
        // The header name matches in either case and blanks around the star are ignored. An entity
        // tag in its place does not count, as 412 then means that the stored object differs, and
        // 409 stays a failure even with the star.
        std::string status;
        std::vector<std::string> headers;
        bool ok;
    } rules[] = {
        {"200", {}, true},
        {"204", {}, true},
        {"412", {}, false},
        {"412", {"If-None-Match: *"}, true},
        {"412", {"if-none-match:  * "}, true},
        {"412", {"If-None-Match: \"abc\""}, false},
        {"409", {"If-None-Match: *"}, false},
        {"500", {}, false},
    };
    for (const auto& r : rules) EXPECT_EQ(object_upload_succeeded(r.status, r.headers), r.ok) << r.status;

    const std::string jpg = (exports / "render.jpg").string(), video = (exports / "render.mp4").string();
    api().script("PUT", "/media/thumb", {{412, ""}});
    // The same 412 is an error here, so a plain object upload does not count as a create-if-absent
    // request.
    EXPECT_EQ(error_of(zoom_put_object(jpg, media("/media/thumb"))), "Object upload failed with HTTP 412: No response body.");
    api().script("PUT", "/media/thumb", {{409, R"({"error":{"message":"Object is locked."}})"}});
    EXPECT_EQ(error_of(zoom_put_object(jpg, media("/media/thumb"))), "Object is locked.");
    // Two calls, two requests: neither the 412 nor the 409 was tried again.
    EXPECT_EQ(api().requests("PUT", "/media/thumb").size(), 2u);

    // A part is tried again after a server error, and not after a refusal.
    const std::vector<std::chrono::milliseconds> no_wait{std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    // The answers are used in turn: the first attempt gets the 500, the second the 200, and the
    // call as a whole succeeds.
    api().script("PUT", "/media/p1", {{500, "busy"}, {200, ""}});
    EXPECT_TRUE(zoom_put_part(video, media("/media/p1"), 0, 10, no_wait));
    EXPECT_EQ(api().requests("PUT", "/media/p1").size(), 2u);
    api().script("PUT", "/media/p2", {{409, R"({"error":{"message":"Part conflict."}})"}});
    EXPECT_EQ(error_of(zoom_put_part(video, media("/media/p2"), 0, 10, no_wait)), "Part conflict.");
    // A single request shows that the 409 ended the upload at once, although waits for further
    // attempts were available.
    EXPECT_EQ(api().requests("PUT", "/media/p2").size(), 1u);
    // 995 plus 10 is 1005, past the 1000 bytes of the file. The range is checked before sending,
    // so the request count for this path stays at 1.
    EXPECT_EQ(error_of(zoom_put_part(video, media("/media/p2"), 995, 10, no_wait)), "Upload part is outside the file.");

    // Files outside the take and export folders never leave the machine.
    const fs::path loose = paths::app_support_dir().value() / "settings.json";
    // The file exists and is readable, so only its place outside the roots can cause the refusals.
    write_file(loose, "{}");
    EXPECT_TRUE(error_of(zoom_put_object(loose.string(), media("/media/thumb"))).ends_with("is not accessible to the zoom bridge."));
    EXPECT_TRUE(error_of(zoom_put_part(loose.string(), media("/media/p2"), 0, 1, no_wait)).ends_with("is not accessible to the zoom bridge."));
    // The counts are the same as before the refused calls, which proves that nothing was sent for
    // them.
    EXPECT_EQ(api().requests("PUT", "/media/thumb").size(), 2u);
    EXPECT_EQ(api().requests("PUT", "/media/p2").size(), 1u);
}

}  // namespace
}  // namespace quillo::desktop::zoom
