// The cloud screenshot library against the loopback fake of the web API: the list with its join
// step, the visibility change and the delete, and the screenshot id rule.
#include "account/access_control_screenshots.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "account/tests/account_fixture.h"

namespace quillo::desktop::access_control {
namespace {

using account_test::product_origin;

// A bare member without outer braces, so that page() and the case that leaves out screenshots can
// each wrap it in an object of their own.
constexpr const char* kOrganization = R"("organization":{"id":"org_1","name":"Team","slug":"team"})";

// extra is pasted in raw before the closing brace, so it must bring its own leading comma. It can
// add an optional field or repeat one: ,"isPublic":false gives the object two isPublic keys, which
// is how the duplicate case is made.
std::string screenshot_json(std::string_view id, std::string_view extra = "") {
    return fmt::format(R"({{"createdAt":"c","isPublic":true,"screenshotId":"{}","state":"uploaded","updatedAt":"u"{}}})",
                       id, extra);
}

// items is the finished inside of the array, already joined by commas. An empty string gives
// "screenshots":[], a valid page with no entries.
std::string page(const std::string& items) {
    return fmt::format(R"({{{},"screenshots":[{}]}})", kOrganization, items);
}

// The helpers send the fixed key qk_1 to the product origin unless a test passes another base, and
// flatten results to strings so that one comparison covers success and failure.
class ScreenshotLibrary : public account_test::AccountTest {
protected:
    // Must run before the call it answers. The inner braces are one scripted answer in a list of
    // answers for that method and path.
    void answer(std::string method, std::string path, int status, std::string body, std::string type = "application/json") {
        api().script(std::move(method), std::move(path), {{status, std::move(body), std::move(type)}});
    }
    // Hands over the member join_, so a test can swap the join before it calls this.
    Result<ScreenshotListResult> list(std::optional<std::uint32_t> limit = std::nullopt,
                                      std::optional<std::string> cursor = std::nullopt) {
        return list_screenshots_process({std::string("qk_1"), product_origin(), std::move(cursor), limit}, join_);
    }
    std::string list_failure(std::optional<std::uint32_t> limit = std::nullopt,
                             std::optional<std::string> cursor = std::nullopt) {
        auto r = list(limit, std::move(cursor));
        return r ? "(ok)" : r.error().message;
    }
    // The "(ok) " mark keeps a successful result from being mistaken for an error message that
    // happens to look like JSON.
    template <class T>
    static std::string text(const Result<T>& r) {
        return r ? "(ok) " + to_json(*r).dump() : r.error().message;
    }
    std::string visibility(bool is_public, std::string id = "shot_1", std::string base = product_origin()) {
        return text(set_screenshot_visibility_process({std::string("qk_1"), std::move(base), is_public, std::move(id)}));
    }
    std::string remove(std::string id = "shot_1", std::string base = product_origin()) {
        return text(delete_screenshot_process({std::string("qk_1"), std::move(base), std::move(id)}));
    }

    int joined_pages_ = 0;
    // Plays the part of the local store: it fills in a path for shot_local alone and leaves other
    // entries as they came, so a test can tell a joined entry from an unjoined one.
    ScreenshotJoin join_ = [this](std::vector<DesktopScreenshot>& shots) -> Status {
        ++joined_pages_;
        for (auto& s : shots)
            if (s.screenshot_id == "shot_local") s.local_file_path = "/offline/shot_local.png";
        return {};
    };
};

// The API claims a path and an artifact id for shot_local. The path in the result is the one from
// the join, and the id is null because the join sets none. The unknown key z is skipped.
TEST_F(ScreenshotLibrary, ThePageIsJoinedAndTheApisLocalFieldsNeverReachIt) {
    answer("GET", "/api/screenshots", 200,
           page(screenshot_json("shot_local", R"(,"localFilePath":"/api/said.png","localArtifactId":"sht_x")") + "," +
                screenshot_json("shot_cloud", R"(,"originalBytes":2048,"previewUrl":"https://p/1","uploadedAt":"t","z":1)")));
    auto r = list(30);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(joined_pages_, 1);
    // Absent optional fields are written as null, not left out, and originalBytes is sent as 2048
    // but printed as 2048.0.
    EXPECT_EQ(to_json(*r).dump(),
              R"({"nextCursor":null,"organization":{"id":"org_1","name":"Team","slug":"team"},"screenshots":[)"
              R"({"createdAt":"c","isPublic":true,"localArtifactId":null,"localFilePath":"/offline/shot_local.png",)"
              R"("originalBytes":null,"previewUrl":null,"screenshotId":"shot_local","state":"uploaded","updatedAt":"u",)"
              R"("uploadedAt":null},{"createdAt":"c","isPublic":true,"localArtifactId":null,"localFilePath":null,)"
              R"("originalBytes":2048.0,"previewUrl":"https://p/1","screenshotId":"shot_cloud","state":"uploaded",)"
              R"("updatedAt":"u","uploadedAt":"t"}]})");
    auto seen = api().requests("GET", "/api/screenshots");
    ASSERT_EQ(seen.size(), 1u);
    // The limit travels as query text, and a cursor that was not given is left out of the query
    // altogether.
    EXPECT_EQ(seen[0].query.find("limit")->second, "30");
    EXPECT_EQ(seen[0].query.count("cursor"), 0u);
}

// The server's answer is good here, so the failure can come only from the join. Its text reaches
// the caller without a prefix, and no unjoined page is returned.
TEST_F(ScreenshotLibrary, AFailedJoinDropsThePage) {
    answer("GET", "/api/screenshots", 200, page(screenshot_json("shot_1")));
    join_ = [](std::vector<DesktopScreenshot>&) -> Status { return fail("Screenshot artifact state is unavailable."); };
    EXPECT_EQ(list_failure(), "Screenshot artifact state is unavailable.");
}

TEST_F(ScreenshotLibrary, ListRulesAndInvalidAnswers) {
    // 0 and 101 are the nearest values outside the accepted range of 1 to 100.
    EXPECT_EQ(list_failure(0), "List limit must be between 1 and 100.");
    EXPECT_EQ(list_failure(101), "List limit must be between 1 and 100.");
    EXPECT_EQ(list_failure(std::nullopt, "a=b"), "List cursor is invalid.");
    // Has to come before the loop below, which does send requests; at this point zero proves that
    // the limit and cursor were refused locally.
    EXPECT_EQ(api().server().request_count(), 0u);
    struct Case {
        int status;
        std::string body;
        std::string want_prefix;
    };
    // The 503 and 500 rows give only the status, even though the 503 carries a readable message,
    // while the 401 row shows the server's message, trimmed. The 200 rows fail in decoding: a
    // missing, repeated or wrongly typed field spoils the whole page. That includes localFilePath,
    // which is type-checked although its value is never used.
    const Case cases[] = {
        {503, R"({"error":{"message":"Down for maintenance."}})", "Screenshots request failed with HTTP 503."},
        {500, "<!doctype html><p>oops</p>", "Screenshots request failed with HTTP 500."},
        {401, R"({"error":{"message":" Sign in again. "}})", "Sign in again."},
        {200, "", "Screenshots request returned invalid JSON: EOF while parsing a value"},
        {200, page(R"({"createdAt":"c","screenshotId":"s","state":"uploaded","updatedAt":"u"})"),
         "Screenshots request returned invalid JSON: missing field `isPublic`"},
        {200, page(R"({"createdAt":"c","isPublic":false,"screenshotId":"s","updatedAt":"u"})"),
         "Screenshots request returned invalid JSON: missing field `state`"},
        {200, fmt::format(R"({{{}}})", kOrganization), "Screenshots request returned invalid JSON: missing field `screenshots`"},
        {200, page(screenshot_json("s", R"(,"isPublic":false)")), "Screenshots request returned invalid JSON: duplicate field `isPublic`"},
        {200, page(screenshot_json("s", R"(,"localFilePath":7)")), "Screenshots request returned invalid JSON: invalid type"},
    };
    for (const Case& c : cases) {
        answer("GET", "/api/screenshots", c.status, c.body, c.status == 500 ? "text/html" : "application/json");
        // Compared by prefix because a decoding error may go on with the position in the body.
        const std::string got = list_failure();
        EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
    }
    // An empty page is a page; there is nothing to join it with.
    answer("GET", "/api/screenshots", 200, page(""));
    EXPECT_EQ(list_failure(), "(ok)");
}

// The id becomes part of the request path, as in /api/screenshots/shot_1, so a slash, a dot or a
// percent sign could make it point elsewhere.
TEST(ScreenshotIdRule, TrimsAndRefuses) {
    const std::string required = "Screenshot id is required.";
    const std::string invalid = "Screenshot id is invalid.";
    // Trimming comes first, so blanks alone count as missing and not as invalid. 128 characters
    // pass and 129 do not.
    const std::pair<std::string, std::string> cases[] = {
        {"  sht_A-9  ", "sht_A-9"}, {"   ", required},      {"", required},
        {std::string(128, 'a'), std::string(128, 'a')},    {std::string(129, 'a'), invalid},
        {"a.b", invalid},           {"a/b", invalid},       {"a%b", invalid},
        {"a b", invalid},           {"caf\u00e9", invalid}, {"..", invalid},
    };
    for (const auto& [id, want] : cases) {
        auto r = validate_screenshot_id(id);
        EXPECT_EQ(r ? *r : r.error().message, want) << id;
    }
}

// The request asks for true and the server answers false; the result is false, so it is read from
// the response and not echoed from the request.
TEST_F(ScreenshotLibrary, VisibilityIsTheServersValue) {
    answer("PATCH", "/api/screenshots/shot_1", 200, R"({"screenshot":{"isPublic":false}})");
    // The blanks around the id must be gone before the path is built, or the request would miss
    // the path scripted above.
    EXPECT_EQ(visibility(true, " shot_1 "), R"((ok) {"isPublic":false})");
    auto seen = api().requests("PATCH", "/api/screenshots/shot_1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"isPublic":true})");
    EXPECT_EQ(seen[0].header("x-quillo-access-key"), "qk_1");

    answer("PATCH", "/api/screenshots/shot_1", 200, R"({"recording":{"isPublic":true}})");
    EXPECT_TRUE(visibility(true).starts_with("Screenshot visibility update returned invalid JSON: missing field `screenshot`"));
    answer("PATCH", "/api/screenshots/shot_1", 200, R"({"screenshot":{}})");
    EXPECT_TRUE(visibility(true).starts_with("Screenshot visibility update returned invalid JSON: missing field `isPublic`"));
    answer("PATCH", "/api/screenshots/shot_1", 500, "<html>x</html>");
    // Unlike the list, a failed visibility change quotes the body of a 500.
    EXPECT_EQ(visibility(true), "Screenshot visibility update failed with HTTP 500: <html>x</html>");
}

// Success is decided by the status alone: an empty body, text that is not JSON and even
// "deleted":false all give deleted true.
TEST_F(ScreenshotLibrary, AnyTwoHundredDeletesWhateverItsBody) {
    const std::pair<int, std::string> deleted[] = {{204, ""}, {200, "not json"}, {200, R"({"deleted":false})"}};
    for (const auto& [status, body] : deleted) {
        answer("DELETE", "/api/screenshots/shot_1", status, body);
        EXPECT_EQ(remove(), R"((ok) {"deleted":true})") << status << body;
    }
    answer("DELETE", "/api/screenshots/shot_1", 404, R"({"error":{"message":"Screenshot not found."}})");
    EXPECT_EQ(remove(), "Screenshot not found.");
    // With no body to quote, a fixed phrase takes its place after the status.
    answer("DELETE", "/api/screenshots/shot_1", 404, "");
    EXPECT_EQ(remove(), "Screenshot delete request failed with HTTP 404: No response body.");
}

// The first two calls are wrong in both base URL and id, so the message shows which check ran
// first. The next two have a good base, and only then does the fault in the id surface.
TEST_F(ScreenshotLibrary, TheBaseUrlIsCheckedBeforeTheId) {
    const std::string base_text = "Quillo can only send desktop access credentials to " + product_origin() + ".";
    EXPECT_EQ(remove("a.b", "https://elsewhere.example"), base_text);
    EXPECT_EQ(visibility(true, "", "https://elsewhere.example"), base_text);
    EXPECT_EQ(remove("a.b"), "Screenshot id is invalid.");
    EXPECT_EQ(visibility(true, " "), "Screenshot id is required.");
    EXPECT_EQ(api().server().request_count(), 0u);
}

}  // namespace
}  // namespace quillo::desktop::access_control
