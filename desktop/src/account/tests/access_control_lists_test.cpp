// The recordings list against the loopback fake of the web API, and the list rules it shares with
// the screenshot library.
#include "account/access_control_lists.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/tests/account_fixture.h"

namespace quillo::desktop::access_control {
namespace {

using account_test::product_origin;

// This is one object member without enclosing braces, so that it can be pasted into a page beside
// other members, or left out to test its absence.
constexpr const char* kOrganization = R"("organization":{"id":"org_1","name":"Ada's team","slug":"ada"})";

// The number sets all that varies: 61 gives "rec_061", second 01 and not public. Taking it modulo
// 60 keeps the timestamp valid for the numbers from 60 up. Doubled braces are fmt's way of writing
// a literal brace.
std::string recording_json(int n) {
    return fmt::format(R"({{"createdAt":"2026-01-01T00:00:{:02}Z","recordingId":"rec_{:03}","state":"finalized",)"
                       R"("updatedAt":"2026-01-02T00:00:00Z","isPublic":{}}})",
                       n % 60, n, n % 2 == 0 ? "true" : "false");
}

class RecordingsList : public account_test::AccountTest {
protected:
    // One scripted answer serves repeated requests: the page size test sets it once and then makes
    // two calls.
    void answer(int status, std::string body, std::string type = "application/json") {
        api().script("GET", std::string(kRecordingsPath), {{status, std::move(body), std::move(type)}});
    }
    // The order here differs from the request's own, which is key, base URL, cursor, limit. Cursor
    // and key are both optional strings, so swapping them in a call would still compile.
    Result<RecordingListResult> list(std::optional<std::uint32_t> limit = std::nullopt,
                                     std::optional<std::string> cursor = std::nullopt,
                                     std::optional<std::string> key = std::string("qk_1"),
                                     std::string base = product_origin()) {
        return list_recordings_process({std::move(key), std::move(base), std::move(cursor), limit});
    }
    std::string failure(std::optional<std::uint32_t> limit = std::nullopt, std::optional<std::string> cursor = std::nullopt) {
        auto r = list(limit, std::move(cursor));
        return r ? "(ok)" : r.error().message;
    }
    // The rest argument lets a case replace the cursor member, for instance with a duplicate key.
    // It must not be empty, or the object would begin with a comma and be invalid JSON.
    static std::string page(const std::string& recordings, const std::string& rest = R"("nextCursor":null)") {
        return fmt::format(R"({{{},{},"recordings":[{}]}})", rest, kOrganization, recordings);
    }
};

TEST_F(RecordingsList, SeventyFiveRecordingsComeInThreePagesByCursor) {
    // Pages of at most `limit`, the cursor being the next index written as "after.N".
    api().server().on_get(std::string(kRecordingsPath), [](const httplib::Request& req, httplib::Response& res) {
        const std::size_t limit = std::stoul(req.get_param_value("limit"));
        std::size_t from = 0;
        // Six is the length of "after.", so "after.60" gives 60. Without a cursor the page starts
        // at 0.
        if (req.has_param("cursor")) from = std::stoul(req.get_param_value("cursor").substr(6));
        std::string items;
        std::size_t n = from;
        // The loop ends at the page size or at the end of the list. From 60 with a limit of 30 it
        // stops at 75 after 15 items, and a next index of 75 turns into a null cursor, which ends
        // the paging.
        for (; n < 75 && n < from + limit; ++n) items += (items.empty() ? "" : ",") + recording_json(int(n));
        const std::string next = n < 75 ? fmt::format(R"("after.{}")", n) : "null";
        res.set_content(page(items, R"("nextCursor":)" + next), "application/json");
    });
    std::vector<std::string> ids;
    std::optional<std::string> cursor;
    // Three rounds are enough. The bound of ten makes the test fail on its counts instead of
    // running forever if the cursor were never to become null.
    for (int pages = 0; pages < 10; ++pages) {
        auto r = list(30, cursor);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->organization.slug, "ada");
        for (const auto& rec : r->recordings) ids.push_back(rec.recording_id);
        cursor = r->next_cursor;
        if (!cursor) break;
    }
    ASSERT_EQ(ids.size(), 75u);
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], fmt::format("rec_{:03}", i));
    auto seen = api().requests("GET", std::string(kRecordingsPath));
    ASSERT_EQ(seen.size(), 3u);
    // The first request leaves the cursor key out altogether instead of sending it empty.
    EXPECT_EQ(seen[0].query.count("cursor"), 0u);
    EXPECT_EQ(seen[2].query.find("cursor")->second, "after.60");
    for (const auto& r : seen) {
        EXPECT_EQ(r.query.find("limit")->second, "30");
        EXPECT_EQ(r.header("x-quillo-access-key"), "qk_1");
        EXPECT_EQ(r.body, "");
    }
}

TEST(ListRules, QueryStrings) {
    struct Case {
        std::optional<std::uint32_t> limit;
        std::optional<std::string> cursor;
        std::string want;
    };
    // Trimming removes the full-width space too, so a cursor of nothing else counts as none. With
    // neither value there is no question mark, and with both the limit comes first.
    const Case cases[] = {
        {std::nullopt, std::nullopt, ""},
        {25, " \t c1.x_-Z9 \n", "?limit=25&cursor=c1.x_-Z9"},
        {std::nullopt, "   ", ""},
        {7, "\u3000", "?limit=7"},
        {std::nullopt, "abc", "?cursor=abc"},
    };
    for (const Case& c : cases) {
        auto cursor = validate_list_cursor(c.cursor);
        ASSERT_TRUE(cursor) << cursor.error().message;
        // The query gets the validated cursor, which goes in as it stands, without
        // percent-encoding. Validation has to come first because it refuses texts such as "a=b"
        // and "a b" that would change or break the query.
        EXPECT_EQ(list_query_string(c.limit, *cursor), c.want) << c.cursor.value_or("(none)");
    }
}

TEST_F(RecordingsList, BadPageSizesAndCursorsAreRefusedBeforeAnyRequest) {
    const std::string limit_text = "List limit must be between 1 and 100.";
    const std::string cursor_text = "List cursor is invalid.";
    struct Case {
        std::optional<std::uint32_t> limit;
        std::optional<std::string> cursor;
        std::string want;
    };
    // A limit of 0 does not mean "no limit"; leaving the value out does. 4294967295 is the largest
    // 32-bit value and shows that a huge number is refused, not wrapped or cut down to 100.
    const Case cases[] = {
        {0, std::nullopt, limit_text},
        {101, std::nullopt, limit_text},
        {4294967295u, std::nullopt, limit_text},
        {std::nullopt, std::string(301, 'a'), cursor_text},
        {std::nullopt, "a=b", cursor_text},
        {std::nullopt, "a+b", cursor_text},
        {std::nullopt, "a/b", cursor_text},
        {std::nullopt, "a b", cursor_text},
        {std::nullopt, "caf\u00e9", cursor_text},
        {0, "a=b", limit_text},  // the page size is checked first
    };
    for (const Case& c : cases) EXPECT_EQ(failure(c.limit, c.cursor), c.want) << c.cursor.value_or("(none)");
    EXPECT_EQ(api().server().request_count(), 0u);

    // The base URL comes before the key, and both before the page size.
    auto r = list(0, std::nullopt, std::string(257, 'k'), "https://elsewhere.example");
    EXPECT_EQ(r.error().message, "Quillo can only send desktop access credentials to " + product_origin() + ".");
    r = list(0, std::nullopt, std::string(257, 'k'));
    EXPECT_EQ(r.error().message, "Access key must be 256 characters or fewer.");

    // Both ends of the range, 1 and 100, are allowed. The cursor has 302 characters as passed, but
    // its length is taken after trimming, when it is exactly 300.
    answer(200, page(""));
    EXPECT_EQ(failure(1), "(ok)");
    EXPECT_EQ(failure(100, " " + std::string(300, 'a') + " "), "(ok)");
    // Just the two accepted calls reached the server; the refusals above, including those for base
    // URL and key, added nothing.
    EXPECT_EQ(api().server().request_count(), 2u);
}

TEST_F(RecordingsList, FailingAnswers) {
    const std::string api_error = R"({"error":{"message":"  Invalid access key.  "}})";
    struct Case {
        int status;
        std::string body;
        std::string type;
        std::string want;
    };
    // This list is more reserved than the rename and delete requests: a failing body is not
    // quoted, the 503 and 504 answers hide even a well-formed message, and a message that looks
    // like HTML is withheld. Other messages are shown trimmed, as for 401.
    const Case cases[] = {
        {503, api_error, "application/json", "Recordings request failed with HTTP 503."},
        {502, "", "application/json", "Recordings request failed with HTTP 502."},
        {504, api_error, "application/json", "Recordings request failed with HTTP 504."},
        {401, api_error, "application/json", "Invalid access key."},
        {404, R"({"error":{"message":"Organization not found."}})", "application/json", "Organization not found."},
        {404, "", "application/json", "Recordings request failed with HTTP 404."},
        {500, "<html><body>Internal error</body></html>", "text/html", "Recordings request failed with HTTP 500."},
        {500, R"({"error":{"message":"<html>upstream</html>"}})", "application/json",
         "Recordings request failed with HTTP 500."},
        {200, "", "application/json", "Recordings request returned invalid JSON: EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        answer(c.status, c.body, c.type);
        EXPECT_EQ(failure(), c.want) << c.status << " " << c.body;
    }
}

TEST_F(RecordingsList, InvalidAnswersFailTheWholePage) {
    const std::string good = recording_json(1);
    struct Case {
        std::string body;
        std::string fault;  // the reader's text, without its place
    };
    // One bad entry fails the page even when it follows a good one; entries are not skipped. The
    // strictness reaches into nested objects: an empty sourceVideo lacks its file name, and the
    // string "9" is not converted to a number.
    const Case cases[] = {
        {page(R"({"createdAt":"c","recordingId":"r","updatedAt":"u"})"), "missing field `state`"},
        {R"({"recordings":[]})", "missing field `organization`"},
        {fmt::format(R"({{{},"nextCursor":null}})", kOrganization), "missing field `recordings`"},
        {page(good + R"(,{"createdAt":"c","recordingId":"r","state":"s","updatedAt":"u","isPublic":null})"),
         "invalid type: null, expected a boolean"},
        {page(R"({"createdAt":"c","recordingId":"r","state":"s","state":"t","updatedAt":"u"})"), "duplicate field `state`"},
        {page(good, R"("nextCursor":"a","nextCursor":"b")"), "duplicate field `nextCursor`"},
        {page(R"({"createdAt":"c","recordingId":"r","state":"s","updatedAt":"u","sourceVideo":{}})"),
         "missing field `fileName`"},
        {page(R"({"createdAt":"c","recordingId":"r","state":"s","updatedAt":"u","finalizationProof":{"durationSeconds":"9"}})"),
         "invalid type: string \"9\", expected f64"},
        {page(good) + " x", "trailing characters"},
    };
    for (const Case& c : cases) {
        answer(200, c.body);
        const std::string message = failure();
        EXPECT_TRUE(message.starts_with("Recordings request returned invalid JSON: " + c.fault + " at line 1 column "))
            << message;
    }
}

TEST_F(RecordingsList, MissingOptionalValuesReachThePageAsNullAndUnknownKeysAreDropped) {
    // Unknown keys sit at three depths here: in the page, in the recording and in
    // finalizationProof. White space before and after the object is accepted, unlike the trailing
    // "x" of the previous test.
    answer(200, "\n  " + fmt::format(R"({{{},"recordings":[{{"createdAt":"c","recordingId":"r","state":"uploaded",)"
                                     R"("updatedAt":"u","finalizationProof":{{"durationSeconds":12,"x":1}},)"
                                     R"("manifestSummary":{{"totalDuration":11.5}},"sourceVideo":{{"fileName":"take.mp4"}},)"
                                     R"("futureKey":[1,2]}}],"extra":true}})",
                                     kOrganization) +
                     "\r\n\t");
    auto r = list();
    ASSERT_TRUE(r) << r.error().message;
    // The comparison is of whole text, so it also fixes the order of the keys. A missing isPublic
    // becomes false, not null, though an explicit null is refused, and the integer 12 comes out as
    // 12.0 because durations are floating-point.
    EXPECT_EQ(to_json(*r).dump(),
              R"({"nextCursor":null,"organization":{"id":"org_1","name":"Ada's team","slug":"ada"},"recordings":[)"
              R"({"createdAt":"c","isPublic":false,"manifestSummary":{"totalDuration":11.5},)"
              R"("finalizationProof":{"durationSeconds":12.0},"modalJobStatus":null,"recordingId":"r",)"
              R"("sourceVideo":{"fileName":"take.mp4"},"state":"uploaded","thumbnailUrl":null,"title":null,)"
              R"("updatedAt":"u","workflowStatus":null}]})");
}

TEST(RecordingListRequestDecoding, KeysAndTheirTypes) {
    // The lambda returns the message of whichever step fails, parsing or decoding. A dash stands
    // for no value, so an absent key and an explicit null look the same.
    auto read = [](std::string_view text) -> std::string {
        auto v = json::parse(text);
        if (!v) return v.error().message;
        auto r = v->as<RecordingListRequest>();
        if (!r) return r.error().message;
        return fmt::format("{}|{}|{}|{}", r->access_key.value_or("-"), r->api_base_url, r->cursor.value_or("-"),
                           r->limit ? std::to_string(*r->limit) : "-");
    };
    EXPECT_EQ(read(R"({"accessKey":null,"apiBaseUrl":"u","cursor":null,"limit":null})"), "-|u|-|-");
    // Decoding checks the type alone. A limit of 0 gets through here and is refused later by the
    // range rule.
    EXPECT_EQ(read(R"({"apiBaseUrl":"u","cursor":"c","limit":0,"other":1})"), "-|u|c|0");
    EXPECT_EQ(read(R"({"apiBaseUrl":"u","limit":4294967295})"), "-|u|-|4294967295");
    // 4294967296 is one more than 32 bits hold and is refused, not wrapped to 0. The number 1e2
    // equals 100, which is within the range, but its notation makes it a floating-point value and
    // so no valid limit.
    for (std::string_view bad : {R"({"apiBaseUrl":"u","limit":4294967296})", R"({"apiBaseUrl":"u","limit":2.5})",
                                 R"({"apiBaseUrl":"u","limit":1e2})", R"({"apiBaseUrl":"u","limit":-1})",
                                 R"({"apiBaseUrl":"u","apiBaseUrl":"v"})", R"({"cursor":"c"})",
                                 R"({"apiBaseUrl":7})"})
        EXPECT_NE(read(bad).find(" at line 1 column "), std::string::npos) << bad;
}

}  // namespace
}  // namespace quillo::desktop::access_control
