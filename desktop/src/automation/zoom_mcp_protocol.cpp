/*
 * Turns one HTTP request into one answer and keeps nothing between calls. parse_request_head
 * copies a raw head into an HttpRequest, check_head judges that head, and handle runs check_head
 * again before it looks at the media types, the protocol version and the JSON-RPC message in the
 * body. Until a usable id is known, a refusal carries an HTTP error status; after that, errors go
 * out with status 200 under the caller's id. A tools/call goes on to the ToolRunner, while the
 * other known methods are answered from constants, the config and the tool catalogue.
 */
#include "automation/zoom_mcp_protocol.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <set>
#include <cctype>
#include <cstring>

#include "automation/zoom_mcp_tools.h"
#include "quillo/common/ascii.h"

namespace quillo::desktop::zoom_mcp {

namespace {

using oj = nlohmann::ordered_json;

// The codes JSON-RPC reserves. Refusals that concern HTTP itself (Host, media types, protocol
// version) use -32000 instead, from the range left to servers.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

HttpResponse json_response(int status, const oj& body) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/json");
    // The replace handler writes U+FFFD for bytes that are not valid UTF-8, where the default
    // would throw. Messages can echo client bytes, such as the protocol version header.
    r.body = body.dump(-1, ' ', false, oj::error_handler_t::replace);
    return r;
}

// The null id stands for a message whose own id was not read or not usable; handle passes the real
// one once it has it.
HttpResponse rpc_failure(int status, int code, std::string_view message, const oj& id = nullptr) {
    return json_response(status, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

bool is_token_char(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The first key that an object holds twice.
std::optional<std::string> duplicate_key(const json::Value& object) {
    // Only an object has keys to repeat, so params sent as an array pass here.
    if (!object.is_object()) return std::nullopt;
    std::set<std::string_view> seen;
    for (const auto& m : object.members()) {
        if (!seen.insert(m.key).second) return m.key;
    }
    return std::nullopt;
}

HttpResponse empty(int status) {
    HttpResponse r;
    r.status = status;
    return r;
}

// The media types an Accept header lists, lower case, parameters dropped.
std::vector<std::string> accepted_types(std::string_view accept) {
    std::vector<std::string> out;
    while (!accept.empty()) {
        auto comma = accept.find(',');
        std::string_view part = accept.substr(0, comma);
        // Parameters go before the trimming, so "application/json ; charset=utf-8" leaves no
        // trailing space behind.
        part = part.substr(0, part.find(';'));
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (!part.empty()) out.push_back(ascii::lower(part));
        // Without this break the last part would loop forever: npos + 1 wraps to 0, and
        // remove_prefix(0) removes nothing.
        if (comma == std::string_view::npos) break;
        accept.remove_prefix(comma + 1);
    }
    return out;
}

bool accepts(const std::vector<std::string>& types, std::string_view type) {
    auto slash = type.find('/');
    std::string group = std::string(type.substr(0, slash)) + "/*";
    return std::any_of(types.begin(), types.end(),
                       [&](const std::string& t) { return t == type || t == group || t == "*/*"; });
}

// An exact comparison, port included: with port 5000, "localhost:5000" passes, while "localhost",
// "LOCALHOST:5000" and "[::1]:5000" do not.
bool local_authority(std::string_view value, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return value == "127.0.0.1:" + p || value == "localhost:" + p;
}

oj server_info(const ProtocolConfig& config) {
    oj info = oj::object();
    // The version is this constant whatever the client proposed; the params of initialize are not
    // read.
    info["protocolVersion"] = kProtocolVersion;
    info["capabilities"] = {{"tools", oj::object()}};
    info["serverInfo"] = {{"name", config.server_name}, {"version", config.server_version}};
    info["instructions"] = kInstructions;
    return info;
}

oj tool_list() {
    // Sorts pointers, so the shared catalogue is neither copied nor reordered. Clients get the
    // same order by name on each call, whatever the order of registration.
    std::vector<const ToolEntry*> sorted;
    for (const auto& t : tool_catalogue()) sorted.push_back(&t);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
    oj tools = oj::array();
    for (const auto* t : sorted) {
        tools.push_back({{"name", t->name}, {"description", t->description}, {"inputSchema", t->input_schema}});
    }
    return {{"tools", tools}};
}

}  // namespace

Result<HttpRequest> parse_request_head(std::string_view head) {
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        auto nl = head.find('\n');
        if (nl == std::string_view::npos) return fail("the request head does not end with an empty line");
        std::string_view line = head.substr(0, nl);
        // One '\r' at most is dropped, which lets both line endings through; an earlier one stays
        // part of the line.
        if (line.ends_with('\r')) line.remove_suffix(1);
        head.remove_prefix(nl + 1);
        if (line.empty()) break;
        lines.push_back(line);
    }
    if (lines.empty()) return fail("the request has no request line");
    // "METHOD target HTTP/x.y", single spaces.
    std::string_view line = lines.front();
    auto sp1 = line.find(' ');
    // With no first space, sp2 takes npos directly, because searching from npos + 1 would start
    // again at 0. For "POST /mcp HTTP/1.1" sp1 is 4 and sp2 is 9, so the target is the 4
    // characters from index 5.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return fail("malformed request line");
    HttpRequest r;
    r.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), [](unsigned char c) { return is_token_char(c); }) ||
        target.empty() || !version.starts_with("HTTP/1."))
        return fail("malformed request line");
    r.path = std::string(target.substr(0, target.find('?')));
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view h = lines[i];
        auto colon = h.find(':');
        // A folded line starts with a space or tab. It fails here if it has no colon, and
        // otherwise in the name check below, which also refuses a space before the colon.
        if (colon == 0 || colon == std::string_view::npos) return fail("malformed header line");
        std::string_view name = h.substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_token_char(c); }))
            return fail("malformed header line");
        std::string_view value = h.substr(colon + 1);
        // Only one space goes. Anything more stays in the value, so bearer_accepted compares what
        // the client really sent.
        if (value.starts_with(' ')) value.remove_prefix(1);
        r.headers.emplace_back(std::string(name), std::string(value));
    }
    return r;
}

// The pointer aims into headers, so it holds only while the request lives and its headers stay
// unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (ascii::iequals(k, name)) return &v;
    }
    return nullptr;
}

bool bearer_accepted(const HttpRequest& request, std::string_view token) {
    const std::string* value = request.header("Authorization");
    if (!value) return false;
    for (unsigned char c : *value) {
        if ((c < 0x20 || c > 0x7e) && c != '\t') return false;
    }
    constexpr std::string_view kScheme = "Bearer ";
    // The scheme is matched with its case and its single space: "bearer x" is refused, and in
    // "Bearer  x" the second space counts as part of the token.
    if (value->size() <= kScheme.size() - 1 || !value->starts_with(kScheme)) return false;
    std::string_view given = std::string_view(*value).substr(kScheme.size());
    // The length is no secret; the bytes are compared in constant time.
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

oj text_result_raw(std::string text) {
    // The extra pair of braces makes content an array of one object; without it, content would be
    // the object itself.
    return {{"content", {{{"type", "text"}, {"text", std::move(text)}}}}, {"isError", false}};
}

oj text_result(const oj& value) {
    std::string text;
    try {
        // The strict dump throws on a string that is not valid UTF-8. The fallback then replaces
        // the bad bytes and writes everything on one line, so such a result still reaches the
        // client.
        text = value.dump(2);
    } catch (const std::exception&) {
        text = value.dump(-1, ' ', false, oj::error_handler_t::replace);
    }
    return text_result_raw(std::move(text));
}

oj image_result(std::string base64_png) {
    return {{"content", {{{"type", "image"}, {"data", std::move(base64_png)}, {"mimeType", "image/png"}}}},
            {"isError", false}};
}

std::optional<HttpResponse> check_head(const HttpRequest& request, const ProtocolConfig& config) {
    // The bearer comes first, so a caller without the token gets the same 401 for any path or
    // method.
    if (!bearer_accepted(request, config.token)) return empty(401);
    if (request.path != "/mcp") return empty(404);
    if (request.method != "POST") {
        HttpResponse r = empty(405);
        r.headers.emplace_back("Allow", "POST");
        return r;
    }
    // A page of another site that reached the port through a rebound name, or a browser page of
    // another origin, is refused.
    const std::string* host = request.header("Host");
    if (!host || !local_authority(*host, config.port)) return rpc_failure(403, -32000, "Forbidden: unexpected Host");
    if (const std::string* origin = request.header("Origin")) {
        if (!origin->starts_with("http://") || !local_authority(std::string_view(*origin).substr(7), config.port)) {
            return rpc_failure(403, -32000, "Forbidden: unexpected Origin");
        }
    }
    return std::nullopt;
}

HttpResponse handle(const HttpRequest& request, const ProtocolConfig& config, ToolRunner& tools) {
    // Repeated even if the caller already ran check_head on the head, so handle enforces these
    // rules on its own.
    if (auto refused = check_head(request, config)) return std::move(*refused);
    const std::string* type = request.header("Content-Type");
    // Reusing the Accept splitter drops parameters, so "application/json; charset=utf-8" passes,
    // while two listed types do not.
    if (!type || accepted_types(*type) != std::vector<std::string>{"application/json"}) {
        return rpc_failure(415, -32000, "Unsupported Media Type: Content-Type must be application/json");
    }
    auto types = accepted_types(request.header("Accept") ? *request.header("Accept") : std::string());
    if (!accepts(types, "application/json") || !accepts(types, "text/event-stream")) {
        return rpc_failure(406, -32000, "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    // The header may be absent, as it is on an initialize sent before any version is agreed.
    if (const std::string* version = request.header("MCP-Protocol-Version")) {
        static const std::vector<std::string_view> kKnown = {"2025-11-25", "2025-06-18", "2025-03-26"};
        if (std::find(kKnown.begin(), kKnown.end(), *version) == kKnown.end()) {
            return rpc_failure(400, -32000, "Bad Request: Unsupported protocol version: " + *version);
        }
    }

    json::ParseOptions options;
    options.positions = false;

    auto parsed = json::parse(request.body, options);
    if (!parsed) return rpc_failure(400, kParseError, "Parse error: " + parsed.error().message);
    const json::Value& msg = *parsed;
    if (!msg.is_object()) return rpc_failure(400, kInvalidRequest, "Invalid Request: expected one JSON-RPC message");
    // One message, one meaning: {"method":"ping","method":"tools/list"} is no message. A tool's
    // arguments are the tool decoder's, which names a duplicate field itself.
    const json::Value* params = msg.find("params");
    for (const json::Value* object : {&msg, params}) {
        if (auto twice = object ? duplicate_key(*object) : std::nullopt)
            return rpc_failure(400, kParseError, fmt::format("Parse error: duplicate field `{}`", *twice));
    }
    const json::Value* version = msg.find("jsonrpc");
    if (!version || !version->is_string() || version->string_value() != "2.0") {
        return rpc_failure(400, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    const json::Value* method = msg.find("method");
    const json::Value* id = msg.find("id");
    // Notifications and the client's own answers need no reply.
    if (!method || !id) {
        // Without an id nothing is dispatched: a tools/call sent as a notification gets 202 and
        // runs no tool.
        if (method && !method->is_string()) return rpc_failure(400, kInvalidRequest, "Invalid Request: bad method");
        return empty(202);
    }
    // An id that is present but null, or a fraction, ends here and not in the branch above,
    // because find did return a value for it.
    if (!method->is_string() || !(id->is_string() || id->is_integer())) {
        return rpc_failure(400, kInvalidRequest, "Invalid Request: bad method or id");
    }
    // The id goes back in the type it came in: 7 stays a number and "7" a string, so the client
    // can match its request.
    const oj rpc_id = id->to_ordered();
    auto ok = [&](oj result) { return json_response(200, {{"jsonrpc", "2.0"}, {"id", rpc_id}, {"result", std::move(result)}}); };
    auto error = [&](int code, std::string_view message) { return rpc_failure(200, code, message, rpc_id); };

    const std::string& name = method->string_value();
    if (name == "initialize") return ok(server_info(config));
    if (name == "ping") return ok(oj::object());
    if (name == "tools/list") return ok(tool_list());
    if (name == "tools/call") {
        const json::Value* tool = params ? params->find("name") : nullptr;
        if (!tool || !tool->is_string()) return error(kInvalidParams, "invalid params: missing tool name");
        // Checked against the catalogue first, so the runner is asked only for names that
        // tools/list offers.
        if (!find_tool(tool->string_value())) return error(kInvalidParams, "tool not found");
        const json::Value* arguments = params->find("arguments");
        // Missing and null arguments both become {}, so a tool whose fields are all optional can
        // be called without any.
        json::Value none = json::Value::object(std::vector<json::Member>{});
        if (arguments && arguments->is_null()) arguments = nullptr;
        auto result = tools.call(tool->string_value(), arguments ? *arguments : none);
        if (!result) return error(result.error().code, result.error().message);
        return ok(std::move(*result));
    }
    return error(kMethodNotFound, "Method not found");
}

}  // namespace quillo::desktop::zoom_mcp
