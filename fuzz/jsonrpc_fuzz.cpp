// The automation server's reading of one request on arbitrary bytes: the head as the HTTP
// front splits it (request line, headers kept as sent), then the JSON-RPC message, down to each
// tool's argument records. The token check must never let a request without the token through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "automation/zoom_mcp_protocol.h"
#include "automation/zoom_mcp_tools.h"

using namespace quillo::desktop::zoom_mcp;

namespace {

const std::string kToken(64, 'a');

// Decodes the arguments as a real call would, and answers without an editor.
struct Decoding final : ToolRunner {
    ToolResult call(std::string_view tool, const quillo::json::Value& arguments) override {
        auto request = decode_page_request(tool, arguments);
        if (!request) return std::unexpected(RpcError{-32602, request.error().message});
        return text_result(nlohmann::ordered_json(request->args));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return 0;
    auto head = parse_request_head(bytes.substr(0, end + 4));
    if (!head) return 0;
    head->body = std::string(bytes.substr(end + 4));
    Decoding tools;
    HttpResponse answer = handle(*head, ProtocolConfig{kToken, 4711, "quillo-desktop", "0.1.0"}, tools);
    const std::string* auth = head->header("Authorization");
    if (answer.status != 401 && (!auth || *auth != "Bearer " + kToken)) __builtin_trap();
    return 0;
}
