// The automation server's life: start on the application's set-up, token and connection file,
// the loopback listener, and the hand-over of each tool call to the zoom editor page.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "automation/zoom_mcp_http.h"
#include "automation/zoom_mcp_protocol.h"
#include "automation/zoom_mcp_state.h"
#include "quillo/common/result.h"
#include "zoom/zoom_take_list.h"

namespace quillo::shell {
class Application;
}

namespace quillo::desktop::zoom_mcp {

inline constexpr std::string_view kRequestEvent = "quillo-zoom-mcp-request";
inline constexpr std::string_view kConnectionFile = "mcp.json";

// What the hand-over needs of the editor window and the take list.
class EditorBridge {
public:
    virtual ~EditorBridge() = default;
    virtual Status open(const std::optional<std::string>& recording_id) = 0;
    virtual Status send(const nlohmann::json& request) = 0;
    virtual Result<std::vector<zoom::ZoomMcpRecordingSummary>> list() = 0;
};

struct Limits {
    std::chrono::milliseconds ready{20'000};
    std::chrono::milliseconds tool{15'000};
    std::chrono::milliseconds long_tool{600'000};
};

// Carries out tool calls: list_recordings here, the others through the page.
class HandOver final : public ToolRunner {
public:
    HandOver(ZoomMcpState& state, EditorBridge& bridge, Limits limits = {})
        : state_(state), bridge_(bridge), limits_(limits) {}
    ToolResult call(std::string_view tool, const json::Value& arguments) override;

private:
    std::expected<nlohmann::json, RpcError> route(std::string_view tool, const std::optional<std::string>& recording_id,
                                                  const nlohmann::ordered_json& args, std::chrono::milliseconds limit);
    ZoomMcpState& state_;
    EditorBridge& bridge_;
    Limits limits_;
};

// mcp.json in the data folder, replaced atomically with mode 0600; its path.
Result<std::filesystem::path> write_connection_file(std::uint16_t port, const std::string& token);

// Binds 127.0.0.1 on a port of the system's choice, publishes the connection file and serves on a
// thread of its own until the process ends. Every failure is one "[zoom-mcp] disabled:" line.
struct Server;
struct ServeOptions {
    std::function<std::unique_ptr<ToolRunner>()> make_runner;
    std::string server_version;
    HttpLimits limits;
};
Result<std::shared_ptr<Server>> serve(ServeOptions options);
std::uint16_t server_port(const Server& server);
void stop(Server& server);

// The set-up sequence's entry: the body that starts the server for the life of the application.
std::function<void()> start(shell::Application& app);

// The page's two commands; only the "zoom-editor" window may call them.
Status zoom_mcp_ready(shell::Application& app, std::string_view window, bool ready,
                      const std::optional<std::string>& instance);
Status zoom_mcp_respond(shell::Application& app, std::string_view window, const std::string& request_id,
                        const std::optional<nlohmann::json>& result, const std::optional<std::string>& error);
// The editor window was destroyed: its page's readiness goes with it.
void on_window_destroyed(shell::Application& app, std::string_view label);

}  // namespace quillo::desktop::zoom_mcp
