// The Model Context Protocol over streamable HTTP, stateless with plain JSON answers: one POST
// carries one JSON-RPC message. Pure request-to-answer logic, so every rule is tested without a
// socket; the server only moves bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/common/json.h"
#include "quillo/common/result.h"

namespace quillo::desktop::zoom_mcp {

inline constexpr std::string_view kProtocolVersion = "2025-11-25";

struct HttpRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (names compare without regard to case), or nullptr.
    const std::string* header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct RpcError {
    int code = 0;
    std::string message;
};
// A tools/call result (the protocol's CallToolResult), or an error of the call.
using ToolResult = std::expected<nlohmann::ordered_json, RpcError>;

class ToolRunner {
public:
    virtual ~ToolRunner() = default;
    virtual ToolResult call(std::string_view tool, const json::Value& arguments) = 0;
};

struct ProtocolConfig {
    std::string token;
    std::uint16_t port = 0;
    std::string server_name = "quillo-desktop";
    std::string server_version;
};

// A request head: the request line, header lines, and the empty line (each line ended by
// "\r\n" or "\n"). A header's value is what follows the colon and one optional space, kept as
// sent (trailing spaces and tabs stay). The path is the request target up to a '?', undecoded.
// Errors: a malformed request line or header line, a folded header line.
Result<HttpRequest> parse_request_head(std::string_view head);

// The Authorization header is exactly "Bearer " and the token (visible ASCII only).
bool bearer_accepted(const HttpRequest& request, std::string_view token);

// What the request's head alone decides, before its body is read: the bearer (401), the path
// (404), the method (405), Host and Origin (403); nullopt when the request may go on.
std::optional<HttpResponse> check_head(const HttpRequest& request, const ProtocolConfig& config);

// check_head, then the body's JSON-RPC message.
HttpResponse handle(const HttpRequest& request, const ProtocolConfig& config, ToolRunner& tools);

// One text item; the value written pretty (two-space indent).
nlohmann::ordered_json text_result(const nlohmann::ordered_json& value);
nlohmann::ordered_json text_result_raw(std::string text);
nlohmann::ordered_json image_result(std::string base64_png);

}  // namespace quillo::desktop::zoom_mcp
