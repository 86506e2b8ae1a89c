// A loopback fake of the product web API's recording calls and of the signed storage behind
// them: scripted answers, every stored object kept, and the number of transfers in flight
// counted, so that the upload client's order, batching and concurrency can be checked.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_test_server.h"

namespace quillo::capture::apitest {

using nlohmann::json;

struct FakeRecordingAPI {
    // Scripted behaviour; change it between or during runs (reads and writes take the lock).
    struct Script {
        std::string recordingId = "rec_aaaaaaaaaaaaaaaa";
        std::string prefix = "org_1/rec_aaaaaaaaaaaaaaaa";
        // Status answer: 404 when none, else this remote state.
        std::optional<std::string> remoteState;
        std::optional<std::string> statusRecordingId;
        std::optional<std::string> createRecordingId;  // answered instead of the asked id
        std::optional<std::string> objectPrefix;       // answered instead of the prefix
        std::optional<std::string> completeRecordingId;
        std::string completeState = "finalized";
        // Position in each batch whose signed URL is left out of the answer.
        std::optional<std::size_t> missingUrlAt;
        // This many upload-URL requests, and this many transfers, are answered 503 first.
        int failUploadUrls = 0;
        int failTransfers = 0;
        std::chrono::milliseconds transferDelay{0};
        // Transfers of keys ending so take this long instead.
        std::string slowKeySuffix;
        std::chrono::milliseconds slowDelay{0};
        // Where the signed URLs point instead of this server (a front before it).
        std::optional<std::string> storageBase;
    };

    std::unique_ptr<test::HttpsTestServer> server = test::HttpsTestServer::start_http().value();

    mutable std::mutex mutex;
    Script script;
    std::map<std::string, std::string> stored;        // object key -> bytes
    std::vector<std::string> storedInOrder;
    std::vector<std::vector<std::string>> batches;    // keys of each upload-URL request
    std::vector<json> createBodies;
    std::vector<std::string> calls;                   // "create", "status", "upload-urls", "put", "complete"
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};

    FakeRecordingAPI() {
        server->on_get(R"(/api/recordings/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            calls.push_back("status");
            if (!script.remoteState) return reply(res, 404, R"({"error":{"message":"Recording not found."}})");
            reply(res, 200, json{{"recording", recording(script.statusRecordingId.value_or(req.matches[1]),
                                                       *script.remoteState)}}.dump());
        });
        server->on_post("/api/recordings", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            calls.push_back("create");
            json body = json::parse(req.body);
            createBodies.push_back(body);
            std::string id = script.createRecordingId.value_or(body.value("recordingId", script.recordingId));
            json instructions{
                {"allowedSegmentKeyPatterns",
                 {{"video", {{"regex", "^" + script.prefix + "/segments/video/segment_[0-9]{3,}\\.m4s$"}}},
                  {"audio", {{"regex", "^" + script.prefix + "/segments/audio/segment_[0-9]{3,}\\.m4s$"}}}}},
                {"manifestKey", script.prefix + "/manifest.json"},
                {"objectPrefix", script.objectPrefix.value_or(script.prefix)},
                {"plannedUploads",
                 {{"required",
                   {{{"key", script.prefix + "/manifest.json"}},
                    {{"key", script.prefix + "/segments/playlist.m3u8"}},
                    {{"key", script.prefix + "/segments/video/init.mp4"}}}},
                  {"optional",
                   {{{"key", script.prefix + "/segments/video/playlist.m3u8"}},
                    {{"key", script.prefix + "/segments/audio/init.mp4"}},
                    {{"key", script.prefix + "/segments/audio/playlist.m3u8"}},
                    {{"key", script.prefix + "/thumbnail.jpg"}},
                    {{"key", script.prefix + "/events.json"}}}}}}};
            reply(res, 200, json{{"recording", recording(id, "uploading")}, {"uploadInstructions", instructions}}.dump());
        });
        server->on_post(R"(/api/recordings/([^/]+)/upload-urls)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            calls.push_back("upload-urls");
            if (script.failUploadUrls > 0) {
                --script.failUploadUrls;
                return reply(res, 503, R"({"error":{"message":"Service unavailable."}})");
            }
            json body = json::parse(req.body);
            std::vector<std::string> keys = body["keys"];
            batches.push_back(keys);
            json uploads = json::array();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (script.missingUrlAt == i) continue;
                uploads.push_back({{"contentType", "application/octet-stream"},
                                   {"headers", json::object()},
                                   {"key", keys[i]},
                                   {"method", "PUT"},
                                   {"url", script.storageBase.value_or(server->url("")) + "/storage/" + keys[i]}});
            }
            reply(res, 200, json{{"uploads", uploads}}.dump());
        });
        server->on_put(R"(/storage/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            int now = ++inFlight;
            int seen = maxInFlight.load();
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            std::chrono::milliseconds delay;
            bool failing;
            {
                std::lock_guard lock(mutex);
                calls.push_back("put");
                delay = !script.slowKeySuffix.empty() && std::string(req.matches[1]).ends_with(script.slowKeySuffix)
                            ? script.slowDelay
                            : script.transferDelay;
                failing = script.failTransfers > 0;
                if (failing) --script.failTransfers;
            }
            std::this_thread::sleep_for(delay);
            --inFlight;
            if (failing) return reply(res, 503, "");
            std::lock_guard lock(mutex);
            stored[req.matches[1]] = req.body;
            storedInOrder.push_back(req.matches[1]);
            reply(res, 200, "");
        });
        server->on_post(R"(/api/recordings/([^/]+)/recording-complete)", [this](const httplib::Request& req,
                                                                               httplib::Response& res) {
            std::lock_guard lock(mutex);
            calls.push_back("complete");
            reply(res, 200, json{{"checkedObjectCount", stored.size()},
                                 {"recording", recording(script.completeRecordingId.value_or(req.matches[1]),
                                                         script.completeState)}}
                                .dump());
        });
    }

    // The server goes first: a handler still sleeping on a slow transfer would otherwise wake into
    // the members destroyed before it (declared after it).
    ~FakeRecordingAPI() { server.reset(); }

    std::string baseURL() const { return server->url(""); }

    json recording(const std::string& id, const std::string& state) const {
        return {{"manifestKey", script.prefix + "/manifest.json"},
                {"organizationId", "org_1"},
                {"prefix", script.prefix},
                {"recordingId", id},
                {"state", state}};
    }

    static void reply(httplib::Response& res, int status, const std::string& body) {
        res.status = status;
        res.set_content(body, "application/json");
    }

    template <class F>
    auto with(F f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
    std::vector<std::string> callLog() const {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::set<std::string> storedKeys() const {
        std::lock_guard lock(mutex);
        std::set<std::string> out;
        for (const auto& [k, v] : stored) out.insert(k);
        return out;
    }
};

}  // namespace quillo::capture::apitest
