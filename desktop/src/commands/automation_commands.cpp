/*
 * Forwards the two zoom editor page commands to zoom_mcp, adding the app and the calling window to
 * the decoded arguments.
 */
#include "commands/automation_commands.h"

#include "automation/zoom_mcp.h"

namespace quillo::desktop::command_table {

Status register_automation_commands(Table& table) {
    TRY(table.on<bool, std::optional<std::string>>(
        "zoom_mcp_ready", [](const Call& call, bool ready, std::optional<std::string> instance) -> Status {
            return zoom_mcp::zoom_mcp_ready(call.app, call.window, ready, instance);
        }));
    // result and error are both optional and are passed on as received; nothing here checks that
    // exactly one is set.
    TRY(table.on<std::string, std::optional<nlohmann::json>, std::optional<std::string>>(
        "zoom_mcp_respond",
        [](const Call& call, std::string id, std::optional<nlohmann::json> result,
           std::optional<std::string> error) -> Status {
            return zoom_mcp::zoom_mcp_respond(call.app, call.window, id, result, error);
        }));
    return {};
}

}  // namespace quillo::desktop::command_table
