/*
 * Tests the automation server layer by layer, from single requests to a real client process.
 * Fixture hands built requests to handle(), which passes tool calls through HandOver to a scripted
 * FakeBridge; the bridge answers by taking the request's slot out of the shared ZoomMcpState and
 * delivering into it. Other tests drive the readiness and the slots of that state directly. The
 * server tests run serve() under a temporary home, where it publishes port and token in mcp.json,
 * and then talk to it over raw sockets or through a Node client. A started server has to be
 * stopped before the test ends.
 */
#include "automation/zoom_mcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "automation/zoom_mcp_tools.h"
#include "quillo/common/files.h"
#include "support/program_runner.h"
#include "support/temp_home.h"

namespace quillo::desktop::zoom_mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using oj = nlohmann::ordered_json;

// Equal letters make near misses easy to build: 63 of them and a "b", or 64 in upper case.
const std::string kToken(64, 'a');
// Nothing listens on this port in the Fixture tests. handle() only gets it in its configuration,
// and the Host and Origin headers are written to match it or not.
constexpr std::uint16_t kPort = 4711;

// The editor window and its page, scripted: each request the page receives is answered by
// `answer` (or left unanswered when it returns nullopt).
struct FakeBridge final : EditorBridge {
    // Not owned. It must be set before the first open() or send(), which Fixture's constructor
    // sees to.
    ZoomMcpState* state = nullptr;
    // When false, the window opens but its page stays silent, so a call runs into the wait for
    // readiness.
    bool page_ready_on_open = true;
    // When set, open() fails with this text before it records the id or reports the page ready.
    std::optional<std::string> open_error;
    std::vector<std::optional<std::string>> opened;
    std::vector<nlohmann::json> sent;
    // The outer optional says whether the page answers at all. The pair inside holds the result
    // and the error text; with both set the error wins, with neither the result is JSON null.
    std::function<std::optional<std::pair<std::optional<nlohmann::json>, std::optional<std::string>>>(
        const nlohmann::json&)>
        answer;
    std::vector<zoom::ZoomMcpRecordingSummary> takes;
    // Guards opened and sent while calls overlap. The tests read both without it, but only after
    // the calls that write them have returned.
    std::mutex mutex;

    Status open(const std::optional<std::string>& id) override {
        if (open_error) return fail("{}", *open_error);
        std::lock_guard lock(mutex);
        opened.push_back(id);
        // Readiness is reported before open() returns, so the caller's wait for the page is
        // already over when it begins.
        if (page_ready_on_open) state->report_ready(true, "page-1");
        return {};
    }
    Status send(const nlohmann::json& request) override {
        {
            // The lock covers only the push. The scripted answer runs after it is released, since
            // it may take a lock of its own and leads on into the state.
            std::lock_guard lock(mutex);
            sent.push_back(request);
        }
        if (answer) {
            if (auto a = answer(request)) {
                // The answer is delivered before send() returns, so it arrives only if the slot
                // was registered before sending. take() also removes the slot: a request that is
                // no longer pending gives null and the answer is dropped.
                auto slot = state->take(request["requestId"]);
                if (slot) {
                    if (a->second) slot->deliver(PageAnswer{*a->second});
                    else slot->deliver(PageAnswer{a->first.value_or(nullptr)});
                }
            }
        }
        return {};
    }
    Result<std::vector<zoom::ZoomMcpRecordingSummary>> list() override { return takes; }
};

// The member order matters: hand_over is built from state, bridge and limits, so they have to be
// declared before it. The bridge gets its pointer to the state last, in the constructor's body.
struct Fixture {
    ZoomMcpState state;
    FakeBridge bridge;
    // Short limits, so that a silent page costs a test only a fraction of a second.
    Limits limits{200ms, 200ms, 400ms};
    HandOver hand_over{state, bridge, limits};
    Fixture() { bridge.state = &state; }

    HttpResponse post(const std::string& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
        HttpRequest r;
        r.method = "POST";
        r.path = "/mcp";
        // The lower-case "authorization" is deliberate input: each accepted post() also shows that
        // header names are matched without regard to case.
        r.headers = {{"Host", "127.0.0.1:4711"},
                     {"authorization", "Bearer " + kToken},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
        // An extra header replaces the default of the same name, compared without regard to case,
        // and is appended when there is none.
        for (auto& [k, v] : extra) {
            bool replaced = false;
            for (auto& h : r.headers) {
                if (strcasecmp(h.first.c_str(), k.c_str()) == 0) h.second = v, replaced = true;
            }
            if (!replaced) r.headers.emplace_back(k, v);
        }
        r.body = body;
        return handle(r, ProtocolConfig{kToken, kPort, "quillo-desktop", "0.1.0"}, hand_over);
    }
    // JSON-RPC errors travel in an HTTP 200 answer, so the status check holds for calls that are
    // meant to fail as well. For other statuses use post() directly.
    nlohmann::json rpc(std::string_view method, nlohmann::json params = nlohmann::json::object()) {
        auto r = post(nlohmann::json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}}).dump());
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body);
    }
    nlohmann::json call(std::string_view tool, nlohmann::json args) {
        return rpc("tools/call", {{"name", tool}, {"arguments", args}});
    }
};

std::string error_message(const nlohmann::json& answer) {
    // An answer without an error yields a text that matches no expected message and shows the
    // whole answer in the failure output.
    return answer.contains("error") ? answer["error"]["message"].get<std::string>() : "(no error) " + answer.dump();
}

// Each row changes one thing in a request that would otherwise be accepted, so the expected status
// can be put down to that change alone.
TEST(ZoomMcpProtocol, TransportRules) {
    Fixture f;
    struct Case {
        const char* what;
        std::string method = "POST";
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // An empty Authorization value plays the missing bearer here, since a row can replace a
    // default header but not remove it. The token rows differ from the right value by case, by one
    // byte, by one space or by extra bytes at the end.
    const Case cases[] = {
        {"no bearer", "POST", {{"Authorization", ""}}, 401},
        {"lower-case scheme", "POST", {{"Authorization", "bearer " + kToken}}, 401},
        {"two spaces", "POST", {{"Authorization", "Bearer  " + kToken}}, 401},
        {"upper-case token", "POST", {{"Authorization", "Bearer " + std::string(64, 'A')}}, 401},
        {"one byte changed", "POST", {{"Authorization", "Bearer " + std::string(63, 'a') + "b"}}, 401},
        {"non-ASCII byte", "POST", {{"Authorization", "Bearer " + kToken + "\xc3\xa9"}}, 401},
        {"GET", "GET", {}, 405},
        {"DELETE", "DELETE", {}, 405},
        {"foreign Origin", "POST", {{"Origin", "https://evil.example"}}, 403},
        {"null Origin", "POST", {{"Origin", "null"}}, 403},
        {"rebound Host", "POST", {{"Host", "evil.example:4711"}}, 403},
        {"local Origin", "POST", {{"Origin", "http://localhost:4711"}}, 200},
        {"text body", "POST", {{"Content-Type", "text/plain"}}, 415},
        {"JSON only accepted", "POST", {{"Accept", "application/json"}}, 406},
        {"wildcard accept", "POST", {{"Accept", "*/*"}}, 200},
        {"unknown protocol version", "POST", {{"MCP-Protocol-Version", "1999-01-01"}}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HttpRequest r;
        r.method = c.method;
        r.path = "/mcp";
        r.headers = {{"Host", "127.0.0.1:4711"},
                     {"Authorization", "Bearer " + kToken},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json, text/event-stream"}};
        for (const auto& [k, v] : c.headers) {
            // Unlike in post(), names are compared exactly here, so a row must spell a default
            // header as the list above does. Origin and MCP-Protocol-Version are not among the
            // defaults and are appended.
            for (auto& h : r.headers) {
                if (h.first == k) h.second = v;
            }
            if (!r.header(k)) r.headers.emplace_back(k, v);
        }
        // A ping runs no tool, so the scripted bridge plays no part in the status.
        r.body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
        auto answer = handle(r, ProtocolConfig{kToken, kPort, "quillo-desktop", "0.1.0"}, f.hand_over);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // The refusal must not tell which part of the credentials was wrong, so its body stays
        // empty.
        if (c.status == 401) {
            EXPECT_EQ(answer.body, "");
        }
        if (c.status == 405) {
            // Allow has to be the only header of this answer.
            ASSERT_EQ(answer.headers.size(), 1u);
            EXPECT_EQ(answer.headers[0], (std::pair<std::string, std::string>{"Allow", "POST"}));
        }
    }
}

TEST(ZoomMcpProtocol, InitializeListAndMessages) {
    Fixture f;
    auto init = f.rpc("initialize", {{"protocolVersion", "2025-11-25"}, {"capabilities", nlohmann::json::object()},
                                     {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
    EXPECT_EQ(init["result"]["capabilities"], nlohmann::json({{"tools", nlohmann::json::object()}}));
    // The length pins the instructions text: a change to it also has to be made in the Node client
    // test below, which expects the same number of bytes.
    EXPECT_EQ(init["result"]["instructions"].get<std::string>().size(), 578u);

    auto list = f.rpc("tools/list");
    std::vector<std::string> names;
    for (const auto& t : list["result"]["tools"]) names.push_back(t["name"]);
    // The comparison is by order as well as by name, so a new tool has to be entered at its
    // alphabetical place.
    EXPECT_EQ(names, (std::vector<std::string>{"apply_auto_zooms", "export", "get_click_events", "get_edit_state",
                                               "list_recordings", "open_recording", "publish", "render_preview_frame",
                                               "set_cut_ranges", "set_effects", "set_zoom_blocks"}));

    // Messages that expect no answer get 202: first a notification, which has no id, then a
    // response sent by the client.
    EXPECT_EQ(f.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})").status, 202);
    EXPECT_EQ(f.post(R"({"jsonrpc":"2.0","id":3,"result":{}})").status, 202);
    EXPECT_EQ(f.post("{not json").status, 400);
    // A batch is refused even when its only entry is a valid ping.
    EXPECT_EQ(f.post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])").status, 400);
    // An unknown method is a JSON-RPC error inside a 200 answer, as rpc() checks, and not an HTTP
    // error.
    EXPECT_EQ(f.rpc("resources/list")["error"]["code"], -32601);
    auto unknown = f.call("paint", nlohmann::json::object());
    EXPECT_EQ(unknown["error"]["code"], -32602);
    EXPECT_EQ(error_message(unknown), "tool not found");
}

TEST(ZoomMcpTools, ArgumentDecodingTexts) {
    Fixture f;
    // This page agrees to everything, so a refusal in the table comes from the server's own checks
    // on arguments or result.
    f.bridge.answer = [](const nlohmann::json&) {
        return std::optional<std::pair<std::optional<nlohmann::json>, std::optional<std::string>>>(
            std::pair{nlohmann::json({{"ok", true}}), std::nullopt});
    };
    struct Case {
        const char* tool;
        const char* args;
        const char* message;  // nullptr: accepted
    };
    // Messages are compared by their beginning only. A range may be a pair such as [250, 900],
    // while [250] has the wrong length and 5 the wrong type. The preview row passes decoding and
    // fails later, because {"ok":true} holds no image. The misspelt recordingId is ignored as an
    // unknown field, whereas a blank recording_id is refused.
    const Case cases[] = {
        {"open_recording", "{}", "failed to deserialize parameters: missing field `recording_id`"},
        {"export", R"({"format":null})", "failed to deserialize parameters: invalid type: null"},
        {"export", R"({"format":"webm"})", "failed to deserialize parameters: unknown variant `webm`"},
        {"set_effects", R"({"output_aspect":"4:3"})", "failed to deserialize parameters: unknown variant `4:3`"},
        {"set_effects", R"({"background_preset":"Midnight"})", "failed to deserialize parameters: unknown variant"},
        {"set_cut_ranges", "{}", "failed to deserialize parameters: missing field `ranges`"},
        {"set_cut_ranges", R"({"ranges":[[250]]})", "failed to deserialize parameters: invalid length 1"},
        {"set_cut_ranges", R"({"ranges":[5]})", "failed to deserialize parameters: invalid type: integer `5`"},
        {"set_cut_ranges", R"({"ranges":[[250, 900]]})", nullptr},
        {"render_preview_frame", R"({"time_ms":1500})", "Editor returned no image data."},
        {"get_edit_state", R"({"recordingId":"   "})", nullptr},
        {"get_edit_state", R"({"recording_id":"   "})",
         "recording_id must be a non-empty recording id; omit it to act on the open take"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args);
        auto answer = f.call(c.tool, nlohmann::json::parse(c.args, nullptr, true, false));
        if (!c.message) {
            EXPECT_TRUE(answer.contains("result")) << answer.dump();
            continue;
        }
        EXPECT_TRUE(error_message(answer).starts_with(c.message)) << error_message(answer);
    }
    // The duplicate survives only in the raw body: the protocol layer must read it as sent.
    auto dup = f.post(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"set_cut_ranges","arguments":{"ranges":[],"ranges":[]}}})");
    EXPECT_EQ(error_message(nlohmann::json::parse(dup.body)), "failed to deserialize parameters: duplicate field `ranges`");
    // The one accepted cut range reached the page in its object form.
    bool seen = false;
    // Refused rows never reach the page, and neither does the duplicate, so every set_cut_ranges
    // found here must be the pair [250, 900], turned into an object with start_ms and end_ms.
    for (const auto& s : f.bridge.sent) {
        if (s["tool"] == "set_cut_ranges") {
            EXPECT_EQ(s["args"], nlohmann::json::parse(R"({"ranges":[{"start_ms":250.0,"end_ms":900.0}]})"));
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
}

TEST(ZoomMcpTools, WhatEachToolSendsAndReturns) {
    Fixture f;
    // The script covers each kind of page answer: an image for the preview, a result together with
    // an error for publish, neither for apply_auto_zooms, and an echo of the arguments for the
    // rest.
    f.bridge.answer = [](const nlohmann::json& req) {
        using A = std::pair<std::optional<nlohmann::json>, std::optional<std::string>>;
        if (req["tool"] == "render_preview_frame") return std::optional<A>(A{nlohmann::json({{"pngBase64", "iVBOR"}, {"w", 960}}), std::nullopt});
        if (req["tool"] == "publish") return std::optional<A>(A{nlohmann::json({{"x", 1}}), std::string("busy")});
        if (req["tool"] == "apply_auto_zooms") return std::optional<A>(A{std::nullopt, std::nullopt});
        return std::optional<A>(A{nlohmann::json({{"echo", req["args"]}}), std::nullopt});
    };
    // The id keeps its outer spaces all the way to the window and the page: a blank id is refused,
    // but others are not trimmed. Only the field that was given appears in the patch, renamed to
    // motionBlur.
    auto effects = f.call("set_effects", {{"recording_id", " rec_a "}, {"motion_blur", false}});
    ASSERT_TRUE(effects.contains("result")) << effects.dump();
    // This reference points into the vector, which may move its elements when the next call adds
    // one, so it is used only before that call.
    auto& sent = f.bridge.sent.back();
    EXPECT_EQ(sent["recordingId"], " rec_a ");
    EXPECT_EQ(sent["args"], nlohmann::json::parse(R"({"patch":{"motionBlur":false}})"));
    EXPECT_EQ(f.bridge.opened.back(), std::optional<std::string>(" rec_a "));
    EXPECT_EQ(effects["result"]["content"][0]["text"], "{\n  \"echo\": {\n    \"patch\": {\n      \"motionBlur\": false\n    }\n  }\n}");

    // With no arguments the patch is still sent, as an empty object, and the missing recording id
    // becomes null, meaning the open take.
    f.call("set_effects", nlohmann::json::object());
    EXPECT_EQ(f.bridge.sent.back()["args"], nlohmann::json::parse(R"({"patch":{}})"));
    EXPECT_TRUE(f.bridge.sent.back()["recordingId"].is_null());
    // A missing format defaults to mp4, while an explicit null is refused, as the decoding table
    // shows.
    f.call("export", nlohmann::json::object());
    EXPECT_EQ(f.bridge.sent.back()["args"], nlohmann::json::parse(R"({"format":"mp4"})"));

    auto image = f.call("render_preview_frame", {{"time_ms", 1500}});
    // Only the image data is passed on; the extra field "w" from the page is dropped.
    EXPECT_EQ(image["result"]["content"], nlohmann::json::parse(R"([{"type":"image","data":"iVBOR","mimeType":"image/png"}])"));
    auto busy = f.call("publish", nlohmann::json::object());
    // A page error becomes the call's JSON-RPC error with the page's text unchanged, and the
    // result that came with it is lost.
    EXPECT_EQ(busy["error"]["code"], -32600);
    EXPECT_EQ(error_message(busy), "busy");
    auto none = f.call("apply_auto_zooms", nlohmann::json::object());
    EXPECT_EQ(none["result"]["content"][0]["text"], "null");

    // The duration is left unset here and has to appear as null in the listing, not be missing
    // from it.
    f.bridge.takes = {{"rec_abcdefghijklmnop", "/d/Recordings/rec_abcdefghijklmnop", 5, 42, 2, true}};
    std::size_t sent_before = f.bridge.sent.size();
    auto list = f.call("list_recordings", nlohmann::json::object());
    EXPECT_EQ(nlohmann::json::parse(list["result"]["content"][0]["text"].get<std::string>()),
              nlohmann::json::parse(R"([{"id":"rec_abcdefghijklmnop","path":"/d/Recordings/rec_abcdefghijklmnop",
                  "createdAtMs":5,"sizeBytes":42,"videoSegmentCount":2,"hasRealEvents":true,"durationMs":null}])"));
    // The list comes from the bridge itself, so no request goes to the page, and after all these
    // calls no slot may be left pending.
    EXPECT_EQ(f.bridge.sent.size(), sent_before);
    EXPECT_EQ(f.state.pending_count(), 0u);
}

TEST(ZoomMcpHandOver, WaitsAndTheirLimits) {
    Fixture f;
    // The page never says it is ready.
    f.bridge.page_ready_on_open = false;
    auto late = f.call("get_edit_state", nlohmann::json::object());
    EXPECT_EQ(error_message(late), "The Quillo editor window did not become ready in time.");
    // Nothing may be sent to a page that has not said it listens.
    EXPECT_TRUE(f.bridge.sent.empty());
    // Ready, but no answer comes: the short limit stands in for 15 s.
    f.bridge.page_ready_on_open = true;
    auto silent = f.call("get_edit_state", nlohmann::json::object());
    // The message counts whole seconds, so a limit below one second reads as 0s.
    EXPECT_EQ(error_message(silent), "Timed out after 0s waiting for the editor.");
    // A timed-out call has to remove its own slot, or abandoned requests would pile up in the
    // state.
    EXPECT_EQ(f.state.pending_count(), 0u);
    // A late answer to that request changes nothing.
    std::string id = f.bridge.sent.back()["requestId"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(f.state.take(id), nullptr);
    // The window cannot be opened.
    f.bridge.open_error = "Finish or cancel the screenshot before opening the editor.";
    EXPECT_EQ(error_message(f.call("get_edit_state", nlohmann::json::object())),
              "Finish or cancel the screenshot before opening the editor.");
}

TEST(ZoomMcpHandOver, OverlappingCallsGetTheirOwnAnswers) {
    Fixture f;
    // The test answers by hand, after waiting up to 5 s for both requests, so the fixture's short
    // limits would end the calls too early. A new HandOver is built once the limit is raised.
    f.limits.tool = 5s;
    HandOver hand_over(f.state, f.bridge, f.limits);
    std::vector<nlohmann::json> requests;
    std::mutex m;
    std::condition_variable cv;
    // Runs on the threads of both calls, hence the lock. The empty return leaves each slot in the
    // state, for the test to take and answer itself.
    f.bridge.answer = [&](const nlohmann::json& req) {
        std::lock_guard lock(m);
        requests.push_back(req);
        cv.notify_all();
        return std::optional<std::pair<std::optional<nlohmann::json>, std::optional<std::string>>>();
    };
    auto run = [&](double t) {
        // t is copied because run() has returned by the time the thread reads it; the rest is
        // captured by reference and outlives the futures.
        return std::async(std::launch::async, [&, t] {
            return hand_over.call("render_preview_frame", json::Value::from_nlohmann(nlohmann::json{{"time_ms", t}}));
        });
    };
    auto a = run(1), b = run(2);
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return requests.size() == 2; }));
    }
    EXPECT_NE(requests[0]["requestId"], requests[1]["requestId"]);
    // Answered in the other order, each with the time it was asked for.
    for (int i : {1, 0}) {
        auto slot = f.state.take(requests[i]["requestId"]);
        ASSERT_TRUE(slot);
        slot->deliver(PageAnswer{nlohmann::json({{"pngBase64", "t" + requests[i]["args"]["timeMs"].dump()}})});
    }
    EXPECT_EQ((*a.get())["content"][0]["data"], "t1.0");
    EXPECT_EQ((*b.get())["content"][0]["data"], "t2.0");
}

// Readiness belongs to the page that reported last: only that page, or reset_ready(), can take it
// back.
TEST(ZoomMcpState, AStalePageCannotTakeReadinessAway) {
    ZoomMcpState s;
    s.report_ready(true, "old");
    s.report_ready(true, "new");
    s.report_ready(false, "old");  // the old page's unload, after the new page said it listens
    EXPECT_TRUE(s.ready());
    s.report_ready(false, "new");
    EXPECT_FALSE(s.ready());
    s.report_ready(true, "new");
    s.reset_ready();  // the window went away
    EXPECT_FALSE(s.ready());
    // A replaced request's slot closes: its caller hears that the editor dropped it.
    auto first = s.register_request("id");
    // Registering the same id again closes the first slot at once, so its waiter does not sit out
    // its limit. The second slot is still open, and its wait simply runs out after 10 ms.
    auto second = s.register_request("id");
    PageAnswer out;
    EXPECT_EQ(first->wait(10ms, out), AnswerSlot::Wait::closed);
    EXPECT_EQ(second->wait(10ms, out), AnswerSlot::Wait::timed_out);
}

class ZoomMcpServerTest : public test::TempHomeTest {};

TEST_F(ZoomMcpServerTest, ConnectionFileIsPrivateAndReplacedWhole) {
    const fs::path dir = temp_home_.data_home() / "Quillo";
    fs::create_directories(dir);
    // An old file with a wider mode, and a link planted where the temporary goes.
    std::ofstream(dir / "mcp.json") << "old";
    ::chmod((dir / "mcp.json").c_str(), 0644);
    std::ofstream(temp_home_.home() / "victim") << "keep";
    // If the temporary were opened through this link, the token would land in the victim file, so
    // that file must still read "keep" afterwards.
    fs::create_symlink(temp_home_.home() / "victim", dir / "mcp.json.tmp");

    auto path = write_connection_file(4711, kToken);
    ASSERT_TRUE(path) << path.error().message;
    EXPECT_EQ(*path, dir / "mcp.json");
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // The new file must not take over the 0644 of the one it replaces.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*files::read_file(*path, 4096),
              "{\n  \"port\": 4711,\n  \"token\": \"" + kToken + "\",\n  \"url\": \"http://127.0.0.1:4711/mcp\"\n}");
    EXPECT_EQ(*files::read_file(temp_home_.home() / "victim", 64), "keep");
    EXPECT_FALSE(fs::exists(dir / "mcp.json.tmp"));

    // With both variables gone there is no data folder to derive, and the call has to report that
    // instead of writing somewhere else.
    temp_home_.set_env("HOME", std::nullopt);
    temp_home_.set_env("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(write_connection_file(1, kToken).error().message, "HOME is unavailable.");
}

// The inodes of this process's listening TCP sockets.
std::set<std::string> listening_sockets() {
    std::set<std::string> listening;
    // This table covers the whole network namespace, so other processes' sockets are in it too;
    // the descriptors read below narrow it to this process. It lists IPv4 sockets only.
    std::ifstream tcp("/proc/self/net/tcp");
    std::string line;
    // The first line holds the column titles.
    std::getline(tcp, line);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 0A is the kernel's code for the listening state.
        if (state == "0A") listening.insert(inode);
    }
    std::set<std::string> own;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The error code overload yields an empty path for a descriptor that cannot be read, which
        // then fails the prefix test instead of throwing.
        const std::string target = fs::read_symlink(entry.path(), ec).string();
        // The inode stands between the 8 characters of "socket:[" and the closing bracket:
        // "socket:[12345]" has 14 characters, so substr(8, 5) gives "12345".
        if (target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9))) own.insert(target);
    }
    return own;
}

TEST_F(ZoomMcpServerTest, AServerThatCannotPublishItsCredentialsLeavesNoPortOpen) {
    // A folder in the place of mcp.json makes publishing fail.
    fs::create_directories(temp_home_.data_home() / "Quillo/mcp.json");
    // Taken before serve(), so that a listening socket the process already had does not count
    // against it.
    const auto before = listening_sockets();
    ServeOptions options;
    options.make_runner = [] { return std::unique_ptr<ToolRunner>(); };
    auto server = serve(std::move(options));
    ASSERT_FALSE(server);
    EXPECT_TRUE(server.error().message.starts_with("could not publish credentials: Could not write mcp.json: "))
        << server.error().message;
    EXPECT_EQ(listening_sockets(), before);
    EXPECT_FALSE(fs::exists(temp_home_.data_home() / "Quillo/mcp.json.tmp")) << "it holds the new token";
}

// ---- the real HTTP server, spoken to byte by byte ------------------------------------------

struct NoTools final : ToolRunner {
    // The raw HTTP tests send only pings and requests refused earlier, so no result of a tool is
    // needed here.
    ToolResult call(std::string_view, const json::Value&) override { return std::unexpected(RpcError{-32603, "none"}); }
};

class ZoomMcpHttpTest : public test::TempHomeTest {
protected:
    // Called by each test itself and not from SetUp(), because the limits differ between tests.
    // Port and token are known only afterwards: the port from the server, the token from the file
    // it published.
    void start(HttpLimits limits = {}) {
        ServeOptions options;
        options.server_version = "0.1.0";
        options.limits = limits;
        options.make_runner = [] { return std::make_unique<NoTools>(); };
        auto made = serve(std::move(options));
        ASSERT_TRUE(made) << made.error().message;
        server_ = std::move(*made);
        port_ = server_port(*server_);
        auto file = nlohmann::json::parse(*files::read_file(temp_home_.data_home() / "Quillo/mcp.json", 4096));
        token_ = file["token"];
    }
    void TearDown() override {
        // The client sockets stay open until here, so whenever a read in a test ends early, it is
        // the server that closed the connection. They are closed before the server is stopped.
        for (int fd : open_) ::close(fd);
        if (server_) stop(*server_);
    }
    int connect_once() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port_);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // Without this limit a server that neither answers nor closes would hang the test.
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        // TearDown() closes the descriptor, so callers must not close it themselves.
        open_.push_back(fd);
        return fd;
    }
    static void send_text(int fd, std::string_view text) {
        while (!text.empty()) {
            // send() may take only part of the text, hence the loop. A failure just ends it,
            // because the server may refuse and close before everything is out, and MSG_NOSIGNAL
            // keeps that from killing the test with SIGPIPE.
            ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the server closes (or 10 s pass).
    static std::string read_all(int fd) {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    static int status_of(const std::string& answer) {
        // "HTTP/1.1 " has 9 characters, so the three digits stand at 9 to 11 and at least 12
        // characters are needed. An empty or cut-off answer gives -1, which matches no expected
        // status.
        return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : -1;
    }
    // A head with the usual headers and the given extra lines, each ended by CRLF.
    std::string head(std::string_view lines, std::size_t body_bytes) const {
        // The declared length is independent of what is sent afterwards, which lets a test
        // announce a body far larger than the server accepts.
        return fmt::format(
            "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
            "Accept: application/json, text/event-stream\r\n{}Content-Length: {}\r\n\r\n",
            port_, lines, body_bytes);
    }
    std::string bearer() const { return "Authorization: Bearer " + token_ + "\r\n"; }
    std::string exchange(const std::string& bytes) {
        int fd = connect_once();
        send_text(fd, bytes);
        // Relies on the server closing the connection after its answer; otherwise each exchange
        // would last until the receive limit.
        return read_all(fd);
    }

    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::vector<int> open_;
};

const std::string kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// The Authorization, Host and body bytes exactly as they travel: nothing is trimmed or decoded
// before the comparison, and a message with a key twice is no message.
TEST_F(ZoomMcpHttpTest, HeadersAreComparedAsSent) {
    start();
    struct Case {
        const char* what;
        std::string lines;
        std::string body;
        int status;
    };
    const std::string t = token_;
    const std::string host = fmt::format("Host: 127.0.0.1:{}", port_);
    // One space after the colon is optional and not part of the value, so none and one both pass,
    // while a second one stays in the value and fails. Of two Authorization headers the first
    // counts, even if the second is right. A chunked body is refused although the head also gives
    // a length.
    const Case cases[] = {
        {"the bearer", bearer(), kPing, 200},
        {"no space after the colon", "authorization:Bearer " + t + "\r\n", kPing, 200},
        {"a trailing space", "Authorization: Bearer " + t + " \r\n", kPing, 401},
        {"a trailing tab", "Authorization: Bearer " + t + "\t\r\n", kPing, 401},
        {"two spaces after the colon", "Authorization:  Bearer " + t + "\r\n", kPing, 401},
        {"an encoded space", "Authorization: Bearer%20" + t + "\r\n", kPing, 401},
        {"a wrong bearer before the right one", "Authorization: Bearer x\r\n" + bearer(), kPing, 401},
        {"no bearer", "", kPing, 401},
        {"duplicate key", bearer(), R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"tools/list"})", 400},
        {"duplicate tool name", bearer(),
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_recordings","name":"export"}})", 400},
        {"chunked body", bearer() + "Transfer-Encoding: chunked\r\n", kPing, 411},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string answer = exchange(head(c.lines, c.body.size()) + c.body);
        EXPECT_EQ(status_of(answer), c.status) << answer;
    }
    // A Host with a space after it is not this server's name.
    std::string spaced = head(bearer(), kPing.size());
    // The space is spliced into a head whose token is right, so the 403 can only come from the
    // Host check.
    spaced.replace(spaced.find(host), host.size(), host + " ");
    EXPECT_EQ(status_of(exchange(spaced + kPing)), 403);
}

// A 300 MB body is never read: without the token it is refused with 401, with the token as too
// large (413), each as soon as the head is in. The client gets only its socket buffers' worth out.
TEST_F(ZoomMcpHttpTest, ALargeBodyIsRefusedBeforeItIsRead) {
    start();
    constexpr std::size_t kBody = 300u * 1024 * 1024;
    for (const auto& [lines, status] : {std::pair<std::string, int>{"", 401}, {bearer(), 413}}) {
        SCOPED_TRACE(status);
        int fd = connect_once();
        // Only the head goes out here; it announces the full 300 MB.
        send_text(fd, head(lines, kBody));
        std::atomic<std::size_t> sent{0};
        // The body is pushed from a second thread so that this one can see the answer while
        // sending is still going on. The sender ends when a send fails.
        std::thread sender([fd, &sent] {
            const std::string chunk(1 << 20, ' ');
            while (sent < kBody) {
                ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        });
        const auto began = std::chrono::steady_clock::now();
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        const auto took = std::chrono::steady_clock::now() - began;
        ::shutdown(fd, SHUT_RDWR);
        // The shutdown just before makes a blocked send fail, so the join cannot hang. It has to
        // come before the ASSERT: leaving the test with an unjoined thread would terminate the
        // whole program.
        sender.join();
        ASSERT_GT(n, 0);
        EXPECT_EQ(status_of(std::string(buf, static_cast<std::size_t>(n))), status);
        EXPECT_LT(took, 2s);
        // 64 MiB leaves ample room for socket buffers and is still far below the 300 MiB
        // announced.
        EXPECT_LT(sent.load(), 64u * 1024 * 1024) << "the server read the body";
    }
}

// Sixteen connections that send their head a byte at a time hold nothing back: the owner's
// request is answered at once, and the slow ones are closed when their time is up.
TEST_F(ZoomMcpHttpTest, SlowConnectionsStarveNobody) {
    HttpLimits limits;
    // Shorter than the 5 s for which the slow senders keep trying, so they are still sending when
    // the server's limit ends their connections.
    limits.request_time = 3s;
    start(limits);
    std::atomic<int> closed_by_server{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 16; ++i) {
        int fd = connect_once();
        // The request line is complete, but the bytes that follow never form a finished header
        // line, so the head does not end.
        send_text(fd, "POST /mcp HTTP/1.1\r\n");
        slow.emplace_back([fd, &closed_by_server] {
            for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
                // The sender learns of the close only through a failing send, and the first one
                // after it may still succeed. The roughly 2 s between the server's limit and the
                // end of the loop leave room for several more.
                if (::send(fd, "X", 1, MSG_NOSIGNAL) != 1) {
                    ++closed_by_server;
                    return;
                }
                std::this_thread::sleep_for(250ms);
            }
        });
    }
    // Gives all sixteen time to get under way, so that the owner's request really competes with
    // them.
    std::this_thread::sleep_for(500ms);
    const auto began = std::chrono::steady_clock::now();
    const std::string answer = exchange(head(bearer(), kPing.size()) + kPing);
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_LT(took, 2s);
    for (auto& t : slow) t.join();
    EXPECT_EQ(closed_by_server.load(), 16) << "every slow connection ends by its time limit or makes way";

    // Two hundred connections made at once that then send nothing hold nothing back either: the
    // server takes them in as fast as they come, and the owner's is answered among them.
    const auto idle_began = std::chrono::steady_clock::now();
    // These descriptors stay open until TearDown(), so all two hundred are still connected when
    // the owner's request comes.
    for (int i = 0; i < 200; ++i) connect_once();
    const std::string after_idle = exchange(head(bearer(), kPing.size()) + kPing);
    EXPECT_EQ(status_of(after_idle), 200) << after_idle;
    // The time covers making the connections as well as the answer.
    EXPECT_LT(std::chrono::steady_clock::now() - idle_began, 2s);
}

// The protocol's own TypeScript client against the real server on a loopback port.
TEST_F(ZoomMcpServerTest, TheProtocolsOwnClientListsValidatesAndCalls) {
    const fs::path peer = fs::path(QUILLO_SOURCE_DIR) / "desktop/src/automation/tests/node";
    ASSERT_TRUE(fs::exists(peer / "node_modules/@modelcontextprotocol/sdk")) << "run scripts/install-deps";

    // One take in the data folder, listed by the real take list.
    const fs::path take = temp_home_.data_home() / "Quillo/Recordings/rec_abcdefghijklmnop";
    fs::create_directories(take / "segments/video");
    // The sizes are chosen for the listing: 100 + 1000 gives the 1100 bytes expected below, so
    // events.json is not counted, and init.mp4 adds to the size but not to the one segment.
    std::ofstream(take / "segments/video/init.mp4") << std::string(100, 'i');
    std::ofstream(take / "segments/video/segment_000.m4s") << std::string(1000, 's');
    std::ofstream(take / "events.json") << "{}";

    ZoomMcpState state;
    // Listing works on the real folder without an editor. Tools that need the window fail in
    // open(), so send() has nothing to do.
    struct ListOnly final : EditorBridge {
        Status open(const std::optional<std::string>&) override { return fail("no editor in this test"); }
        Status send(const nlohmann::json&) override { return {}; }
        Result<std::vector<zoom::ZoomMcpRecordingSummary>> list() override {
            return zoom::list_local_recordings_for_mcp();
        }
    };
    ServeOptions options;
    options.server_version = "0.1.0";
    // Each runner has its own bridge and HandOver but shares the one state, which therefore has to
    // outlive the server.
    options.make_runner = [&state]() -> std::unique_ptr<ToolRunner> {
        struct Runner final : ToolRunner {
            explicit Runner(ZoomMcpState& s) : hand_over(s, bridge) {}
            ToolResult call(std::string_view tool, const json::Value& args) override { return hand_over.call(tool, args); }
            // Declared before hand_over, which is constructed with a reference to it.
            ListOnly bridge;
            HandOver hand_over;
        };
        return std::make_unique<Runner>(state);
    };
    auto server = serve(std::move(options));
    ASSERT_TRUE(server) << server.error().message;

    test::RunOptions run;
    // The client gets only the path of the connection file and finds port and token there, as an
    // agent would.
    run.args = {(peer / "client.mjs").string(), (temp_home_.data_home() / "Quillo/mcp.json").string()};
    run.time_limit = 60s;
    auto result = test::run_program("/usr/bin/node", run);
    // Stopped before the first assertion on the result, because a failed ASSERT leaves the test at
    // once.
    stop(**server);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->exit_code(), 0) << result->err;
    auto seen = nlohmann::json::parse(result->out);
    EXPECT_EQ(seen["protocolVersion"], "2025-11-25");
    EXPECT_EQ(seen["instructionsBytes"], 578);
    EXPECT_EQ(seen["tools"].size(), 11u);
    EXPECT_EQ(seen["tools"][0], "apply_auto_zooms");
    EXPECT_EQ(seen["schemaErrors"], nlohmann::json::array());
    EXPECT_EQ(seen["exportAcceptsGif"], true);
    EXPECT_EQ(seen["exportRefusesNullFormat"], true);
    ASSERT_EQ(seen["list"].size(), 1u);
    EXPECT_EQ(seen["list"][0]["id"], "rec_abcdefghijklmnop");
    EXPECT_EQ(seen["list"][0]["sizeBytes"], 1100);
    EXPECT_EQ(seen["list"][0]["videoSegmentCount"], 1);
    EXPECT_EQ(seen["list"][0]["hasRealEvents"], true);
    EXPECT_EQ(seen["badAspect"]["code"], -32602);
    EXPECT_EQ(seen["foreignOriginStatus"], 403);
}

}  // namespace
}  // namespace quillo::desktop::zoom_mcp
