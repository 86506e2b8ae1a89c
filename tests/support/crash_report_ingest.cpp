/*
 * Receives crash-report envelopes on a local test server and keeps them for assertions. The POST
 * route passes each request to take(), which parses the body, adds the project and key, stores the
 * result, wakes waiting tests, runs the callback and then answers. Server and test threads share
 * the stored list and the callback under one mutex. A body that does not parse is answered with
 * 400 and is not stored.
 */
#include "support/crash_report_ingest.h"

#include <fmt/format.h>

namespace quillo::test {

namespace {

// take() sets these before parsing, so the 400 answer has them too; a browser would otherwise hide
// the answer from a page of another origin.
void allow_cross_origin(httplib::Response& res) {
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Sentry-Auth, Content-Encoding");
}

// The false argument makes a parse failure a discarded value instead of an exception. So {"a":1}
// becomes an object, and plain abc becomes the string "abc".
nlohmann::json json_or_text(std::string_view text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json(std::string(text)) : parsed;
}

// The query parameter wins over the header. In "Sentry sentry_key=abc, sentry_version=7" the value
// starts 11 characters after the match, the length of "sentry_key=", and ends at the comma, giving
// "abc". With neither source the key is empty.
std::string sentry_key(const httplib::Request& req) {
    if (req.has_param("sentry_key")) return req.get_param_value("sentry_key");
    std::string auth = req.get_header_value("X-Sentry-Auth");
    auto at = auth.find("sentry_key=");
    if (at == std::string::npos) return "";
    auto end = auth.find_first_of(", ", at);
    return auth.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11);
}

}  // namespace

nlohmann::json Envelope::to_json() const {
    nlohmann::json items_json = nlohmann::json::array();
    for (const auto& item : items) {
        items_json.push_back({{"type", item.type}, {"header", item.header}, {"payload", item.payload}});
    }
    return {{"project", project}, {"publicKey", public_key}, {"header", header}, {"items", items_json}, {"body", body}};
}

Result<Envelope> parse_envelope(std::string_view body) {
    Envelope out;
    out.body = std::string(body);
    size_t pos = 0;
    // Returns the line without its newline and moves pos past it. A last line with no newline
    // moves pos to the end of the body, which stops the item loop.
    auto next_line = [&]() -> std::string_view {
        size_t end = body.find('\n', pos);
        std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? body.size() : end + 1;
        return line;
    };
    out.header = nlohmann::json::parse(next_line(), nullptr, false);
    // This also catches text that is not JSON, including an empty body, since a discarded value is
    // not an object.
    if (!out.header.is_object()) return fail("the envelope header is not a JSON object");
    while (pos < body.size()) {
        std::string_view header_line = next_line();
        if (header_line.empty()) continue;
        EnvelopeItem item;
        item.header = nlohmann::json::parse(header_line, nullptr, false);
        if (!item.header.is_object()) return fail("an item header is not a JSON object");
        item.type = item.header.value("type", "");
        std::string_view payload;
        // With a length, the payload is cut by byte count and may contain newlines: length 5 takes
        // all of "ab\ncd". Without an unsigned length it ends at the next newline.
        if (item.header.contains("length") && item.header["length"].is_number_unsigned()) {
            size_t length = item.header["length"].get<size_t>();
            if (pos + length > body.size()) return fail("an item is shorter than its length");
            payload = body.substr(pos, length);
            pos += length;
            // The newline after a counted payload is optional and not part of it.
            if (pos < body.size() && body[pos] == '\n') ++pos;
        } else {
            payload = next_line();
        }
        item.payload = json_or_text(payload);
        out.items.push_back(std::move(item));
    }
    return out;
}

Result<std::unique_ptr<CrashReportIngest>> CrashReportIngest::start(bool tls) {
    std::unique_ptr<CrashReportIngest> ingest(new CrashReportIngest());
    auto server = tls ? HttpsTestServer::start() : HttpsTestServer::start_http();
    if (!server) return std::unexpected(server.error());
    ingest->server_ = std::move(*server);
    // The handler keeps this raw pointer. It stays valid when the unique_ptr is returned, because
    // the object itself does not move.
    CrashReportIngest* self = ingest.get();
    ingest->server_->on("OPTIONS", "/api/.*", [](const httplib::Request&, httplib::Response& res) {
        allow_cross_origin(res);
        res.status = 204;
    });
    ingest->server_->on_post(R"(/api/([^/]+)/envelope/?)", [self](const httplib::Request& req, httplib::Response& res) {
        self->take(req, res);
    });
    return ingest;
}

std::string CrashReportIngest::dsn(std::string_view public_key, std::string_view project) const {
    return fmt::format("{}://{}@127.0.0.1:{}/{}", server_->scheme(), public_key, server_->port(), project);
}

void CrashReportIngest::take(const httplib::Request& req, httplib::Response& res) {
    allow_cross_origin(res);
    auto parsed = parse_envelope(req.body);
    if (!parsed) {
        res.status = 400;
        res.set_content(nlohmann::json{{"detail", parsed.error().message}}.dump(), "application/json");
        return;
    }
    parsed->project = req.matches.size() > 1 ? req.matches[1].str() : "";
    parsed->public_key = sentry_key(req);
    std::string id = parsed->header.value("event_id", "");
    std::function<void(const Envelope&)> callback;
    {
        // The callback is copied under the lock but called after it is released, so it can call
        // envelopes() or clear() without deadlocking on the mutex.
        std::lock_guard lock(mutex_);
        envelopes_.push_back(*parsed);
        callback = callback_;
    }
    arrived_.notify_all();
    if (callback) callback(*parsed);
    res.status = 200;
    res.set_content(nlohmann::json{{"id", id}}.dump(), "application/json");
}

std::vector<Envelope> CrashReportIngest::envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
}

bool CrashReportIngest::wait_for_envelopes(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so envelopes that came earlier count. The number is
    // what is stored now, so clear() starts it again from zero.
    return arrived_.wait_for(lock, limit, [&] { return envelopes_.size() >= n; });
}

void CrashReportIngest::on_envelope(std::function<void(const Envelope&)> callback) {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
}

void CrashReportIngest::clear() {
    std::lock_guard lock(mutex_);
    envelopes_.clear();
}

}  // namespace quillo::test
