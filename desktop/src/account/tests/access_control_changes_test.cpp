// Rename, visibility and delete of one cloud recording against the loopback fake of the web API;
// the recording id rule and the path encoding that every cloud path goes through.
#include "account/access_control_changes.h"

#include <gtest/gtest.h>

#include <mutex>

#include <fmt/format.h>

#include "account/access_control.h"
#include "account/tests/account_fixture.h"

namespace quillo::desktop::access_control {
namespace {

using account_test::product_origin;

TEST(RecordingIdRule, TrimsAndRefuses) {
    const std::string required = "Recording ID is required.";
    const std::string too_long = "Recording ID must be 256 characters or fewer.";
    const std::string dot = "Recording ID cannot be a dot segment.";
    const std::string space = "Recording ID cannot contain whitespace or control characters.";
    std::string two_byte;
    // The id limit counts UTF-8 bytes. These 129 characters take two bytes each, so the id is
    // refused at 258 although it has far fewer than 256 characters.
    for (int i = 0; i < 129; ++i) two_byte += "\u00e9";
    const std::pair<std::string, std::string> cases[] = {
        {" \t rec_1 \n", "rec_1"},
        {"", required},
        {" \u3000 ", required},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), too_long},
        {two_byte, too_long},  // 258 bytes
        {".", dot},
        {" .. ", dot},
        {"...", "..."},
        {"a\tb", space},
        {"a\u00a0b", space},
        {"a\u3000b", space},
        {"a\x01" "b", space},
        {"a\u0085b", space},
        {"a\u200bb", "a\u200bb"},  // a format character, not white space
        {"a/b%?#\u00e9", "a/b%?#\u00e9"},
    };
    for (const auto& [id, want] : cases) {
        auto r = validate_recording_id(id);
        EXPECT_EQ(r ? *r : r.error().message, want) << id;
    }
}

TEST(PathSegmentEncoding, KeepsUnreservedBytesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"Az09-._~", "Az09-._~"},
        {"a b", "a%20b"},
        {"50%", "50%25"},
        {"a/b", "a%2Fb"},
        {"\u00e9", "%C3%A9"},
        {"a\u200bb", "a%E2%80%8Bb"},
        {"?#&=+", "%3F%23%26%3D%2B"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(encode_path_segment(in), want) << in;
}

// Titles are measured in UTF-16 units, unlike ids, which are measured in bytes. A blank title is
// not an error but a success without a value, so the loop has three outcomes to tell apart: a
// message, a title and "(none)".
TEST(RecordingTitle, TrimsAndCountsUtf16Units) {
    const std::string too_long = "Recording name must be 120 characters or fewer.";
    std::string astral_60, astral_61, two_byte_120;
    for (int i = 0; i < 60; ++i) astral_60 += "\U0001F600";
    astral_61 = astral_60 + "\U0001F600";
    for (int i = 0; i < 120; ++i) two_byte_120 += "\u00e9";
    struct Case {
        std::optional<std::string> title;
        std::string want;  // "(none)" for no title
    };
    const Case cases[] = {
        {std::nullopt, "(none)"},
        {"", "(none)"},
        {"   \t", "(none)"},
        {"  My take  ", "My take"},
        {std::string(120, 'a'), std::string(120, 'a')},
        {std::string(121, 'a'), too_long},
        {" " + std::string(120, 'a') + " ", std::string(120, 'a')},
        {astral_60, astral_60},
        {astral_61, too_long},
        {two_byte_120, two_byte_120},
    };
    for (const Case& c : cases) {
        auto r = validate_recording_title(c.title);
        EXPECT_EQ(!r ? r.error().message : r->value_or("(none)"), c.want) << c.title.value_or("(null)");
    }
}

// The helpers run a whole change with the key "qk_1" and give back one comparable string. They
// pass id, title and base URL on untouched, so trimming and refusals are the work of the code
// under test.
class RecordingChanges : public account_test::AccountTest {
protected:
    // Answers PATCH and DELETE of any recording path and keeps the raw targets (the fake decodes paths).
    void answer(std::string method, int status, std::string body) {
        // Tests call this again for the same method and count on the newest answer replacing the
        // earlier one. The pattern is matched against the decoded path, so an id containing a
        // slash still arrives here.
        api().server().on(method, "/api/recordings/.*",
                          [this, status, body](const httplib::Request& req, httplib::Response& res) {
                              {
                                  // The HTTP server runs handlers on its own threads while the
                                  // test thread reads the list through targets(), so both sides
                                  // take the mutex. The inner block releases it before the
                                  // response is filled in.
                                  std::lock_guard lock(mutex_);
                                  targets_.push_back(req.target);
                              }
                              res.status = status;
                              res.set_content(body, "application/json");
                          });
    }
    std::vector<std::string> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    // The "(ok) " prefix keeps a successful result from being mistaken for an error message with
    // the same text.
    template <class T>
    static std::string text(const Result<T>& r) {
        return r ? "(ok) " + to_json(*r).dump() : r.error().message;
    }
    std::string rename(std::optional<std::string> title, std::string id = "rec_1", std::string base = product_origin()) {
        return text(rename_recording_process({std::string("qk_1"), std::move(base), std::move(id), std::move(title)}));
    }
    std::string visibility(bool is_public, std::string id = "rec_1", std::string base = product_origin()) {
        return text(set_recording_visibility_process({std::string("qk_1"), std::move(base), is_public, std::move(id)}));
    }
    std::string remove(std::string id = "rec_1", std::string base = product_origin()) {
        // The callback stands in for removing the local take. Its id is the one handed over by the
        // delete, not this method's parameter, and it is stored as an own string because a view
        // need not outlive the call.
        return text(delete_recording_process({std::string("qk_1"), std::move(base), std::move(id)},
                                             [this](std::string_view id) { removed_.emplace_back(id); }));
    }

    std::vector<std::string> removed_;

private:
    std::mutex mutex_;
    std::vector<std::string> targets_;
};

TEST_F(RecordingChanges, RenameSendsTheTrimmedTitleOrNullAndReturnsTheServersTitle) {
    answer("PATCH", 200, R"({"recording":{"title":"Server's name","other":1}})");
    EXPECT_EQ(rename("  Demo  ", " a/b "), R"((ok) {"title":"Server's name"})");
    // An absent, an empty and a blank title must all send an explicit null; the key is neither
    // left out nor sent as empty text.
    for (std::optional<std::string> blank : {std::optional<std::string>(), std::optional<std::string>(""),
                                             std::optional<std::string>("   ")})
        EXPECT_EQ(rename(blank), R"((ok) {"title":"Server's name"})");
    // The fake files requests under the decoded path, where an escaped slash and a plain one look
    // the same. The raw target checked below is what proves that the slash was sent as "%2F".
    auto seen = api().requests("PATCH", "/api/recordings/a/b");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"title":"Demo"})");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].header("x-quillo-access-key"), "qk_1");
    for (const auto& r : api().requests("PATCH", "/api/recordings/rec_1")) EXPECT_EQ(r.body, R"({"title":null})");
    EXPECT_EQ(targets().front(), "/api/recordings/a%2Fb");

    // A recording without a title is accepted and reads as null, whereas a visibility answer
    // without its isPublic is an error.
    answer("PATCH", 200, R"({"recording":{}})");
    EXPECT_EQ(rename("x"), R"((ok) {"title":null})");
}

TEST_F(RecordingChanges, RefusalsComeBeforeAnyRequestInTheirOrder) {
    // Both methods get a succeeding answer, so a refusal that came too late would show up as
    // "(ok)" as well as in the request count.
    answer("PATCH", 200, R"({"recording":{"title":null}})");
    answer("DELETE", 200, R"({"deleted":true})");
    const std::string base_text = "Quillo can only send desktop access credentials to " + product_origin() + ".";
    EXPECT_EQ(rename(std::string(121, 'a')), "Recording name must be 120 characters or fewer.");
    // Two faults at once reveal the order. For a rename the base URL is checked before the title
    // and the id, and for a visibility change before the id; a delete reverses this and reports
    // the id first.
    EXPECT_EQ(rename(std::string(121, 'a'), "rec_1", "http://quillo.invalid"), base_text);
    EXPECT_EQ(rename("t", ".."), "Recording ID cannot be a dot segment.");
    EXPECT_EQ(rename("t", ".", "https://elsewhere.example"), base_text);
    EXPECT_EQ(visibility(true, "a\tb"), "Recording ID cannot contain whitespace or control characters.");
    EXPECT_EQ(visibility(true, "a\tb", "https://elsewhere.example"), base_text);
    // A delete looks at the id before anything else.
    EXPECT_EQ(remove(".", "https://elsewhere.example"), "Recording ID cannot be a dot segment.");
    EXPECT_EQ(remove("rec_1", "https://elsewhere.example"), base_text);
    EXPECT_EQ(api().server().request_count(), 0u);
    EXPECT_TRUE(removed_.empty());
}

TEST_F(RecordingChanges, VisibilityIsTheServersValue) {
    // The fake answers with the opposite of what was asked, both times. A result that merely
    // echoed the request would fail here.
    answer("PATCH", 200, R"({"recording":{"isPublic":false}})");
    EXPECT_EQ(visibility(true), R"((ok) {"isPublic":false})");
    EXPECT_EQ(api().requests("PATCH", "/api/recordings/rec_1").at(0).body, R"({"isPublic":true})");
    answer("PATCH", 200, R"({"recording":{"isPublic":true}})");
    EXPECT_EQ(visibility(false), R"((ok) {"isPublic":true})");
    // The fake keeps its request log when a new answer is set, so the second change is found at
    // index 1.
    EXPECT_EQ(api().requests("PATCH", "/api/recordings/rec_1").at(1).body, R"({"isPublic":false})");
}

TEST_F(RecordingChanges, FailingAnswers) {
    struct Case {
        std::string method;
        int status;
        std::string body;
        std::string want_prefix;
    };
    // With an error status, a message in the JSON error object is trimmed and shown alone, even
    // for 503. Otherwise the text gives the status and the body, or "No response body." when that
    // is empty. A repeated key is refused instead of letting one of the two values win.
    const Case cases[] = {
        {"PATCH", 200, R"({"title":"x"})", "Recording rename returned invalid JSON: missing field `recording`"},
        {"PATCH", 200, R"({"recording":{"title":"a","title":"b"}})",
         "Recording rename returned invalid JSON: duplicate field `title`"},
        {"PATCH", 200, "", "Recording rename returned invalid JSON: EOF while parsing a value"},
        {"PATCH", 503, R"({"error":{"message":" Try later. "}})", "Try later."},
        {"PATCH", 500, "<html>down</html>", "Recording rename failed with HTTP 500: <html>down</html>"},
        {"PATCH", 404, "", "Recording rename failed with HTTP 404: No response body."},
    };
    for (const Case& c : cases) {
        answer(c.method, c.status, c.body);
        const std::string got = rename("t");
        EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
    }
    // The flag must be a real boolean: the string "yes" is not converted, and a missing flag is
    // not taken as false.
    const Case visibility_cases[] = {
        {"PATCH", 200, R"({"recording":{}})", "Recording visibility update returned invalid JSON: missing field `isPublic`"},
        {"PATCH", 200, R"({"recording":{"isPublic":"yes"}})",
         "Recording visibility update returned invalid JSON: invalid type: string \"yes\", expected a boolean"},
        {"PATCH", 200, R"({"recording":{"isPublic":true},"recording":{"isPublic":false}})",
         "Recording visibility update returned invalid JSON: duplicate field `recording`"},
        {"PATCH", 403, R"({"error":{"message":"Not yours."}})", "Not yours."},
    };
    for (const Case& c : visibility_cases) {
        answer(c.method, c.status, c.body);
        const std::string got = visibility(true);
        EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
    }
}

TEST_F(RecordingChanges, DeleteRemovesTheLocalTakeOnlyAfterTheCloudDeleted) {
    struct Case {
        int status;
        std::string body;
        std::string want_prefix;
        bool removed;
    };
    // A success status is not enough: the body must say that deleted is true. So 204 with an empty
    // body fails, and so does 200 with false. A 404 also keeps the local take, even though the
    // cloud has no such recording.
    const Case cases[] = {
        {200, R"({"deleted":false})", "Recording was not deleted.", false},
        {200, "", "Recording delete request returned invalid JSON: EOF while parsing a value", false},
        {204, "", "Recording delete request returned invalid JSON: EOF while parsing a value", false},
        {200, R"({"deleted":true,"deleted":true})", "Recording delete request returned invalid JSON: duplicate field `deleted`", false},
        {200, R"({"ok":true})", "Recording delete request returned invalid JSON: missing field `deleted`", false},
        {404, R"({"error":{"message":"Recording not found."}})", "Recording not found.", false},
        {503, "Service Unavailable", "Recording delete request failed with HTTP 503: Service Unavailable", false},
        {200, R"( {"deleted":true} )", R"((ok) {"deleted":true})", true},
    };
    for (const Case& c : cases) {
        // Starting each case with an empty list keeps an earlier removal from counting for this
        // one.
        removed_.clear();
        answer("DELETE", c.status, c.body);
        const std::string got = remove("  rec/1  ");
        EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
        // The callback gets the trimmed id in plain form, "rec/1", while the request path carries
        // the encoded form, "rec%2F1".
        EXPECT_EQ(removed_, c.removed ? std::vector<std::string>{"rec/1"} : std::vector<std::string>{}) << c.body;
    }
    EXPECT_EQ(targets().back(), "/api/recordings/rec%2F1");
}

TEST_F(RecordingChanges, TheRemoteDeleteAloneTouchesNothingLocal) {
    answer("DELETE", 200, R"({"deleted":true})");
    auto r = delete_remote_recording(product_origin(), "qk_1", " rec_9 ");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->deleted);
    EXPECT_EQ(api().requests("DELETE", "/api/recordings/rec_9").size(), 1u);
    // The id is checked before the lack of a key matters: with no key at all, the dot segment is
    // what gets reported.
    EXPECT_EQ(delete_remote_recording(product_origin(), std::nullopt, "..").error().message,
              "Recording ID cannot be a dot segment.");
}

TEST(RecordingChangeRequestDecoding, RequiredKeysAndTheArrayForm) {
    auto rename = [](std::string_view text) -> std::string {
        // The parse result is used unchecked, so the texts given to this lambda must be
        // well-formed JSON; the faults tested here are those of decoding.
        auto r = json::parse(text)->as<RecordingRenameRequest>();
        return r ? fmt::format("{}|{}|{}|{}", r->access_key.value_or("-"), r->api_base_url, r->recording_id,
                               r->title.value_or("-"))
                 : r.error().message;
    };
    EXPECT_EQ(rename(R"({"apiBaseUrl":"u","recordingId":"r","extra":1})"), "-|u|r|-");
    // In the array form the position decides: access key, base URL, recording id, title.
    EXPECT_EQ(rename(R"(["k","u","r","t"])"), "k|u|r|t");
    EXPECT_TRUE(rename(R"({"apiBaseUrl":"u"})").starts_with("missing field `recordingId`"));
    EXPECT_TRUE(rename(R"({"apiBaseUrl":"u","recordingId":"r","recordingId":"s"})").starts_with("duplicate field `recordingId`"));
    auto visibility = [](std::string_view text) -> std::string {
        auto r = json::parse(text)->as<RecordingVisibilityRequest>();
        return r ? fmt::format("{}|{}", r->is_public, r->recording_id) : r.error().message;
    };
    EXPECT_EQ(visibility(R"({"apiBaseUrl":"u","isPublic":true,"recordingId":"r"})"), "true|r");
    // The flag has no default, so a request that leaves it out is an error and cannot pass for a
    // request to make the recording private.
    EXPECT_TRUE(visibility(R"({"apiBaseUrl":"u","recordingId":"r"})").starts_with("missing field `isPublic`"));
    EXPECT_TRUE(visibility(R"({"apiBaseUrl":"u","isPublic":"yes","recordingId":"r"})").starts_with("invalid type"));
}

}  // namespace
}  // namespace quillo::desktop::access_control
