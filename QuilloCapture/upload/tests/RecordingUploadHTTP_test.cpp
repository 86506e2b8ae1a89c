// The upload transport against a loopback fake API and storage that records every request.
#include "upload/RecordingUploadHTTP.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/https_test_server.h"
#include "support/temp_home.h"

namespace quillo::capture {
namespace {

namespace fs = std::filesystem;
using quillo::test::HttpsTestServer;
using quillo::test::HttpsTestServerOptions;

// A complete recording object for canned answers. organizationId has to be there: the strict
// decoding test below feeds an object without it and expects the decoder to name it as missing.
constexpr const char* kRecording =
    R"({"manifestKey":"p/manifest.json","organizationId":"org","prefix":"p","recordingId":"rec_a","state":"uploading"})";

// Each test gets its own HTTPS server, and settings_ makes the client trust that server's CA file.
// Tests that change settings_ do so before they build a client from it.
class UploadHTTP : public quillo::test::TempHomeTest {
protected:
    void SetUp() override {
        server_ = HttpsTestServer::start().value();
        settings_.caFile = server_->ca_file();
        settings_.inactivityLimit = std::chrono::seconds(10);
    }
    // The default key is padded with blanks and a line end, so a test that sees "key-1" on the
    // wire also proves the trimming. The base URL ends in a slash, and the endpoint test expects
    // that slash not to be doubled.
    RecordingUploadHTTP http(std::optional<std::string> key = std::string("  key-1\n")) {
        RecordingUploadOptions o;
        o.accessKey = std::move(key);
        o.apiBaseURL = server_->url("/");
        return RecordingUploadHTTP(o, settings_);
    }
    UploadArtifact dataArtifact(std::string key = "p/manifest.json", std::string bytes = "{\"a\":1}") {
        return UploadArtifact{std::move(bytes), std::move(key), "rewritten manifest.json"};
    }
    // The key in the signed upload stays p/manifest.json even when a test uploads an artifact
    // under another key. Those uploads succeed, so the transport does not compare the two keys.
    SignedUpload signedFor(std::string path, std::map<std::string, std::string> headers = {}) {
        return SignedUpload{"video/mp4", std::move(headers), "p/manifest.json", "PUT", server_->url(path)};
    }
    std::unique_ptr<HttpsTestServer> server_;
    RecordingUploadHTTPSettings settings_;
};

TEST_F(UploadHTTP, EndpointsAndJSONCalls) {
    auto h = http();
    // Segments are escaped one at a time and then joined. The slash inside "rec a/b" becomes %2F
    // and its blank %20, so an id cannot add a path level of its own.
    EXPECT_EQ(h.endpoint({"api", "recordings", "rec a/b", "upload-urls"}),
              server_->url("/api/recordings/rec%20a%2Fb/upload-urls"));

    // The answer carries a member called "extra" that the response type does not expect. Decoding
    // must still succeed: unknown members are passed over, while missing ones are errors.
    server_->respond("POST", "/api/recordings/rec_a/recording-complete", 200,
                     std::string(R"({"checkedObjectCount":3,"extra":true,"recording":)") + kRecording + "}");
    // The request type does not belong to this endpoint. It serves here as a payload with a map, a
    // number and a list, and the fake server answers without looking at it.
    auto done = h.postJSON<RecordingCompleteResponse>(h.endpoint({"api", "recordings", "rec_a", "recording-complete"}),
                                                      toJSON(UploadURLsRequest{{{"p/a/b", 5}}, 300, {"p/a/b"}}));
    ASSERT_TRUE(done.has_value()) << done.error().message;
    EXPECT_EQ(done->checkedObjectCount, 3);
    EXPECT_EQ(done->recording.prefix, "p");
    auto req = server_->requests().at(0);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("x-quillo-access-key"), "key-1");
    // The body is compared byte for byte: two blanks of indentation, a blank on both sides of the
    // colon, and slashes written as \/. A change of JSON writer or of its options shows up here.
    EXPECT_EQ(req.body, "{\n  \"contentLengths\" : {\n    \"p\\/a\\/b\" : 5\n  },\n  \"expiresIn\" : 300,\n"
                        "  \"keys\" : [\n    \"p\\/a\\/b\"\n  ]\n}");

    // Create bodies: empty object without an id, only the id with one.
    server_->respond("POST", "/api/recordings", 200, "{}");
    (void)h.postJSONRaw(h.endpoint({"api", "recordings"}), toJSON(CreateRecordingRequest{}));
    (void)h.postJSONRaw(h.endpoint({"api", "recordings"}), toJSON(CreateRecordingRequest{"rec_a"}));
    // The log still holds the completion call at index 0, so the two create calls are at 1 and 2.
    auto log = server_->requests();
    EXPECT_EQ(log.at(1).body, "{}");
    EXPECT_EQ(log.at(2).body, "{\n  \"recordingId\" : \"rec_a\"\n}");

    // A key of white space only sends no header.
    server_->clear_requests();
    auto blank = http("  \n");
    (void)blank.postJSONRaw(blank.endpoint({"api", "recordings"}), toJSON(EmptyRequest{}));
    EXPECT_FALSE(server_->requests().at(0).has_header("x-quillo-access-key"));
}

TEST_F(UploadHTTP, GetAnswersNothingOn404AndDecodesStrictly) {
    auto h = http();
    // No answer was set up for this path, so the server replies 404. The outer value says that the
    // call worked, the inner empty optional that there is no such recording.
    auto none = h.getJSON<ExistingRecordingResponse>(h.endpoint({"api", "recordings", "rec_x"}));
    ASSERT_TRUE(none.has_value()) << none.error().message;
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(server_->requests().at(0).header("x-quillo-access-key"), "key-1");

    // The same 404 is an error for a POST. Just the GET helper turns it into an empty answer.
    auto post404 = h.postJSON<ExistingRecordingResponse>(h.endpoint({"api", "recordings", "rec_x"}), toJSON(EmptyRequest{}));
    ASSERT_FALSE(post404.has_value());
    // The first 34 characters are exactly the status and path. What follows comes from the
    // server's own 404 body and is left out of the comparison.
    EXPECT_EQ(post404.error().message.substr(0, 34), "HTTP 404 for /api/recordings/rec_x");

    server_->respond("GET", "/api/recordings/rec_y", 200,
                     R"({"recording":{"manifestKey":"m","prefix":"p","recordingId":"r","state":"s"}})");
    auto bad = h.getJSON<ExistingRecordingResponse>(h.endpoint({"api", "recordings", "rec_y"}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("missing field `organizationId`"), std::string::npos) << bad.error().message;
}

TEST_F(UploadHTTP, ErrorTexts) {
    struct Case {
        std::string body;
        std::string expected;
    };
    // The text after the path is picked in steps: error.message if the body is JSON that has it,
    // otherwise the body as it came, even if empty. A body that is not valid UTF-8, such as the
    // bytes ff fe, gives "request failed" instead.
    std::vector<Case> cases = {
        {R"({"error":{"message":"Recording already exists.","code":"x"}})",
         "HTTP 409 for /api/recordings: Recording already exists."},
        {"upstream exploded", "HTTP 409 for /api/recordings: upstream exploded"},
        {R"({"error":{"code":"x"}})", R"(HTTP 409 for /api/recordings: {"error":{"code":"x"}})"},
        {"", "HTTP 409 for /api/recordings: "},
        {"\xff\xfe", "HTTP 409 for /api/recordings: request failed"},
    };
    auto h = http();
    for (const auto& c : cases) {
        // Setting the route again replaces the answer of the round before. The type is text/plain
        // on purpose for the JSON bodies too: the message is found by parsing the body, not by
        // trusting its declared type.
        server_->respond("POST", "/api/recordings", 409, c.body, "text/plain");
        auto r = h.postJSONRaw(h.endpoint({"api", "recordings"}), toJSON(EmptyRequest{}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, c.expected);
    }
    // Status 0 stands for a transfer that ended without any HTTP status, and it has a message of
    // its own.
    EXPECT_EQ(RecordingUploadHTTP::validateHTTPResponse(HTTPAnswer{0, ""}, "/x").error().message,
              "No HTTP response for /x.");
}

TEST_F(UploadHTTP, SignedUploadsAreCheckedBeforeAnyTraffic) {
    auto h = http();
    struct Case {
        SignedUpload upload;
        std::string expected;
    };
    // The method is compared with its case, so "put" is refused although it differs from PUT in
    // nothing else.
    SignedUpload lower = signedFor("/store");
    lower.method = "put";
    SignedUpload unparsable = signedFor("/store");
    unparsable.url = "not a url";
    SignedUpload plain = signedFor("/store");
    plain.url = "http://storage.example.test/store";
    // The loopback exception covers plain http alone. Another scheme is refused even when it
    // points at 127.0.0.1.
    SignedUpload ftp = signedFor("/store");
    ftp.url = "ftp://127.0.0.1/store";
    // A CR or LF inside a header name or value would end the line and start a further header, so
    // such headers are refused. The NUL case passes the length 3 explicitly, since a string built
    // from the bare literal would stop at "a".
    std::vector<Case> cases = {
        {lower, "Expected signed upload method PUT for p/manifest.json, got put."},
        {unparsable, "API returned an invalid signed upload URL for p/manifest.json."},
        {plain, "API returned an insecure signed upload URL for p/manifest.json."},
        {ftp, "API returned an insecure signed upload URL for p/manifest.json."},
        {signedFor("/store", {{"x-amz-meta", "a\r\nInjected: 1"}}),
         "API returned an invalid signed upload header for p/manifest.json."},
        {signedFor("/store", {{"x-bad\nname", "v"}}), "API returned an invalid signed upload header for p/manifest.json."},
        {signedFor("/store", {{"x-nul", std::string("a\0b", 3)}}),
         "API returned an invalid signed upload header for p/manifest.json."},
    };
    for (const auto& c : cases) {
        auto r = h.uploadArtifact(dataArtifact(), c.upload);
        ASSERT_FALSE(r.has_value()) << c.expected;
        EXPECT_EQ(r.error().message, c.expected);
    }
    // Several of these cases point at this very server, so a count of zero shows that they were
    // refused before a request went out and not after a failed one.
    EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(UploadHTTP, SignedUploadSendsTheBodyWithExactlyTheSignedHeaders) {
    server_->respond("PUT", "/store/.*", 200, "ignored body");
    auto h = http();
    // The first upload has a signed header and the second has none. When headers are given they
    // are sent as they are, without an added Content-Type; when there are none, the upload's
    // content type, video/mp4, is sent.
    ASSERT_TRUE(h.uploadArtifact(dataArtifact(), signedFor("/store/a", {{"x-amz-acl", "private"}})).has_value());
    ASSERT_TRUE(h.uploadArtifact(dataArtifact(), signedFor("/store/b")).has_value());

    fs::path take = temp_home_.home() / "take";
    fs::create_directories(take / "segments/video");
    std::ofstream(take / "segments/video/segment_000.m4s") << std::string(300'000, 'v');
    UploadArtifact file{UploadArtifact::File{take, "segments/video/segment_000.m4s"}, "p/segments/video/segment_000.m4s",
                        "segments/video/segment_000.m4s"};
    ASSERT_TRUE(h.uploadArtifact(file, signedFor("/store/c")).has_value());

    auto log = server_->requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].header("x-amz-acl"), "private");
    EXPECT_FALSE(log[0].has_header("Content-Type"));
    // libcurl adds Accept by itself, and may add Expect: 100-continue to a larger body, so both
    // have to be switched off for the request to carry just what was signed.
    EXPECT_FALSE(log[0].has_header("Accept"));
    EXPECT_FALSE(log[0].has_header("x-quillo-access-key"));
    EXPECT_EQ(log[0].body, "{\"a\":1}");
    EXPECT_EQ(log[1].header("Content-Type"), "video/mp4");
    EXPECT_EQ(log[2].body, std::string(300'000, 'v'));
    EXPECT_FALSE(log[2].has_header("Expect"));

    // A link in place of the segment file is not followed.
    fs::rename(take / "segments/video/segment_000.m4s", take / "real.m4s");
    fs::create_symlink(take / "real.m4s", take / "segments/video/segment_000.m4s");
    // The relative path is the same as before, but now names a link to a valid file. The upload
    // must fail locally, which is why the request count stays at 3.
    EXPECT_FALSE(h.uploadArtifact(file, signedFor("/store/d")).has_value());
    EXPECT_EQ(server_->request_count(), 3u);
}

TEST_F(UploadHTTP, SixUploadsAtOnceOnOneInstance) {
    server_->respond("PUT", "/store/.*", 200, "");
    auto h = http();
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            // Length and letter both depend on i, so a body mixed up between threads would show.
            // Upload 3, for example, is 50,003 times the letter d.
            auto body = std::string(50'000 + i, static_cast<char>('a' + i));
            if (h.uploadArtifact(dataArtifact("p/" + std::to_string(i), body), signedFor("/store/" + std::to_string(i))))
                ++succeeded;
        });
    // The join must come before the counter and the server's log are read, since the threads are
    // still writing to both until then.
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 6);
    for (const auto& r : server_->requests()) {
        // Takes i back from the last character of the path, which works because the six numbers
        // have one digit each.
        int i = r.path.back() - '0';
        EXPECT_EQ(r.body, std::string(50'000 + i, static_cast<char>('a' + i)));
    }
}

// API calls and storage transfers to one origin share one TLS connection, one request after the
// other; the key still travels only on the API's requests.
TEST_F(UploadHTTP, RequestsShareOneConnectionAndOnlyTheAPIGetsTheKey) {
    server_->respond("POST", "/api/recordings", 200, "{}");
    server_->respond("PUT", "/store/.*", 200, "");
    auto h = http();
    ASSERT_TRUE(h.postJSONRaw(h.endpoint({"api", "recordings"}), toJSON(EmptyRequest{})).has_value());
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(h.uploadArtifact(dataArtifact(), signedFor("/store/" + std::to_string(i))).has_value());
    ASSERT_TRUE(h.postJSONRaw(h.endpoint({"api", "recordings"}), toJSON(EmptyRequest{})).has_value());
    auto log = server_->requests();
    // One POST, five PUTs and one more POST make seven requests. The second POST proves that the
    // connection is still usable for the API after the storage transfers.
    ASSERT_EQ(log.size(), 7u);
    EXPECT_EQ(server_->connection_count(), 1u);
    for (const auto& r : log)
        EXPECT_EQ(r.has_header("x-quillo-access-key"), r.method == "POST") << r.method << " " << r.path;
}

TEST_F(UploadHTTP, StorageStatuses) {
    auto h = http();
    // For an upload, 412 counts as done just like 200 and 201, so the caller does not see an error
    // for it.
    server_->respond("PUT", "/done", 412, "<Error>PreconditionFailed</Error>", "application/xml");
    EXPECT_TRUE(h.uploadArtifact(dataArtifact(), signedFor("/done")).has_value());
    server_->respond("PUT", "/broken", 503, "<Error>SlowDown</Error>", "application/xml");
    auto r = h.uploadArtifact(dataArtifact(), signedFor("/broken"));
    ASSERT_FALSE(r.has_value());
    // The storage's XML body is left out and the message ends after the colon. API errors, in
    // contrast, do quote an unparsed body.
    EXPECT_EQ(r.error().message, "HTTP 503 for upload p/manifest.json: ");
    server_->respond("PUT", "/created", 201, "");
    EXPECT_TRUE(h.uploadArtifact(dataArtifact(), signedFor("/created")).has_value());
}

TEST_F(UploadHTTP, RedirectsKeepTheSameRules) {
    auto h = http();
    // The same server under the name localhost instead of its usual host. That makes it another
    // origin, which is enough for the key to be dropped.
    std::string other = server_->localhost_url("/api/moved");
    // Status 307 requires the client to repeat the method and body, so the second request must
    // again be a POST with the body {}.
    server_->on_post("/api/recordings", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server_->url("/api/recordings2"), 307);
    });
    server_->respond("POST", "/api/recordings2", 200, "{}");
    server_->on_post("/api/elsewhere", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other, 307); });
    server_->respond("POST", "/api/moved", 200, "{}");
    server_->on_post("/api/insecure", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://storage.example.test/x", 307);
    });
    server_->on_put("/store", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://storage.example.test/x", 307);
    });

    ASSERT_TRUE(h.postJSONRaw(h.endpoint({"api", "recordings"}), toJSON(EmptyRequest{})).has_value());
    auto log = server_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].path, "/api/recordings2");
    EXPECT_EQ(log[1].header("x-quillo-access-key"), "key-1");
    EXPECT_EQ(log[1].body, "{}");

    // Another origin gets the request without the access key.
    server_->clear_requests();
    ASSERT_TRUE(h.postJSONRaw(h.endpoint({"api", "elsewhere"}), toJSON(EmptyRequest{})).has_value());
    log = server_->requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[1].has_header("x-quillo-access-key"));

    // The URL rule is applied again to the redirect target. An API call reports the refused URL
    // itself, while a signed upload reports the artifact's key, as it does for a URL refused at
    // the start.
    auto insecure = h.postJSONRaw(h.endpoint({"api", "insecure"}), toJSON(EmptyRequest{}));
    ASSERT_FALSE(insecure.has_value());
    EXPECT_EQ(insecure.error().message,
              "Recording upload requires https (plain http only to a loopback host): http://storage.example.test/x");
    auto upload = h.uploadArtifact(dataArtifact(), signedFor("/store"));
    ASSERT_FALSE(upload.has_value());
    EXPECT_EQ(upload.error().message, "API returned an insecure signed upload URL for p/manifest.json.");
}

TEST_F(UploadHTTP, TimeLimitAndCancellationEndARequest) {
    std::atomic<bool> release{false};
    // Holds the request for up to five seconds (500 rounds of 10 ms) unless released, which is
    // well past the one-second limit of the first client.
    server_->on_get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 500 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.set_content("{}", "application/json");
    });
    settings_.inactivityLimit = std::chrono::seconds(1);
    auto timed = http().getJSONRaw(server_->url("/slow"));
    ASSERT_FALSE(timed.has_value());
    EXPECT_EQ(timed.error().code, "curl:28") << timed.error().message;

    std::atomic<bool> cancel{false};
    // The limit goes back to ten seconds so that the cancellation after about 200 ms comes first.
    // Code 42 is curl's "aborted by callback", 28 its time-out, and the two must stay distinct.
    settings_.inactivityLimit = std::chrono::seconds(10);
    settings_.cancelled = [&] { return cancel.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    auto canceled = http().getJSONRaw(server_->url("/slow"));
    canceller.join();
    release = true;
    // The server's one worker reaches the abandoned request only now; stopping it before then
    // would wait out its read time-out.
    server_->wait_for_requests(2, std::chrono::milliseconds(2'000));
    ASSERT_FALSE(canceled.has_value());
    EXPECT_EQ(canceled.error().code, "curl:42") << canceled.error().message;
}

TEST_F(UploadHTTP, NetworkFailuresCarryTheCurlCode) {
    RecordingUploadOptions o;
    // Nothing is expected to listen on port 1, so the connection is refused at once and curl
    // reports code 7.
    o.apiBaseURL = "https://127.0.0.1:1";
    RecordingUploadHTTP h(o, settings_);
    auto r = h.getJSONRaw(h.endpoint({"api"}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "curl:7") << r.error().message;
    EXPECT_TRUE(RecordingUploadHTTP::allowedURL("http://127.0.0.1:8/x"));
    EXPECT_TRUE(RecordingUploadHTTP::allowedURL("http://localhost/x"));
    EXPECT_TRUE(RecordingUploadHTTP::allowedURL("http://[::1]/x"));
    EXPECT_FALSE(RecordingUploadHTTP::allowedURL("http://127.0.0.1.example.test/x"));
    EXPECT_FALSE(RecordingUploadHTTP::allowedURL("http://10.0.0.1/x"));
}

// A storage that reads PUT bodies slowly, and one that stops reading after 1 MiB. The limit is
// 2 s here: the slow segment takes five times that and still goes up, because bytes keep moving;
// the stuck one ends with curl's time-out once nothing has moved for the limit. The pace scales
// with the shortened limit (1 MiB/s for 2 s, as 64 KiB/s for a minute): the client's kernel
// buffers up to about a megabyte on loopback, and what it holds must drain within the limit.
TEST_F(UploadHTTP, OnlyAStallEndsASegmentUploadNotASlowLine) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    HttpsTestServerOptions paced;
    paced.pace_put_body = quillo::test::read_at(1 << 20, "/stuck", 1 << 20, release);
    auto slow = HttpsTestServer::start(paced).value();
    slow->respond("PUT", "/.*", 200, "");
    // This server replaces the fixture's one, so the client needs its CA file before http() builds
    // it.
    settings_.caFile = slow->ca_file();
    settings_.inactivityLimit = std::chrono::seconds(2);

    fs::path take = temp_home_.home() / "take";
    fs::create_directories(take / "segments/video");
    const std::string bytes(10 << 20, 's');
    std::ofstream(take / "segments/video/segment_000.m4s") << bytes;
    UploadArtifact segment{UploadArtifact::File{take, "segments/video/segment_000.m4s"},
                           "p/segments/video/segment_000.m4s", "segments/video/segment_000.m4s"};
    auto h = http();
    auto signedAt = [&](const char* path) { return SignedUpload{"video/mp4", {}, segment.key, "PUT", slow->url(path)}; };

    const auto began = std::chrono::steady_clock::now();
    auto done = h.uploadArtifact(segment, signedAt("/slow"));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(done.has_value()) << done.error().message;
    // 10 MiB at 1 MiB/s take about ten seconds. The bound of eight leaves some slack and is still
    // four times the limit, so a limit on the total time would have ended this upload.
    EXPECT_GE(took, std::chrono::seconds(8)) << "the storage did read slowly";
    ASSERT_EQ(slow->request_count(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 10 MiB.
    EXPECT_TRUE(slow->requests()[0].body == bytes);

    // The release flag is set right after this call and before the assertions. A failed ASSERT
    // leaves the test at once, and the server's paused reader would then still be waiting.
    auto stuck = h.uploadArtifact(segment, signedAt("/stuck"));
    *release = true;
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().code, "curl:28") << stuck.error().message;
}

}  // namespace
}  // namespace quillo::capture
