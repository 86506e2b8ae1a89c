/*
 * Checks the crash report envelope format from both ends: the parser on hand-built bodies, then a
 * running ingest server that takes such text over HTTP. An envelope is a JSON header line followed
 * by pairs of item header and payload. The last test posts one, waits until it is recorded and
 * then reads the list back.
 */
#include "support/crash_report_ingest.h"

#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

namespace quillo::test {
namespace {

// The payload {"message":1} is exactly 13 bytes and the attachment is 5 with its two line feeds,
// so the lengths must follow any edit of the text. The log item gives no length and ends at its
// line feed.
TEST(ParseEnvelope, ReadsItemsWithAndWithoutLength) {
    std::string body =
        "{\"event_id\":\"abc\",\"dsn\":\"x\"}\n"
        "{\"type\":\"event\",\"length\":13}\n"
        "{\"message\":1}\n"
        "{\"type\":\"attachment\",\"length\":5}\n"
        "a\nb\nc"  // a payload with line feeds is cut by its length, not at the first one
        "\n{\"type\":\"log\"}\n"
        "{\"items\":[]}\n";
    auto e = parse_envelope(body);
    ASSERT_TRUE(e) << e.error().message;
    EXPECT_EQ(e->header["event_id"], "abc");
    ASSERT_EQ(e->items.size(), 3u);
    EXPECT_EQ(e->items[0].type, "event");
    EXPECT_EQ(e->items[0].payload["message"], 1);
    EXPECT_EQ(e->items[1].payload, "a\nb\nc");
    EXPECT_EQ(e->items[2].type, "log");
    EXPECT_TRUE(e->items[2].payload["items"].is_array());
}

TEST(ParseEnvelope, RefusesBrokenBodies) {
    // In turn: a header that is not JSON, an item that claims 99 bytes where 2 remain, and an item
    // header that is an array instead of an object.
    for (std::string body : {"not json\n{}", "{}\n{\"type\":\"event\",\"length\":99}\n{}", "{}\n[1]\n{}"}) {
        EXPECT_FALSE(parse_envelope(body)) << body;
    }
}

TEST(CrashReportIngest, RecordsPostedEnvelopesAndAnswersCrossOrigin) {
    auto ingest = CrashReportIngest::start();
    ASSERT_TRUE(ingest) << ingest.error().message;
    EXPECT_EQ((*ingest)->dsn("k", "7"), "http://k@127.0.0.1:" + std::to_string((*ingest)->port()) + "/7");
    httplib::Client client("127.0.0.1", (*ingest)->port());
    auto preflight = client.Options("/api/7/envelope/");
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
    auto res = client.Post("/api/7/envelope/?sentry_key=k&sentry_version=7",
                           "{\"event_id\":\"e1\"}\n{\"type\":\"event\"}\n{\"level\":\"error\"}\n", "text/plain;charset=UTF-8");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    ASSERT_TRUE((*ingest)->wait_for_envelopes(1));
    auto got = (*ingest)->envelopes();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].project, "7");
    EXPECT_EQ(got[0].public_key, "k");
    EXPECT_EQ(got[0].items.at(0).payload["level"], "error");
    // A refused body gets 400 and leaves no record, so the count below stays at one.
    auto bad = client.Post("/api/7/envelope/", "garbage", "text/plain");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ((*ingest)->envelopes().size(), 1u);
}

}  // namespace
}  // namespace quillo::test
