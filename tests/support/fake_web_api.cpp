/*
 * Builds a scripted web API on top of an HTTPS test server: each method here registers route
 * handlers, which then run on the server's threads while the test's thread reads back what they
 * collected. Handlers share their state with the object through shared pointers, and a mutex in
 * each state guards it. Since the server searches its routes from the newest back, a later script
 * or serve call takes over a path that an earlier one answered. A server from start() must exist
 * before routes are added.
 */
#include "support/fake_web_api.h"

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quillo::test {

namespace {

// Puts a backslash before each character with a meaning in a regular expression, so that a literal
// path can serve as a route pattern: "/a.b" becomes "/a\.b" and no longer matches "/axb". In the
// replacement text "$&" stands for the matched character.
std::string regex_escape(std::string_view s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(s), special, R"(\$&)");
}

}  // namespace

// The certificate also names "localhost", because the upload URLs of serve_recording_uploads() use
// that host and clients check the certificate against it.
Result<std::unique_ptr<FakeWebApi>> FakeWebApi::start(std::string product_host) {
    std::unique_ptr<FakeWebApi> api(new FakeWebApi());
    HttpsTestServerOptions options;
    options.certificate_names.dns_names = {product_host, "localhost"};
    api->server_ = TRY(HttpsTestServer::start(options));
    api->host_ = std::move(product_host);
    return api;
}

std::string FakeWebApi::connect_to() const { return fmt::format("{}:443:127.0.0.1:{}", host_, server_->port()); }

// The answers live in a shared queue, because the handler outlives this call and the server copies
// it for each request; all copies must take from the same queue. An empty list answers 500 to
// every request.
void FakeWebApi::script(std::string method, std::string path, std::vector<FakeAnswer> answers) {
    struct Queue {
        std::mutex mutex;
        std::deque<FakeAnswer> answers;
    };
    auto queue = std::make_shared<Queue>();
    queue->answers.assign(answers.begin(), answers.end());
    server_->on(std::move(method), regex_escape(path), [queue](const httplib::Request&, httplib::Response& res) {
        FakeAnswer a;
        {
            // The lock covers only the choice of the answer. The delay below runs without it, so a
            // held-back answer does not keep a parallel request from taking the next one.
            std::lock_guard lock(queue->mutex);
            if (queue->answers.empty()) {
                res.status = 500;
                return;
            }
            a = queue->answers.front();
            // The last answer is never removed: with answers A and B, the requests get A, B, B and
            // so on.
            if (queue->answers.size() > 1) queue->answers.pop_front();
        }
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        res.status = a.status;
        res.set_content(a.body, a.content_type);
    });
}

// Filters the server's log by exact method and path. The log arrives as a copy, so moving records
// out of it leaves the server's own untouched.
std::vector<RecordedRequest> FakeWebApi::requests(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_->requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

// The adjacent literals form one format string, in which doubled braces stand for single ones;
// only the authenticated flag is filled in. The user is present even when the flag is false.
std::string FakeWebApi::access_check_body(bool authenticated) {
    return fmt::format(
        R"({{"session":{{"authenticated":{},"organization":{{"id":"org_1","plan":"team"}},"source":"desktop",)"
        R"("user":{{"vantrelSubject":"sub_9","createdAt":"2025-03-01T10:00:00Z","email":"ada@example.com",)"
        R"("id":"user_1","imageUrl":null,"name":"Ada"}}}}}})",
        authenticated ? "true" : "false");
}

// What the upload handlers keep between requests: the ids that were created and the bytes by
// object key. The handlers hold it jointly with the FakeWebApi object.
struct FakeWebApi::Storage {
    mutable std::mutex mutex;
    std::set<std::string> created;
    std::map<std::string, std::string> objects;
};

void FakeWebApi::serve_recording_uploads() {
    using nlohmann::json;
    // A second call registers the routes again but keeps the ids and objects already collected.
    if (!storage_) storage_ = std::make_shared<Storage>();
    auto storage = storage_;
    auto recording = [](const std::string& id, const std::string& state) {
        const std::string prefix = "org_1/" + id;
        return json{{"manifestKey", prefix + "/manifest.json"},
                    {"organizationId", "org_1"},
                    {"prefix", prefix},
                    {"recordingId", id},
                    {"state", state}};
    };
    auto reply = [](httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    // The pattern must match the whole path and its group excludes slashes, so the longer
    // upload-urls and recording-complete paths do not land here.
    server_->on_get(R"(/api/recordings/([^/]+))", [=](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(storage->mutex);
        if (!storage->created.contains(std::string(req.matches[1])))
            return reply(res, 404, json{{"error", {{"message", "Recording not found."}}}});
        reply(res, 200, json{{"recording", recording(req.matches[1], "uploading")}});
    });
    server_->on_post("/api/recordings", [=](const httplib::Request& req, httplib::Response& res) {
        // With exceptions turned off, malformed JSON gives a discarded value, which is not an
        // object and so ends in the 400 below.
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("recordingId") || !body["recordingId"].is_string())
            return reply(res, 400, json{{"error", {{"message", "recordingId is required."}}}});
        const std::string id = body["recordingId"];
        const std::string prefix = "org_1/" + id;
        {
            std::lock_guard lock(storage->mutex);
            storage->created.insert(id);
        }
        auto key = [&](const char* rest) { return json{{"key", prefix + rest}}; };
        // The key patterns accept three or more digits: "segment_001.m4s" fits, "segment_01.m4s"
        // does not. All keys begin with the recording's prefix, so for id "r1" the manifest is
        // "org_1/r1/manifest.json".
        json instructions{
            {"allowedSegmentKeyPatterns",
             {{"video", {{"regex", "^" + prefix + "/segments/video/segment_[0-9]{3,}\\.m4s$"}}},
              {"audio", {{"regex", "^" + prefix + "/segments/audio/segment_[0-9]{3,}\\.m4s$"}}}}},
            {"manifestKey", prefix + "/manifest.json"},
            {"objectPrefix", prefix},
            {"plannedUploads",
             {{"required", {key("/manifest.json"), key("/segments/playlist.m3u8"), key("/segments/video/init.mp4")}},
              {"optional",
               {key("/segments/video/playlist.m3u8"), key("/segments/audio/init.mp4"),
                key("/segments/audio/playlist.m3u8"), key("/thumbnail.jpg"), key("/events.json")}}}}};
        reply(res, 200, json{{"recording", recording(id, "uploading")}, {"uploadInstructions", instructions}});
    });
    // Takes this instead of the storage, since it only needs the server to build URLs. Each
    // requested key is answered with one PUT URL, in the order asked; one key that is not a string
    // refuses the whole request.
    server_->on_post(R"(/api/recordings/([^/]+)/upload-urls)", [this, reply](const httplib::Request& req,
                                                                             httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("keys") || !body["keys"].is_array())
            return reply(res, 400, json{{"error", {{"message", "keys are required."}}}});
        json uploads = json::array();
        for (const auto& k : body["keys"]) {
            if (!k.is_string()) return reply(res, 400, json{{"error", {{"message", "keys must be strings."}}}});
            uploads.push_back({{"contentType", "application/octet-stream"},
                               {"headers", json::object()},
                               {"key", k},
                               {"method", "PUT"},
                               {"url", server_->localhost_url("/storage/" + k.get<std::string>())}});
        }
        reply(res, 200, json{{"uploads", uploads}});
    });
    // The rest of the path is the object's key: a PUT to "/storage/org_1/r1/events.json" stores
    // "org_1/r1/events.json". A repeated upload replaces the earlier bytes.
    server_->on_put(R"(/storage/(.+))", [=](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(storage->mutex);
        storage->objects[std::string(req.matches[1])] = req.body;
        res.status = 200;
    });
    server_->on_post(R"(/api/recordings/([^/]+)/recording-complete)", [=](const httplib::Request& req,
                                                                         httplib::Response& res) {
        std::lock_guard lock(storage->mutex);
        // The count covers everything stored so far, under whichever recording's prefix.
        reply(res, 200, json{{"checkedObjectCount", storage->objects.size()},
                             {"recording", recording(req.matches[1], "finalized")}});
    });
}

// Returns a copy made under the lock, so the caller can look through it while uploads go on. Empty
// before serve_recording_uploads() was called.
std::map<std::string, std::string> FakeWebApi::stored_objects() const {
    if (!storage_) return {};
    std::lock_guard lock(storage_->mutex);
    return storage_->objects;
}

}  // namespace quillo::test

namespace quillo::test {

// The publish state that the handlers fill in, with the mutex that guards it; rendered_publish()
// hands out copies of it.
struct FakeWebApi::Published {
    mutable std::mutex mutex;
    RenderedPublish state;
};

void FakeWebApi::serve_rendered_publish(std::string recording_id, int parts) {
    using nlohmann::json;
    if (!published_) published_ = std::make_shared<Published>();
    auto published = published_;
    // The URLs carry the product host without a port, so a client reaches this server through the
    // connect_to() mapping only.
    const std::string origin = "https://" + host_;
    const std::string id = recording_id;
    // The id goes into route patterns escaped but into URLs and answers as it is.
    const std::string at = "/api/recordings/" + regex_escape(id);
    auto reply = [](httplib::Response& res, int status, const json& body) {
        res.status = status;
        res.set_content(body.dump(), "application/json");
    };
    server_->on_post("/api/recordings", [=](const httplib::Request&, httplib::Response& res) {
        reply(res, 200, json{{"recording", {{"recordingId", id}, {"state", "uploading"}}}});
    });
    server_->on_post(at + "/rendered-upload-urls", [=](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        // Only whole numbers from zero up count as unsigned here; negative or fractional sizes are
        // refused.
        if (!body.is_object() || !body.contains("finalMp4Bytes") || !body["finalMp4Bytes"].is_number_unsigned() ||
            !body.contains("thumbnailBytes") || !body["thumbnailBytes"].is_number_unsigned())
            return reply(res, 400, json{{"error", {{"message", "finalMp4Bytes and thumbnailBytes are required."}}}});
        const std::uint64_t total = body["finalMp4Bytes"], thumbnail = body["thumbnailBytes"];
        // There are no more parts than bytes, and at least one, so the division below never has a
        // zero divisor.
        const std::uint64_t count = std::max<std::uint64_t>(1, std::min<std::uint64_t>(parts, total));
        // Rounds up, so the parts cover the whole file: 10 bytes in 3 parts give 4, 4 and 2 at
        // offsets 0, 4 and 8. Rounding can also use up the bytes early: 5 bytes in 4 parts give
        // only 2, 2 and 1. Zero bytes give an empty plan.
        const std::uint64_t each = (total + count - 1) / count;
        json list = json::array();
        std::lock_guard lock(published->mutex);
        // A new plan replaces the old one; parts and thumbnail already uploaded stay.
        published->state.planned.clear();
        for (std::uint64_t n = 1, offset = 0; offset < total; ++n, offset += each) {
            const std::uint64_t size = std::min(each, total - offset);
            published->state.planned[static_cast<int>(n)] = {offset, size};
            list.push_back({{"number", n},
                            {"bytes", size},
                            {"url", fmt::format("{}/media/{}/part-{}?signature=sig{}", origin, id, n, n)}});
        }
        reply(res, 200, json{{"thumbnail", {{"url", fmt::format("{}/media/{}/thumbnail.jpg?signature=sigt", origin, id)},
                                            {"bytes", thumbnail},
                                            {"method", "PUT"}}},
                             {"resultMp4", {{"bytes", total}, {"parts", list}}}});
    });
    // The signature in the planned URL is a query, which is not part of the path that routes are
    // matched against.
    server_->on_put("/media/" + regex_escape(id) + "/thumbnail\\.jpg", [=](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(published->mutex);
        published->state.thumbnail = req.body;
        res.status = 200;
    });
    server_->on_put("/media/" + regex_escape(id) + R"(/part-(\d+))", [=](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(published->mutex);
        // Keyed by number, not by arrival, so parts may come in any order or in parallel; a
        // repeated upload of a part replaces it.
        published->state.parts[std::stoi(std::string(req.matches[1]))] = req.body;
        res.status = 200;
    });
    server_->on_post(at + "/rendered-complete", [=](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(published->mutex);
        published->state.completed = true;
        reply(res, 200, json{{"recording", {{"recordingId", id}, {"state", "processing"}}}});
    });
    server_->on("PATCH", at, [=](const httplib::Request& req, httplib::Response& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("isPublic") || !body["isPublic"].is_boolean())
            return reply(res, 400, json{{"error", {{"message", "isPublic is required."}}}});
        std::lock_guard lock(published->mutex);
        // Stays unset until the first valid change, so a test can tell "never changed" from "set
        // to false".
        published->state.is_public = body["isPublic"].get<bool>();
        reply(res, 200, json{{"recording", {{"recordingId", id}, {"isPublic", *published->state.is_public}}}});
    });
}

// A snapshot taken under the lock; a default state before serve_rendered_publish() was called.
FakeWebApi::RenderedPublish FakeWebApi::rendered_publish() const {
    if (!published_) return {};
    std::lock_guard lock(published_->mutex);
    return published_->state;
}

// The map is ordered by integer key, so part 10 follows part 9 rather than part 1. A part that did
// not arrive leaves no gap: the others simply join up.
std::string FakeWebApi::joined_parts(const RenderedPublish& published) {
    std::string out;
    for (const auto& [number, bytes] : published.parts) out += bytes;
    return out;
}

}  // namespace quillo::test
